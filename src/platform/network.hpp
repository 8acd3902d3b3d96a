// Port: whether a host can be reached at all — a bare TCP connection that is opened and
// closed again, with nothing sent to the host. The offline probe asks it; HTTP lives
// elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vt {

class NetworkProbe {
public:
    virtual ~NetworkProbe() = default;
    // Resolves host with the system resolver into IPv4 and IPv6 addresses and tries them
    // in the order returned, each for at most timeout_each; true at the first address
    // that accepts a TCP connection, which is closed at once (no TLS, no request). A name
    // that does not resolve is false. Where the desktop sends https to host:port through a
    // proxy, as the web view then does, the connection is the proxy's: true once it has
    // opened a tunnel to host:port (an HTTP proxy's answer to CONNECT, a SOCKS proxy's to
    // its connect request), which is closed at once too. Blocks the calling thread: never
    // call it on main.
    virtual bool try_connect(std::string_view host, std::uint16_t port,
                             std::chrono::milliseconds timeout_each) = 0;
};

}  // namespace vt
