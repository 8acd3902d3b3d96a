// Peak memory of a whole update download: a 200 MiB installer fetched from a local HTTPS
// update host through the libcurl client, hashed with BLAKE2b-512 as it streams and staged
// (partial file, signature file, rename), against the process's resident memory just
// before. The server runs in a child process, so its buffers are not counted.
//
// A last control round also keeps the whole body in memory, as a download into memory
// would: it shows the measurement sees such a buffer (about 200 MiB above idle).
//
// Run: update_download_rss [ROUNDS]    (default 3; each round downloads 200 MiB)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/semver.hpp"
#include "platform/linux/curl_http.hpp"
#include "support/temp_folder.hpp"
#include "support/update_server.hpp"
#include "updates/download.hpp"
#include "updates/staging.hpp"

namespace {

using namespace vt;

// A kibibyte field of /proc/self/status ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":"))
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

// Resets the peak (VmHWM) to the current resident size.
bool reset_peak() {
    int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
}

bool read_all(int fd, std::string& out) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The child: serves until the parent closes its end of `hold`.
[[noreturn]] void serve(int report, int hold) {
    vt::testing::UpdateServer server;
    std::string message =
        server.error().empty() ? server.url("") + "\n" + server.certificate_pem() : std::string();
    (void)!::write(report, message.data(), message.size());
    ::close(report);
    char byte = 0;
    (void)!::read(hold, &byte, 1);
    std::_Exit(0);
}

// Keeps every byte as well as staging it: the control round.
struct Keeping final : InstallerSink {
    explicit Keeping(InstallerSink& staged) : next(staged) {}
    void write(std::span<const std::uint8_t> bytes) override {
        kept.insert(kept.end(), bytes.begin(), bytes.end());
        next.write(bytes);
    }
    InstallerSink& next;
    std::vector<std::uint8_t> kept;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    int report[2];
    int hold[2];
    if (::pipe(report) != 0 || ::pipe(hold) != 0) return 1;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        serve(report[1], hold[0]);
    }
    ::close(report[1]);
    ::close(hold[0]);
    std::string message;
    read_all(report[0], message);
    ::close(report[0]);
    auto newline = message.find('\n');
    if (newline == std::string::npos) {
        std::fprintf(stderr, "the update server did not start\n");
        return 1;
    }
    const std::string base = message.substr(0, newline);
    CurlHttpOptions options;
    options.trusted_certificates.push_back({message.substr(newline + 1), "127.0.0.1"});
    CurlHttp http(std::move(options));
    const auto version = *parse_version("1.4.0");
    const std::string url = base + "/bytes/" + std::to_string(installer_size_cap);

    // Warm up: the first TLS connection loads the trust store and OpenSSL's tables, which
    // an idle shell that has checked for updates once already holds.
    fetch_manifest_body(http, {base + "/bytes/1000", update_user_agent("0.2.2"), manifest_timeout});

    std::printf("  round  idle MiB  peak MiB  above idle MiB  seconds  MiB/s\n");
    int status = 0;
    for (int round = 1; round <= rounds + 1; ++round) {
        const bool control = round == rounds + 1;
        vt::testing::TempFolder temp;
        const auto staging = temp / "updates";
        const long idle = status_kib("VmRSS");
        if (!reset_peak()) {
            std::fprintf(stderr, "cannot reset the peak resident size (/proc/self/clear_refs)\n");
            return 1;
        }
        const auto started = std::chrono::steady_clock::now();
        auto partial = PartialInstaller::begin(staging, version, config::UpdateTarget::production);
        if (!partial) {
            std::fprintf(stderr, "staging: %s\n", partial.error().c_str());
            return 1;
        }
        Keeping keeping(*partial);
        InstallerSink* sink = control ? static_cast<InstallerSink*>(&keeping) : &*partial;
        auto digest =
            download_installer(http, {url, update_user_agent("0.2.2"), installer_timeout}, sink);
        if (!digest || digest->size != installer_size_cap) {
            std::fprintf(stderr, "the download failed\n");
            return 1;
        }
        auto installer = partial->commit("signature");
        if (!installer) {
            std::fprintf(stderr, "commit: %s\n", installer.error().c_str());
            return 1;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const long peak = status_kib("VmHWM");
        const double above = static_cast<double>(peak - idle) / 1024.0;
        std::printf("%7s  %8.1f  %8.1f  %14.1f  %7.2f  %5.0f\n",
                    control ? "control" : std::to_string(round).c_str(),
                    static_cast<double>(idle) / 1024.0, static_cast<double>(peak) / 1024.0, above,
                    seconds, 200.0 / seconds);
        if (above > 64.0 && !control) status = 2;
    }
    std::printf("goal: at most 64 MiB above idle: %s\n", status == 0 ? "met" : "NOT met");
    ::close(hold[1]);
    ::waitpid(child, nullptr, 0);
    return status;
}
