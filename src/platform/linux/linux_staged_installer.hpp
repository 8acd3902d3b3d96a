// Linux adapter: the staged installer's files and its process. The installer is opened
// with O_NOFOLLOW and held; its bytes are read once through that descriptor into a memfd
// that is then sealed against writing, growing and shrinking, so that no process (this
// one included) can change them any more. That sealed file is what is verified and what
// is started (linux_installer_process.hpp), so the bytes that run are by construction the
// bytes that were verified.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/staged_installer.hpp"

namespace vt {

// Where this process's program runs from: the file the kernel says it runs
// (/proc/self/exe, a name with no link in it), but only while that name still holds the very
// file that runs; and `data_folder` resolved, through the user's own links above it (a home
// folder that is a link, an $XDG_DATA_HOME elsewhere).
Result<RunningProgram> linux_running_program(const std::filesystem::path& data_folder);

class LinuxStagedInstallerFiles final : public StagedInstallerFiles {
public:
    using RunningProgramFact = std::function<Result<RunningProgram>(const std::filesystem::path&)>;
    // `running` tells where the program runs from: this process's own by default.
    explicit LinuxStagedInstallerFiles(RunningProgramFact running = linux_running_program)
        : running_(std::move(running)) {}

    Result<RunningProgram> running_program(const std::filesystem::path& data_folder) override {
        return running_(data_folder);
    }
    bool is_link(const std::filesystem::path& entry) override;
    std::expected<std::unique_ptr<HeldInstaller>, StagedFileError> open_installer(
        const std::filesystem::path& installer) override;
    std::expected<std::string, StagedFileError> read_signature(
        const std::filesystem::path& signature, std::size_t limit) override;
    Result<std::filesystem::path> folder_final_path(const std::filesystem::path& folder) override;

private:
    RunningProgramFact running_;
};

}  // namespace vt
