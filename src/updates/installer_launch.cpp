#include "updates/installer_launch.hpp"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "core/semver.hpp"
#include "core/text.hpp"
#include "updates/install_records.hpp"
#include "updates/installed_copy.hpp"
#include "updates/installer_digest.hpp"
#include "updates/release_ring.hpp"
#include "updates/update_channel.hpp"

namespace vt {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view reparse_point = "staged-reparse-point";
constexpr std::string_view unreadable = "staged-unreadable";
constexpr std::string_view launch_failed = "launch-failed";

// write_attempt resolves its folder through the paths port; the request already names it.
class RequestFolder final : public Paths {
public:
    explicit RequestFolder(fs::path local) : local_(std::move(local)) {}
    std::optional<fs::path> settings_folder() override { return std::nullopt; }
    std::optional<fs::path> local_data_folder() override { return local_; }

private:
    fs::path local_;
};

class Launch {
public:
    Launch(const InstallerLaunchRequest& request, const InstallerLaunchParts& parts)
        : request_(request), parts_(parts) {}

    InstallerLaunch run();

private:
    // A refusal whose cause only the log needs.
    std::unexpected<std::string> refuse(std::string_view reason, std::string_view detail = {}) {
        if (!detail.empty())
            parts_.diagnostics << "[updater] installer launch refused (" << reason
                               << "): " << detail << '\n';
        return std::unexpected(std::string(reason));
    }
    std::unexpected<std::string> refuse_open(const StagedFileError& error) {
        return error.kind == StagedFileFailure::link ? refuse(reparse_point)
                                                     : refuse(unreadable, error.detail);
    }

    const InstallerLaunchRequest& request_;
    const InstallerLaunchParts& parts_;
};

InstallerLaunch Launch::run() {
    StagedInstallerFiles& files = parts_.files;
    const fs::path& installer = request_.installer;

    // The request comes from the staged record and the running shell; a text that does
    // not read back is this program's fault, and nothing is opened for it.
    const auto staged_version = parse_version(request_.version);
    const auto ring = ring_from_name(request_.ring);
    const auto target = target_from_name(request_.target);
    if (!staged_version || !ring || !target)
        return refuse(launch_failed, "the launch request names no valid version, ring or target");

    // 0. Only an installed copy is replaced: the installer writes into the data folder and
    // starts what it installed there, so a copy run from anywhere else (a build tree) would
    // end itself and leave another program running in its place. Nothing is read or written
    // for it; the update stays staged, for the user to install by hand.
    const auto running = files.running_program(request_.local_data_folder);
    if (!running) return refuse(not_installed_reason, running.error());
    if (!is_installed_copy(*running, request_.running_version))
        return refuse(not_installed_reason, "this copy runs from " + running->file.string());

    // 1. No link where the installer, its version folder or the staging folder should be.
    std::vector<fs::path> entries{installer};
    for (fs::path entry = installer; entries.size() < 3;) {
        const fs::path up = entry.parent_path();
        if (up.empty() || up == entry || up == up.root_path()) break;
        entries.push_back(up);
        entry = up;
    }
    for (const auto& entry : entries)
        if (files.is_link(entry)) return refuse(reparse_point);

    // 2. Held open for the whole launch.
    auto opened = files.open_installer(installer);
    if (!opened) return refuse_open(opened.error());
    HeldInstaller& held = **opened;

    // 3. One read into a sealed copy, hashed once it is sealed (until then another process
    // of this user could still write into it). Everything after this, the verification, the
    // publisher check and the start, sees these bytes and no others.
    InstallerHasher hasher;
    auto sealed =
        held.read_sealed(installer_size_cap + 1,
                         [&hasher](std::span<const std::uint8_t> piece) { hasher.update(piece); });
    if (!sealed) return refuse(unreadable, sealed.error());
    const auto bytes = (*sealed)->bytes();
    if (bytes.size() > installer_size_cap) return refuse(to_string(RefusalCode::too_large));

    // 4. The signature file, as staged beside the installer.
    const fs::path signature_path = staged_signature_path(installer);
    if (files.is_link(signature_path)) return refuse(reparse_point);
    auto signature = files.read_signature(signature_path, staged_signature_cap);
    if (!signature) return refuse_open(signature.error());
    if (!is_valid_utf8(*signature))
        return refuse(unreadable, "the signature file is not UTF-8 text");

    // 5. Verified again, for the ring in effect now, by the digest of the sealed bytes.
    const InstallerDigest digest = hasher.finish();
    if (digest.size != bytes.size())
        return refuse(launch_failed, "the sealed copy is not the bytes that were hashed");
    const auto verified =
        verify_installer(digest, *signature, *staged_version, *target, *ring, parts_.keys);
    if (!verified) return refuse(to_string(verified.error()));

    // 6. What was signed is what was staged.
    if (verified->version != *staged_version || verified->security != request_.security)
        return refuse(to_string(RefusalCode::signed_version_mismatch));

    // 7. The publisher's signature, on the same bytes.
    if (auto reason = parts_.publisher(bytes)) return refuse(*reason);

    // 8. The record exists before anything starts, so that even a launch that fails from
    // here on is judged at the next start.
    const auto at =
        std::chrono::duration_cast<std::chrono::seconds>(parts_.clock.wall().time_since_epoch());
    RequestFolder folder(request_.local_data_folder);
    const Attempt attempt{request_.running_version, request_.version,  request_.ring,
                          request_.target,          request_.security, at.count()};
    if (auto written = write_attempt(folder, attempt); !written)
        return refuse(unreadable, "the attempt record: " + written.error());

    // 9. The staging folder, opened itself (not through a link).
    const auto staging = staging_folder_of(installer);
    if (!staging) return refuse(launch_failed, "the installer path has no staging folder");
    const auto staging_final = files.folder_final_path(*staging);
    if (!staging_final)
        return refuse(launch_failed, "the staging folder: " + staging_final.error());

    // 10. Where the held installer really is.
    const auto installer_final = held.final_path();
    if (!installer_final) return refuse(launch_failed, "the installer: " + installer_final.error());
    if (!is_final_path(*staging_final) || !is_final_path(*installer_final))
        return refuse(launch_failed, "the system gave a path that is not plain and absolute");

    // 11. The held file lies inside the staging folder.
    if (!lies_under(*staging_final, *installer_final))
        return refuse(launch_failed, "the installer is not inside the staging folder");

    // 12. The identity of what will be started: the sealed copy.
    const auto identity = (*sealed)->identity();
    if (!identity) return refuse(launch_failed, "the sealed copy: " + identity.error());

    // 14. Started, held before its first instruction.
    const std::vector<std::string> arguments(installer_update_arguments.begin(),
                                             installer_update_arguments.end());
    auto started = (*sealed)->start_stopped(arguments);
    if (!started) return refuse(launch_failed, "could not start the installer: " + started.error());
    StoppedInstaller& process = **started;

    // 15. It runs the sealed copy, or it never runs.
    if (auto confirmed = process.confirm_image(*identity); !confirmed) {
        process.kill();
        return refuse(launch_failed, "the started process: " + confirmed.error());
    }

    // 16. Let it run.
    if (auto resumed = process.resume(); !resumed) {
        process.kill();
        return refuse(launch_failed, "could not let the installer run: " + resumed.error());
    }

    // 17.
    return InstallerLaunched{process.process_id()};
}

}  // namespace

fs::path staged_signature_path(const fs::path& installer) {
    fs::path signature = installer;
    signature.replace_extension("minisig");
    return signature;
}

std::optional<fs::path> staging_folder_of(const fs::path& installer) {
    const fs::path version = installer.parent_path();
    if (version.empty() || version == installer || version == version.root_path())
        return std::nullopt;
    fs::path staging = version.parent_path();
    if (staging.empty() || staging == version) return std::nullopt;
    return staging;
}

bool is_final_path(const fs::path& path) {
    const std::string& text = path.native();
    if (text.empty() || text.front() != '/') return false;
    if (text == "/") return true;
    // Split by hand: fs::path folds repeated separators and drops a trailing one, which
    // would hide exactly the empty components this refuses.
    std::size_t start = 1;
    while (true) {
        const std::size_t end = text.find('/', start);
        const std::string_view part =
            std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

bool lies_under(const fs::path& folder, const fs::path& file) {
    std::vector<fs::path> outer(folder.begin(), folder.end());
    std::vector<fs::path> inner(file.begin(), file.end());
    for (const auto& part : inner)
        if (part == "..") return false;
    if (outer.size() >= inner.size()) return false;
    for (std::size_t i = 0; i < outer.size(); ++i)
        if (outer[i].native() != inner[i].native()) return false;
    return true;
}

InstallerLaunch launch_staged_installer(const InstallerLaunchRequest& request,
                                        const InstallerLaunchParts& parts) {
    return Launch(request, parts).run();
}

}  // namespace vt
