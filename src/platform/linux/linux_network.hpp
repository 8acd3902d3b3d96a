// Linux adapter: the reachability probe over the C library's resolver and plain
// non-blocking TCP sockets, or through the proxy the desktop names for the address (a
// tunnel opened by libcurl). The two halves of a direct attempt (resolve, connect in order)
// are public so the integration tests can hand in address lists the resolver of a test
// machine never gives.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/linux/desktop_proxy.hpp"
#include "platform/network.hpp"

namespace vt {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// getaddrinfo for a TCP stream to host:port, IPv4 and IPv6, in the resolver's order.
[[nodiscard]] Result<std::vector<SocketAddress>> resolve_tcp(std::string_view host,
                                                             std::uint16_t port);

// One non-blocking connect, waited for at most `timeout`; the socket is closed before
// returning either way. True when the connection was established.
bool connect_once(const SocketAddress& address, std::chrono::milliseconds timeout);

// connect_once on each address in order until one connects.
bool connect_first(std::span<const SocketAddress> addresses,
                   std::chrono::milliseconds timeout_each);

// Asks `proxy` (a libcurl proxy address) for a tunnel to host:port and closes it at once;
// true when the proxy opened it within `limit`. Nothing is sent through the tunnel.
bool tunnel_through(const std::string& proxy, std::string_view host, std::uint16_t port,
                    std::chrono::milliseconds limit);

struct LinuxNetworkProbeOptions {
    // The routes to https://host:port; the desktop's proxy settings when left empty.
    ProxyResolver proxies;
    // One tunnel, from connecting to the proxy to its answer. The proxy tries the host's
    // addresses itself, each of which a direct attempt gives timeout_each, so a tunnel is
    // given longer than one address.
    std::chrono::milliseconds tunnel_limit{10'000};
};

class LinuxNetworkProbe final : public NetworkProbe {
public:
    explicit LinuxNetworkProbe(LinuxNetworkProbeOptions options = {});
    // The routes the desktop gives, in its order, until one reaches the host: a direct
    // route as connect_first over the resolver's addresses, a proxy through tunnel_through.
    bool try_connect(std::string_view host, std::uint16_t port,
                     std::chrono::milliseconds timeout_each) override;

private:
    LinuxNetworkProbeOptions options_;
};

}  // namespace vt
