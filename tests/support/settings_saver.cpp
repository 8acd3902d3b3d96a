// Saves one file over and over, alternating between two contents, until it is killed.
//   settings_saver replace|direct <target>
// "replace" goes through replace_file, "direct" through write_direct. After the first
// save has completed it writes "ready" to standard output, so that whoever kills it knows
// the file must exist from then on.
#include <cstdio>
#include <string>
#include <string_view>

#include "app/settings_files.hpp"
#include "support/saver_contents.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: settings_saver replace|direct <target>\n");
        return 2;
    }
    const std::string_view mode = argv[1];
    if (mode != "replace" && mode != "direct") {
        std::fprintf(stderr, "settings_saver: unknown mode\n");
        return 2;
    }
    const std::filesystem::path target = argv[2];
    const std::string contents[2] = {vt::testing::saver_content(0), vt::testing::saver_content(1)};
    for (unsigned long round = 0;; ++round) {
        const std::string& content = contents[round % 2];
        const auto saved = mode == "replace"
                               ? vt::replace_file(target, content, vt::FolderFailure::stop)
                               : vt::write_direct(target, content);
        if (!saved) {
            std::fprintf(stderr, "settings_saver: %s\n", saved.error().c_str());
            return 1;
        }
        if (round == 0) {
            std::fputs("ready\n", stdout);
            std::fflush(stdout);
        }
    }
}
