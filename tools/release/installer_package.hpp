// vellumtide-release --make-installer: the Linux installer, a self-extracting ".run" file.
// It is the shell script of installer_stub.sh, filled in with the product's names, the
// version and where its archive lies, followed by that archive: the program and its icon as
// a gzip-compressed tar. The file is named as the release tool publishes installers, so it
// can be handed to --installer as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vt::release {

// The script, with "@NAME@" placeholders (generated from installer_stub.sh).
extern const std::string_view installer_stub_template;

// One file of the archive.
struct ArchiveMember {
    std::string name;  // a plain file name, at most 100 bytes
    unsigned mode = 0644;
    std::uint64_t mtime = 0;  // seconds since the epoch
    std::string bytes;
};

// A POSIX (ustar) tar archive of the members, gzip-compressed.
[[nodiscard]] Result<std::string> gzip_tar(const std::vector<ArchiveMember>& members);

struct StubValues {
    std::string product_name;
    std::string identifier;
    std::string version;
    std::string program;
};

// The script for an archive of `payload` bytes: every placeholder filled in, padded with
// line ends so that the archive starts at a multiple of 512 bytes. A value that could leave
// its quotes (a quote, a backslash, a line end) is refused.
[[nodiscard]] Result<std::string> installer_script(std::string_view stub, const StubValues& values,
                                                   std::string_view payload);

// Makes the installer of `program` for `version` in `out_folder`; the path written.
[[nodiscard]] Result<std::filesystem::path> make_installer(const std::filesystem::path& program,
                                                           std::string_view version,
                                                           const std::filesystem::path& out_folder);

}  // namespace vt::release
