// Updates: the staging folder, where a verified installer waits with its signature until it
// is installed. The installer will run with the user's rights, so the download is written
// to a partial file in the version's own folder and takes the installer's name only after
// it has been verified; a refused download leaves nothing behind, and planted links in the
// folder are removed, never followed.
//
// One check runs: PartialInstaller::begin → download_installer into it → verify the digest
// → commit (signature file, then the rename) or discard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "core/result.hpp"
#include "core/semver.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "updates/download.hpp"

namespace vt {

// The local data folder joined with "updates"; none when that folder cannot be resolved.
std::optional<std::filesystem::path> staging_folder(Paths& paths);

// The files of one staged version, all inside its version folder.
struct StagedFiles {
    std::filesystem::path folder;  // staging folder / canonical version text
    std::filesystem::path
        installer;  // "VellumtideTalk_1.4.0_x64-setup.run" (staging: "…_staging…")
    std::filesystem::path signature;  // the installer's extension replaced by "minisig"
    std::filesystem::path partial;    // the installer's extension replaced by "part"
};

StagedFiles staged_files(const std::filesystem::path& staging, const Version& version,
                         config::UpdateTarget target);

// The installer being written into its version folder. Not copyable; destroying it before
// commit discards what was written.
class PartialInstaller final : public InstallerSink {
public:
    // Creates the staging folder and its ancestors, creates the version folder and creates
    // the partial file in it, replacing any leftover. A link standing at the staging
    // folder's name or the version folder's is removed (never its target) and a real folder
    // made in its place; both folders are held open from here on, so that nothing done
    // later, commit's removals included, can reach outside them. A failure here means the
    // download can only be hashed, not staged.
    static Result<PartialInstaller> begin(const std::filesystem::path& staging,
                                          const Version& version, config::UpdateTarget target);

    PartialInstaller(PartialInstaller&& other) noexcept;
    PartialInstaller& operator=(PartialInstaller&&) = delete;
    PartialInstaller(const PartialInstaller&) = delete;
    PartialInstaller& operator=(const PartialInstaller&) = delete;
    ~PartialInstaller() override;

    // Appends to the partial file. After a write error the rest is dropped and failed()
    // says so; the download still runs to the end so that it is verified.
    void write(std::span<const std::uint8_t> bytes) override;
    bool failed() const { return failed_; }
    std::uint64_t written() const { return written_; }
    const StagedFiles& files() const { return files_; }

    // Only after the installer was verified: removes every other folder and link in the
    // staging folder (plain files stay), writes the signature file with `signature_text`
    // and renames the partial file onto the installer's name. The installer's path, or the
    // failure, after which the partial file is gone.
    Result<std::filesystem::path> commit(std::string_view signature_text);

    // After a refusal or a failed download: deletes the partial file, and the version and
    // staging folders when this staging made them and they are empty.
    void discard();

private:
    PartialInstaller(StagedFiles files, HeldFolder staging, HeldFolder version, HeldFile file,
                     bool made_staging, bool made_version);

    StagedFiles files_;
    // Held so that no link put in place of either folder later redirects a write or a removal.
    HeldFolder staging_;
    HeldFolder version_;
    HeldFile file_;  // the partial file
    bool made_staging_ = false;
    bool made_version_ = false;
    bool failed_ = false;
    bool done_ = false;  // committed or discarded
    std::uint64_t written_ = 0;
};

}  // namespace vt
