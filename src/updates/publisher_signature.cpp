/*
 * Checks the publisher signature appended to an installer. It splits the file at its trailer and
 * parses the DER block as a detached CMS SignedData, then verifies the digest and signature over
 * the content bytes. It then builds the signer's chain twice, once plainly and once against CRLs
 * fetched for every certificate below the anchor, and finally compares the signer's subject and
 * issuer names and its code-signing usage. Each step returns the first refusal it meets, so the
 * order of steps decides which reason is reported. appended_signature_bytes writes the same tail
 * that find_appended_signature reads back.
 */
#include "updates/publisher_signature.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "config/settings.hpp"
#include "updates/download.hpp"
#include "updates/openssl_handles.hpp"

namespace vt {

namespace {

using openssl::BioPtr;
using openssl::CertPtr;
using openssl::CertsPtr;
using openssl::CmsPtr;
using openssl::CrlPtr;
using openssl::CrlsPtr;
using openssl::PointsPtr;
using openssl::StoreCtxPtr;
using openssl::StorePtr;
using openssl::UsagePtr;

// OpenSSL reports through a per-thread queue; what this check leaves there would be read
// as the cause of the next failure on this thread, whoever has it.
struct ClearedErrors {
    ClearedErrors() { ERR_clear_error(); }
    ~ClearedErrors() { ERR_clear_error(); }
    ClearedErrors(const ClearedErrors&) = delete;
    ClearedErrors& operator=(const ClearedErrors&) = delete;
};

// The identifiers of a usage list past this many are not looked at.
constexpr int usage_identifiers_considered = 64;

// Wraps a reason in std::unexpected so that every failure path is a single call returning the
// expected type.
std::unexpected<PublisherRefusal> refuse(PublisherRefusal refusal) {
    return std::unexpected(refusal);
}

// Reads the bytes in place. BIO_new_mem_buf takes an int length, so a span longer than INT_MAX
// gives null rather than a shortened view, and the caller reports that as unavailable.
BioPtr read_only_bio(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The trust store: the system's roots and the anchors given, nothing else.
StorePtr trust_store(const PublisherTrust& trust) {
    StorePtr store(X509_STORE_new());
    if (!store) return nullptr;
    // When the system store is asked for and its default paths fail to load, no store is returned,
    // rather than one holding only the anchors.
    if (trust.system_store && X509_STORE_set_default_paths(store.get()) != 1) return nullptr;
    // With no anchors text, the store holds only the system roots, or nothing when system_store is
    // false, and every chain then fails as untrusted.
    if (trust.anchors_pem.empty()) return store;
    BioPtr pem(BIO_new_mem_buf(trust.anchors_pem.data(), static_cast<int>(std::min<std::size_t>(
                                                             trust.anchors_pem.size(), INT_MAX))));
    if (!pem) return nullptr;
    int added = 0;
    // PEM_read_bio_X509 returns null both at the end of the text and at an unreadable block, so
    // the loop stops at the first bad block. The end-of-text error it queues is cleared by check
    // once the store is made.
    while (CertPtr anchor{PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr)}) {
        if (X509_STORE_add_cert(store.get(), anchor.get()) != 1) return nullptr;
        ++added;
    }
    // Anchors were asked for and none could be read: the check cannot be made as asked.
    if (added == 0) return nullptr;
    return store;
}

bool has_scheme(std::string_view url, std::string_view scheme) {
    return url.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

// The http and https addresses among the certificate's CRL distribution points, in order.
std::vector<std::string> revocation_list_addresses(X509* certificate) {
    std::vector<std::string> addresses;
    PointsPtr points(static_cast<CRL_DIST_POINTS*>(
        X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr)));
    if (!points) return addresses;
    for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
        // Only a full name (type 0) carries URIs. A point with no name, or one named relative to
        // its issuer, is skipped.
        if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name->type != GEN_URI) continue;
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            std::string address(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                static_cast<std::size_t>(ASN1_STRING_length(uri)));
            // A NUL inside the IA5String would cut the address short wherever it is read as a C
            // string, so such names are skipped.
            if (address.find('\0') != std::string::npos) continue;
            // Other schemes such as ldap are dropped. If none is left, check refuses with
            // revocation_unknown.
            if (has_scheme(address, "http://") || has_scheme(address, "https://"))
                addresses.push_back(std::move(address));
        }
    }
    return addresses;
}

// A CRL in DER, or the first one of a PEM text.
CrlPtr parse_revocation_list(const std::string& body) {
    // DER is tried first and kept only when the parse consumes the whole body. A body that has
    // trailing bytes, or is not DER, is then read as PEM, and only its first CRL is returned.
    const auto* der = reinterpret_cast<const unsigned char*>(body.data());
    const auto* end = der + body.size();
    CrlPtr crl(d2i_X509_CRL(nullptr, &der, static_cast<long>(body.size())));
    if (crl && der == end) return crl;
    // The caller has already limited the body to INT_MAX bytes, which this int length relies on.
    BioPtr pem(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
    if (!pem) return nullptr;
    return CrlPtr(PEM_read_bio_X509_CRL(pem.get(), nullptr, nullptr, nullptr));
}

// The outcome for one certificate's CRL: one was added, none was usable, or the stop token fired.
enum class Fetched : std::uint8_t { got, failed, stopped };

// The first of the addresses that answers with a readable CRL, added to `crls`.
Fetched fetch_revocation_list(const std::vector<std::string>& addresses, Http& http,
                              STACK_OF(X509_CRL) * crls, std::stop_token stop) {
    // Addresses are tried in certificate order. A failed request, a non-2xx status or an
    // unreadable body moves on to the next, so at most one CRL per certificate is added.
    for (const auto& address : addresses) {
        std::string body;
        HttpGet get;
        get.url = address;
        get.user_agent = update_user_agent(config::build_version());
        get.timeout = revocation_list_timeout;
        get.body_cap = revocation_list_cap;
        // The sink keeps every chunk and returns true to go on. The request's body_cap is what
        // bounds the body's size.
        get.body_sink = [&body](std::span<const std::uint8_t> chunk) {
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return true;
        };
        get.stop = stop;
        // Plain http is accepted here. The CRL's own signature is checked during the second chain
        // build, and a bad one is refused as revocation_unknown.
        get.allow_plain_http = true;
        const auto answer = http.get(get);
        // Tested before the answer, so that a stop during the request reports stopped rather than
        // a failed fetch.
        if (stop.stop_requested()) return Fetched::stopped;
        if (!answer || answer->status < 200 || answer->status > 299 ||
            body.size() > static_cast<std::size_t>(INT_MAX))
            continue;
        CrlPtr crl = parse_revocation_list(body);
        // Parse failures queue OpenSSL errors. Clearing them keeps a later failure on this thread
        // from being read as theirs.
        ERR_clear_error();
        if (!crl) continue;
        // Once the push succeeds the stack holds the CRL, so release hands it over. After a failed
        // push, crl still frees it.
        if (sk_X509_CRL_push(crls, crl.get()) <= 0) return Fetched::failed;
        crl.release();
        return Fetched::got;
    }
    return Fetched::failed;
}

// Turns an X509_verify_cert error into a reason: revoked for a revoked certificate,
// revocation_unknown for any CRL problem, untrusted for everything else.
PublisherRefusal chain_refusal(int error) {
    switch (error) {
        case X509_V_ERR_CERT_REVOKED:
            return PublisherRefusal::revoked;
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
        case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
        case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
        case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
        case X509_V_ERR_DIFFERENT_CRL_SCOPE:
        case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
        case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
            // A list that is missing, stale, or not provably its issuer's says nothing
            // about revocation either way.
            return PublisherRefusal::revocation_unknown;
        default:
            return PublisherRefusal::untrusted;
    }
}

// Builds the signer's chain to an anchor of `store`; with `crls`, every certificate but the
// anchor is also checked against them. No purpose is asked of the chain: the code-signing
// usage is decided afterwards, on the signer, so that its absence reads as such.
std::expected<CertsPtr, PublisherRefusal> verified_chain(X509_STORE* store, X509* signer,
                                                         STACK_OF(X509) * carried,
                                                         STACK_OF(X509_CRL) * crls) {
    StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store, signer, carried) != 1)
        return refuse(PublisherRefusal::unavailable);
    // CRL_CHECK_ALL extends the revocation check from the signer to the rest of the chain, so each
    // of those certificates needs a matching CRL among crls.
    if (crls != nullptr) {
        // The context only points at crls, which the caller's handle keeps alive past this call.
        X509_STORE_CTX_set0_crls(context.get(), crls);
        X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(context.get()),
                                    X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
    if (X509_verify_cert(context.get()) != 1)
        return refuse(chain_refusal(X509_STORE_CTX_get_error(context.get())));
    // get1 returns a new reference to the built chain, signer first and anchor last, so it stays
    // valid after the context is freed on return.
    CertsPtr chain(X509_STORE_CTX_get1_chain(context.get()));
    if (!chain || sk_X509_num(chain.get()) < 1) return refuse(PublisherRefusal::unavailable);
    return chain;
}

// The text of the first attribute of this type; an absent or unreadable one is empty.
std::string name_attribute(const X509_NAME* name, int nid) {
    // Only the first entry of the type counts: a subject with two common names is judged by the
    // first.
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    // Converting to UTF-8 lets a name stored as BMP or another string type compare equal to the
    // expected text.
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return {};
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

bool lists_code_signing(X509* certificate) {
    UsagePtr usages(static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr)));
    // No extended key usage extension, or one that fails to decode, counts as no code signing.
    if (!usages) return false;
    // At most the first 64 identifiers are examined, so a code-signing usage listed after them
    // reads as absent.
    const int considered = std::min(sk_ASN1_OBJECT_num(usages.get()), usage_identifiers_considered);
    for (int i = 0; i < considered; ++i)
        if (OBJ_obj2nid(sk_ASN1_OBJECT_value(usages.get(), i)) == NID_code_sign) return true;
    return false;
}

std::expected<void, PublisherRefusal> check(std::span<const std::uint8_t> file,
                                            const PublisherExpectation& expected,
                                            const PublisherTrust& trust, Http& http,
                                            std::stop_token stop) {
    // The block: a detached SignedData, nothing after it, with a certificate for each signer.
    const auto split = find_appended_signature(file);
    // No magic line or a malformed trailer means the file is treated as unsigned.
    if (!split) return refuse(PublisherRefusal::unsigned_file);
    const unsigned char* der = split->block.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(split->block.size())));
    // The DER must end exactly at the block's end, be SignedData and carry no content of its own,
    // because the content is the file's bytes before the block.
    if (!cms || der != split->block.data() + split->block.size() ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        CMS_is_detached(cms.get()) != 1)
        return refuse(PublisherRefusal::unsigned_file);
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) < 1 ||
        CMS_set1_signers_certs(cms.get(), nullptr, 0) < 0)
        return refuse(PublisherRefusal::unsigned_file);
    for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
        X509* certificate = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, i), nullptr, &certificate,
                                 nullptr, nullptr);
        if (certificate == nullptr) return refuse(PublisherRefusal::unsigned_file);
    }

    // The content against the signature: its digest and the signature over it.
    BioPtr content = read_only_bio(split->content);
    if (!content) return refuse(PublisherRefusal::unavailable);
    // CMS_NO_SIGNER_CERT_VERIFY leaves trust and revocation to verified_chain. CMS_BINARY stops
    // line-ending translation of the content bytes. Any failure of this call is reported as
    // bad_digest.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
        return refuse(PublisherRefusal::bad_digest);
    ERR_clear_error();

    // CMS_verify checked every signer's signature, but only the first signer's certificate is
    // judged for chain, names and usage.
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, &signer, nullptr,
                             nullptr);
    if (signer == nullptr) return refuse(PublisherRefusal::unavailable);

    // The chain, first without revocation so that its certificates are known, then again
    // with a fresh revocation list for every one of them but the anchor.
    StorePtr store = trust_store(trust);
    // The block's certificates serve only as intermediates for chain building; the anchors come
    // from the store alone.
    CertsPtr carried(CMS_get1_certs(cms.get()));
    if (!store || !carried) return refuse(PublisherRefusal::unavailable);
    // Reading anchors to the end of their text leaves a PEM error queued, which is dropped here
    // before the chain is built.
    ERR_clear_error();
    // This first build only learns which certificates the chain holds, and so whose CRLs to fetch.
    // If it fails, the check ends here.
    auto chain = verified_chain(store.get(), signer, carried.get(), nullptr);
    if (!chain) return refuse(chain.error());
    CrlsPtr crls(sk_X509_CRL_new_null());
    if (!crls) return refuse(PublisherRefusal::unavailable);
    // The anchor is last and gets no CRL. A signer and root give below_anchor 1 and one fetch; a
    // signer that is itself an anchor gives 0 and no fetch.
    const int below_anchor = sk_X509_num(chain->get()) - 1;
    for (int i = 0; i < below_anchor; ++i) {
        const auto addresses = revocation_list_addresses(sk_X509_value(chain->get(), i));
        ERR_clear_error();
        // A certificate with no http or https distribution point cannot be checked, so it is
        // refused rather than passed.
        if (addresses.empty()) return refuse(PublisherRefusal::revocation_unknown);
        switch (fetch_revocation_list(addresses, http, crls.get(), stop)) {
            case Fetched::got:
                break;
            case Fetched::failed:
                return refuse(PublisherRefusal::revocation_unknown);
            case Fetched::stopped:
                // A stop is reported as unavailable, not as a revocation problem.
                return refuse(PublisherRefusal::unavailable);
        }
    }
    // The same store and carried certificates, now with the fetched CRLs. Any revocation error
    // this build finds becomes the refusal.
    if (auto revocation = verified_chain(store.get(), signer, carried.get(), crls.get());
        !revocation)
        return refuse(revocation.error());

    // The signer itself: who it is, who issued it, and what it may sign.
    const X509_NAME* subject = X509_get_subject_name(signer);
    const X509_NAME* issuer = X509_get_issuer_name(signer);
    if (subject == nullptr || issuer == nullptr) return refuse(PublisherRefusal::unavailable);
    // The subject's common name and organisation must both equal the one publisher string. An
    // absent attribute reads as empty, so it matches only an empty expectation.
    if (name_attribute(subject, NID_commonName) != expected.publisher ||
        name_attribute(subject, NID_organizationName) != expected.publisher)
        return refuse(PublisherRefusal::wrong_publisher);
    if (name_attribute(issuer, NID_commonName) != expected.issuer_common_name ||
        name_attribute(issuer, NID_organizationName) != expected.issuer_organisation)
        return refuse(PublisherRefusal::wrong_issuer);
    // Usage is judged last, so a signer with wrong names is reported by its names, not by its
    // usage.
    if (!lists_code_signing(signer)) return refuse(PublisherRefusal::no_code_signing);
    return {};
}

// Big-endian: the bytes 00 00 01 00 give 256. The span must hold at least four bytes.
std::uint32_t read_be32(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

}  // namespace

// Copies the three configured names in field order: publisher, issuer common name, issuer
// organisation.
PublisherExpectation build_publisher_expectation() {
    return {std::string(config::installer_publisher),
            std::string(config::installer_issuer_common_name),
            std::string(config::installer_issuer_organisation)};
}

std::optional<AppendedSignature> find_appended_signature(std::span<const std::uint8_t> file) {
    // The trailer plus the magic line: 12 + 28 bytes, so a shorter file than 40 bytes has no
    // signature.
    const std::size_t tail = appended_signature_trailer_size + appended_signature_magic.size();
    if (file.size() < tail) return std::nullopt;
    const auto magic = file.last(appended_signature_magic.size());
    if (!std::equal(magic.begin(), magic.end(), appended_signature_magic.begin(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
        return std::nullopt;
    // u8 algo, u8 hash, u8 id_type, u8 signer_len, u8 key_id_len, u8 pad[3], be32 sig_len.
    // A PKCS#7 block names its signer and algorithms itself: the other fields are zero.
    const auto trailer = file.subspan(file.size() - tail, appended_signature_trailer_size);
    // The first eight trailer bytes must be zero, except id_type at index 2, which must be the
    // PKCS#7 value.
    for (std::size_t i = 0; i < 8; ++i)
        if (trailer[i] != (i == 2 ? appended_signature_pkcs7 : 0)) return std::nullopt;
    const std::uint32_t length = read_be32(trailer.subspan(8, 4));
    const std::size_t room = file.size() - tail;
    // A zero length, or one larger than the bytes before the trailer, is no signature. Example: a
    // 1,040-byte file with length 100 has room 1,000, so the content is bytes 0 to 899 and the
    // block is bytes 900 to 999.
    if (length == 0 || length > room) return std::nullopt;
    return AppendedSignature{file.first(room - length), file.subspan(room - length, length)};
}

std::vector<std::uint8_t> appended_signature_bytes(std::span<const std::uint8_t> der) {
    // An empty block, or one too long for the 32-bit length field, gives an empty result instead
    // of a tail that find_appended_signature would reject.
    if (der.empty() || der.size() > UINT32_MAX) return {};
    std::vector<std::uint8_t> bytes(der.begin(), der.end());
    const auto length = static_cast<std::uint32_t>(der.size());
    // The layout the reader checks: id_type at index 2, zeros elsewhere, and the length big-endian
    // in the last four bytes, so 300 bytes gives 00 00 01 2C.
    const std::uint8_t trailer[appended_signature_trailer_size]{
        0,
        0,
        appended_signature_pkcs7,
        0,
        0,
        0,
        0,
        0,
        static_cast<std::uint8_t>(length >> 24),
        static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length)};
    bytes.insert(bytes.end(), std::begin(trailer), std::end(trailer));
    bytes.insert(bytes.end(), appended_signature_magic.begin(), appended_signature_magic.end());
    return bytes;
}

std::expected<void, PublisherRefusal> check_publisher_signature(
    std::span<const std::uint8_t> file, const PublisherExpectation& expected,
    const PublisherTrust& trust, Http& http, std::stop_token stop) {
    ClearedErrors cleared;
    // A stop already requested ends the check before any parsing or fetching.
    if (stop.stop_requested()) return refuse(PublisherRefusal::unavailable);
    try {
        return check(file, expected, trust, http, stop);
    } catch (...) {
        // Only allocation can throw here (the addresses, a fetched body).
        return refuse(PublisherRefusal::unavailable);
    }
}

}  // namespace vt
