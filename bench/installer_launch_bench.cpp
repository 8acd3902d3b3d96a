// What starting a verified update costs: the whole launch of a staged 200 MiB installer
// (the cap) as the shell runs it — held open, read once into a sealed copy, its Minisign
// signature verified again, its publisher signature checked with the chain's revocation
// lists fetched from a local server, the attempt record written, the sealed copy started
// and confirmed — against libsodium's BLAKE2b-512 of the same bytes alone, the least any
// verifier of a pre-hashed Minisign signature pays, and against BLAKE2b-512 and SHA-256
// together in one pass, the least a check of both signatures pays.
//
// The installer is a script that ends at once, padded with random bytes, signed by a
// throw-away publisher chain (root, issuing authority and signer made here with libcrypto)
// and then by the minisign command, as a release is. It is read once before the first
// round, so every round reads it from the page cache; the launch's started process is
// reaped outside the measured time. Each round runs the three in a rotating order, and a
// breakdown of one launch's parts is printed first.
//
// Run: installer_launch_bench [ROUNDS]    (default 7)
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
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench_files.hpp"
#include "core/clock.hpp"
#include "platform/linux/curl_http.hpp"
#include "platform/linux/linux_staged_installer.hpp"
#include "support/code_signing_pki.hpp"
#include "updates/installer_digest.hpp"
#include "updates/installer_launch.hpp"
#include "updates/minisign.hpp"
#include "updates/publisher_signature.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vt;
namespace pki = vt::testing;
using namespace vt::bench;

constexpr std::size_t installer_bytes = 209'715'200;
constexpr std::size_t read_piece = 64 * 1024;
constexpr std::string_view release_version = "1.4.0";
constexpr std::string_view installer_name = "VellumtideTalk_1.4.0_production_stable_x64-setup.run";
constexpr std::string_view signature_name =
    "VellumtideTalk_1.4.0_production_stable_x64-setup.minisig";
const PublisherExpectation names{"VELLUMTIDE BENCH PUBLISHER", "Bench Code CA", "Bench"};

bool write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

// The started installer's exit status once it has ended; -1 when it did not exit.
int reap(std::uint64_t pid) {
    int status = 0;
    if (waitpid(static_cast<pid_t>(pid), &status, 0) != static_cast<pid_t>(pid)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    if (rounds < 1 || sodium_init() < 0) {
        std::fprintf(stderr, "usage: installer_launch_bench [ROUNDS]\n");
        return 2;
    }
    TempFolder folder("vt-launch-bench");
    if (folder.path.empty()) return std::fprintf(stderr, "no temporary folder\n"), 1;
    const fs::path local = folder.path / "data";
    const fs::path version = local / "updates" / release_version;
    const fs::path installer = version / installer_name;
    const fs::path signature = version / signature_name;
    const fs::path public_key = folder.path / "bench.pub";
    const fs::path secret_key = folder.path / "bench.key";
    fs::create_directories(version);

    // The publisher chain and its revocation lists, served over http on this machine.
    pki::RevocationListServer lists;
    if (!lists.running()) return std::fprintf(stderr, "no revocation list server\n"), 1;
    pki::CertificateRequest wanted;
    wanted.common_name = "Bench Root";
    wanted.organisation = "Bench";
    wanted.ca = true;
    const auto root = pki::make_certificate(wanted);
    wanted.common_name = names.issuer_common_name;
    wanted.organisation = names.issuer_organisation;
    wanted.revocation_urls = {lists.url("root.crl")};
    wanted.serial = 2;
    const auto issuing = pki::make_certificate(wanted, &root);
    wanted.common_name = names.publisher;
    wanted.organisation = names.publisher;
    wanted.ca = false;
    wanted.usages = "codeSigning";
    wanted.revocation_urls = {lists.url("issuing.crl")};
    wanted.serial = 3;
    const auto signer = pki::make_certificate(wanted, &issuing);
    lists.serve("root.crl", pki::crl_der(pki::make_crl(root, {})));
    lists.serve("issuing.crl", pki::crl_der(pki::make_crl(issuing, {})));
    PublisherTrust trust;
    trust.system_store = false;
    trust.anchors_pem = pki::certificate_pem(root);

    {
        // A script that ends before the padding, then random bytes up to the cap with room
        // for the publisher's block.
        std::string content = "#!/bin/sh\nexit 0\n";
        const std::string probe_block = pki::sign_content(content, signer, {issuing});
        const std::size_t room = installer_bytes - pki::with_signature("", probe_block).size();
        const std::size_t start = content.size();
        content.resize(room - 64);  // a block of the same chain may be a few bytes longer
        randombytes_buf(content.data() + start, content.size() - start);
        const std::string block = pki::sign_content(content, signer, {issuing});
        if (!write_file(installer, pki::with_signature(content, block)))
            return std::fprintf(stderr, "could not write %s\n", installer.c_str()), 1;
    }
    const std::string comment = "timestamp:1700000000\tfile:" + std::string(installer_name) +
                                "\tversion:" + std::string(release_version);
    const fs::path made = folder.path / "made.minisig";
    if (!run_quietly({"minisign", "-G", "-W", "-p", public_key, "-s", secret_key}) ||
        !run_quietly(
            {"minisign", "-S", "-s", secret_key, "-m", installer, "-x", made, "-t", comment}))
        return std::fprintf(stderr, "the minisign command could not make the key or sign\n"), 1;
    const auto public_text = file_text(public_key);
    const auto signature_text = file_text(made);
    if (!public_text || !signature_text || !write_file(signature, encode_base64(*signature_text)))
        return std::fprintf(stderr, "unreadable key files\n"), 1;
    const std::string public_encoded = encode_base64(*public_text);
    const std::vector<UpdateKey> keys{{"v1", public_encoded}};

    std::vector<std::uint8_t> buffer(read_piece);
    std::uint64_t total = 0;
    if (!stream_file(installer, buffer, [&](auto bytes) { total += bytes.size(); }))
        return std::fprintf(stderr, "could not read the installer back\n"), 1;
    std::printf("installer: %llu bytes (cap %zu), page cache warm\n",
                static_cast<unsigned long long>(total), installer_bytes);

    CurlHttp http;
    SystemClock clock;
    // The bench plays an installed copy of 0.2.2, wherever it really runs from.
    LinuxStagedInstallerFiles files{[](const fs::path& data) -> Result<RunningProgram> {
        return RunningProgram{data / "program/0.2.2/vellumtide-talk", data};
    }};
    std::ostringstream diagnostics;
    double publisher_seconds = 0;
    const PublisherCheck publisher = [&](std::span<const std::uint8_t> bytes) {
        const auto start = BenchClock::now();
        auto checked = check_publisher_signature(bytes, names, trust, http);
        publisher_seconds = seconds_since(start);
        return checked ? std::optional<std::string>()
                       : std::optional<std::string>(std::string(to_string(checked.error())));
    };
    InstallerLaunchRequest request;
    request.installer = installer;
    request.version = std::string(release_version);
    request.key_label = "v1";
    request.signed_timestamp = 1700000000;
    request.running_version = "0.2.2";
    request.ring = "stable";
    request.target = "production";
    request.local_data_folder = local;
    const InstallerLaunchParts parts{files, publisher, clock, diagnostics, keys};

    const auto launch = [&] {
        const auto launched = launch_staged_installer(request, parts);
        if (!launched) {
            std::fprintf(stderr, "launch refused: %s\n%s", launched.error().c_str(),
                         diagnostics.str().c_str());
            return std::optional<std::uint64_t>();
        }
        return std::optional<std::uint64_t>(launched->process_id);
    };
    std::array<std::uint8_t, 64> digest{};
    const auto raw = [&] {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, digest.size());
        if (!stream_file(installer, buffer, [&](auto bytes) {
                crypto_generichash_update(&state, bytes.data(), bytes.size());
            }))
            return false;
        return crypto_generichash_final(&state, digest.data(), digest.size()) == 0;
    };

    // One unmeasured launch and hash: libraries loaded, connections known, and a check that
    // the launch passes and its installer runs to its end.
    if (const auto pid = launch(); !pid || reap(*pid) != 0)
        return std::fprintf(stderr, "the first launch did not run the installer\n"), 1;
    if (!raw()) return std::fprintf(stderr, "could not hash the installer\n"), 1;

    // Where a launch's time goes: the one pass that copies, seals and hashes, timed alone
    // (median of three); the publisher check is timed inside every launch.
    {
        std::vector<double> seal;
        for (int i = 0; i < 3; ++i) {
            const auto start = BenchClock::now();
            auto held = files.open_installer(installer);
            if (!held) return std::fprintf(stderr, "could not open the installer\n"), 1;
            InstallerHasher hasher;
            auto sealed = (*held)->read_sealed(installer_size_cap + 1,
                                               [&](auto piece) { hasher.update(piece); });
            if (!sealed) return std::fprintf(stderr, "could not seal the installer\n"), 1;
            const auto digest_of_copy = hasher.finish();
            seal.push_back(seconds_since(start));
            if (digest_of_copy.size != total) return std::fprintf(stderr, "short copy\n"), 1;
        }
        std::printf("copy, seal and BLAKE2b-512 in one pass: %.3f s\n", median(seal));
    }

    // The two contenders, and the floor of two signatures: BLAKE2b-512 and SHA-256 (the
    // publisher signature's digest) of the same bytes in one read pass.
    const auto both = [&] {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, digest.size());
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return false;
        if (!stream_file(installer, buffer, [&](auto bytes) {
                crypto_generichash_update(&state, bytes.data(), bytes.size());
                EVP_DigestUpdate(sha.get(), bytes.data(), bytes.size());
            }))
            return false;
        std::array<unsigned char, EVP_MAX_MD_SIZE> sha_digest{};
        return crypto_generichash_final(&state, digest.data(), digest.size()) == 0 &&
               EVP_DigestFinal_ex(sha.get(), sha_digest.data(), nullptr) == 1;
    };
    std::printf("%6s %9s %11s %9s %9s %12s %13s\n", "round", "launch", "publisher", "raw",
                "raw+sha", "launch/raw", "launch/both");
    std::vector<double> launches, publishers, raws, boths;
    for (int round = 0; round < rounds; ++round) {
        double launch_seconds = 0, raw_seconds = 0, both_seconds = 0;
        for (int i = 0; i < 3; ++i) {
            const auto start = BenchClock::now();
            switch ((round + i) % 3) {
                case 0: {
                    const auto pid = launch();
                    launch_seconds = seconds_since(start);
                    if (!pid || reap(*pid) != 0)
                        return std::fprintf(stderr, "round %d: the launch failed\n", round + 1), 1;
                    break;
                }
                case 1:
                    if (!raw())
                        return std::fprintf(stderr, "round %d: the hash failed\n", round + 1), 1;
                    raw_seconds = seconds_since(start);
                    break;
                default:
                    if (!both())
                        return std::fprintf(stderr, "round %d: the hashes failed\n", round + 1), 1;
                    both_seconds = seconds_since(start);
                    break;
            }
        }
        launches.push_back(launch_seconds);
        publishers.push_back(publisher_seconds);
        raws.push_back(raw_seconds);
        boths.push_back(both_seconds);
        std::printf("%6d %9.3f %11.3f %9.3f %9.3f %12.3f %13.3f\n", round + 1, launch_seconds,
                    publisher_seconds, raw_seconds, both_seconds, launch_seconds / raw_seconds,
                    launch_seconds / both_seconds);
    }
    const double l = median(launches), p = median(publishers), r = median(raws), b = median(boths);
    std::printf("%6s %9.3f %11.3f %9.3f %9.3f %12.3f %13.3f\n", "median", l, p, r, b, l / r, l / b);
    std::printf("goal: launch/raw <= 1.2 (%s); launch/both <= 1.2 (%s)\n",
                l / r <= 1.2 ? "met" : "missed", l / b <= 1.2 ? "met" : "missed");
    return 0;
}
