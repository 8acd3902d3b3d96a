// Test support: a throw-away code-signing PKI made with OpenSSL's C API in memory (keys,
// CA and signer certificates, revocation lists), detached CMS signatures appended to
// installer bytes with a trailer written here from the layout (not by the code under
// test), and a plain-http server on 127.0.0.1 that serves revocation lists by path.
#pragma once

#include <httplib.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vt::testing {

// Builds a throw-away code-signing PKI in memory for tests and serves its revocation lists.
// make_certificate takes a CertificateRequest and an optional issuer, giving each certificate a
// fresh P-256 key and signing it with the issuer's key, or with its own when there is no issuer,
// so an issuer must be made before the certificates it signs. make_crl signs a revocation list
// with an issuer's key, and the der/pem helpers turn keys, certificates and lists into bytes.
// sign_content and with_signature build a detached CMS block plus trailer after installer bytes.
// RevocationListServer answers requests on a background thread from a map that serve() fills under
// a mutex.
struct PkiKey {
    std::shared_ptr<EVP_PKEY> key;
};

// Each PkiKey copy shares the one key through the shared_ptr, which frees it with EVP_PKEY_free.
inline PkiKey make_pki_key() {
    return {std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free)};
}

struct CertificateRequest {
    std::string common_name;   // empty: no CN attribute
    std::string organisation;  // empty: no O attribute
    bool ca = false;
    std::optional<std::string> usages;         // extendedKeyUsage value; nothing: no extension
    std::vector<std::string> revocation_urls;  // CRL distribution points; empty: no extension
    // make_crl revokes by this number, so certificates that must be told apart need distinct
    // serials.
    long serial = 1;
    // Days relative to now: the defaults give a notBefore one day ago and a notAfter 30 days
    // ahead.
    long valid_from_days = -1;
    long valid_until_days = 30;
};

struct PkiCertificate {
    std::shared_ptr<X509> certificate;
    PkiKey key;
};

// Stays void because the fatal ASSERT_NE can only return from a void function; X509_add_ext stores
// a copy, so the local extension is freed here.
inline void add_extension(X509* certificate, X509V3_CTX* context, int nid,
                          const std::string& value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
    ASSERT_NE(extension, nullptr) << value;
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

inline void add_name(X509_NAME* name, const char* field, const std::string& value) {
    // Skipping empty values is what makes an empty field mean no attribute at all.
    if (!value.empty())
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0);
}

// A certificate for `wanted`, signed by `issuer` (or by itself when there is none).
inline PkiCertificate make_certificate(const CertificateRequest& wanted,
                                       const PkiCertificate* issuer = nullptr) {
    PkiCertificate made{std::shared_ptr<X509>(X509_new(), X509_free), make_pki_key()};
    X509* x = made.certificate.get();
    // Version numbers are zero-based, so 2 makes an X.509 v3 certificate, which the extensions
    // below need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), wanted.serial);
    // Days become seconds, e.g. -1 gives -86400 and a notBefore one day ago.
    X509_gmtime_adj(X509_getm_notBefore(x), wanted.valid_from_days * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x), wanted.valid_until_days * 86400L);
    X509_set_pubkey(x, made.key.key.get());
    X509_NAME* subject = X509_get_subject_name(x);
    add_name(subject, "CN", wanted.common_name);
    add_name(subject, "O", wanted.organisation);
    // Without an issuer the certificate is self-signed: issuer name is its own subject and its own
    // key signs it.
    X509* signer_certificate = issuer ? issuer->certificate.get() : x;
    EVP_PKEY* signer_key = issuer ? issuer->key.key.get() : made.key.key.get();
    X509_set_issuer_name(x, X509_get_subject_name(signer_certificate));

    X509V3_CTX context;
    // The context gives the extension code the issuer (for keyid:always) and the subject (for the
    // "hash" key identifier).
    X509V3_set_ctx(&context, signer_certificate, x, nullptr, nullptr, 0);
    add_extension(x, &context, NID_basic_constraints,
                  wanted.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(x, &context, NID_key_usage,
                  wanted.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add_extension(x, &context, NID_subject_key_identifier, "hash");
    // keyid:always reads the issuer's subject key identifier, which every certificate made here
    // carries.
    if (issuer) add_extension(x, &context, NID_authority_key_identifier, "keyid:always");
    if (wanted.usages) add_extension(x, &context, NID_ext_key_usage, *wanted.usages);
    if (!wanted.revocation_urls.empty()) {
        std::string points;
        // Two URLs a and b give "URI:a,URI:b".
        for (const auto& url : wanted.revocation_urls)
            points += (points.empty() ? "URI:" : ",URI:") + url;
        add_extension(x, &context, NID_crl_distribution_points, points);
    }
    // EXPECT rather than ASSERT because this function returns a value.
    EXPECT_GT(X509_sign(x, signer_key, EVP_sha256()), 0);
    return made;
}

// A CRL of `issuer` listing `revoked_serials`, current from `from_days` to `until_days`.
inline std::shared_ptr<X509_CRL> make_crl(const PkiCertificate& issuer,
                                          const std::vector<long>& revoked_serials,
                                          long from_days = -1, long until_days = 7) {
    std::shared_ptr<X509_CRL> crl(X509_CRL_new(), X509_CRL_free);
    X509_CRL* c = crl.get();
    // Zero-based too: 1 makes a v2 CRL.
    X509_CRL_set_version(c, 1);
    X509_CRL_set_issuer_name(c, X509_get_subject_name(issuer.certificate.get()));
    // With a null first argument a new time is allocated; the set1 calls copy it, and both are
    // freed after the loop.
    ASN1_TIME* from = X509_gmtime_adj(nullptr, from_days * 86400L);
    ASN1_TIME* until = X509_gmtime_adj(nullptr, until_days * 86400L);
    X509_CRL_set1_lastUpdate(c, from);
    X509_CRL_set1_nextUpdate(c, until);
    for (long serial : revoked_serials) {
        X509_REVOKED* entry = X509_REVOKED_new();
        ASN1_INTEGER* number = ASN1_INTEGER_new();
        ASN1_INTEGER_set(number, serial);
        X509_REVOKED_set_serialNumber(entry, number);
        // Every listed serial is marked revoked at lastUpdate.
        X509_REVOKED_set_revocationDate(entry, from);
        X509_CRL_add0_revoked(c, entry);
        // The serial was copied into the entry, so this local number is freed.
        ASN1_INTEGER_free(number);
    }
    ASN1_TIME_free(from);
    ASN1_TIME_free(until);
    // Sorted before signing, since the signature covers the entries in their encoded order.
    X509_CRL_sort(c);
    EXPECT_GT(X509_CRL_sign(c, issuer.key.key.get(), EVP_sha256()), 0);
    return crl;
}

inline std::string crl_der(const std::shared_ptr<X509_CRL>& crl) {
    unsigned char* der = nullptr;
    // With der null, i2d allocates the buffer, which OPENSSL_free releases once copied into the
    // string.
    const int length = i2d_X509_CRL(crl.get(), &der);
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

template <class Write>
std::string pem_with(Write write) {
    // The string is built from the BIO's memory before the unique_ptr frees it.
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    write(out.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

inline std::string crl_pem(const std::shared_ptr<X509_CRL>& crl) {
    return pem_with([&](BIO* out) { PEM_write_bio_X509_CRL(out, crl.get()); });
}
inline std::string certificate_pem(const PkiCertificate& certificate) {
    return pem_with([&](BIO* out) { PEM_write_bio_X509(out, certificate.certificate.get()); });
}
inline std::string key_pem(const PkiKey& key) {
    return pem_with([&](BIO* out) {
        // Written without a cipher, so the PEM key is unencrypted.
        PEM_write_bio_PrivateKey(out, key.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
}

// A CMS SignedData over `content` by `signer`, carrying `chain` as well (DER).
inline std::string sign_content(std::string_view content, const PkiCertificate& signer,
                                const std::vector<PkiCertificate>& chain,
                                unsigned flags = CMS_DETACHED | CMS_BINARY) {
    // The stack borrows the certificates; sk_X509_free at the end frees only the stack, while the
    // shared_ptrs keep ownership.
    STACK_OF(X509)* carried = sk_X509_new_null();
    for (const auto& certificate : chain) sk_X509_push(carried, certificate.certificate.get());
    // The BIO reads content in place, so content must stay alive for the CMS_sign call.
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // CMS_DETACHED keeps the content out of the block; CMS_BINARY stops line ends being rewritten
    // before signing.
    CMS_ContentInfo* cms =
        CMS_sign(signer.certificate.get(), signer.key.key.get(), carried, in, flags);
    EXPECT_NE(cms, nullptr);
    std::string der;
    if (cms != nullptr) {
        unsigned char* bytes = nullptr;
        const int length = i2d_CMS_ContentInfo(cms, &bytes);
        der.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        OPENSSL_free(bytes);
        CMS_ContentInfo_free(cms);
    }
    BIO_free(in);
    sk_X509_free(carried);
    return der;
}

// The 12-byte trailer and the magic line: algo, hash, id_type, signer_len, key_id_len,
// three pad bytes, then the block's length big-endian.
inline std::string signature_trailer(std::uint32_t block_length, unsigned char id_type = 2) {
    // Eight bytes: two zeros, id_type, then five zeros for signer_len, key_id_len and the three
    // pad bytes.
    std::string trailer{'\0', '\0', static_cast<char>(id_type), '\0', '\0', '\0', '\0', '\0'};
    // Big-endian: a length of 1500 adds bytes 00 00 05 DC, completing the 12-byte trailer.
    for (int shift : {24, 16, 8, 0}) trailer += static_cast<char>((block_length >> shift) & 0xff);
    return trailer + "~Module signature appended~\n";
}

inline std::string with_signature(std::string_view content, std::string_view block) {
    // The length counts the block only, not content or trailer, matching the layout content,
    // block, trailer, magic line.
    return std::string(content) + std::string(block) +
           signature_trailer(static_cast<std::uint32_t>(block.size()));
}

// Serves revocation lists over plain http: GET /<name> answers the bytes set for <name>,
// or 404.
class RevocationListServer {
public:
    RevocationListServer() {
        // The capture is everything after the first slash, so GET /a/b looks up "a/b"; a bare "/"
        // does not match.
        server_.Get(R"(/(.+))", [this](const httplib::Request& request, httplib::Response& reply) {
            // The handler runs on the server thread while the test thread may call serve(), so
            // both lock mutex_.
            std::lock_guard<std::mutex> held(mutex_);
            const auto found = lists_.find(request.matches[1].str());
            if (found == lists_.end()) {
                reply.status = 404;
                return;
            }
            reply.set_content(found->second, "application/pkix-crl");
        });
        // A failed bind leaves port_ at -1 or 0, starts no thread and makes running() false.
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ > 0) {
            thread_ = std::thread([this] { server_.listen_after_bind(); });
            while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~RevocationListServer() {
        // stop() makes listen_after_bind return so the join can finish.
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    RevocationListServer(const RevocationListServer&) = delete;
    RevocationListServer& operator=(const RevocationListServer&) = delete;

    bool running() const { return port_ > 0; }
    std::string url(std::string_view name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(name);
    }
    void serve(const std::string& name, std::string bytes) {
        std::lock_guard<std::mutex> held(mutex_);
        // A later call for the same name replaces the bytes; later requests see the new list.
        lists_[name] = std::move(bytes);
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::string> lists_;
};

}  // namespace vt::testing
