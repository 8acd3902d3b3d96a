#include "updates/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace vt {

namespace fs = std::filesystem;

namespace {

// The staged installer is started later by the launcher, so its owner may run it; nobody
// else may touch it.
constexpr mode_t installer_mode = 0700;
constexpr mode_t signature_mode = 0600;

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Creates `name` in the folder afresh: whatever stood there (a leftover file, a planted
// link) is removed first and never written through.
int create_fresh(int folder_fd, const std::string& name, mode_t mode) {
    ::unlinkat(folder_fd, name.c_str(), 0);
    return ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode);
}

// Older version folders and anything linked into the staging folder go; plain files (notes
// a user left, say) stay. A link is removed itself: remove_all never follows one.
void remove_other_entries(const fs::path& staging, const fs::path& keep) {
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == keep) continue;
        std::error_code status_ec;
        auto status = fs::symlink_status(it->path(), status_ec);
        if (status_ec) continue;
        if (fs::is_symlink(status) || fs::is_directory(status)) doomed.push_back(it->path());
    }
    for (const auto& path : doomed) {
        std::error_code remove_ec;
        fs::remove_all(path, remove_ec);
        if (remove_ec) fs::remove(path, remove_ec);
    }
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
    std::error_code ec;
    bool made_staging = fs::create_directories(staging, ec);
    if (ec) return fail("could not create " + staging.string() + ": " + ec.message());

    // A link at the version folder's name (planted, or left by anything but us) is removed
    // itself; what it points at is never touched.
    auto status = fs::symlink_status(files.folder, ec);
    if (!ec && fs::is_symlink(status)) {
        fs::remove(files.folder, ec);
        if (ec) return fail("could not remove the link " + files.folder.string());
    }
    bool made_version = fs::create_directory(files.folder, ec);
    if (ec) return fail("could not create " + files.folder.string() + ": " + ec.message());

    int folder_fd = ::open(files.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0) return fail(errno_text("could not open the version folder"));
    int file_fd = create_fresh(folder_fd, files.partial.filename(), installer_mode);
    if (file_fd < 0) {
        auto message = errno_text("could not create the partial file");
        ::close(folder_fd);
        return fail(message);
    }
    return PartialInstaller(std::move(files), folder_fd, file_fd, made_staging, made_version);
}

PartialInstaller::PartialInstaller(StagedFiles files, int folder_fd, int file_fd, bool made_staging,
                                   bool made_version)
    : files_(std::move(files)),
      folder_fd_(folder_fd),
      file_fd_(file_fd),
      made_staging_(made_staging),
      made_version_(made_version) {}

PartialInstaller::PartialInstaller(PartialInstaller&& other) noexcept
    : files_(std::move(other.files_)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      file_fd_(std::exchange(other.file_fd_, -1)),
      made_staging_(other.made_staging_),
      made_version_(other.made_version_),
      failed_(other.failed_),
      done_(std::exchange(other.done_, true)),
      written_(other.written_) {}

PartialInstaller::~PartialInstaller() {
    discard();
}

void PartialInstaller::close_file() {
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
}

void PartialInstaller::write(std::span<const std::uint8_t> bytes) {
    if (failed_ || done_ || file_fd_ < 0) return;
    if (!write_all(file_fd_, bytes)) {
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
    if (::fsync(file_fd_) != 0 || ::close(std::exchange(file_fd_, -1)) != 0) {
        auto message = errno_text("could not finish the partial file");
        discard();
        return fail(message);
    }

    remove_other_entries(files_.folder.parent_path(), files_.folder.filename());

    const std::string signature = files_.signature.filename();
    int fd = create_fresh(folder_fd_, signature, signature_mode);
    bool written =
        fd >= 0 && write_all(fd, {reinterpret_cast<const std::uint8_t*>(signature_text.data()),
                                  signature_text.size()});
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written) {
        auto message = errno_text("could not write the signature file");
        ::unlinkat(folder_fd_, signature.c_str(), 0);
        discard();
        return fail(message);
    }

    const std::string partial = files_.partial.filename();
    const std::string installer = files_.installer.filename();
    if (::renameat(folder_fd_, partial.c_str(), folder_fd_, installer.c_str()) != 0) {
        auto message = errno_text("could not rename the partial file");
        ::unlinkat(folder_fd_, signature.c_str(), 0);
        discard();
        return fail(message);
    }
    ::fsync(folder_fd_);
    ::close(std::exchange(folder_fd_, -1));
    done_ = true;
    return files_.installer;
}

void PartialInstaller::discard() {
    if (done_) return;
    done_ = true;
    close_file();
    if (folder_fd_ >= 0) {
        ::unlinkat(folder_fd_, files_.partial.filename().c_str(), 0);
        ::close(std::exchange(folder_fd_, -1));
    }
    // Only folders this staging made, and only while empty: remove() leaves anything else.
    std::error_code ignored;
    if (made_version_) fs::remove(files_.folder, ignored);
    if (made_staging_) fs::remove(files_.folder.parent_path(), ignored);
}

}  // namespace vt
