// Tells where it runs from, as the shell decides whether it is an installed copy: given a
// data folder and a version, it waits for a line on its standard input (so that a test can
// move its file meanwhile), then prints "installed" or "not-installed", a blank and the
// program it would start at sign-in, or "unknown: <reason>" when the Linux adapter cannot
// tell.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/linux/linux_staged_installer.hpp"
#include "updates/installed_copy.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::filesystem::path data(argv[1]);
    const std::string version(argv[2]);
    std::string line;
    std::getline(std::cin, line);
    const auto running = vt::linux_running_program(data);
    if (!running) {
        std::printf("unknown: %s\n", running.error().c_str());
        return 0;
    }
    std::printf("%s %s\n", vt::is_installed_copy(*running, version) ? "installed" : "not-installed",
                vt::sign_in_program(*running, data, version).c_str());
    return 0;
}
