// Linux adapter: the reachability probe over the C library's resolver and plain
// non-blocking TCP sockets. The two halves (resolve, connect in order) are public so the
// integration tests can hand in address lists the resolver of a test machine never gives.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"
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

class LinuxNetworkProbe final : public NetworkProbe {
public:
    bool try_connect(std::string_view host, std::uint16_t port,
                     std::chrono::milliseconds timeout_each) override;
};

}  // namespace vt
