// Demo server: the demo update channel. It plays the update host for a development build:
// /talk/desktop/<ring>/... and /talk/desktop-staging/<ring>/... are files of one folder,
// laid out as "<channel>/<ring>/<name>" (what tools/release writes with --out). It also
// serves the development PKI's revocation lists, /pki/<name>.crl from a folder of them
// (tools/dev_pki). Only a plain file inside the folder is ever opened: a name that could
// step out of it (".." once decoded, a slash, a leading dot), or a symbolic link that leads
// out of it, is refused as if the file did not exist.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vt::demo {

// An open file, closed when the object goes away.
class UpdateFile {
public:
    UpdateFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~UpdateFile();
    UpdateFile(UpdateFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    UpdateFile(const UpdateFile&) = delete;
    UpdateFile& operator=(const UpdateFile&) = delete;
    UpdateFile& operator=(UpdateFile&&) = delete;

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }

private:
    int fd_;
    std::uint64_t size_;
};

// "desktop" or "desktop-staging", a ring name and one file name from a request path (the
// parts of /talk/<channel>/<ring>/<name>, already percent-decoded).
struct UpdatePath {
    std::string_view channel;
    std::string_view ring;
    std::string_view name;
};

// Whether `name` is one plain file name: ASCII letters, digits and "._+-", not starting
// with a dot, no "..".
bool is_plain_file_name(std::string_view name);

// Opens the file for reading, or nothing (missing, not a regular file, a name or link that
// leads out of `root`).
std::optional<UpdateFile> open_update_file(const std::filesystem::path& root, UpdatePath path);

// Opens the revocation list `name` (a plain file name ending in ".crl") of the folder
// `root`, under the same rules.
std::optional<UpdateFile> open_revocation_list(const std::filesystem::path& root,
                                               std::string_view name);

// The Content-Type a file is served with.
std::string_view update_content_type(std::string_view name);

}  // namespace vt::demo
