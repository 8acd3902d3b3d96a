// App: the per-user files. Where they live, how they are read (every problem reads as an
// absent value, the owner falls back to its defaults) and how they are written so that a
// crash or a full disk never leaves a half-written file. Each file's content and the
// choice of procedure belong to the file's owner.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "platform/paths.hpp"

namespace vt {

// The settings folder (or the local data folder) joined with `file_name`; none when the
// folder cannot be resolved, and the caller then reads nothing and skips its save.
std::optional<std::filesystem::path> settings_path(Paths& paths, std::string_view file_name);
std::optional<std::filesystem::path> local_data_path(Paths& paths, std::string_view file_name);

// No settings file comes near this size; a larger one is read as absent (damaged), so a
// huge file in a settings file's place cannot hold start-up up or fill memory.
inline constexpr std::size_t settings_read_cap = 64 * 1024;

// Plain read: the whole file, which must be valid UTF-8 holding one JSON object. Missing,
// unreadable, larger than settings_read_cap, not UTF-8, not JSON, or not an object all
// read as absent; checking keys and types is the owner's. Only regular files are read
// (through links): a pipe or a device in the file's place would otherwise stall start-up
// or never end. The file is never written, repaired or deleted.
std::optional<nlohmann::json> read_json_object(const std::filesystem::path& path);

// Guarded read: as the plain read, but only when the path (links followed) reaches a
// regular file of at most `cap` bytes (and settings_read_cap); otherwise absent. A file
// that grows past the cap while it is being read is absent too.
std::optional<std::string> read_text_guarded(const std::filesystem::path& path, std::size_t cap);
std::optional<nlohmann::json> read_json_object_guarded(const std::filesystem::path& path,
                                                       std::size_t cap);

// Guarded read of the entry itself: as read_text_guarded, but a link in the file's place is
// not followed and reads as absent (files whose content decides what the updater trusts).
std::optional<std::string> read_text_unlinked(const std::filesystem::path& path, std::size_t cap);
std::optional<nlohmann::json> read_json_object_unlinked(const std::filesystem::path& path,
                                                        std::size_t cap);

// What to do when the target's folder cannot be created before a replace.
enum class FolderFailure {
    stop,    // the save fails at once
    ignore,  // go on; writing the temporary file then fails if the folder is missing
};

// The temporary file a replace stages its content in: the target's name plus ".tmp"
// ("hotkeys.json" -> "hotkeys.json.tmp"), beside the target.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Replace via temporary file: create the target's folder, write `content` whole to the
// temporary path, flush it to the disk, rename it over the target, then flush the folder. A
// reader sees the old content or the new one, never a mixture, and so does the next start
// after a crash or a power cut (a rename without the flush can leave an empty file behind
// on some file systems). Returns the first error; on any error the target is
// untouched. A failed write removes its partial temporary file; a failed rename leaves
// the temporary file behind for the next save to replace. The temporary file is always
// created new: whatever was left at its name (a stale file, a link, a pipe) is removed,
// never written through, and a link at the target is replaced, not followed.
[[nodiscard]] Status replace_file(const std::filesystem::path& target, std::string_view content,
                                  FolderFailure on_folder_failure);

// The same with the temporary file named by its owner ("signed-floor.part").
[[nodiscard]] Status replace_file_via(const std::filesystem::path& target,
                                      const std::filesystem::path& staged, std::string_view content,
                                      FolderFailure on_folder_failure);

// Direct write: create the folder (ignoring failure), then write `content` to the target
// itself, creating or truncating it. Not crash-safe; only for files whose loss is
// harmless. Only a regular file is written: a link, a pipe or a device in the target's
// place fails the write at once.
[[nodiscard]] Status write_direct(const std::filesystem::path& target, std::string_view content);

}  // namespace vt
