// Port: writing files so that a crash or a power cut never leaves an empty or half-written
// one, and working inside a folder through one opening of it, so that no link planted at
// the folder's name or inside it is ever followed. Free functions and small classes rather
// than a port object: every caller has only a path in hand. One implementation per system
// (src/platform/linux/files), linked with the modules that use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vt {

// Permissions of a file these functions make, before the process's umask.
inline constexpr unsigned default_file_mode = 0666;

// Replace via a staged file: makes `staged` new (whatever held that name, a stale file or a
// planted link, is removed, never written through), writes `content` whole into it, flushes
// it to the disk, renames it over `target` (a link at the target is replaced, not followed)
// and then flushes the folder that holds the target. A reader, and the disk after a power
// cut, hold the old content or the new one, never an empty or partial file. `staged` must be
// in the target's folder. A failed write removes the staged file; a failed rename leaves it
// for the next save to replace; either way the target is untouched.
[[nodiscard]] Status replace_file_durably(const std::filesystem::path& target,
                                          const std::filesystem::path& staged,
                                          std::string_view content,
                                          unsigned mode = default_file_mode);

// Direct write: the content written into the target itself, created or truncated. Only a
// regular file is written: a link, a pipe or a device in the target's place fails at once.
// Not crash-safe; for files whose loss is harmless.
[[nodiscard]] Status write_file_in_place(const std::filesystem::path& target,
                                         std::string_view content);

// A file being written inside a HeldFolder. Closed when it goes out of scope.
class HeldFile {
public:
    HeldFile() = default;
    HeldFile(HeldFile&& other) noexcept;
    HeldFile& operator=(HeldFile&& other) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();

    // Appends all of `bytes`; false on the first error (a full disk, a size limit).
    [[nodiscard]] bool write(std::span<const std::uint8_t> bytes);
    // Flushes what was written to the disk and closes the file; the first error.
    [[nodiscard]] Status flush_and_close();
    bool is_open() const { return handle_ >= 0; }

private:
    friend class HeldFolder;
    explicit HeldFile(std::intptr_t handle) : handle_(handle) {}
    void close();

    std::intptr_t handle_ = -1;
};

// A folder opened once, then worked in through that opening: whatever is renamed or removed
// from it later, every entry made, renamed and removed here is inside the folder that was
// opened, and no link at an entry's name is followed. Closed when it goes out of scope.
class HeldFolder {
public:
    // The folder at `path`, made with its missing ancestors if need be (links above it are
    // followed: they are the user's own). A link at `path` itself is removed, never followed,
    // and a real folder made in its place; anything else that is not a folder there is
    // refused. `made` says whether this call made the folder.
    static Result<HeldFolder> open_or_make(const std::filesystem::path& path, bool& made);

    HeldFolder() = default;
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();

    const std::filesystem::path& path() const { return path_; }

    // The folder `name` inside this one, made if missing, as open_or_make does it: a link at
    // that name is removed and a folder made in its place.
    Result<HeldFolder> open_or_make_child(std::string_view name, bool& made);
    // Makes the file `name` new, with `mode`: whatever held the name is removed first.
    Result<HeldFile> create_fresh(std::string_view name, unsigned mode);
    // Renames `from` onto `to`, both inside this folder, replacing `to`.
    [[nodiscard]] Status rename(std::string_view from, std::string_view to);
    // Removes every folder and every link in this folder but `keep`; a folder with all it
    // holds, a link itself and never what it points to. Plain files stay. Failures are
    // ignored: whatever could not be removed stays.
    void remove_folders_and_links_except(std::string_view keep);
    // Removes the file (or link) `name`; failures are ignored.
    void remove_file(std::string_view name);
    // Removes the folder `name` if it is empty (and a folder); failures are ignored.
    void remove_empty_folder(std::string_view name);
    // Flushes the folder's entries to the disk.
    [[nodiscard]] Status flush();

private:
    HeldFolder(std::intptr_t handle, std::filesystem::path path)
        : handle_(handle), path_(std::move(path)) {}
    void close();

    std::intptr_t handle_ = -1;
    std::filesystem::path path_;
};

}  // namespace vt
