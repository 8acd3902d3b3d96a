// Linux adapter: the Http port over libcurl. TLS is verified against the system's trust
// store; a development build may add its local server's certificate, for that one host
// only, as the web view does. Only https is spoken, redirects included (at most
// max_redirects of them), unless a request allows plain http; a stop request wakes the
// transfer at once. Every address, each redirect's too, goes through the proxy the desktop
// names for it (desktop_proxy.hpp), as the web view's loads do.
#pragma once

#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/linux/desktop_proxy.hpp"

namespace vt {

struct CurlHttpOptions {
    struct TrustedCertificate {
        std::string pem;   // one PEM certificate, accepted as a trust anchor
        std::string host;  // for requests to this host name only
    };
    // Empty in production builds: the system's trust store alone decides.
    std::vector<TrustedCertificate> trusted_certificates;
    long max_redirects = 5;
    // The routes to each address; the desktop's proxy settings when left empty.
    ProxyResolver proxies;
};

// libcurl's process-wide set-up, done once by whichever thread asks first; every adapter
// that makes a libcurl handle asks.
void ensure_curl_ready();

class CurlHttp final : public Http {
public:
    explicit CurlHttp(CurlHttpOptions options = {});
    std::expected<HttpAnswer, HttpFailure> get(const HttpGet& request) override;

private:
    CurlHttpOptions options_;
};

}  // namespace vt
