// vellumtide-release: signs an installer for one target and ring and writes what the
// update host serves: the installer under its signed name, its ".minisig", and the ring's
// latest.json. Before it reports success it reads all three back and checks them with the
// shell's own manifest and verification code, so a release it accepts is one the shell
// accepts. Given a code-signing certificate, it first appends the publisher's signature to
// the installer, so that the Minisign signature covers the signed file, and with a root to
// check against it checks that signature as the shell will before it runs the installer.
// With --make-installer it makes the Linux installer of a program (installer_package.hpp).
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/web_urls.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "core/semver.hpp"
#include "installer_package.hpp"
#include "minisign_secret_key.hpp"
#include "platform/linux/curl_http.hpp"
#include "publisher_signing.hpp"
#include "updates/installer_digest.hpp"
#include "updates/manifest.hpp"
#include "updates/minisign.hpp"
#include "updates/publisher_signature.hpp"
#include "updates/release_ring.hpp"
#include "updates/signed_fields.hpp"
#include "updates/update_channel.hpp"
#include "updates/verify_installer.hpp"

namespace fs = std::filesystem;

namespace vt::release {
namespace {

// Printed to stdout for a lone --help or -h, and to stderr whenever parse_arguments refuses. The
// text is three pieces: a raw literal that stops right after "VellumtideTalk_<version>", then
// config::installer_file_suffix, then a second raw literal. The installer name shown is therefore
// exactly the one this build's suffix gives.
const std::string usage_text =
    R"(usage: vellumtide-release --installer FILE --secret-key FILE --version VERSION
                         --ring alpha|beta|stable --out FOLDER [options]

Writes into FOLDER the installer under its signed name, "<signed name>.minisig" and
latest.json, then checks them as the shell would and exits 0 only if they pass.

  --installer FILE     the installer to publish
  --secret-key FILE    an unencrypted Minisign secret key (minisign -G -W)
  --version VERSION    the release's semantic version (no leading "v")
  --ring RING          alpha, beta or stable
  --out FOLDER         where to write the three files (created when missing)
  --target TARGET      production or staging (default: this build's target)
  --security           sign the release as a security fix
  --host HOST          the update host (default: this build's update host)
  --url URL            the installer's download address in latest.json
  --base-url URL       build it instead: URL + the ring folder + the signed name
                       (default: https://HOST)
  --timestamp SECONDS  the signed timestamp (default: now)

Publisher signature (appended to the installer before it is Minisign-signed):
  --sign-cert FILE     the code-signing certificate (PEM)
  --sign-key FILE      its unencrypted private key (PEM)
  --sign-chain FILE    the issuing certificates to carry with it (PEM, optional)
  --check-root FILE    check the signed installer as the shell does, with this root (PEM)
                       as the only one trusted, this build's publisher and issuer names,
                       and the revocation lists the certificates name (fetched)

       vellumtide-release --make-installer --program FILE --out FOLDER [--version VERSION]

Makes the Linux installer of a program: a self-extracting ".run" file (a shell script and
a gzip-compressed tar archive of the program and its icon) named
"VellumtideTalk_<version>)" +
    std::string(config::installer_file_suffix) + R"(", ready to be
published with --installer.

  --program FILE       the vellumtide-talk program to install
  --out FOLDER         where to write the installer (created when missing)
  --version VERSION    the version the program answers --version with
                       (default: this build's version)
)";

// Filled by parse_arguments. An empty path means the option was not given. The optionals tell "not
// given" apart from "given", so --url "" is still a given URL. target and host start as this
// build's values and are only replaced when the option appears.
struct Options {
    fs::path installer;
    fs::path secret_key;
    std::string version;
    std::string ring;
    fs::path out;
    // The default is stored as the target's name. run parses it with target_from_name exactly like
    // a --target value, so both go through the same check.
    std::string target{to_string(build_update_target())};
    bool security = false;
    std::string host{config::update_host};
    std::optional<std::string> url;
    std::optional<std::string> base_url;
    std::optional<std::string> timestamp;
    fs::path sign_cert;
    fs::path sign_key;
    fs::path sign_chain;
    fs::path check_root;
};

// Every option except --security takes the next argument as its value, whatever that argument
// looks like. So "--ring --out" sets the ring to "--out". A repeated option keeps its last value.
// On any refusal it prints why and returns nullopt, and main then prints the usage to stderr and
// exits 2.
std::optional<Options> parse_arguments(int argc, char** argv) {
    Options options;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view name = args[i];
        if (name == "--security") {
            options.security = true;
            continue;
        }
        // An option in last place has no value. For example, with args {"--ring"}, i is 0, i + 1
        // is 1 and size is 1, so it is refused.
        if (i + 1 >= args.size()) {
            std::cerr << "vellumtide-release: " << name << " needs a value\n";
            return std::nullopt;
        }
        const std::string value(args[++i]);
        if (name == "--installer")
            options.installer = value;
        else if (name == "--secret-key")
            options.secret_key = value;
        else if (name == "--version")
            options.version = value;
        else if (name == "--ring")
            options.ring = value;
        else if (name == "--out")
            options.out = value;
        else if (name == "--target")
            options.target = value;
        else if (name == "--host")
            options.host = value;
        else if (name == "--url")
            options.url = value;
        else if (name == "--base-url")
            options.base_url = value;
        else if (name == "--timestamp")
            options.timestamp = value;
        else if (name == "--sign-cert")
            options.sign_cert = value;
        else if (name == "--sign-key")
            options.sign_key = value;
        else if (name == "--sign-chain")
            options.sign_chain = value;
        else if (name == "--check-root")
            options.check_root = value;
        else {
            std::cerr << "vellumtide-release: unknown option " << name << "\n";
            return std::nullopt;
        }
    }
    // Only the values are tested. An option given with an empty value, such as --version "",
    // counts as missing.
    if (options.installer.empty() || options.secret_key.empty() || options.version.empty() ||
        options.ring.empty() || options.out.empty()) {
        std::cerr << "vellumtide-release: --installer, --secret-key, --version, --ring and --out "
                     "are required\n";
        return std::nullopt;
    }
    if (options.url && options.base_url) {
        std::cerr << "vellumtide-release: give --url or --base-url, not both\n";
        return std::nullopt;
    }
    // The certificate and key must come together, and the chain and the check root are accepted
    // only with them. For example, --sign-cert alone gives true != false and is refused.
    // --check-root without --sign-cert hits the second clause.
    if (options.sign_cert.empty() != options.sign_key.empty() ||
        (options.sign_cert.empty() &&
         (!options.sign_chain.empty() || !options.check_root.empty()))) {
        std::cerr << "vellumtide-release: --sign-cert and --sign-key go together, and "
                     "--sign-chain and --check-root need them\n";
        return std::nullopt;
    }
    return options;
}

// Reads in 4096-byte chunks. The last, partial chunk makes read() return false, but gcount() is
// still above zero, so it is appended. The cap is tested after each append, so a file of exactly
// `cap` bytes passes and one of cap + 1 fails. An empty file yields an empty string.
Result<std::string> read_small_file(const fs::path& path, std::size_t cap) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path.string());
    std::string text;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > cap) return fail(path.string() + " is larger than expected");
    }
    // The end of the loop always leaves eof and fail set. Only badbit marks a real read error.
    if (in.bad()) return fail("cannot read " + path.string());
    return text;
}

// The state is tested only after close(), so a write that fails when the buffer is flushed is
// reported too. A stream that never opened also ends up failed and gets the same message.
Status write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return fail("cannot write " + path.string());
    return ok();
}

// Copies `from` to `to` (when given) while hashing it, so that what is signed is exactly
// what was written.
Result<InstallerDigest> hash_file(const fs::path& from, const fs::path* to) {
    // With `to` null it only hashes, which is how run re-hashes the written installer. The
    // destination is opened with trunc before the source is read, so `from` and `to` must be
    // different files (run checks this).
    std::ifstream in(from, std::ios::binary);
    if (!in) return fail("cannot open " + from.string());
    std::ofstream out;
    if (to) {
        out.open(*to, std::ios::binary | std::ios::trunc);
        if (!out) return fail("cannot write " + to->string());
    }
    InstallerHasher hasher;
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        const auto got = static_cast<std::size_t>(in.gcount());
        // Each chunk is hashed and then written from the same buffer, so the digest describes
        // exactly the bytes that reach `to`.
        hasher.update({reinterpret_cast<const std::uint8_t*>(buffer.data()), got});
        if (to) out.write(buffer.data(), static_cast<std::streamsize>(got));
    }
    if (in.bad()) return fail("cannot read " + from.string());
    if (to) {
        out.close();
        if (!out) return fail("cannot write " + to->string());
    }
    return hasher.finish();
}

// Writes `bytes` to `to` and hashes them.
Result<InstallerDigest> write_hashed(std::span<const std::uint8_t> bytes, const fs::path& to) {
    // The digest is taken from the in-memory bytes, not from the file. run later re-hashes the
    // file from disk before verifying.
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot write " + to.string());
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return fail("cannot write " + to.string());
    InstallerHasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

// The span points into `text`, so it is valid only while that string lives and is unchanged.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The installer with its publisher signature appended: the signature covers every byte
// the installer had.
Result<std::string> publisher_signed(const Options& options) {
    // The installer is read under the same size cap the shell downloads with. The PEM files are
    // capped at 1 MiB each.
    const auto installer = read_small_file(options.installer, installer_size_cap);
    if (!installer) return fail(installer.error());
    release::PublisherSigner signer;
    // Each pair points at an option path and at the signer field it fills. Writing through `text`
    // therefore fills `signer`. An empty path is skipped, which matters only for the optional
    // chain, because parse_arguments requires the certificate and the key together.
    for (auto [path, text] : {std::pair{&options.sign_cert, &signer.certificate_pem},
                              std::pair{&options.sign_key, &signer.key_pem},
                              std::pair{&options.sign_chain, &signer.chain_pem}}) {
        if (path->empty()) continue;
        auto read = read_small_file(*path, 1 << 20);
        if (!read) return fail(read.error());
        *text = std::move(*read);
    }
    const auto der = release::sign_publisher(bytes_of(*installer), signer);
    if (!der) return fail(der.error());
    const auto appended = appended_signature_bytes(*der);
    if (appended.empty()) return fail("the publisher signature could not be appended");
    std::string signed_installer = *installer;
    signed_installer.append(reinterpret_cast<const char*>(appended.data()), appended.size());
    // The cap is checked again because the appended signature makes the file larger. An installer
    // just under installer_size_cap can go over it once signed.
    if (signed_installer.size() > installer_size_cap)
        return fail("the signed installer is larger than the shell downloads");
    return signed_installer;
}

// The client the shell fetches revocation lists with: a development build trusts its local
// server's certificate (the demo server serves its lists) for the same hosts as the shell.
CurlHttpOptions http_options() {
    // For each configured certificate, an empty host means the host of web_origin(). If
    // web_origin() has no value, the loop stops on its first pass and no certificate is added.
    CurlHttpOptions options;
    const auto origin = web_origin();
    for (const auto& [pem, host] : config::trusted_certificates) {
        if (!origin) break;
        options.trusted_certificates.push_back(
            {std::string(pem), host.empty() ? origin->hostname() : std::string(host)});
    }
    return options;
}

// The signed installer as the shell will check it before running it.
Status check_publisher(const fs::path& installer, const fs::path& root) {
    // The installer is read back from --out, so what is checked is the file that will be
    // published, not the string that was signed in memory.
    const auto root_pem = read_small_file(root, 1 << 20);
    if (!root_pem) return fail(root_pem.error());
    const auto written = read_small_file(installer, installer_size_cap);
    if (!written) return fail(written.error());
    CurlHttp http{http_options()};
    const auto checked = check_publisher_signature(
        bytes_of(*written), build_publisher_expectation(), PublisherTrust{false, *root_pem}, http);
    if (!checked)
        return fail("the installer's publisher signature would be refused: " +
                    std::string(to_string(checked.error())));
    return ok();
}

// A clock set before the epoch gives a negative count. That is clamped to 0 rather than wrapped
// into a huge unsigned number.
std::uint64_t now_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Exit code 1 means a refused release. Argument errors exit 2 from main and make_installer_main.
int refuse(std::string_view message) {
    std::cerr << "vellumtide-release: " << message << "\n";
    return 1;
}

// All arguments and the key are checked before anything is written. Only after that is the folder
// created and the publish step run. If that step fails, its three output paths are deleted, so a
// refused release leaves none of them behind.
int run(const Options& options) {
    const auto version = parse_version(options.version);
    if (!version) return refuse("--version must be a semantic version such as 1.4.0");
    const auto ring = ring_from_name(options.ring);
    if (!ring) return refuse("--ring must be alpha, beta or stable");
    const auto target = target_from_name(options.target);
    if (!target) return refuse("--target must be production or staging");
    std::uint64_t timestamp = now_seconds();
    if (options.timestamp) {
        const auto given = parse_signed_timestamp(*options.timestamp);
        // A given timestamp must parse and must not be empty or start with '+'. These last two
        // tests refuse such values whatever parse_signed_timestamp returns for them.
        if (!given || options.timestamp->empty() || options.timestamp->front() == '+')
            return refuse("--timestamp must be a number of seconds");
        timestamp = *given;
    }

    // 4096 bytes is the cap for a secret key file. One line of base64 plus a comment line fits
    // easily.
    const auto key_file = read_small_file(options.secret_key, 4096);
    if (!key_file) return refuse(key_file.error());
    const auto key = parse_secret_key_file(*key_file);
    if (!key) return refuse(options.secret_key.string() + ": " + key.error());

    // The signed name depends on the version, target, ring and security flag. It becomes the file
    // name, the end of the built URL and the trusted comment's "file:" field.
    const std::string name = signed_file_name(*version, *target, *ring, options.security);
    std::string url;
    if (options.url) {
        url = *options.url;
    } else {
        url = options.base_url.value_or("https://" + options.host);
        while (url.ends_with('/')) url.pop_back();
        url += ring_path(*target, *ring) + name;
    }

    std::error_code error;
    // An existing folder is not an error. Only a failure to create a missing one is.
    fs::create_directories(options.out, error);
    if (error) return refuse("cannot create " + options.out.string() + ": " + error.message());
    const fs::path installer_out = options.out / name;
    const fs::path signature_out = options.out / (name + ".minisig");
    const fs::path manifest_out = options.out / "latest.json";
    // hash_file would truncate installer_out before reading options.installer. If they were the
    // same file, the installer would be emptied. When installer_out does not exist yet,
    // equivalent() reports false and the run goes on.
    if (fs::equivalent(options.installer, installer_out, error))
        return refuse("the installer is already at its signed name in --out; copy it elsewhere");

    // The whole public key file text, base64-encoded, is the form used for the trusted UpdateKey
    // and for key_id_of below.
    const std::string public_key = encode_base64(key->public_key_file());
    // Nothing it refuses is left behind to be published by mistake.
    const bool publisher_signing = !options.sign_cert.empty();
    // Every step that can refuse the release runs in this lambda, so one failure check at its end
    // can remove all three outputs.
    const auto published = [&]() -> Status {
        // Starts as a failure only because a Result needs some value. Both branches below replace
        // it.
        Result<InstallerDigest> digest = fail("");
        if (publisher_signing) {
            const auto installer = publisher_signed(options);
            if (!installer) return fail(installer.error());
            digest = write_hashed(bytes_of(*installer), installer_out);
        } else {
            digest = hash_file(options.installer, &installer_out);
        }
        if (!digest) return fail(digest.error());
        // The publisher signature is checked on the written file before the Minisign signature is
        // made. A refused certificate therefore stops the release before any .minisig or
        // latest.json exists.
        if (!options.check_root.empty())
            if (auto checked = check_publisher(installer_out, options.check_root); !checked)
                return checked;
        // The fields are separated by tabs. For example, timestamp 100, version 1.4.0 and name N
        // give "timestamp:100\tfile:N\tversion:1.4.0". verify_installer later reads the timestamp
        // and security flag back from the signature.
        const std::string comment = "timestamp:" + std::to_string(timestamp) + "\tfile:" + name +
                                    "\tversion:" + to_string(*version);
        const std::string signature = sign_prehashed(*key, *digest, comment);
        nlohmann::ordered_json manifest;
        manifest["version"] = to_string(*version);
        // The signature stored in latest.json is the whole .minisig text, base64-encoded.
        // ordered_json keeps "version" before "platforms" in the output.
        manifest["platforms"][std::string(config::update_platform)] = {
            {"url", url}, {"signature", encode_base64(signature)}};
        if (auto written = write_file(signature_out, signature); !written)
            return fail(written.error());
        if (auto written = write_file(manifest_out, manifest.dump(2) + "\n"); !written)
            return fail(written.error());

        // Read everything back and check it as the shell will, with this key as the only one
        // trusted; the lowest possible running version lets any release count as newer.
        const std::vector<UpdateKey> keys{{"release", public_key}};
        const Version lowest = *parse_version("0.0.0-0");
        // Reading up to manifest_size_cap + 1 bytes lets a manifest exactly one byte over the cap
        // reach check_manifest instead of failing here.
        const auto body = read_small_file(manifest_out, manifest_size_cap + 1);
        if (!body) return fail(body.error());
        const auto entry = check_manifest(*body, *target, *ring, lowest, keys, options.host);
        if (!entry)
            return fail("latest.json would be refused: " +
                        std::string(to_string(entry.error().code)));
        // The raw .minisig text is re-encoded and compared with the signature check_manifest
        // returned, so both files must carry the same signature.
        const auto signature_back = read_small_file(signature_out, signature_text_cap);
        if (!signature_back || encode_base64(*signature_back) != entry->signature)
            return fail("the .minisig file does not match the signature in latest.json");
        // Re-hashing from disk means verify_installer judges the bytes actually written, not the
        // digest that was signed.
        const auto written_digest = hash_file(installer_out, nullptr);
        if (!written_digest) return fail(written_digest.error());
        const auto verified = verify_installer(*written_digest, entry->signature, entry->version,
                                               *target, *ring, keys);
        if (!verified)
            return fail("the installer would be refused: " +
                        std::string(to_string(verified.error())));
        // The release must verify, and it must also verify as what was meant: the same signed
        // timestamp and the same security flag.
        if (verified->signed_timestamp != timestamp || verified->security != options.security)
            return fail("the verified release does not say what was signed");
        return ok();
    }();
    // Removal uses the error_code overload, so a file that was never written is skipped silently.
    if (!published) {
        for (const auto& written : {installer_out, signature_out, manifest_out})
            fs::remove(written, error);
        return refuse(published.error());
    }

    std::cout << "wrote " << installer_out.string() << "\n"
              << "wrote " << signature_out.string() << "\n"
              << "wrote " << manifest_out.string() << "\n"
              << "signed " << to_string(*version) << " for " << to_string(*target) << "/"
              << to_string(*ring) << (options.security ? " (security)" : "") << " at " << timestamp
              << " with key " << key->key_id_text() << "\n";
    if (publisher_signing) {
        // The certificate is read again only for display. If that read fails, the empty string
        // gives an empty name.
        const auto certificate = read_small_file(options.sign_cert, 1 << 20);
        std::cout << "publisher signature by \""
                  << release::signer_common_name(certificate.value_or("")) << "\""
                  << (options.check_root.empty() ? " (not checked: no --check-root)" : ", checked")
                  << "\n";
    }
    // The release key's id is compared with the id of each of this build's update keys. If the id
    // cannot be computed, built_in stays false.
    const auto id = key_id_of(public_key);
    bool built_in = false;
    for (const UpdateKey& trusted : built_in_update_keys())
        built_in = built_in || (id && key_id_of(trusted.encoded) == id);
    // This is only a note. The release was written and verified with its own key, so the exit code
    // stays 0.
    if (!built_in)
        std::cout << "note: key " << key->key_id_text()
                  << " is not one of this build's update keys; its shells will answer "
                     "\"unknown-key\"\n";
    return 0;
}

}  // namespace
}  // namespace vt::release

namespace vt::release {
namespace {

// Options come in name–value pairs, and there is no flag without a value here. Usage errors return
// 2, and a failed make_installer returns 1 through refuse. The version defaults to this build's
// version and is passed on without parsing. On success, the written path alone goes to stdout.
int make_installer_main(std::span<const std::string_view> args) {
    std::optional<fs::path> program;
    std::optional<fs::path> out;
    std::string version(config::build_version());
    for (std::size_t i = 0; i < args.size(); i += 2) {
        // An odd number of arguments leaves the last name without a value. For example,
        // "--program" alone gives i = 0 and size 1.
        if (i + 1 >= args.size()) {
            std::cerr << "vellumtide-release: " << args[i] << " needs a value\n";
            return 2;
        }
        if (args[i] == "--program") {
            program = args[i + 1];
        } else if (args[i] == "--out") {
            out = args[i + 1];
        } else if (args[i] == "--version") {
            version = args[i + 1];
        } else {
            std::cerr << "vellumtide-release: unknown option " << args[i] << "\n";
            return 2;
        }
    }
    if (!program || !out) {
        std::cerr << "vellumtide-release: --make-installer needs --program and --out\n";
        return 2;
    }
    const auto made = make_installer(*program, version, *out);
    if (!made) return refuse(made.error());
    std::cout << made->string() << "\n";
    return 0;
}

}  // namespace
}  // namespace vt::release

// --make-installer is recognised only as the first argument. --help and -h are recognised only as
// the sole argument. Elsewhere "--help" is read as an option name: parse_arguments either refuses
// it for having no value or rejects it as unknown.
int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--make-installer")
        return vt::release::make_installer_main(std::span(args).subspan(1));
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << vt::release::usage_text;
        return 0;
    }
    const auto options = vt::release::parse_arguments(argc, argv);
    if (!options) {
        std::cerr << vt::release::usage_text;
        return 2;
    }
    return vt::release::run(*options);
}
