// The settings files are read at every start and may hold anything a crash, a full disk or
// the user left there. Against a file this target writes itself: the plain and guarded reads
// give exactly the bytes (or the JSON object) the file holds when it is UTF-8 (and an
// object), nothing otherwise, and nothing once the file is one byte over the cap; a replace
// or a direct write leaves exactly the given bytes in the target and nothing else beside it.
// Works in a private folder under the temporary directory ($TMPDIR), removed at exit. Put
// $TMPDIR on a tmpfs (scripts/fuzz uses /dev/shm): on a disk file system every replace and
// every truncating write makes the kernel start writing the file out, which bounds a run to
// a few hundred inputs a second.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/settings_files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
    if (!condition) std::abort();
}

// The file's bytes, read without the code under test.
std::optional<std::string> bytes_of(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return out;
}

void put_bytes(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    check(::close(fd) == 0);
}

std::size_t entries_in(const fs::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

struct Scratch {
    fs::path root;
    fs::path read_folder;   // holds the file the reads are tried on
    fs::path write_folder;  // holds what the replace and the direct write leave
    fs::path read_file;

    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "vt-settings-fuzz-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr);
        root = pattern;
        if (struct statfs info{}; ::statfs(root.c_str(), &info) == 0 && info.f_type != TMPFS_MAGIC)
            std::cerr << "settings_files_fuzz: " << root.string()
                      << " is not on a tmpfs; TMPDIR=/dev/shm makes a run many times faster\n";
        read_folder = root / "read";
        write_folder = root / "write";
        fs::create_directories(read_folder);
        fs::create_directories(write_folder);
        read_file = read_folder / "settings.json";

        // A pipe in a settings file's place reads as absent, at once.
        const fs::path pipe = root / "pipe.json";
        check(::mkfifo(pipe.c_str(), 0600) == 0);
        check(!vt::read_json_object(pipe) && !vt::read_text_guarded(pipe, 1024));
        fs::remove(pipe);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Scratch& scratch() {
    static Scratch instance;
    return instance;
}

void check_reads(const fs::path& file, const std::string& bytes) {
    const bool utf8 = vt::is_valid_utf8(bytes);
    std::optional<nlohmann::json> object;
    if (auto parsed = vt::parse_json(bytes, vt::DuplicateKeys::allow);
        utf8 && parsed && parsed->is_object())
        object = std::move(*parsed);

    auto text = vt::read_text_guarded(file, bytes.size());
    check(text.has_value() == utf8);
    if (text) check(*text == bytes);
    check(vt::read_json_object(file) == object);
    check(vt::read_json_object_guarded(file, bytes.size()) == object);
    if (!bytes.empty()) {
        check(!vt::read_text_guarded(file, bytes.size() - 1));
        check(!vt::read_json_object_guarded(file, bytes.size() - 1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Scratch& s = scratch();
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    put_bytes(s.read_file, bytes);
    check_reads(s.read_file, bytes);

    // A replace over nothing, then over the previous content, leaves exactly the new bytes
    // and no staging file.
    const fs::path target = s.write_folder / "hotkeys.json";
    const fs::path staged = vt::temporary_path_for(target);
    check(staged != target && staged.parent_path() == target.parent_path());
    std::error_code ignored;
    fs::remove(target, ignored);
    check(vt::replace_file(target, bytes, vt::FolderFailure::stop).has_value());
    check(bytes_of(target) == bytes);
    const std::string reversed(bytes.rbegin(), bytes.rend());
    check(vt::replace_file(target, reversed, vt::FolderFailure::stop).has_value());
    check(bytes_of(target) == reversed);
    check_reads(target, reversed);

    // A direct write truncates what was there. Nothing between the replaces and here removes
    // a file, so one look at the folder covers what either of them might have left beside
    // the target.
    check(vt::write_direct(target, bytes).has_value());
    check(bytes_of(target) == bytes);
    check(entries_in(s.write_folder) == 1);
    return 0;
}
