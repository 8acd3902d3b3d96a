#include "platform/linux/linux_network.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/linux/curl_http.hpp"

namespace vt {

namespace {

// Closes the descriptor when the scope ends, on every path.
class SocketFd {
public:
    explicit SocketFd(int fd) : fd_(fd) {}
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    ~SocketFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct EasyDelete {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct AddrinfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// Waits until the connect in progress on fd settles or the deadline passes. poll rather
// than select: select cannot watch a descriptor numbered FD_SETSIZE or above.
bool wait_connected(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds{0};
        pollfd watch{fd, POLLOUT, 0};
        int ready =
            ::poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;  // expired, or the wait itself failed
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
        return error == 0;
    }
}

// host:port for an address, an IPv6 literal in brackets.
std::string authority(std::string_view host, std::uint16_t port) {
    const bool literal_v6 = host.find(':') != std::string_view::npos;
    return (literal_v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" +
           std::to_string(port);
}

}  // namespace

Result<std::vector<SocketAddress>> resolve_tcp(std::string_view host, std::uint16_t port) {
    if (host.empty() || host.find('\0') != std::string_view::npos) return fail("not a host name");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string name(host);
    const std::string service = std::to_string(port);
    addrinfo* raw = nullptr;
    if (int failed = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &raw); failed != 0)
        return fail(std::string("cannot resolve ") + name + ": " + ::gai_strerror(failed));
    std::unique_ptr<addrinfo, AddrinfoFree> list(raw);
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    return addresses;
}

bool connect_once(const SocketAddress& address, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    SocketFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         IPPROTO_TCP));
    if (fd.get() < 0) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) ==
        0)
        return true;
    // EINTR leaves a non-blocking connect going on, like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return false;
    return wait_connected(fd.get(), deadline);
}

bool connect_first(std::span<const SocketAddress> addresses,
                   std::chrono::milliseconds timeout_each) {
    for (const auto& address : addresses)
        if (connect_once(address, timeout_each)) return true;
    return false;
}

bool tunnel_through(const std::string& proxy, std::string_view host, std::uint16_t port,
                    std::chrono::milliseconds limit) {
    if (host.empty() || host.find('\0') != std::string_view::npos) return false;
    ensure_curl_ready();
    std::unique_ptr<CURL, EasyDelete> easy(curl_easy_init());
    if (!easy) return false;
    // Plain http in the address so that libcurl stops at the tunnel: no TLS handshake and no
    // request reach the host. The proxy gets the name, as the web view's proxy would.
    const std::string url = "http://" + authority(host, port) + "/";
    const long limit_ms = std::max<long>(1, static_cast<long>(limit.count()));
    CURL* e = easy.get();
    const bool built = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                       curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
                       curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L) == CURLE_OK &&
                       curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L) == CURLE_OK &&
                       curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
                       curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                       curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limit_ms) == CURLE_OK &&
                       curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit_ms) == CURLE_OK;
    // A proxy that answers CONNECT with anything but 2xx fails the perform.
    return built && curl_easy_perform(e) == CURLE_OK;
}

LinuxNetworkProbe::LinuxNetworkProbe(LinuxNetworkProbeOptions options)
    : options_(std::move(options)) {
    if (!options_.proxies) options_.proxies = desktop_proxy_routes;
}

bool LinuxNetworkProbe::try_connect(std::string_view host, std::uint16_t port,
                                    std::chrono::milliseconds timeout_each) {
    if (host.empty() || host.find('\0') != std::string_view::npos) return false;
    // The web view loads https from this host and port; the desktop decides how.
    auto routes = options_.proxies("https://" + authority(host, port) + "/");
    if (!routes) return false;
    for (const auto& route : *routes) {
        if (route.empty()) {
            auto addresses = resolve_tcp(host, port);
            if (addresses && connect_first(*addresses, timeout_each)) return true;
        } else if (tunnel_through(route, host, port, options_.tunnel_limit)) {
            return true;
        }
    }
    return false;
}

}  // namespace vt
