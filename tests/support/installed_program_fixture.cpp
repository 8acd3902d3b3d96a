// Plays the program in the installer tests, built once per version (VT_FIXTURE_VERSION).
// "--version" answers as vellumtide-talk does. Started any other way, it writes what it
// finds about itself into "$VT_FIXTURE_MARKERS/started-<version>" and ends: the file it
// runs, its arguments, whether it leads a session of its own and has no terminal, whether
// the file named by VT_FIXTURE_AFTER existed when it started, and what its descriptors above
// the standard streams lead to.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/settings.hpp"

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("%s %s\n", std::string(vt::config::product_name).c_str(), VT_FIXTURE_VERSION);
        return 0;
    }
    const char* markers = std::getenv("VT_FIXTURE_MARKERS");
    if (markers == nullptr) return 3;
    std::error_code error;
    const auto image = std::filesystem::read_symlink("/proc/self/exe", error);
    const int terminal = ::open("/dev/tty", O_RDONLY | O_NOCTTY);
    if (terminal >= 0) ::close(terminal);
    // Listed before anything of its own is opened; the listing's own descriptor is left out.
    std::string descriptors;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string number = entry.path().filename().string();
        if (number == "0" || number == "1" || number == "2") continue;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (error || target.string().starts_with("/proc/")) continue;
        descriptors += (descriptors.empty() ? "" : " ") + number + ":" + target.string();
    }
    const char* after = std::getenv("VT_FIXTURE_AFTER");
    const std::string name = std::string(markers) + "/started-" + VT_FIXTURE_VERSION;
    {
        std::ofstream out(name + ".part");
        out << "image=" << image.string() << "\n";
        out << "arguments=";
        for (int i = 1; i < argc; ++i) out << (i > 1 ? " " : "") << argv[i];
        out << "\n";
        out << "session-leader=" << (::getsid(0) == ::getpid() ? "yes" : "no") << "\n";
        out << "terminal=" << (terminal >= 0 ? "yes" : "no") << "\n";
        out << "after=" << (after != nullptr && ::access(after, F_OK) == 0 ? "yes" : "no") << "\n";
        out << "descriptors=" << descriptors << "\n";
    }
    std::filesystem::rename(name + ".part", name, error);
    return error ? 4 : 0;
}
