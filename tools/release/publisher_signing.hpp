// The release tool's signing side of the installer's publisher signature: a detached CMS
// SignedData (SHA-256, binary content) by a code-signing certificate and its key, carrying
// the signer's certificate and the chain up to its root. The shell only verifies
// (src/updates/publisher_signature.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vt::release {

struct PublisherSigner {
    std::string certificate_pem;  // the signer's certificate
    std::string key_pem;          // its unencrypted private key
    std::string chain_pem;        // the issuing certificates to carry (may be empty)
};

// The DER of the SignedData over `installer`. Refuses a key that is not the certificate's,
// an encrypted key, and unreadable PEM.
Result<std::vector<std::uint8_t>> sign_publisher(std::span<const std::uint8_t> installer,
                                                 const PublisherSigner& signer);

// The common name of the signer's certificate, for the tool's report.
std::string signer_common_name(const std::string& certificate_pem);

}  // namespace vt::release
