// Linux adapter: the staged installer's files and its process. The installer is opened
// with O_NOFOLLOW and held; its bytes are read once through that descriptor into a memfd
// that is then sealed against writing, growing and shrinking, so that no process (this
// one included) can change them any more. That sealed file is what is verified and what
// is started (linux_installer_process.hpp), so the bytes that run are by construction the
// bytes that were verified.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/staged_installer.hpp"

namespace vt {

class LinuxStagedInstallerFiles final : public StagedInstallerFiles {
public:
    bool is_link(const std::filesystem::path& entry) override;
    std::expected<std::unique_ptr<HeldInstaller>, StagedFileError> open_installer(
        const std::filesystem::path& installer) override;
    std::expected<std::string, StagedFileError> read_signature(
        const std::filesystem::path& signature, std::size_t limit) override;
    Result<std::filesystem::path> folder_final_path(const std::filesystem::path& folder) override;
};

}  // namespace vt
