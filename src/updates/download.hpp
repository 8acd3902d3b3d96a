// Updates: the two requests to the update host over the Http port. The manifest's body is
// read into memory under its 64 KiB cap; the installer streams past the BLAKE2b-512 hasher
// into a sink (the staged partial file, or nothing when it cannot be staged) under its
// 200 MiB cap, so that it is verified without ever being held whole in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "updates/installer_digest.hpp"

namespace vt {

inline constexpr std::uint64_t manifest_body_cap = 65536;
inline constexpr std::chrono::milliseconds manifest_timeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds installer_timeout = std::chrono::seconds(600);

// "VellumtideTalk-desktop/" and the application's version.
std::string update_user_agent(std::string_view app_version);

enum class ManifestFetch : std::uint8_t {
    body,         // the body is in ManifestBody::text
    up_to_date,   // 204: nothing to read
    too_large,    // past the 64 KiB cap: the caller's "bad-manifest"
    unreachable,  // failure to send, a status outside 200 to 299, a broken transfer, timeout
    cancelled,    // the shell is stopping: report nothing
};

struct ManifestBody {
    ManifestFetch outcome = ManifestFetch::unreachable;
    std::string text;  // only for body
};

struct UpdateRequest {
    std::string url;
    std::string user_agent;
    std::chrono::milliseconds timeout;
    std::stop_token stop = {};
};

// GET the manifest: 204 is up-to-date without reading a body, any other status outside
// 200 to 299 is unreachable, and the body is capped at manifest_body_cap.
ManifestBody fetch_manifest_body(Http& http, const UpdateRequest& request);

// Where the installer's bytes go as they arrive. A sink that fails keeps its failure to
// itself: the download goes on, so the installer is still hashed and verified.
class InstallerSink {
public:
    virtual ~InstallerSink() = default;
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
};

enum class DownloadFailure : std::uint8_t {
    too_large,    // announced or grown past installer_size_cap: "too-large"
    unreachable,  // failure to send, a status outside 200 to 299, a broken transfer, timeout
    cancelled,    // the shell is stopping: report nothing
};

// GET the installer, hashing every byte and handing it to `sink` (none: hash only). The
// digest covers exactly the bytes the sink was given. On a failure the sink holds a
// partial body, which the caller discards.
std::expected<InstallerDigest, DownloadFailure> download_installer(Http& http,
                                                                   const UpdateRequest& request,
                                                                   InstallerSink* sink);

}  // namespace vt
