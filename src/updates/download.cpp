/*
 * Builds both update GETs from one UpdateRequest; they differ only in the body cap and the body
 * sink. The manifest's chunks accumulate in a string, while each installer chunk goes to the
 * hasher and then to the optional sink. Both sinks always accept their chunks, and each function
 * folds transport failures into its own too_large, cancelled or unreachable result.
 */
#include "updates/download.hpp"

#include <utility>

namespace vt {

std::string update_user_agent(std::string_view app_version) {
    return "VellumtideTalk-desktop/" + std::string(app_version);
}

namespace {

HttpGet get_for(const UpdateRequest& request, std::uint64_t cap) {
    HttpGet get;
    get.url = request.url;
    get.user_agent = request.user_agent;
    get.timeout = request.timeout;
    get.body_cap = cap;
    get.stop = request.stop;
    return get;
}

// Any status outside 200 to 299, 1xx and 3xx included, is treated by both callers as unreachable.
bool success_status(int status) {
    return status >= 200 && status <= 299;
}

}  // namespace

ManifestBody fetch_manifest_body(Http& http, const UpdateRequest& request) {
    std::string text;
    HttpGet get = get_for(request, manifest_body_cap);
    get.body_sink = [&text](std::span<const std::uint8_t> chunk) {
        text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return true;
    };
    auto answer = http.get(get);
    if (!answer) {
        // Each failure kind is mapped explicitly, and the return after the switch covers a value
        // outside the enumerators.
        switch (answer.error()) {
            case HttpFailure::too_large:
                return {ManifestFetch::too_large, {}};
            case HttpFailure::cancelled:
                return {ManifestFetch::cancelled, {}};
            case HttpFailure::unreachable:
            case HttpFailure::timed_out:
            case HttpFailure::sink_refused:
                return {ManifestFetch::unreachable, {}};
        }
        return {ManifestFetch::unreachable, {}};
    }
    // 204 is checked before the range test, so it means up-to-date whatever the sink collected.
    if (answer->status == 204) return {ManifestFetch::up_to_date, {}};
    if (!success_status(answer->status)) return {ManifestFetch::unreachable, {}};
    return {ManifestFetch::body, std::move(text)};
}

std::expected<InstallerDigest, DownloadFailure> download_installer(Http& http,
                                                                   const UpdateRequest& request,
                                                                   InstallerSink* sink) {
    InstallerHasher hasher;
    HttpGet get = get_for(request, installer_size_cap);
    // The hasher sees each chunk before the sink does, so the digest covers exactly the bytes
    // written, and a sink that fails does not stop the hashing.
    get.body_sink = [&hasher, sink](std::span<const std::uint8_t> chunk) {
        hasher.update(chunk);
        if (sink != nullptr) sink->write(chunk);
        return true;
    };
    auto answer = http.get(get);
    if (!answer) {
        switch (answer.error()) {
            case HttpFailure::too_large:
                return std::unexpected(DownloadFailure::too_large);
            case HttpFailure::cancelled:
                return std::unexpected(DownloadFailure::cancelled);
            case HttpFailure::unreachable:
            case HttpFailure::timed_out:
            case HttpFailure::sink_refused:
                return std::unexpected(DownloadFailure::unreachable);
        }
        return std::unexpected(DownloadFailure::unreachable);
    }
    // 204 is a success like any other here: an empty installer, which verification refuses.
    if (!success_status(answer->status)) return std::unexpected(DownloadFailure::unreachable);
    // The digest is finished only after a success status, so a failed transfer never yields one.
    return hasher.finish();
}

}  // namespace vt
