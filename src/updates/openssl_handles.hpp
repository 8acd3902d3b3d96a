// Owners for the libcrypto objects the publisher signature is made and checked with, so
// that every early return frees what was made.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vt::openssl {

// A deleter that names its free function in its type, so each alias below needs no deleter
// argument when a pointer is made.
template <auto free_function>
struct Free {
    // Templated so that one Free serves whatever pointer type its free function takes.
    template <class T>
    void operator()(T* value) const {
        free_function(value);
    }
};

// pop_free frees each certificate in the stack as well as the stack itself.
inline void free_certs(STACK_OF(X509) * certs) {
    sk_X509_pop_free(certs, X509_free);
}
// As with certificates, each CRL in the stack is freed along with the stack.
inline void free_crls(STACK_OF(X509_CRL) * crls) {
    sk_X509_CRL_pop_free(crls, X509_CRL_free);
}

using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509_free>>;
using CertsPtr = std::unique_ptr<STACK_OF(X509), Free<free_certs>>;
using CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL_free>>;
using CrlsPtr = std::unique_ptr<STACK_OF(X509_CRL), Free<free_crls>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX_free>>;
using UsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, Free<EXTENDED_KEY_USAGE_free>>;
using PointsPtr = std::unique_ptr<CRL_DIST_POINTS, Free<CRL_DIST_POINTS_free>>;

}  // namespace vt::openssl
