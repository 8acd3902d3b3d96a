// The development code-signing PKI as the e2e build and scripts/run use it: made by
// tools/dev_pki/make-dev-pki for the demo server's address and this build's publisher and
// issuer names, a file signed with it by the release tool, and the shell's publisher check
// fetching the revocation lists from the demo server (--pki), which the test starts.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "platform/linux/curl_http.hpp"
#include "support/daemon_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_folder.hpp"
#include "updates/publisher_signature.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::run;
using testing::write_bytes;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The Http port, noting every address asked for.
class RecordingHttp final : public Http {
public:
    explicit RecordingHttp(Http& inner) : inner_(inner) {}
    std::expected<HttpAnswer, HttpFailure> get(const HttpGet& request) override {
        urls.push_back(request.url);
        return inner_.get(request);
    }
    std::vector<std::string> urls;

private:
    Http& inner_;
};

std::shared_ptr<X509> read_certificate(const fs::path& path) {
    const std::string text = file_bytes(path).value_or("");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

std::shared_ptr<EVP_PKEY> read_key(const fs::path& path) {
    const std::string text = file_bytes(path).value_or("");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    return {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free};
}

std::string subject_entry(X509* certificate, int nid) {
    const X509_NAME* name = X509_get_subject_name(certificate);
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
            static_cast<std::size_t>(ASN1_STRING_length(data))};
}

// The URIs of the certificate's CRL distribution points.
std::vector<std::string> distribution_points(X509* certificate) {
    std::vector<std::string> uris;
    std::unique_ptr<CRL_DIST_POINTS, decltype(&CRL_DIST_POINTS_free)> points(
        static_cast<CRL_DIST_POINTS*>(
            X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr)),
        CRL_DIST_POINTS_free);
    for (int i = 0; points && i < sk_DIST_POINT_num(points.get()); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
        if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
        for (int j = 0; j < sk_GENERAL_NAME_num(point->distpoint->name.fullname); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(point->distpoint->name.fullname, j);
            if (name->type != GEN_URI) continue;
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                              static_cast<std::size_t>(ASN1_STRING_length(uri)));
        }
    }
    return uris;
}

// A current revocation list (DER) of the CA at `ca` (its .pem and .key) revoking
// `revoked`, as the CA's operator would publish it.
std::string revocation_list(const fs::path& ca, X509* revoked) {
    const auto issuer = read_certificate(ca.string() + ".pem");
    const auto key = read_key(ca.string() + ".key");
    EXPECT_TRUE(issuer && key);
    if (!issuer || !key) return {};
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.get()));
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> from(X509_gmtime_adj(nullptr, -3600),
                                                               ASN1_TIME_free);
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> until(
        X509_gmtime_adj(nullptr, 7 * 86400L), ASN1_TIME_free);
    X509_CRL_set1_lastUpdate(crl.get(), from.get());
    X509_CRL_set1_nextUpdate(crl.get(), until.get());
    X509_REVOKED* entry = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(entry,
                                  const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(revoked)));
    X509_REVOKED_set_revocationDate(entry, from.get());
    X509_CRL_add0_revoked(crl.get(), entry);
    X509_CRL_sort(crl.get());
    EXPECT_GT(X509_CRL_sign(crl.get(), key.get(), EVP_sha256()), 0);
    unsigned char* der = nullptr;
    const int length = i2d_X509_CRL(crl.get(), &der);
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

// A throw-away TLS certificate for the demo server's two host names, its lists folder
// (the PKI's crl/, empty until the PKI is made) and the server itself.
class DevelopmentPki : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
            (temp_ / "tls.key").string() + "' -out '" + (temp_ / "tls.pem").string() +
            "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
        fs::create_directories(pki_ / "crl");
        server_ = std::make_unique<testing::DaemonProcess>(
            std::vector<std::string>{
                VT_DEMO_SERVER, "--port", "0", "--cert", (temp_ / "tls.pem").string(), "--key",
                (temp_ / "tls.key").string(), "--pki", (pki_ / "crl").string()},
            testing::DaemonProcess::Report::stdout_line);
        ASSERT_EQ(server_->error(), "");
        ASSERT_EQ(server_->line().rfind("listening on ", 0), 0u) << server_->line();
        host_ = "localhost:" + server_->line().substr(13);

        CurlHttpOptions options;
        options.trusted_certificates.push_back(
            {file_bytes(temp_ / "tls.pem").value_or(""), "localhost"});
        curl_ = std::make_unique<CurlHttp>(std::move(options));
        recording_ = std::make_unique<RecordingHttp>(*curl_);
    }

    // The PKI for `host` and these names, as the builds make it.
    testing::Ran make(const std::string& host,
                      const std::string& publisher = std::string(config::installer_publisher)) {
        return run({VT_DEV_PKI, pki_.string(), "--host", host, "--publisher", publisher,
                    "--issuer-cn", std::string(config::installer_issuer_common_name), "--issuer-o",
                    std::string(config::installer_issuer_organisation)});
    }

    // `installer` signed by the PKI's signer through the release tool: the published file.
    std::string released(std::string_view installer) {
        write_bytes(temp_ / "setup.run", installer);
        const auto minisign_key = temp_ / "minisign.key";
        const auto made = run({"minisign", "-G", "-W", "-f", "-p",
                               (temp_ / "minisign.pub").string(), "-s", minisign_key.string()});
        EXPECT_EQ(made.status, 0) << made.output;
        const auto ran = run(
            {VT_RELEASE_TOOL, "--installer", (temp_ / "setup.run").string(), "--secret-key",
             minisign_key.string(), "--version", "1.4.0", "--ring", "stable", "--out",
             (temp_ / "out").string(), "--sign-cert", (pki_ / "signer.pem").string(), "--sign-key",
             (pki_ / "signer.key").string(), "--sign-chain", (pki_ / "issuing-ca.pem").string()});
        EXPECT_EQ(ran.status, 0) << ran.output;
        return file_bytes(temp_ / "out/VellumtideTalk_1.4.0_production_stable_x64-setup.run")
            .value_or("");
    }

    // The shell's check: its publisher names, these roots, the lists fetched over https.
    std::expected<void, PublisherRefusal> check(const std::string& file,
                                                const PublisherTrust& trust) {
        return check_publisher_signature(bytes_of(file), build_publisher_expectation(), trust,
                                         *recording_);
    }

    PublisherTrust development_anchor() const {
        return {true, file_bytes(pki_ / "root-ca.pem").value_or("")};
    }

    testing::TempFolder temp_;
    fs::path pki_ = temp_ / "pki";
    std::string host_;
    std::unique_ptr<testing::DaemonProcess> server_;
    std::unique_ptr<CurlHttp> curl_;
    std::unique_ptr<RecordingHttp> recording_;
};

// The release tool signs with an unencrypted Minisign key that the minisign command makes.
#define REQUIRE_MINISIGN()                                                                   \
    if (run({"minisign", "-v"}).status != 0)                                                 \
    GTEST_SKIP() << "the minisign command is not installed (apt-get install minisign); the " \
                    "release tool needs a key made by it"

TEST_F(DevelopmentPki, AReleaseSignedWithItPassesTheShellsCheck) {
    REQUIRE_MINISIGN();
    const auto made = make(host_);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string script = "#!/bin/sh\necho demo installer\n";
    const std::string file = released(script);
    ASSERT_TRUE(find_appended_signature(bytes_of(file)));
    EXPECT_EQ(file.substr(0, script.size()), script);

    // With the development anchor beside the system's store, as a development build has it.
    const auto checked = check(file, development_anchor());
    EXPECT_TRUE(checked) << to_string(checked.error());
    // Every list came from the demo server, at the addresses the certificates name.
    EXPECT_EQ(recording_->urls, (std::vector<std::string>{
                                    "https://" + host_ + "/pki/issuing-ca.crl",
                                    "https://" + host_ + "/pki/root-ca.crl",
                                }));
    // The anchor alone, as the release tool's --check-root trusts it.
    const auto anchor_only = check(file, {false, file_bytes(pki_ / "root-ca.pem").value_or("")});
    EXPECT_TRUE(anchor_only) << to_string(anchor_only.error());
    // A production build trusts the system's store alone: it refuses the demo release.
    const auto production = check(file, PublisherTrust{});
    ASSERT_FALSE(production);
    EXPECT_EQ(production.error(), PublisherRefusal::untrusted);
}

TEST_F(DevelopmentPki, RevocationIsReadFromTheServedLists) {
    REQUIRE_MINISIGN();
    ASSERT_EQ(make(host_).status, 0);
    const std::string file = released("#!/bin/sh\necho demo installer\n");
    const auto signer = read_certificate(pki_ / "signer.pem");
    const auto issuing = read_certificate(pki_ / "issuing-ca.pem");
    ASSERT_TRUE(signer && issuing);
    const auto issuing_list = file_bytes(pki_ / "crl/issuing-ca.crl").value_or("");
    const auto root_list = file_bytes(pki_ / "crl/root-ca.crl").value_or("");

    struct Case {
        const char* name;
        const char* list;     // the list replaced (in crl/)
        std::string content;  // empty: the list is gone
        PublisherRefusal expected;
    };
    for (const auto& c : std::vector<Case>{
             {"the signer revoked by the issuing CA", "issuing-ca.crl",
              revocation_list(pki_ / "issuing-ca", signer.get()), PublisherRefusal::revoked},
             {"the issuing CA revoked by the root", "root-ca.crl",
              revocation_list(pki_ / "root-ca", issuing.get()), PublisherRefusal::revoked},
             {"the signer's list not served", "issuing-ca.crl", "",
              PublisherRefusal::revocation_unknown},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path path = pki_ / "crl" / c.list;
        if (c.content.empty())
            fs::remove(path);
        else
            write_bytes(path, c.content);
        const auto checked = check(file, development_anchor());
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.expected) << to_string(checked.error());
        write_bytes(pki_ / "crl/issuing-ca.crl", issuing_list);
        write_bytes(pki_ / "crl/root-ca.crl", root_list);
        EXPECT_TRUE(check(file, development_anchor())) << "the lists as made did not pass";
    }
}

TEST_F(DevelopmentPki, MadeOnceAndRemadeOnlyWhenMissingOrForAnotherAddressOrName) {
    const std::vector<std::string> files{"root-ca.pem",     "root-ca.key",       "issuing-ca.pem",
                                         "issuing-ca.key",  "signer.pem",        "signer.key",
                                         "crl/root-ca.crl", "crl/issuing-ca.crl"};
    auto contents = [&] {
        std::map<std::string, std::string> all;
        for (const auto& name : files) all[name] = file_bytes(pki_ / name).value_or("");
        return all;
    };
    ASSERT_EQ(make(host_).status, 0);
    const auto first = contents();
    for (const auto& [name, content] : first) EXPECT_FALSE(content.empty()) << name;
    // The keys, the root's among them, are the owner's alone, and so is the folder.
    for (const char* key : {"root-ca.key", "issuing-ca.key", "signer.key"}) {
        struct stat info {};
        ASSERT_EQ(stat((pki_ / key).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << key;
    }
    struct stat folder {};
    ASSERT_EQ(stat(pki_.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // Asked again for the same: nothing changes.
    const auto again = make(host_);
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(contents(), first);

    // Another address: all of it anew, naming that address.
    ASSERT_EQ(make("localhost:1").status, 0);
    const auto moved = contents();
    EXPECT_NE(moved.at("root-ca.pem"), first.at("root-ca.pem"));
    const auto signer = read_certificate(pki_ / "signer.pem");
    const auto issuing = read_certificate(pki_ / "issuing-ca.pem");
    ASSERT_TRUE(signer && issuing);
    EXPECT_EQ(distribution_points(signer.get()),
              std::vector<std::string>{"https://localhost:1/pki/issuing-ca.crl"});
    EXPECT_EQ(distribution_points(issuing.get()),
              std::vector<std::string>{"https://localhost:1/pki/root-ca.crl"});

    // Another publisher name, even one the subject syntax would read otherwise.
    const std::string renamed = "ANOTHER/PUBLISHER+NAME\\ LTD";
    ASSERT_EQ(make("localhost:1", renamed).status, 0);
    const auto signer_renamed = read_certificate(pki_ / "signer.pem");
    ASSERT_TRUE(signer_renamed);
    EXPECT_EQ(subject_entry(signer_renamed.get(), NID_commonName), renamed);
    EXPECT_EQ(subject_entry(signer_renamed.get(), NID_organizationName), renamed);
    const auto renamed_files = contents();
    EXPECT_NE(renamed_files.at("root-ca.pem"), moved.at("root-ca.pem"));

    // A file gone: made afresh, not patched.
    fs::remove(pki_ / "signer.key");
    ASSERT_EQ(make("localhost:1", renamed).status, 0);
    EXPECT_TRUE(fs::exists(pki_ / "signer.key"));
    EXPECT_NE(contents().at("root-ca.pem"), renamed_files.at("root-ca.pem"));

    // Unusable requests are refused and leave the PKI as it was.
    const auto before = contents();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {VT_DEV_PKI, pki_.string(), "--host", "local host", "--publisher", "P", "--issuer-cn",
              "C", "--issuer-o", "O"},
             {VT_DEV_PKI, pki_.string(), "--host", "localhost", "--publisher", "P"},
             {VT_DEV_PKI, pki_.string(), "--host", "localhost/x", "--publisher", "P", "--issuer-cn",
              "C", "--issuer-o", "O"},
         }) {
        const auto refused = run(args);
        EXPECT_NE(refused.status, 0) << refused.output;
        EXPECT_EQ(contents(), before);
    }
}

}  // namespace
}  // namespace vt
