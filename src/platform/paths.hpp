// Port: where the per-user folders are. Each is resolved whenever a path is needed, and
// may be unavailable; callers then behave as if their file were missing.
#pragma once

#include <filesystem>
#include <optional>

namespace vt {

class Paths {
public:
    virtual ~Paths() = default;
    // The roaming settings folder already joined with the application identifier.
    virtual std::optional<std::filesystem::path> settings_folder() = 0;
    // The local (not roamed) application data folder joined with the identifier.
    virtual std::optional<std::filesystem::path> local_data_folder() = 0;
};

}  // namespace vt
