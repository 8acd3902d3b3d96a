// What verifying a signed update costs: a 200 MiB installer (the cap) streamed from a file
// through InstallerHasher and checked with verify_installer, as the update check does it,
// against libsodium's BLAKE2b-512 of the same bytes alone (the floor any verifier of a
// pre-hashed Minisign signature pays) and against `minisign -V` on the same file.
//
// The file, a throw-away key pair and the signature are made in a temporary folder with the
// minisign command (pre-hashed, with the trusted comment a release carries). The file is
// read once before the first round, so every round reads it from the page cache; the two
// in-process contenders read it the same way (read(2) in 64 KiB pieces into one buffer),
// minisign reads it its own way. Each round runs the three in a rotating order.
//
// Run: update_verify_bench [ROUNDS]    (default 7)
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "core/semver.hpp"
#include "state/update_sections.hpp"
#include "updates/installer_digest.hpp"
#include "updates/minisign.hpp"
#include "updates/update_channel.hpp"
#include "updates/verify_installer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vt;
using namespace vt::bench;

constexpr std::size_t installer_bytes = 209'715'200;
constexpr std::size_t read_piece = 64 * 1024;
constexpr std::string_view release_version = "1.4.0";
constexpr std::string_view signed_name = "VellumtideTalk_1.4.0_production_stable_x64-setup.run";

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    if (rounds < 1 || sodium_init() < 0) {
        std::fprintf(stderr, "usage: update_verify_bench [ROUNDS]\n");
        return 2;
    }
    TempFolder folder("vt-verify-bench");
    if (folder.path.empty()) return std::fprintf(stderr, "no temporary folder\n"), 1;
    const fs::path installer = folder.path / signed_name;
    const fs::path signature = folder.path / (std::string(signed_name) + ".minisig");
    const fs::path public_key = folder.path / "bench.pub";
    const fs::path secret_key = folder.path / "bench.key";

    {
        std::vector<std::uint8_t> bytes(1 << 20);
        std::ofstream out(installer, std::ios::binary);
        for (std::size_t written = 0; written < installer_bytes; written += bytes.size()) {
            randombytes_buf(bytes.data(), bytes.size());
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        out.close();
        if (!out || fs::file_size(installer) != installer_bytes)
            return std::fprintf(stderr, "could not write %s\n", installer.c_str()), 1;
    }
    const std::string comment = "timestamp:1700000000\tfile:" + std::string(signed_name) +
                                "\tversion:" + std::string(release_version);
    if (!run_quietly({"minisign", "-G", "-W", "-p", public_key, "-s", secret_key}) ||
        !run_quietly(
            {"minisign", "-S", "-s", secret_key, "-m", installer, "-x", signature, "-t", comment}))
        return std::fprintf(stderr, "the minisign command could not make the key or sign\n"), 1;
    const auto public_text = file_text(public_key);
    const auto signature_text = file_text(signature);
    if (!public_text || !signature_text) return std::fprintf(stderr, "unreadable key files\n"), 1;
    const std::string key_encoded = encode_base64(*public_text);
    const std::string signature_encoded = encode_base64(*signature_text);
    const std::array<UpdateKey, 1> keys{UpdateKey{"v1", key_encoded}};
    const Version expected = *parse_version(release_version);

    std::vector<std::uint8_t> buffer(read_piece);
    // Into the page cache, and a check that the file reads whole.
    std::uint64_t total = 0;
    if (!stream_file(installer, buffer, [&](auto bytes) { total += bytes.size(); }) ||
        total != installer_bytes)
        return std::fprintf(stderr, "could not read the installer back\n"), 1;

    std::array<std::uint8_t, 64> raw_digest{};
    InstallerDigest shell_digest;
    const auto shell = [&] {
        InstallerHasher hasher;
        if (!stream_file(installer, buffer, [&](auto bytes) { hasher.update(bytes); }))
            return false;
        shell_digest = hasher.finish();
        const auto verified = verify_installer(shell_digest, signature_encoded, expected,
                                               UpdateTarget::production, ReleaseRing::stable, keys);
        return verified.has_value() && verified->signed_timestamp == 1700000000;
    };
    const auto raw = [&] {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, raw_digest.size());
        if (!stream_file(installer, buffer, [&](auto bytes) {
                crypto_generichash_update(&state, bytes.data(), bytes.size());
            }))
            return false;
        return crypto_generichash_final(&state, raw_digest.data(), raw_digest.size()) == 0;
    };
    const auto minisign = [&] {
        return run_quietly(
            {"minisign", "-V", "-q", "-p", public_key, "-m", installer, "-x", signature});
    };

    struct Contender {
        const char* name;
        std::function<bool()> run;
        std::vector<double> seconds;
    };
    std::array<Contender, 3> contenders{Contender{"shell", shell, {}}, Contender{"raw", raw, {}},
                                        Contender{"minisign", minisign, {}}};
    // One unmeasured pass each: code and libraries loaded, and a check that all three agree
    // the signature holds for these bytes.
    for (auto& contender : contenders)
        if (!contender.run())
            return std::fprintf(stderr, "%s failed to verify the installer\n", contender.name), 1;
    if (!std::equal(raw_digest.begin(), raw_digest.end(), shell_digest.blake2b512.begin()))
        return std::fprintf(stderr, "the shell's digest differs from BLAKE2b-512\n"), 1;

    std::printf("200 MiB installer (%zu bytes), page cache warm, %zu KiB reads; seconds:\n",
                installer_bytes, read_piece / 1024);
    std::printf("%6s %9s %9s %9s %12s %17s\n", "round", "shell", "raw", "minisign", "shell/raw",
                "shell/minisign");
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < contenders.size(); ++i) {
            auto& contender = contenders[(static_cast<std::size_t>(round) + i) % contenders.size()];
            const auto start = BenchClock::now();
            if (!contender.run())
                return std::fprintf(stderr, "%s failed in round %d\n", contender.name, round + 1),
                       1;
            contender.seconds.push_back(seconds_since(start));
        }
        const double s = contenders[0].seconds.back(), r = contenders[1].seconds.back(),
                     m = contenders[2].seconds.back();
        std::printf("%6d %9.3f %9.3f %9.3f %12.3f %17.3f\n", round + 1, s, r, m, s / r, s / m);
    }
    const double s = median(contenders[0].seconds), r = median(contenders[1].seconds),
                 m = median(contenders[2].seconds);
    std::printf("%6s %9.3f %9.3f %9.3f %12.3f %17.3f\n", "median", s, r, m, s / r, s / m);
    std::printf("goals: shell/raw <= 1.05 (%s), shell/minisign <= 1.00 (%s)\n",
                s / r <= 1.05 ? "met" : "missed", s / m <= 1.0 ? "met" : "missed");
    return 0;
}
