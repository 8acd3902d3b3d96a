#include "updates/installed_copy.hpp"

#include <string>

#include "app/command_line.hpp"
#include "core/semver.hpp"
#include "updates/installer_launch.hpp"

namespace vt {

namespace fs = std::filesystem;

fs::path installed_program_file(const fs::path& data_folder, std::string_view version) {
    return data_folder / program_folder_name / version / program_name;
}

fs::path current_program_file(const fs::path& data_folder) {
    return data_folder / program_folder_name / current_link_name / program_name;
}

bool is_installed_copy(const RunningProgram& where, std::string_view version) {
    // A version text that is not exactly a version could name another folder ("..", "a/b").
    const auto parsed = parse_version(version);
    if (!parsed || to_string(*parsed) != version) return false;
    if (!is_final_path(where.file) || !is_final_path(where.data_folder)) return false;
    // Compared component by component and exactly: a folder that merely begins like the
    // data folder ("ai.vellumtide.talk-old") is another folder.
    const fs::path expected = installed_program_file(where.data_folder, version);
    auto file = where.file.begin();
    for (auto part = expected.begin(); part != expected.end(); ++part, ++file)
        if (file == where.file.end() || file->native() != part->native()) return false;
    return file == where.file.end();
}

fs::path sign_in_program(const RunningProgram& where, const fs::path& data_folder,
                         std::string_view version) {
    if (is_installed_copy(where, version)) return current_program_file(data_folder);
    return where.file;
}

}  // namespace vt
