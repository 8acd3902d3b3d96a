// Linux implementation of platform/files.hpp: descriptors, *at() calls relative to a held
// folder, O_NOFOLLOW at every name, and fsync before and after the rename that publishes a
// file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;

std::string describe(std::string_view what, const fs::path& path, int error) {
    std::string message(what);
    message.append(" ");
    message.append(path.string());
    message.append(": ");
    message.append(std::strerror(error));
    return message;
}

int to_fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// One descriptor, closed when the scope ends on every path.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports the result: a delayed write error can surface only here.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

constexpr int write_flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;

bool write_all(int fd, std::span<const std::uint8_t> bytes, int& error) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            error = errno;
            return false;
        }
        // A write of zero bytes to a regular file means no space is left.
        if (put == 0) {
            error = ENOSPC;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
    return true;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A new regular file at `path`, made by this call: never a link's target, never a pipe or a
// device someone put there. Whatever holds the name is removed first (the entry itself, not
// what a link points to); if the name is taken again before the file is made, the attempt is
// repeated a few times, then given up.
std::expected<Fd, int> create_new_file(const fs::path& path, unsigned mode) {
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        Fd fd(::open(path.c_str(), write_flags | O_CREAT | O_EXCL | O_NOFOLLOW,
                     static_cast<mode_t>(mode)));
        if (fd.valid()) return fd;
        if (errno != EEXIST || attempt == attempts) return std::unexpected(errno);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
    }
}

// Flushes a folder's entries. Some file systems cannot flush a folder (EINVAL); there the
// rename is as safe as that file system makes it.
int flush_folder(const fs::path& folder) {
    Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
    return 0;
}

// The folder `name` inside `parent`, made if missing; a link at the name is removed and a
// folder made in its place. The descriptor, or the error number.
std::expected<Fd, int> open_or_make_at(int parent, const char* name, bool& made) {
    made = false;
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        if (::mkdirat(parent, name, 0777) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            return std::unexpected(errno);
        }
        Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid()) return fd;
        const int error = errno;
        if (error != ELOOP && error != ENOTDIR) return std::unexpected(error);
        struct stat entry {};
        if (::fstatat(parent, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && attempt < attempts) continue;
            return std::unexpected(errno);
        }
        // Only a link is ours to replace; a file in the folder's place is refused.
        if (!S_ISLNK(entry.st_mode)) return std::unexpected(ENOTDIR);
        if (attempt == attempts) return std::unexpected(ELOOP);
        if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return std::unexpected(errno);
        made = false;
    }
}

// The names in the folder open at `fd`, without "." and "..".
std::vector<std::string> entry_names(int fd) {
    std::vector<std::string> names;
    // fdopendir takes the descriptor it is given; it gets a second opening of the folder.
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return names;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Deep enough for anything this program makes; a planted tree deeper than this is left
// (partly) in place rather than run the process out of descriptors or stack.
constexpr int removal_depth_limit = 64;

// Removes `name` in the folder open at `parent`: a folder with everything in it, anything
// else (a link included) as the entry itself. Never leaves the folder it was given: every
// folder is entered by descriptor, without following a link.
void remove_entry_at(int parent, const std::string& name, int depth) {
    struct stat entry {};
    if (::fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(entry.st_mode)) {
        ::unlinkat(parent, name.c_str(), 0);
        return;
    }
    if (depth < removal_depth_limit) {
        Fd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.valid()) {
            for (const auto& child : entry_names(folder.get()))
                remove_entry_at(folder.get(), child, depth + 1);
        }
    }
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

Status replace_file_durably(const fs::path& target, const fs::path& staged,
                            std::string_view content, unsigned mode) {
    auto created = create_new_file(staged, mode);
    if (!created) return fail(describe("could not write", staged, created.error()));
    Fd& fd = *created;
    // On disk before it takes the target's name: otherwise a power cut soon after the
    // rename can leave the target empty on some file systems, and the old content lost.
    int error = 0;
    if (write_all(fd.get(), bytes_of(content), error)) {
        if (::fsync(fd.get()) != 0) error = errno;
        if (fd.close() != 0 && error == 0) error = errno;
    }
    if (error != 0) {
        // Leave no partial file behind; on a full disk it only takes space.
        ::unlink(staged.c_str());
        return fail(describe("could not write", staged, error));
    }
    if (::rename(staged.c_str(), target.c_str()) != 0)
        return fail(describe("could not replace", target, errno));
    // The rename itself is an entry in the folder; until the folder is flushed a power cut
    // may bring back the old name. The new content is in place for every reader already, so a
    // folder that cannot be flushed does not fail the save.
    (void)flush_folder(target.parent_path());
    return ok();
}

Status write_file_in_place(const fs::path& target, std::string_view content) {
    // A link is not followed, and a pipe or device is refused at once rather than waited on
    // or written to.
    Fd fd(::open(target.c_str(), write_flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!fd.valid()) return fail(describe("could not write", target, errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(describe("could not write", target, errno));
    if (!S_ISREG(info.st_mode)) return fail(describe("could not write", target, EINVAL));
    if (::ftruncate(fd.get(), 0) != 0) return fail(describe("could not write", target, errno));
    int error = 0;
    if (!write_all(fd.get(), bytes_of(content), error))
        return fail(describe("could not write", target, error));
    if (fd.close() != 0) return fail(describe("could not write", target, errno));
    return ok();
}

// --- HeldFile -------------------------------------------------------------------------------

HeldFile::HeldFile(HeldFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

HeldFile::~HeldFile() {
    close();
}

void HeldFile::close() {
    if (handle_ >= 0) ::close(to_fd(std::exchange(handle_, -1)));
}

bool HeldFile::write(std::span<const std::uint8_t> bytes) {
    if (handle_ < 0) return false;
    int error = 0;
    return write_all(to_fd(handle_), bytes, error);
}

Status HeldFile::flush_and_close() {
    if (handle_ < 0) return fail("the file is not open");
    const int fd = to_fd(std::exchange(handle_, -1));
    const bool flushed = ::fsync(fd) == 0;
    const int flush_error = errno;
    if (::close(fd) != 0 && flushed) return fail(std::string("close: ") + std::strerror(errno));
    if (!flushed) return fail(std::string("fsync: ") + std::strerror(flush_error));
    return ok();
}

// --- HeldFolder -----------------------------------------------------------------------------

Result<HeldFolder> HeldFolder::open_or_make(const fs::path& path, bool& made) {
    made = false;
    const fs::path parent = path.parent_path();
    const fs::path name = path.filename();
    if (parent.empty() || name.empty() || name == "." || name == "..")
        return fail("not a folder name: " + path.string());
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return fail("could not create " + parent.string() + ": " + error.message());
    Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.valid()) return fail(describe("could not open", parent, errno));
    auto opened = open_or_make_at(parent_fd.get(), name.c_str(), made);
    if (!opened) return fail(describe("could not open the folder", path, opened.error()));
    return HeldFolder(opened->release(), path);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

HeldFolder::~HeldFolder() {
    close();
}

void HeldFolder::close() {
    if (handle_ >= 0) ::close(to_fd(std::exchange(handle_, -1)));
}

Result<HeldFolder> HeldFolder::open_or_make_child(std::string_view name, bool& made) {
    made = false;
    if (handle_ < 0) return fail("the folder is not open");
    const std::string child(name);
    if (child.empty() || child == "." || child == ".." || child.find('/') != std::string::npos)
        return fail("not a folder name: " + child);
    auto opened = open_or_make_at(to_fd(handle_), child.c_str(), made);
    if (!opened) return fail(describe("could not open the folder", path_ / child, opened.error()));
    return HeldFolder(opened->release(), path_ / child);
}

Result<HeldFile> HeldFolder::create_fresh(std::string_view name, unsigned mode) {
    if (handle_ < 0) return fail("the folder is not open");
    const std::string file(name);
    ::unlinkat(to_fd(handle_), file.c_str(), 0);
    const int fd = ::openat(to_fd(handle_), file.c_str(),
                            write_flags | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) return fail(describe("could not create", path_ / file, errno));
    return HeldFile(fd);
}

Status HeldFolder::rename(std::string_view from, std::string_view to) {
    if (handle_ < 0) return fail("the folder is not open");
    const std::string old_name(from);
    const std::string new_name(to);
    if (::renameat(to_fd(handle_), old_name.c_str(), to_fd(handle_), new_name.c_str()) != 0)
        return fail(describe("could not rename", path_ / old_name, errno));
    return ok();
}

void HeldFolder::remove_folders_and_links_except(std::string_view keep) {
    if (handle_ < 0) return;
    const int fd = to_fd(handle_);
    for (const auto& name : entry_names(fd)) {
        if (name == keep) continue;
        struct stat entry {};
        if (::fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(entry.st_mode)) {
            ::unlinkat(fd, name.c_str(), 0);
        } else if (S_ISDIR(entry.st_mode)) {
            remove_entry_at(fd, name, 0);
        }
    }
}

void HeldFolder::remove_file(std::string_view name) {
    if (handle_ < 0) return;
    ::unlinkat(to_fd(handle_), std::string(name).c_str(), 0);
}

void HeldFolder::remove_empty_folder(std::string_view name) {
    if (handle_ < 0) return;
    ::unlinkat(to_fd(handle_), std::string(name).c_str(), AT_REMOVEDIR);
}

Status HeldFolder::flush() {
    if (handle_ < 0) return fail("the folder is not open");
    if (::fsync(to_fd(handle_)) != 0 && errno != EINVAL)
        return fail(describe("could not flush", path_, errno));
    return ok();
}

}  // namespace vt
