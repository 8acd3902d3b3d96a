#include "update_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace vt::demo {

namespace {

bool is_channel(std::string_view channel) {
    return channel == "desktop" || channel == "desktop-staging";
}

bool is_ring(std::string_view ring) {
    return ring == "alpha" || ring == "beta" || ring == "stable";
}

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '+' || c == '-';
}

// The kernel resolves the path beneath the folder: "..", absolute paths and symbolic
// links that leave the folder all fail there, whatever a check on the text missed, and
// no component can be swapped for such a link between a check and the open.
int open_beneath(int folder, const std::string& relative) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how));
}

// The regular file at `relative` beneath `root`, open for blocking reads.
std::optional<UpdateFile> open_plain_file(const std::filesystem::path& root,
                                          const std::string& relative) {
    const int folder = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return std::nullopt;
    const int fd = open_beneath(folder, relative);
    close(folder);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    // Reads block from here on: the non-blocking open only kept a FIFO from stalling it.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return std::nullopt;
    }
    return std::optional<UpdateFile>(std::in_place, fd, static_cast<std::uint64_t>(info.st_size));
}

}  // namespace

UpdateFile::~UpdateFile() {
    if (fd_ >= 0) close(fd_);
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (char c : name)
        if (!is_name_byte(c)) return false;
    return true;
}

std::optional<UpdateFile> open_update_file(const std::filesystem::path& root, UpdatePath path) {
    if (!is_channel(path.channel) || !is_ring(path.ring) || !is_plain_file_name(path.name))
        return std::nullopt;
    std::string relative(path.channel);
    relative.append("/").append(path.ring).append("/").append(path.name);
    return open_plain_file(root, relative);
}

std::optional<UpdateFile> open_revocation_list(const std::filesystem::path& root,
                                               std::string_view name) {
    if (!is_plain_file_name(name) || !name.ends_with(".crl")) return std::nullopt;
    return open_plain_file(root, std::string(name));
}

std::string_view update_content_type(std::string_view name) {
    if (name.ends_with(".json")) return "application/json";
    if (name.ends_with(".minisig")) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace vt::demo
