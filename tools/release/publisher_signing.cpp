/*
 * Makes the publisher's detached CMS signature over an installer's bytes, and reads the signer's
 * name from a certificate. sign parses the PEM certificate, the unencrypted key and an optional
 * chain, and checks that the key belongs to the certificate. It then signs with SHA-256 and
 * returns the DER encoding. sign_publisher wraps it so OpenSSL's error queue is empty both before
 * and after. signer_common_name gives the subject's first common name, or an empty string on any
 * failure.
 */
#include "publisher_signing.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "updates/openssl_handles.hpp"

namespace vt::release {

namespace {

using openssl::BioPtr;
using openssl::CertPtr;
using openssl::CertsPtr;
using openssl::CmsPtr;
using openssl::KeyPtr;

// The BIO reads the string's own storage without copying it, so the string must outlive the BIO.
// BIO_new_mem_buf takes an int length, hence the INT_MAX limit.
BioPtr text_bio(const std::string& text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Never prompts: an encrypted key is refused instead.
int no_password(char*, int, int, void*) {
    // A negative return from the password callback makes the PEM read fail. An encrypted key
    // therefore becomes a missing key, not a prompt.
    return -1;
}

Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> installer,
                                       const PublisherSigner& signer) {
    BioPtr certificate_text = text_bio(signer.certificate_pem);
    BioPtr key_text = text_bio(signer.key_pem);
    BioPtr chain_text = text_bio(signer.chain_pem);
    if (!certificate_text || !key_text || !chain_text) return fail("out of memory");
    CertPtr certificate(PEM_read_bio_X509(certificate_text.get(), nullptr, nullptr, nullptr));
    if (!certificate) return fail("--sign-cert holds no PEM certificate");
    KeyPtr key(PEM_read_bio_PrivateKey(key_text.get(), nullptr, no_password, nullptr));
    if (!key) return fail("--sign-key holds no unencrypted PEM private key");
    if (X509_check_private_key(certificate.get(), key.get()) != 1)
        return fail("--sign-key is not the key of --sign-cert");
    CertsPtr chain(sk_X509_new_null());
    if (!chain) return fail("out of memory");
    // PEM certificates are read until none is left. After a successful push the stack owns the
    // certificate, so the handle gives it up. After a failed push the handle still frees it.
    while (CertPtr next{PEM_read_bio_X509(chain_text.get(), nullptr, nullptr, nullptr)}) {
        if (sk_X509_push(chain.get(), next.get()) <= 0) return fail("out of memory");
        next.release();
    }
    // Chain text that was given but holds no certificate is refused, not silently ignored.
    if (!signer.chain_pem.empty() && sk_X509_num(chain.get()) == 0)
        return fail("--sign-chain holds no PEM certificate");

    if (installer.size() > static_cast<std::size_t>(INT_MAX))
        return fail("the installer is too large to sign");
    BioPtr content(BIO_new_mem_buf(installer.data(), static_cast<int>(installer.size())));
    // DETACHED leaves the installer out of the signature. BINARY keeps its bytes unconverted.
    // PARTIAL defers signing, so the signer can be added with SHA-256 before CMS_final reads the
    // content.
    const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
    CmsPtr cms(CMS_sign(nullptr, nullptr, chain.get(), nullptr, flags));
    if (!content || !cms ||
        CMS_add1_signer(cms.get(), certificate.get(), key.get(), EVP_sha256(), flags) == nullptr ||
        CMS_final(cms.get(), content.get(), nullptr, flags) != 1)
        return fail("the CMS signature could not be made");
    // i2d allocates the DER buffer itself. It is copied into the vector and then freed with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    if (length <= 0) return fail("the CMS signature could not be encoded");
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

}  // namespace

Result<std::vector<std::uint8_t>> sign_publisher(std::span<const std::uint8_t> installer,
                                                 const PublisherSigner& signer) {
    // Clearing the queue first keeps old errors from mixing in, and clearing it afterwards leaves
    // no errors behind from a failed sign.
    ERR_clear_error();
    auto signed_ = sign(installer, signer);
    ERR_clear_error();
    return signed_;
}

std::string signer_common_name(const std::string& certificate_pem) {
    BioPtr text = text_bio(certificate_pem);
    CertPtr certificate(text ? PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!certificate) return {};
    const X509_NAME* subject = X509_get_subject_name(certificate.get());
    // Searching from -1 finds the subject's first common name entry. A certificate without one
    // yields an empty string.
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0) return {};
    unsigned char* utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (length < 0) return {};
    std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return name;
}

}  // namespace vt::release
