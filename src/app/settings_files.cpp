#include "app/settings_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;

// One open descriptor, closed when the scope ends on every path.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

std::string describe(std::string_view what, const fs::path& path, const std::error_code& error) {
    std::string message(what);
    message.append(" ");
    message.append(path.string());
    message.append(": ");
    message.append(error.message());
    return message;
}

// Reads the file at `path` when it is a regular file of at most `cap` bytes (and never
// more than settings_read_cap) - when asked, and by the time it is read; otherwise nothing.
enum class Links { follow, refuse };

std::optional<std::string> read_regular_file(const fs::path& path, std::size_t cap,
                                             Links links = Links::follow) {
    cap = std::min(cap, settings_read_cap);
    // Links are followed unless the owner says otherwise: a settings file kept elsewhere
    // and linked in is the user's own choice. Non-blocking so that opening a pipe put in
    // the file's place does not wait for a writer; the descriptor is checked to be a
    // regular file before anything is read.
    const int no_follow = links == Links::refuse ? O_NOFOLLOW : 0;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | no_follow));
    if (!fd.valid()) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(info.st_size) > cap) return std::nullopt;

    std::string text;
    // Read until end of file rather than trusting the size: the file may change while it
    // is read. One byte more than the cap is enough to know it is too large.
    const std::size_t limit = cap + 1;
    char buffer[16 * 1024];
    while (text.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - text.size());
        const ssize_t got = ::read(fd.get(), buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (text.size() > cap) return std::nullopt;
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<nlohmann::json> json_object_from(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    // Files are the shell's own; a repeated key is read as the library reads it (last
    // wins) rather than discarding the user's settings.
    auto parsed = parse_json(*text, DuplicateKeys::allow);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

std::error_code create_folder_of(const fs::path& target) {
    std::error_code error;
    const fs::path folder = target.parent_path();
    if (!folder.empty()) fs::create_directories(folder, error);
    return error;
}

std::optional<fs::path> joined(std::optional<fs::path> folder, std::string_view file_name) {
    if (!folder) return std::nullopt;
    return *folder / fs::path(file_name);
}

}  // namespace

std::optional<fs::path> settings_path(Paths& paths, std::string_view file_name) {
    return joined(paths.settings_folder(), file_name);
}

std::optional<fs::path> local_data_path(Paths& paths, std::string_view file_name) {
    return joined(paths.local_data_folder(), file_name);
}

std::optional<nlohmann::json> read_json_object(const fs::path& path) {
    return json_object_from(read_regular_file(path, settings_read_cap));
}

std::optional<std::string> read_text_guarded(const fs::path& path, std::size_t cap) {
    return read_regular_file(path, cap);
}

std::optional<nlohmann::json> read_json_object_guarded(const fs::path& path, std::size_t cap) {
    return json_object_from(read_regular_file(path, cap));
}

std::optional<std::string> read_text_unlinked(const fs::path& path, std::size_t cap) {
    return read_regular_file(path, cap, Links::refuse);
}

std::optional<nlohmann::json> read_json_object_unlinked(const fs::path& path, std::size_t cap) {
    return json_object_from(read_regular_file(path, cap, Links::refuse));
}

fs::path temporary_path_for(const fs::path& target) {
    // "json" becomes "json.tmp"; every other name (with or without an extension) gets
    // ".tmp" appended the same way, so the staging file is always beside the target and
    // never the target itself.
    fs::path staged = target;
    staged += ".tmp";
    return staged;
}

Status replace_file(const fs::path& target, std::string_view content,
                    FolderFailure on_folder_failure) {
    return replace_file_via(target, temporary_path_for(target), content, on_folder_failure);
}

Status replace_file_via(const fs::path& target, const fs::path& staged, std::string_view content,
                        FolderFailure on_folder_failure) {
    if (auto error = create_folder_of(target); error && on_folder_failure == FolderFailure::stop)
        return fail(describe("could not create the folder of", target, error));
    return replace_file_durably(target, staged, content);
}

Status write_direct(const fs::path& target, std::string_view content) {
    (void)create_folder_of(target);
    return write_file_in_place(target, content);
}

}  // namespace vt
