// The installer's publisher signature against a code-signing PKI the test makes in memory,
// with its revocation lists served over plain http by a local server and fetched through
// the real HTTP client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/curl_http.hpp"
#include "support/code_signing_pki.hpp"
#include "updates/publisher_signature.hpp"

namespace vt {
namespace {

using testing::CertificateRequest;
using testing::make_certificate;
using testing::make_crl;
using testing::PkiCertificate;
using testing::RevocationListServer;
using testing::sign_content;
using testing::with_signature;

// The publisher's name fills both the signer's common name and its organisation by default, so one
// constant covers both fields that the check compares.
constexpr std::string_view publisher = "VELLUMTIDE TEST PUBLISHING CORP.";
constexpr std::string_view issuer_name = "Vellumtide Code CA1";
constexpr std::string_view issuer_organisation = "Testers";

// Every case in the table is checked against this one expectation, which is built from the three
// constants above. Only the later checks vary a copy of it.
const PublisherExpectation expected{std::string(publisher), std::string(issuer_name),
                                    std::string(issuer_organisation)};

// The span is a view of the string's own bytes with no copy, so it is valid only while that string
// lives. Each call below passes a string that outlives the check.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An address where nothing listens: a port the system gave and took back.
std::string unreachable_url() {
    // Binding to port 0 on loopback makes the system pick a free port. Closing the socket gives
    // that port back, so a connection there is refused rather than left waiting.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname needs the buffer size passed in and writes back the size it filled.
    socklen_t size = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(s);
    // The path is only there to make the address look like a revocation list; nothing answers on
    // this port.
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/issuing.crl";
}

// The result becomes a string so that a failed EXPECT_EQ prints the refusal's name rather than an
// opaque value. A value-holding result reads "success".
std::string outcome(const std::expected<void, PublisherRefusal>& checked) {
    return checked ? "success" : std::string(to_string(checked.error()));
}

// What a signer certificate says: the publisher's names and the code-signing usage unless a
// case says otherwise; its revocation list at the issuer's unless addresses are given.
struct SignerNames {
    // The default common name equals the expected publisher exactly, letter case included.
    std::string common_name{publisher};
    // The organisation also defaults to the publisher's name, and the "other organisation" case
    // changes only this field.
    std::string organisation{publisher};
    // This is a comma-separated list of extended key usages. Setting it to empty braces yields
    // nullopt, which the "no usage list" case expects to be refused for lacking code signing.
    std::optional<std::string> usages{"codeSigning"};
    // nullopt means the issuer's list, served under the name passed to signer(). A given vector
    // replaces it, and an empty vector leaves the certificate with no distribution point at all.
    std::optional<std::vector<std::string>> revocation_urls{};
};

// Each test gets its own revocation server and a serial counter starting over at 100.
class PublisherSignature : public ::testing::Test {
protected:
    // Every revocation fetch goes to this local server, so a server that failed to start would
    // make the results meaningless.
    void SetUp() override { ASSERT_TRUE(server.running()); }

    // A CA under `parent` with the expected issuer names unless others are given; its
    // revocation list is served as <crl_name>.
    PkiCertificate ca(const PkiCertificate& parent, std::string_view parent_crl,
                      std::string common_name = std::string(issuer_name),
                      std::string organisation = std::string(issuer_organisation)) {
        // Certificates are built as a CA with no usage list. The CA's distribution point names its
        // parent's list, because the parent is the one that can revoke it (root.crl revokes
        // revoked_ca).
        return make_certificate({std::move(common_name),
                                 std::move(organisation),
                                 true,
                                 std::nullopt,
                                 {server.url(parent_crl)},
                                 next_serial()},
                                &parent);
    }
    // A signer with the publisher's names and the code-signing usage unless told otherwise.
    PkiCertificate signer(const PkiCertificate& issuer, std::string_view issuer_crl,
                          SignerNames names = {}) {
        // When the case gives explicit addresses, issuer_crl is ignored. That is why those cases
        // pass an empty name.
        return make_certificate(
            {names.common_name, names.organisation, false, names.usages,
             names.revocation_urls.value_or(std::vector{server.url(issuer_crl)}), next_serial()},
            &issuer);
    }
    // Pre-increment hands out 101, 102 and so on, so each certificate from the fixture has its own
    // serial. Revoking by serial then hits exactly one of them.
    long next_serial() { return ++serial_; }

    RevocationListServer server;
    long serial_ = 100;
};

TEST_F(PublisherSignature, Outcomes) {
    // Passing no parent gives a self-signed root with serial 1 and no distribution point. It is
    // the only anchor in the trust used for the table.
    const PkiCertificate root =
        make_certificate({"Vellumtide Test Root", "Testers", true, std::nullopt, {}, 1});
    const PkiCertificate issuing = ca(root, "root.crl");
    // This CA differs from issuing only in its common name, so its signers should fail only on the
    // issuer check.
    const PkiCertificate other_issuer = ca(root, "root.crl", "Another Code CA", "Testers");
    // Named as the expected authority: only its revocation stands between it and success.
    const PkiCertificate revoked_ca = ca(root, "root.crl");
    // This root shares serial 1 with root but is never trusted, so chains below it end in an
    // untrusted root.
    const PkiCertificate stranger_root =
        make_certificate({"Stranger Root", "Strangers", true, std::nullopt, {}, 1});
    const PkiCertificate stranger_issuing = ca(stranger_root, "stranger-root.crl");

    const PkiCertificate good = signer(issuing, "issuing.crl");
    const PkiCertificate revoked = signer(issuing, "issuing.crl");
    // The signer is valid, but its issuing CA is itself revoked in root.crl.
    const PkiCertificate under_revoked_ca = signer(revoked_ca, "revoked-ca.crl");

    // The revoked serial is read back from the certificate itself rather than assumed from the
    // counter.
    server.serve(
        "root.crl",
        testing::crl_der(make_crl(
            root, {ASN1_INTEGER_get(X509_get0_serialNumber(revoked_ca.certificate.get()))})));
    server.serve(
        "issuing.crl",
        testing::crl_der(make_crl(
            issuing, {ASN1_INTEGER_get(X509_get0_serialNumber(revoked.certificate.get()))})));
    // This is the same empty list in PEM, to show the fetched list is accepted in that encoding as
    // well as DER.
    server.serve("issuing.pem", testing::crl_pem(make_crl(issuing, {})));
    server.serve("issuing-stale.crl", testing::crl_der(make_crl(issuing, {}, -10, -1)));
    server.serve("issuing-future.crl", testing::crl_der(make_crl(issuing, {}, 2, 9)));
    // This list is signed by other_issuer but named as issuing's list, so its signature does not
    // match the signer's actual issuer.
    server.serve("by-another.crl", testing::crl_der(make_crl(other_issuer, {})));
    server.serve("not-a-list.crl", "this is not a revocation list");
    // These bytes match by-another.crl, but here they are valid, because other_issuer's own
    // signers point to them.
    server.serve("other.crl", testing::crl_der(make_crl(other_issuer, {})));
    server.serve("revoked-ca.crl", testing::crl_der(make_crl(revoked_ca, {})));
    server.serve("stranger-root.crl", testing::crl_der(make_crl(stranger_root, {})));
    server.serve("stranger-issuing.crl", testing::crl_der(make_crl(stranger_issuing, {})));

    // The content includes a shell stub, a long run and raw bytes. The explicit length 11 is
    // needed because the literal holds a NUL, which would otherwise end the string early.
    const std::string content = "#!/bin/sh\nexec tail -c +64 \"$0\" | tar x\n" +
                                std::string(3000, '\x5a') + std::string("\0\x01\xff payload", 11);
    // By default the signature is detached and binary and is appended after the content. The flags
    // are overridden only to test an embedded-content block or a signer certificate left out.
    auto signed_by = [&](const PkiCertificate& who, std::vector<PkiCertificate> chain,
                         unsigned flags = CMS_DETACHED | CMS_BINARY) {
        return with_signature(content, sign_content(content, who, chain, flags));
    };
    const std::string good_file = signed_by(good, {issuing});
    // The offsets below take this separately made block's size as the size of the block inside
    // good_file.
    const std::string good_block = sign_content(content, good, {issuing});
    std::string one_byte_changed = good_file;
    // Index 100 falls inside the signed content, so the content no longer matches the signed
    // digest.
    one_byte_changed[100] ^= 0x01;
    std::string block_byte_changed = good_file;
    // This offset is 20 bytes before the end of the block, flipping a byte inside the signature
    // rather than in the content.
    block_byte_changed[content.size() + good_block.size() - 20] ^= 0x01;
    // The trailer's length, lying: past the file, into the content, or zero.
    auto lying = [&](std::uint32_t length) {
        return content + good_block + testing::signature_trailer(length);
    };

    struct Case {
        std::string name;
        std::string file;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"good", good_file, "success"},
        {"revocation list in PEM",
         signed_by(signer(issuing, "", {.revocation_urls = std::vector{server.url("issuing.pem")}}),
                   {issuing}),
         "success"},
        {"first distribution point gone, second one answers",
         signed_by(signer(issuing, "",
                          {.revocation_urls =
                               std::vector{server.url("missing.crl"), server.url("issuing.crl")}}),
                   {issuing}),
         "success"},
        {"no signature", content, "authenticode-unsigned"},
        {"empty file", "", "authenticode-unsigned"},
        {"trailer with no block", content + testing::signature_trailer(200),
         "authenticode-unsigned"},
        {"block length zero", lying(0), "authenticode-unsigned"},
        {"block length past the file",
         lying(static_cast<std::uint32_t>(content.size() + good_block.size() + 1)),
         "authenticode-unsigned"},
        {"block length one short", lying(static_cast<std::uint32_t>(good_block.size() - 1)),
         "authenticode-unsigned"},
        {"block length reaching into the content",
         lying(static_cast<std::uint32_t>(good_block.size() + 5)), "authenticode-unsigned"},
        {"trailer of another kind",
         content + good_block +
             testing::signature_trailer(static_cast<std::uint32_t>(good_block.size()), 1),
         "authenticode-unsigned"},
        {"content inside the block", signed_by(good, {issuing}, CMS_BINARY),
         "authenticode-unsigned"},
        {"signer certificate left out", signed_by(good, {issuing}, CMS_DETACHED | CMS_NOCERTS),
         "authenticode-unsigned"},
        {"one byte changed after signing", one_byte_changed, "authenticode-bad-digest"},
        {"signature byte changed", block_byte_changed, "authenticode-bad-digest"},
        {"signed for other content",
         with_signature(content, sign_content(content + "x", good, {issuing})),
         "authenticode-bad-digest"},
        {"revoked signer", signed_by(revoked, {issuing}), "authenticode-revoked"},
        {"revoked issuing authority", signed_by(under_revoked_ca, {revoked_ca}),
         "authenticode-revoked"},
        {"revocation server down",
         signed_by(signer(issuing, "", {.revocation_urls = std::vector{unreachable_url()}}),
                   {issuing}),
         "authenticode-revocation-unknown"},
        {"no distribution point",
         signed_by(signer(issuing, "", {.revocation_urls = std::vector<std::string>{}}), {issuing}),
         "authenticode-revocation-unknown"},
        {"distribution point not over http",
         signed_by(signer(issuing, "",
                          {.revocation_urls = std::vector<std::string>{"ldap://127.0.0.1/x"}}),
                   {issuing}),
         "authenticode-revocation-unknown"},
        {"revocation list not found", signed_by(signer(issuing, "missing.crl"), {issuing}),
         "authenticode-revocation-unknown"},
        {"revocation list unreadable", signed_by(signer(issuing, "not-a-list.crl"), {issuing}),
         "authenticode-revocation-unknown"},
        {"revocation list expired", signed_by(signer(issuing, "issuing-stale.crl"), {issuing}),
         "authenticode-revocation-unknown"},
        {"revocation list not yet valid",
         signed_by(signer(issuing, "issuing-future.crl"), {issuing}),
         "authenticode-revocation-unknown"},
        {"revocation list of another authority",
         signed_by(signer(issuing, "by-another.crl"), {issuing}),
         "authenticode-revocation-unknown"},
        {"chain to a root not trusted",
         signed_by(signer(stranger_issuing, "stranger-issuing.crl"), {stranger_issuing}),
         "authenticode-untrusted"},
        {"issuing authority not carried", signed_by(good, {}), "authenticode-untrusted"},
        {"signer expired",
         signed_by(make_certificate({std::string(publisher),
                                     std::string(publisher),
                                     false,
                                     "codeSigning",
                                     {server.url("issuing.crl")},
                                     next_serial(),
                                     -10,
                                     -1},
                                    &issuing),
                   {issuing}),
         "authenticode-untrusted"},
        {"common name differs in letter case",
         signed_by(
             signer(issuing, "issuing.crl", {.common_name = "Vellumtide Test Publishing Corp."}),
             {issuing}),
         "authenticode-wrong-publisher"},
        {"other organisation",
         signed_by(signer(issuing, "issuing.crl", {.organisation = "VELLUMTIDE TEST PUBLISHING"}),
                   {issuing}),
         "authenticode-wrong-publisher"},
        {"no common name",
         signed_by(signer(issuing, "issuing.crl", {.common_name = ""}), {issuing}),
         "authenticode-wrong-publisher"},
        {"wrong publisher comes before the usage",
         signed_by(signer(issuing, "issuing.crl", {.common_name = "Someone Else", .usages = {}}),
                   {issuing}),
         "authenticode-wrong-publisher"},
        {"issued by another authority",
         signed_by(signer(other_issuer, "other.crl"), {other_issuer}), "authenticode-wrong-issuer"},
        {"wrong issuer comes before the usage",
         signed_by(signer(other_issuer, "other.crl", {.usages = {}}), {other_issuer}),
         "authenticode-wrong-issuer"},
        {"server authentication only",
         signed_by(signer(issuing, "issuing.crl", {.usages = "serverAuth,emailProtection"}),
                   {issuing}),
         "authenticode-no-code-signing"},
        {"no usage list", signed_by(signer(issuing, "issuing.crl", {.usages = {}}), {issuing}),
         "authenticode-no-code-signing"},
        {"code signing listed after 64 others",
         signed_by(signer(issuing, "issuing.crl",
                          {.usages =
                               [] {
                                   // 64 placeholder usages come first, so codeSigning is the 65th
                                   // entry. The expected refusal shows the check reads no further
                                   // than 64 usages.
                                   std::string list;
                                   for (int i = 1; i <= 64; ++i)
                                       list += "1.3.6.1.4.1.55555." + std::to_string(i) + ",";
                                   return list + "codeSigning";
                               }()}),
                   {issuing}),
         "authenticode-no-code-signing"},
        {"code signing listed 64th",
         signed_by(signer(issuing, "issuing.crl",
                          {.usages =
                               [] {
                                   // With 63 placeholders, codeSigning is the 64th entry and still
                                   // accepted, which pins the limit at exactly 64.
                                   std::string list;
                                   for (int i = 1; i <= 63; ++i)
                                       list += "1.3.6.1.4.1.55555." + std::to_string(i) + ",";
                                   return list + "codeSigning";
                               }()}),
                   {issuing}),
         "success"},
    };

    // The in-memory root is the only trust anchor here, which is why the stranger chain is refused
    // as untrusted.
    const PublisherTrust trust{false, testing::certificate_pem(root)};
    // The real HTTP client fetches every revocation list from the local server.
    CurlHttp http;
    for (const auto& c : cases) {
        // The trace names the case, so a failure in this shared loop shows which file it came
        // from.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(check_publisher_signature(bytes_of(c.file), expected, trust, http)),
                  c.expected);
    }

    // The same good file against other expectations and other trust.
    PublisherExpectation lower_case = expected;
    // Together with the "letter case" case, this shows publisher names are compared
    // case-sensitively in both directions.
    lower_case.publisher = "vellumtide test publishing corp.";
    PublisherExpectation other_authority = expected;
    // Only the organisation's letter case changes, yet the good file is refused as having the
    // wrong issuer.
    other_authority.issuer_organisation = "testers";
    EXPECT_EQ(outcome(check_publisher_signature(bytes_of(good_file), lower_case, trust, http)),
              "authenticode-wrong-publisher");
    EXPECT_EQ(outcome(check_publisher_signature(bytes_of(good_file), other_authority, trust, http)),
              "authenticode-wrong-issuer");
    // The good chain is unchanged, but trusting only the stranger root removes its anchor.
    EXPECT_EQ(
        outcome(check_publisher_signature(bytes_of(good_file), expected,
                                          {false, testing::certificate_pem(stranger_root)}, http)),
        "authenticode-untrusted");
}

// A stop request abandons the check, even while a revocation list is on its way.
TEST_F(PublisherSignature, StopAbandonsTheCheck) {
    const PkiCertificate root =
        make_certificate({"Vellumtide Test Root", "Testers", true, std::nullopt, {}, 1});
    const PkiCertificate issuing = ca(root, "root.crl");
    // A server that accepts the connection and never answers.
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 again lets the system choose a free loopback port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // With the socket listening, the system completes connections into its backlog even though
    // nothing ever calls accept. The client connects and then waits for a reply that never comes.
    ASSERT_EQ(::listen(listening, 4), 0);
    ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size);
    // This address is reachable but silent, unlike unreachable_url(), whose connections are
    // refused.
    const std::string silent =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/issuing.crl";
    const std::string content = "installer";
    // The signer's only distribution point is the silent server, so any revocation fetch blocks
    // there.
    const std::string file = with_signature(
        content,
        sign_content(content, signer(issuing, "", {.revocation_urls = std::vector{silent}}),
                     {issuing}));
    const PublisherTrust trust{false, testing::certificate_pem(root)};
    CurlHttp http;

    // A token already stopped before the call must still yield the unavailable refusal.
    std::stop_source already;
    already.request_stop();
    EXPECT_EQ(outcome(check_publisher_signature(bytes_of(file), expected, trust, http,
                                                already.get_token())),
              "authenticode-unavailable");

    std::stop_source later;
    // The stop arrives 300 ms into the call, while the fetch from the silent server is waiting.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        later.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(check_publisher_signature(bytes_of(file), expected, trust, http,
                                                later.get_token())),
              "authenticode-unavailable");
    // The five-second bound shows the stop ended the wait, not some longer wait of its own.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The stopper is joined before the listening socket is closed, so the stop has happened first.
    stopper.join();
    ::close(listening);
}

}  // namespace
}  // namespace vt
