// The version stamp this program is linked with: the build settings' version, read from the
// settings file by the build on its own (VT_SETTINGS_VERSION), not by the stamp's generator.
#include <gtest/gtest.h>

#include <string_view>

#include "config/settings.hpp"
#include "core/semver.hpp"

namespace vt {
namespace {

TEST(BuildVersion, IsTheSettingsVersionAndOneTheUpdaterCanCompare) {
    EXPECT_EQ(config::build_version(), std::string_view(VT_SETTINGS_VERSION));
    const auto parsed = parse_version(config::build_version());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(to_string(*parsed), VT_SETTINGS_VERSION);
}

}  // namespace
}  // namespace vt
