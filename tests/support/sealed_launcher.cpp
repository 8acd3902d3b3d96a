// Starts an installer as the shell does for an update, through the Linux adapter: the file
// opened without following links, copied once into a sealed memfd, that copy started with
// "/P /UPDATE /R" (a /bin/sh script as /dev/fd/3) held until its identity is confirmed, then
// let run. Exits 0 a second after it runs, as the shell ends once the installer has started
// (an installer only waits for the process that started it if it saw it start it); 1 with
// the reason on standard error when it could not be started.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_staged_installer.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sealed_launcher INSTALLER\n");
        return 2;
    }
    auto say = [](const std::string& what) {
        std::fprintf(stderr, "sealed_launcher: %s\n", what.c_str());
        return 1;
    };
    vt::LinuxStagedInstallerFiles files;
    auto held = files.open_installer(argv[1]);
    if (!held) return say("could not open the installer: " + held.error().detail);
    constexpr std::uint64_t limit = 200ULL * 1024 * 1024 + 1;
    auto sealed = (*held)->read_sealed(limit, [](std::span<const std::uint8_t>) {});
    if (!sealed) return say(sealed.error());
    const auto identity = (*sealed)->identity();
    if (!identity) return say(identity.error());
    const std::vector<std::string> arguments{"/P", "/UPDATE", "/R"};
    auto started = (*sealed)->start_stopped(arguments);
    if (!started) return say(started.error());
    if (auto confirmed = (*started)->confirm_image(*identity); !confirmed)
        return say(confirmed.error());
    if (auto resumed = (*started)->resume(); !resumed) return say(resumed.error());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return 0;
}
