// Port: the staged installer's files and its process, as the installer launch sees them.
// The launch holds the installer open, copies its bytes once into a copy that nobody can
// change any more, verifies that copy and starts exactly that copy, held stopped until its
// identity is confirmed. The order of the steps and every refusal are the launch's
// (updates/installer_launch.hpp); this port only does what each step asks of the system.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/result.hpp"

namespace vt {

// Which file an open file is: its device and inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A started installer that has not run a single instruction of its own yet. Destroying it
// before resume() kills it, so no path out of the launch can leave it to run unchecked.
class StoppedInstaller {
public:
    virtual ~StoppedInstaller() = default;
    virtual std::uint64_t process_id() const = 0;
    // The process is about to run the file `installer` names (the sealed copy), and nothing
    // else; the failure says what differed.
    virtual Status confirm_image(const FileIdentity& installer) = 0;
    // Lets it run; after this it is no longer ours to kill.
    virtual Status resume() = 0;
    // Kills it and waits for it to be gone.
    virtual void kill() = 0;
};

// Is handed the bytes of a sealed copy, in order, in pieces.
using SealedPieces = std::function<void(std::span<const std::uint8_t>)>;

// The installer's bytes, read once and sealed: no write, growth or shrinking is possible
// any more, by this process or any other.
class SealedInstaller {
public:
    virtual ~SealedInstaller() = default;
    virtual std::span<const std::uint8_t> bytes() const = 0;
    virtual Result<FileIdentity> identity() const = 0;
    // Starts these very bytes with `arguments` after the program, stopped before they run.
    virtual Result<std::unique_ptr<StoppedInstaller>> start_stopped(
        std::span<const std::string> arguments) = 0;
};

// The staged installer, held open from the launch's start to its end.
class HeldInstaller {
public:
    virtual ~HeldInstaller() = default;
    // Reads from the first byte through the held file, never more than `limit` bytes, into a
    // sealed copy. A copy of exactly `limit` bytes means the file may be longer. Once it is
    // sealed, `each` is handed every byte of the copy, in order, in pieces.
    virtual Result<std::unique_ptr<SealedInstaller>> read_sealed(std::uint64_t limit,
                                                                 const SealedPieces& each) = 0;
    // The absolute path the system gives for the held file now; a failure when it has none
    // (it was deleted or moved off every name since it was opened).
    virtual Result<std::filesystem::path> final_path() = 0;
};

// Where the running program's file and the data folder are, each as the system resolves
// it: absolute, with no link, "." or ".." left in it, so that comparing the two says where
// the program really runs from, whatever link or name it was started through.
struct RunningProgram {
    std::filesystem::path file;
    std::filesystem::path data_folder;
};

// Why a staged file could not be opened: a link (or folder) stands at its name, or it
// cannot be opened or read for any other reason.
enum class StagedFileFailure : std::uint8_t { link, unreadable };

struct StagedFileError {
    StagedFileFailure kind = StagedFileFailure::unreadable;
    std::string detail;  // for the log only
};

class StagedInstallerFiles {
public:
    virtual ~StagedInstallerFiles() = default;
    // Where this program runs from, beside `data_folder` resolved; a failure when either
    // cannot be told (the program's file was deleted or replaced since it started, the
    // folder does not exist).
    virtual Result<RunningProgram> running_program(const std::filesystem::path& data_folder) = 0;
    // Whether the entry itself, not what it may point to, is a link. A missing or
    // unreadable entry is not (opening it fails later).
    virtual bool is_link(const std::filesystem::path& entry) = 0;
    // Opens the installer for reading without following a link at its name; a link or a
    // folder there is `link`.
    virtual std::expected<std::unique_ptr<HeldInstaller>, StagedFileError> open_installer(
        const std::filesystem::path& installer) = 0;
    // At most `limit` bytes of the signature file, opened without following a link.
    virtual std::expected<std::string, StagedFileError> read_signature(
        const std::filesystem::path& signature, std::size_t limit) = 0;
    // Opens the folder without following a link at its name and answers the absolute path
    // the system gives for it; a failure when it is a link, not a folder, or unreadable.
    virtual Result<std::filesystem::path> folder_final_path(
        const std::filesystem::path& folder) = 0;
};

}  // namespace vt
