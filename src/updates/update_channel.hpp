// Updates: where this build's updates come from. The release channel (target) and the
// update host are build settings; under the host each target and ring has its own folder,
// which holds the manifest and the only installer addresses the shell will download from.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "core/semver.hpp"
#include "core/url.hpp"
#include "state/update_sections.hpp"
#include "updates/refusal.hpp"

namespace vt {

enum class UpdateTarget : std::uint8_t { production = 0, staging = 1 };

constexpr std::string_view to_string(UpdateTarget target) {
    return target == UpdateTarget::staging ? "staging" : "production";
}

// "production" or "staging", byte for byte; anything else is none.
std::optional<UpdateTarget> target_from_name(std::string_view name);

// The target this build was made for; it never changes at run time.
constexpr UpdateTarget build_update_target() {
    return config::update_target == config::UpdateTarget::staging ? UpdateTarget::staging
                                                                  : UpdateTarget::production;
}

// This build's version, as the updater compares it (the settings checker has made sure it
// is a semantic version).
const Version& running_version();

// "/talk/desktop/" or "/talk/desktop-staging/".
std::string_view channel_prefix(UpdateTarget target);

// The channel prefix, the ring name and "/": "/talk/desktop/beta/".
std::string ring_path(UpdateTarget target, ReleaseRing ring);

// "https://" + host + ring path + "latest.json". `host` is the update host setting: a host
// name, or (development builds only) a host with a port.
std::string manifest_url(UpdateTarget target, ReleaseRing ring,
                         std::string_view host = config::update_host);

// The download address rule: https on exactly the update host (and its port when the
// setting names one, otherwise no port written at all), no user, no query or fragment, a
// path under the ring path without ".." or "%", and no backslash anywhere. Anything else
// is "untrusted-origin".
std::expected<Url, RefusalCode> check_download_url(std::string_view text, UpdateTarget target,
                                                   ReleaseRing ring,
                                                   std::string_view host = config::update_host);

}  // namespace vt
