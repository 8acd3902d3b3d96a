#include "updates/staging.hpp"

#include <system_error>
#include <utility>

namespace vt {

namespace fs = std::filesystem;

namespace {

// The staged installer is started later by the launcher, so its owner may run it; nobody
// else may touch it.
constexpr unsigned installer_mode = 0700;
constexpr unsigned signature_mode = 0600;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<fs::path> staging_folder(Paths& paths) {
    auto local = paths.local_data_folder();
    if (!local) return std::nullopt;
    return *local / "updates";
}

StagedFiles staged_files(const fs::path& staging, const Version& version,
                         config::UpdateTarget target) {
    std::string text = to_string(version);
    std::string name = "VellumtideTalk_" + text +
                       (target == config::UpdateTarget::staging ? "_staging" : "") +
                       std::string(config::installer_file_suffix);
    StagedFiles files;
    files.folder = staging / text;
    files.installer = files.folder / name;
    files.signature = fs::path(files.installer).replace_extension("minisig");
    files.partial = fs::path(files.installer).replace_extension("part");
    return files;
}

Result<PartialInstaller> PartialInstaller::begin(const fs::path& staging, const Version& version,
                                                 config::UpdateTarget target) {
    StagedFiles files = staged_files(staging, version, target);
    bool made_staging = false;
    auto staging_folder = HeldFolder::open_or_make(staging, made_staging);
    if (!staging_folder) return fail(staging_folder.error());
    bool made_version = false;
    auto version_folder =
        staging_folder->open_or_make_child(files.folder.filename().string(), made_version);
    if (!version_folder) return fail(version_folder.error());
    auto file = version_folder->create_fresh(files.partial.filename().string(), installer_mode);
    if (!file) return fail(file.error());
    return PartialInstaller(std::move(files), std::move(*staging_folder),
                            std::move(*version_folder), std::move(*file), made_staging,
                            made_version);
}

PartialInstaller::PartialInstaller(StagedFiles files, HeldFolder staging, HeldFolder version,
                                   HeldFile file, bool made_staging, bool made_version)
    : files_(std::move(files)),
      staging_(std::move(staging)),
      version_(std::move(version)),
      file_(std::move(file)),
      made_staging_(made_staging),
      made_version_(made_version) {}

PartialInstaller::PartialInstaller(PartialInstaller&& other) noexcept
    : files_(std::move(other.files_)),
      staging_(std::move(other.staging_)),
      version_(std::move(other.version_)),
      file_(std::move(other.file_)),
      made_staging_(other.made_staging_),
      made_version_(other.made_version_),
      failed_(other.failed_),
      done_(std::exchange(other.done_, true)),
      written_(other.written_) {}

PartialInstaller::~PartialInstaller() {
    discard();
}

void PartialInstaller::write(std::span<const std::uint8_t> bytes) {
    if (failed_ || done_ || !file_.is_open()) return;
    if (!file_.write(bytes)) {
        failed_ = true;
        return;
    }
    written_ += bytes.size();
}

Result<fs::path> PartialInstaller::commit(std::string_view signature_text) {
    if (done_) return fail("this staging has already ended");
    if (failed_) {
        discard();
        return fail("the installer could not be written to " + files_.partial.string());
    }
    // On disk before it takes the installer's name, so a crash never leaves a short file
    // under that name.
    if (auto finished = file_.flush_and_close(); !finished) {
        auto message = "could not finish the partial file: " + finished.error();
        discard();
        return fail(message);
    }

    // Through the held staging folder: whatever its name leads to now, nothing outside the
    // folder this staging made or opened is touched.
    staging_.remove_folders_and_links_except(files_.folder.filename().string());

    const std::string signature = files_.signature.filename();
    Status written = ok();
    if (auto signature_file = version_.create_fresh(signature, signature_mode); !signature_file)
        written = fail(signature_file.error());
    else if (!signature_file->write(bytes_of(signature_text)))
        written = fail("could not write " + files_.signature.string());
    else
        written = signature_file->flush_and_close();
    if (!written) {
        auto message = "could not write the signature file: " + written.error();
        version_.remove_file(signature);
        discard();
        return fail(message);
    }

    const std::string partial = files_.partial.filename();
    const std::string installer = files_.installer.filename();
    if (auto renamed = version_.rename(partial, installer); !renamed) {
        version_.remove_file(signature);
        discard();
        return fail(renamed.error());
    }
    // The new names on the disk too; a folder that cannot be flushed still holds them for
    // every reader.
    (void)version_.flush();
    (void)staging_.flush();
    version_ = HeldFolder();
    staging_ = HeldFolder();
    done_ = true;
    return files_.installer;
}

void PartialInstaller::discard() {
    if (done_) return;
    done_ = true;
    file_ = HeldFile();
    version_.remove_file(files_.partial.filename().string());
    version_ = HeldFolder();
    // Only folders this staging made, and only while empty.
    if (made_version_) staging_.remove_empty_folder(files_.folder.filename().string());
    staging_ = HeldFolder();
    if (made_staging_) {
        // By name: the folder's own folder is not held. A link put in its place since is
        // no folder of ours and stays.
        std::error_code ignored;
        if (fs::is_directory(fs::symlink_status(files_.folder.parent_path(), ignored)))
            fs::remove(files_.folder.parent_path(), ignored);
    }
}

}  // namespace vt
