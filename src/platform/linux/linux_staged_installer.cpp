#include "platform/linux/linux_staged_installer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/linux/linux_installer_process.hpp"
#include "platform/linux/owned_fd.hpp"

namespace vt {

namespace fs = std::filesystem;

namespace {

// Read in pieces: peak memory is the sealed copy plus this.
constexpr std::size_t read_piece = 64 * 1024;
constexpr unsigned all_seals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

// Linux 6.3 and later; older C library headers do not name them yet.
#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// A memfd for the sealed copy. Where the kernel knows about executable memfds it is told
// which one this is: a script installer's copy is only read (by /bin/sh, as /dev/fd/3), so
// it is made never executable, which vm.memfd_noexec=2 demands of every memfd; only an ELF
// installer, which runs from the copy itself, asks for an executable one (and is refused
// where the system forbids those). An older kernel refuses either flag as unknown and makes
// the memfd as it always did.
int create_copy(bool executable) {
    constexpr unsigned base = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    const int fd =
        ::memfd_create("vellumtide-installer", base | (executable ? MFD_EXEC : MFD_NOEXEC_SEAL));
    if (fd >= 0 || errno != EINVAL) return fd;
    return ::memfd_create("vellumtide-installer", base);
}

std::string errno_text(std::string_view what, int error = errno) {
    return std::string(what) + ": " + std::strerror(error);
}

// O_NONBLOCK: a FIFO planted at the name must not hang the update cycle in open().
int open_no_follow(const fs::path& path, int extra = 0) {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra);
}

FileIdentity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The path the kernel gives for an open descriptor.
Result<fs::path> descriptor_path(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::vector<char> buffer(PATH_MAX);
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return fail(errno_text("could not read " + link));
    if (static_cast<std::size_t>(n) >= buffer.size()) return fail("the path is too long");
    return fs::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class LinuxSealedInstaller final : public SealedInstaller {
public:
    LinuxSealedInstaller(OwnedFd fd, const std::uint8_t* mapping, std::size_t size)
        : fd_(std::move(fd)), mapping_(mapping), size_(size) {}
    LinuxSealedInstaller(const LinuxSealedInstaller&) = delete;
    LinuxSealedInstaller& operator=(const LinuxSealedInstaller&) = delete;
    ~LinuxSealedInstaller() override {
        if (mapping_ != nullptr) ::munmap(const_cast<std::uint8_t*>(mapping_), size_);
    }

    std::span<const std::uint8_t> bytes() const override { return {mapping_, size_}; }

    Result<FileIdentity> identity() const override {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return fail(errno_text("fstat"));
        return identity_of(st);
    }

    Result<std::unique_ptr<StoppedInstaller>> start_stopped(
        std::span<const std::string> arguments) override {
        return start_sealed_installer(fd_.get(), bytes(), arguments);
    }

private:
    OwnedFd fd_;
    const std::uint8_t* mapping_ = nullptr;  // read-only view of the sealed file
    std::size_t size_ = 0;
};

class LinuxHeldInstaller final : public HeldInstaller {
public:
    explicit LinuxHeldInstaller(OwnedFd fd) : fd_(std::move(fd)) {}

    // Copies from the first byte of the held file into `copy`, at most `limit` bytes; the
    // count copied. sendfile copies inside the kernel and reads at an offset of its own, as
    // pread does; a system that cannot do it for these files gets a copy through a buffer.
    Result<std::uint64_t> copy_into(int copy, std::uint64_t limit) {
        std::uint64_t total = 0;
        bool in_kernel = true;
        std::vector<std::uint8_t> piece;
        while (total < limit) {
            // sendfile moves at most about 2 GiB a call.
            const auto want = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::size_t{1} << 30, limit - total));
            if (in_kernel) {
                auto offset = static_cast<off_t>(total);
                const ssize_t n = ::sendfile(copy, fd_.get(), &offset, want);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && total == 0 && (errno == EINVAL || errno == ENOSYS)) {
                    in_kernel = false;
                    continue;
                }
                if (n < 0) return fail(errno_text("could not copy the installer"));
                if (n == 0) break;
                total += static_cast<std::uint64_t>(n);
                continue;
            }
            piece.resize(read_piece);
            const ssize_t n = ::pread(fd_.get(), piece.data(), std::min(want, piece.size()),
                                      static_cast<off_t>(total));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(errno_text("could not read the installer"));
            if (n == 0) break;
            if (!write_all(copy, piece.data(), static_cast<std::size_t>(n)))
                return fail(errno_text("could not copy the installer"));
            total += static_cast<std::uint64_t>(n);
        }
        return total;
    }

    Result<std::unique_ptr<SealedInstaller>> read_sealed(std::uint64_t limit,
                                                         const SealedPieces& each) override {
        // Only a hint of what the copy will hold: the launch decides from the sealed bytes,
        // and a copy of the wrong kind cannot start (a noexec ELF) or starts only as a script.
        std::array<std::uint8_t, 4> head{};
        const ssize_t peeked = ::pread(fd_.get(), head.data(), head.size(), 0);
        const bool elf = peeked == static_cast<ssize_t>(head.size()) &&
                         installer_program(head) == InstallerProgram::elf;
        OwnedFd copy(create_copy(elf));
        if (!copy) return fail(errno_text("memfd_create"));
        auto copied = copy_into(copy.get(), limit);
        if (!copied) return fail(copied.error());
        const std::uint64_t total = *copied;
        if (::fcntl(copy.get(), F_ADD_SEALS, all_seals) != 0)
            return fail(errno_text("could not seal the copy"));
        const int seals = ::fcntl(copy.get(), F_GET_SEALS);
        if (seals < 0 || (static_cast<unsigned>(seals) & all_seals) != all_seals)
            return fail("the copy did not keep its seals");
        struct stat st {};
        if (::fstat(copy.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != total)
            return fail("the sealed copy is not the size that was read");

        // Handed out only now: until the seal another process of this user could still have
        // written into the copy through /proc. Read rather than mapped, because reading
        // through the kernel's own mapping of the pages is much cheaper than faulting in a
        // mapping of our own page by page.
        std::vector<std::uint8_t> piece(read_piece);
        for (std::uint64_t at = 0; at < total;) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - at));
            const ssize_t n = ::pread(copy.get(), piece.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(errno_text("could not read the sealed copy"));
            each({piece.data(), static_cast<std::size_t>(n)});
            at += static_cast<std::uint64_t>(n);
        }

        const auto size = static_cast<std::size_t>(total);
        const std::uint8_t* mapping = nullptr;
        if (size > 0) {
            // Populated at once: the publisher check reads it whole.
            void* mapped =
                ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, copy.get(), 0);
            if (mapped == MAP_FAILED) return fail(errno_text("could not map the sealed copy"));
            mapping = static_cast<const std::uint8_t*>(mapped);
        }
        return std::make_unique<LinuxSealedInstaller>(std::move(copy), mapping, size);
    }

    Result<fs::path> final_path() override {
        // A deleted file's /proc path is its old name plus " (deleted)"; it has no path.
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return fail(errno_text("fstat"));
        if (st.st_nlink == 0) return fail("it was deleted after it was opened");
        return descriptor_path(fd_.get());
    }

private:
    OwnedFd fd_;
};

}  // namespace

Result<RunningProgram> linux_running_program(const fs::path& data_folder) {
    struct stat running {};
    if (::stat("/proc/self/exe", &running) != 0) return fail(errno_text("stat of /proc/self/exe"));
    std::vector<char> buffer(PATH_MAX);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail(errno_text("could not read /proc/self/exe"));
    if (static_cast<std::size_t>(n) >= buffer.size()) return fail("the program's path is too long");
    fs::path file(std::string(buffer.data(), static_cast<std::size_t>(n)));
    // The kernel's name is the one the file had when it was last seen; a file deleted or
    // replaced since reads as "<path> (deleted)" or names another file now. Only a name that
    // still holds the running file, itself and not a link, says where the program is.
    struct stat named {};
    if (::lstat(file.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
        identity_of(named) != identity_of(running))
        return fail("the program's file is no longer at " + file.string());
    std::error_code error;
    fs::path folder = fs::canonical(data_folder, error);
    if (error) return fail("the data folder " + data_folder.string() + ": " + error.message());
    return RunningProgram{std::move(file), std::move(folder)};
}

bool LinuxStagedInstallerFiles::is_link(const fs::path& entry) {
    struct stat st {};
    return ::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::expected<std::unique_ptr<HeldInstaller>, StagedFileError>
LinuxStagedInstallerFiles::open_installer(const fs::path& installer) {
    OwnedFd fd(open_no_follow(installer));
    if (!fd) {
        const int error = errno;
        if (error == ELOOP) return std::unexpected(StagedFileError{StagedFileFailure::link, {}});
        return std::unexpected(StagedFileError{StagedFileFailure::unreadable,
                                               errno_text("could not open the installer", error)});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(
            StagedFileError{StagedFileFailure::unreadable, errno_text("fstat of the installer")});
    if (S_ISDIR(st.st_mode))
        return std::unexpected(StagedFileError{StagedFileFailure::link, "a folder"});
    if (!S_ISREG(st.st_mode))
        return std::unexpected(
            StagedFileError{StagedFileFailure::unreadable, "the installer is not a regular file"});
    return std::make_unique<LinuxHeldInstaller>(std::move(fd));
}

std::expected<std::string, StagedFileError> LinuxStagedInstallerFiles::read_signature(
    const fs::path& signature, std::size_t limit) {
    OwnedFd fd(open_no_follow(signature));
    if (!fd) {
        const int error = errno;
        if (error == ELOOP) return std::unexpected(StagedFileError{StagedFileFailure::link, {}});
        return std::unexpected(StagedFileError{
            StagedFileFailure::unreadable, errno_text("could not open the signature file", error)});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(StagedFileError{StagedFileFailure::unreadable,
                                               "the signature file is not a regular file"});
    std::string text(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd.get(), text.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return std::unexpected(StagedFileError{
                StagedFileFailure::unreadable, errno_text("could not read the signature file")});
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

Result<fs::path> LinuxStagedInstallerFiles::folder_final_path(const fs::path& folder) {
    OwnedFd fd(open_no_follow(folder, O_DIRECTORY));
    if (!fd) return fail(errno_text("could not open it as a folder without following links"));
    return descriptor_path(fd.get());
}

}  // namespace vt
