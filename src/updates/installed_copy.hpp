// Updates: where an installed copy lives and whether the running program is one. The
// installer keeps one folder per version under the data folder's "program" folder and a
// "current" link to the newest (tools/release/installer_stub.sh lays them out with these
// same names). Only an installed copy is replaced by an installer: one started from
// anywhere else (a build tree) refuses the launch with "not-installed".
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/staged_installer.hpp"

namespace vt {

inline constexpr std::string_view program_folder_name = "program";
inline constexpr std::string_view current_link_name = "current";

// The install refusal of a copy that is not installed.
inline constexpr std::string_view not_installed_reason = "not-installed";

// "<data folder>/program/<version>/vellumtide-talk".
std::filesystem::path installed_program_file(const std::filesystem::path& data_folder,
                                             std::string_view version);

// "<data folder>/program/current/vellumtide-talk": whichever version was installed last.
std::filesystem::path current_program_file(const std::filesystem::path& data_folder);

// The program runs from its own version's folder under the data folder, both as the system
// resolves them: not through "current", a link or another version's folder, and `version`
// is a plain semantic version.
bool is_installed_copy(const RunningProgram& where, std::string_view version);

// What start at sign-in starts: an installed copy through "current" under `data_folder` (as
// the environment names it, like the installer's own entries), so that an update, which
// moves the link, does not leave sign-in starting the version it replaced; any other copy
// itself.
std::filesystem::path sign_in_program(const RunningProgram& where,
                                      const std::filesystem::path& data_folder,
                                      std::string_view version);

}  // namespace vt
