// The reachability probe against real sockets, directly and through an HTTP proxy of the
// test's own, and the desktop's proxy settings it follows. The program moves itself into a
// network namespace of its own first (only a loopback interface, brought up here), so
// nothing it does — a resolver query included — can leave the machine. Every peer is a
// socket the test opens on 127.0.0.1 or ::1.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/desktop_proxy.hpp"
#include "platform/linux/linux_network.hpp"
#include "support/connect_proxy.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool isolated = false;
std::string isolation_failure;

// Runs before any test, on the thread that runs them all.
class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override {
        if (::unshare(CLONE_NEWNET) != 0) {
            isolation_failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        if (fd >= 0) ::close(fd);
        if (!up) {
            // A namespace without a working loopback would fail every test for the wrong
            // reason.
            isolation_failure = "cannot bring up lo in the private network namespace";
            ADD_FAILURE() << isolation_failure;
            return;
        }
        isolated = true;
    }
};
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

SocketAddress loopback(int family, std::uint16_t port) {
    SocketAddress address;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        address.length = sizeof(sockaddr_in6);
    }
    return address;
}

std::uint16_t port_of(const Fd& fd) {
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) return 0;
    if (bound.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
}

// A TCP socket bound to the loopback address of the family on a free port; listening
// with `backlog` when given, otherwise bound only, which refuses every connection.
std::optional<Fd> bound_socket(int family, std::optional<int> backlog) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    auto address = loopback(family, 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0)
        return std::nullopt;
    if (backlog && ::listen(fd.get(), *backlog) != 0) return std::nullopt;
    return fd;
}

// A listener whose accept queue is full and never drained: the kernel drops further SYNs,
// so a connection to it neither succeeds nor is refused — it times out, as it would
// towards a firewall that drops packets.
struct SilentListener {
    Fd listener;
    std::vector<Fd> fillers;
    SocketAddress address;
};

std::optional<SilentListener> silent_listener(int family) {
    auto listener = bound_socket(family, 0);
    if (!listener) return std::nullopt;
    SilentListener silent{std::move(*listener), {}, {}};
    silent.address = loopback(family, port_of(silent.listener));
    for (int i = 0; i < 16; ++i) {
        Fd filler(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        int done =
            ::connect(filler.get(), reinterpret_cast<const sockaddr*>(&silent.address.storage),
                      silent.address.length);
        if (done != 0 && errno != EINPROGRESS) return std::nullopt;
        pollfd watch{filler.get(), POLLOUT, 0};
        int ready = ::poll(&watch, 1, 500);
        silent.fillers.push_back(std::move(filler));
        if (ready == 0) return silent;  // this one is stuck: the queue is full
    }
    return std::nullopt;
}

// Accepts one connection within a generous time and tells whether the peer closed it
// without sending anything.
std::optional<bool> accepted_and_closed_empty(const Fd& listener) {
    pollfd watch{listener.get(), POLLIN, 0};
    if (::poll(&watch, 1, 10000) != 1) return std::nullopt;
    Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0) return std::nullopt;
    pollfd readable{peer.get(), POLLIN, 0};
    if (::poll(&readable, 1, 10000) != 1) return std::nullopt;
    char byte = 0;
    return ::recv(peer.get(), &byte, 1, 0) == 0;
}

const char* family_name(int family) {
    return family == AF_INET ? "IPv4" : "IPv6";
}

TEST(LinuxNetworkProbe, ConnectsToAListenerAndClosesWithoutSending) {
    for (auto [family, host] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
        SCOPED_TRACE(family_name(family));
        auto listener = bound_socket(family, 16);
        ASSERT_TRUE(listener) << std::strerror(errno);
        LinuxNetworkProbe probe;
        EXPECT_TRUE(probe.try_connect(host, port_of(*listener), 3000ms));
        EXPECT_EQ(accepted_and_closed_empty(*listener), true);
    }
}

TEST(LinuxNetworkProbe, RefusedPortFailsWithoutWaitingOutTheTimeout) {
    // Bound but not listening: the port is ours, and every connection to it is refused.
    auto closed = bound_socket(AF_INET, std::nullopt);
    ASSERT_TRUE(closed);
    LinuxNetworkProbe probe;
    auto began = Clock::now();
    EXPECT_FALSE(probe.try_connect("127.0.0.1", port_of(*closed), 60s));
    EXPECT_LT(Clock::now() - began, 30s);
}

TEST(LinuxNetworkProbe, NamesGoThroughTheSystemResolver) {
    auto listener = bound_socket(AF_INET, 16);
    ASSERT_TRUE(listener);
    auto resolved = resolve_tcp("localhost", port_of(*listener));
    ASSERT_TRUE(resolved) << resolved.error();
    ASSERT_FALSE(resolved->empty());
    // However localhost resolves here (127.0.0.1 alone, or ::1 first), the listener on
    // 127.0.0.1 is reached.
    LinuxNetworkProbe probe;
    EXPECT_TRUE(probe.try_connect("localhost", port_of(*listener), 3000ms));
}

TEST(LinuxNetworkProbe, NameThatDoesNotResolveFails) {
    // Without the private namespace the resolver would ask the machine's name server.
    if (!isolated) GTEST_SKIP() << "no private network namespace: " << isolation_failure;
    LinuxNetworkProbe probe;
    EXPECT_FALSE(resolve_tcp("nonexistent.invalid", 443));
    EXPECT_FALSE(probe.try_connect("nonexistent.invalid", 443, 3000ms));
    EXPECT_FALSE(probe.try_connect("", 443, 3000ms));
}

TEST(LinuxNetworkProbe, SilentAddressTimesOut) {
    auto silent = silent_listener(AF_INET);
    ASSERT_TRUE(silent) << "could not fill the accept queue";
    constexpr auto timeout = 300ms;
    auto began = Clock::now();
    EXPECT_FALSE(connect_once(silent->address, timeout));
    EXPECT_GE(Clock::now() - began, timeout);
}

TEST(LinuxNetworkProbe, LaterAddressIsTriedAfterOneThatFails) {
    auto listener = bound_socket(AF_INET, 16);
    ASSERT_TRUE(listener);
    auto target = loopback(AF_INET, port_of(*listener));

    // An IPv6 address refusing, then the IPv4 one that listens.
    auto refusing = bound_socket(AF_INET6, std::nullopt);
    if (!refusing) GTEST_SKIP() << "no IPv6 loopback here";
    std::vector<SocketAddress> refused_first{loopback(AF_INET6, port_of(*refusing)), target};
    EXPECT_TRUE(connect_first(refused_first, 3000ms));
    EXPECT_EQ(accepted_and_closed_empty(*listener), true);

    // An IPv6 address that drops the connection, then the IPv4 one: the attempt succeeds
    // after waiting out the first address's timeout, and only that.
    auto silent = silent_listener(AF_INET6);
    ASSERT_TRUE(silent) << "could not fill the accept queue";
    constexpr auto timeout = 400ms;
    std::vector<SocketAddress> silent_first{silent->address, target};
    auto began = Clock::now();
    EXPECT_TRUE(connect_first(silent_first, timeout));
    EXPECT_GE(Clock::now() - began, timeout);
    EXPECT_EQ(accepted_and_closed_empty(*listener), true);

    // Nothing answers: a failure.
    std::vector<SocketAddress> none_answer{silent->address, loopback(AF_INET6, port_of(*refusing))};
    EXPECT_FALSE(connect_first(none_answer, 100ms));
    EXPECT_FALSE(connect_first({}, 100ms));
}

// Routes a test names in place of the desktop's.
ProxyResolver routes(std::vector<std::string> ways) {
    return [ways](std::string_view) -> Result<ProxyRoutes> { return ways; };
}

LinuxNetworkProbeOptions going(ProxyResolver resolver) {
    LinuxNetworkProbeOptions options;
    options.proxies = std::move(resolver);
    return options;
}

testing::ConnectProxyOptions knowing(std::string name, std::string address, int listening_fd = -1) {
    testing::ConnectProxyOptions options;
    options.names[std::move(name)] = std::move(address);
    options.listening_fd = listening_fd;
    return options;
}

ProxyResolver no_answer() {
    return [](std::string_view) -> Result<ProxyRoutes> { return fail("no proxy answer"); };
}

// A network that reaches the internet only through its proxy: the name means nothing to
// the machine's resolver, but the proxy knows it. The probe hands the proxy the name, and
// nothing travels through the tunnel before it is closed.
TEST(LinuxNetworkProbe, ReachesAHostOnlyItsProxyCanName) {
    if (!isolated) GTEST_SKIP() << "no private network namespace: " << isolation_failure;
    auto listener = bound_socket(AF_INET, 16);
    ASSERT_TRUE(listener);
    testing::ConnectProxy proxy(
        knowing("app.invalid:443", "127.0.0.1:" + std::to_string(port_of(*listener))));
    ASSERT_EQ(proxy.error(), "");

    EXPECT_FALSE(LinuxNetworkProbe(going(routes({""}))).try_connect("app.invalid", 443, 3000ms));
    LinuxNetworkProbe probe(going(routes({proxy.url()})));
    EXPECT_TRUE(probe.try_connect("app.invalid", 443, 3000ms));
    EXPECT_EQ(accepted_and_closed_empty(*listener), true);
    EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT app.invalid:443"});
}

// Each route the desktop names, in its order, until one reaches the host: a proxy that
// cannot be reached or refuses the tunnel fails that route only.
TEST(LinuxNetworkProbe, FollowsTheDesktopsRoutesInOrder) {
    auto listener = bound_socket(AF_INET, 16);
    auto closed = bound_socket(AF_INET, std::nullopt);
    ASSERT_TRUE(listener && closed);
    const std::uint16_t port = port_of(*listener);
    testing::ConnectProxy open_proxy;
    testing::ConnectProxyOptions refuse;
    refuse.refuse_with = 403;
    testing::ConnectProxy refusing(refuse);
    ASSERT_EQ(open_proxy.error(), "");
    ASSERT_EQ(refusing.error(), "");
    const std::string dead = "http://127.0.0.1:" + std::to_string(port_of(*closed));
    struct Case {
        const char* name;
        ProxyResolver resolver;
        bool reached;
        bool through_open_proxy;
    };
    const std::vector<Case> cases{
        {"direct", routes({""}), true, false},
        {"through a proxy", routes({open_proxy.url()}), true, true},
        {"the proxy refuses the tunnel", routes({refusing.url()}), false, false},
        {"an unreachable proxy", routes({dead}), false, false},
        {"an unreachable proxy, then direct", routes({dead, ""}), true, false},
        {"a refusing proxy, then another", routes({refusing.url(), open_proxy.url()}), true, true},
        {"no answer from the proxy settings", no_answer(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tunnels_before = open_proxy.requests().size();
        LinuxNetworkProbe probe(going(c.resolver));
        EXPECT_EQ(probe.try_connect("127.0.0.1", port, 3000ms), c.reached);
        if (c.reached) {
            EXPECT_EQ(accepted_and_closed_empty(*listener), true);
        }
        const auto tunnels = open_proxy.requests();
        EXPECT_EQ(tunnels.size(), tunnels_before + (c.through_open_proxy ? 1 : 0));
        if (c.through_open_proxy) {
            EXPECT_EQ(tunnels.back(), "CONNECT 127.0.0.1:" + std::to_string(port));
        }
    }

    // An IPv6 literal reaches the proxy in brackets.
    auto listener6 = bound_socket(AF_INET6, 16);
    if (!listener6) GTEST_SKIP() << "no IPv6 loopback here";
    LinuxNetworkProbe probe(going(routes({open_proxy.url()})));
    EXPECT_TRUE(probe.try_connect("::1", port_of(*listener6), 3000ms));
    EXPECT_EQ(open_proxy.requests().back(), "CONNECT [::1]:" + std::to_string(port_of(*listener6)));
}

// A proxy that takes the connection into its queue and never answers holds an attempt for
// the tunnel limit and no longer.
TEST(LinuxNetworkProbe, SilentProxyTimesOut) {
    auto silent = silent_listener(AF_INET);
    ASSERT_TRUE(silent) << "could not fill the accept queue";
    const auto* in = reinterpret_cast<const sockaddr_in*>(&silent->address.storage);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(in->sin_port));
    constexpr auto limit = 500ms;
    auto options = going(routes({proxy}));
    options.tunnel_limit = limit;
    LinuxNetworkProbe probe(options);
    auto began = Clock::now();
    EXPECT_FALSE(probe.try_connect("127.0.0.1", 443, 3000ms));
    EXPECT_GE(Clock::now() - began, limit);
    EXPECT_LT(Clock::now() - began, 10s);
}

// The environment's settings as GLib's resolver reads them, for the probe as for the web
// view. Set only while no other thread of the test runs: the environment is not safe to
// change under a thread that reads it.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(std::vector<std::pair<const char*, std::string>> values)
        : values_(std::move(values)) {
        for (const auto& [name, value] : values_) ::setenv(name, value.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : values_) ::unsetenv(name);
    }

private:
    std::vector<std::pair<const char*, std::string>> values_;
};

TEST(DesktopProxy, FollowsTheEnvironment) {
    for (const char* name : {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "NO_PROXY", "all_proxy", "ALL_PROXY"})
        ASSERT_EQ(std::getenv(name), nullptr) << name << " is set for the test";
    struct Case {
        std::string url;
        std::vector<std::pair<const char*, std::string>> environment;
        ProxyRoutes expected;
    };
    const std::vector<Case> cases{
        {"https://app.example/app", {}, {""}},
        {"https://app.example/app",
         {{"https_proxy", "http://127.0.0.1:3128"}},
         {"http://127.0.0.1:3128"}},
        // An https address goes through http_proxy when no https_proxy is set, as WebKit's do.
        {"https://app.example:8443/x",
         {{"http_proxy", "http://10.0.0.1:8080"}},
         {"http://10.0.0.1:8080"}},
        {"https://app.example/app",
         {{"https_proxy", "http://127.0.0.1:3128"}, {"no_proxy", "app.example"}},
         {""}},
        {"https://updates.example/talk/desktop/stable/latest.json",
         {{"https_proxy", "http://127.0.0.1:3128"}, {"no_proxy", "app.example"}},
         {"http://127.0.0.1:3128"}},
        {"http://crl.example/issuing.crl",
         {{"http_proxy", "socks5://127.0.0.1:1080"}},
         {"socks5h://127.0.0.1:1080"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ProxyEnvironment settings(c.environment);
        auto found = desktop_proxy_routes(c.url);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, c.expected);
    }
}

TEST(DesktopProxy, GlibAnswersInLibcurlsWords) {
    struct Case {
        std::string_view glib;
        std::vector<std::string> curl;
    };
    const std::vector<Case> cases{
        {"direct://", {""}},
        {"http://proxy:3128", {"http://proxy:3128"}},
        {"HTTP://user:secret@proxy:3128", {"http://user:secret@proxy:3128"}},
        {"https://proxy:443", {"https://proxy:443"}},
        {"socks5://proxy:1080", {"socks5h://proxy:1080"}},
        {"socks4a://proxy:1080", {"socks4a://proxy:1080"}},
        {"socks://proxy:1080",
         {"socks5h://proxy:1080", "socks4a://proxy:1080", "socks4://proxy:1080"}},
        {"ftp://proxy:21", {}},
        {"proxy:3128", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.glib);
        EXPECT_EQ(curl_proxies_for(c.glib), c.curl);
    }
    // The resolver is asked about the origin only: no path, query or credentials reach a
    // PAC script, and every path of a host gets the same answer.
    EXPECT_EQ(proxy_lookup_address("https://app.example/app/c/1?x=2#y"), "https://app.example:443");
    EXPECT_EQ(proxy_lookup_address("http://user:pw@crl.example/a.crl"), "http://crl.example:80");
    EXPECT_EQ(proxy_lookup_address("https://[::1]:8443/"), "https://[::1]:8443");
}

// The probe as the shell makes it, with the desktop's settings: the environment names the
// proxy, which alone knows the name.
TEST(LinuxNetworkProbe, DefaultsToTheDesktopsProxy) {
    if (!isolated) GTEST_SKIP() << "no private network namespace: " << isolation_failure;
    auto target = bound_socket(AF_INET, 16);
    auto proxy_socket = bound_socket(AF_INET, 16);
    ASSERT_TRUE(target && proxy_socket);
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(port_of(*proxy_socket));
    const std::string mapped = "127.0.0.1:" + std::to_string(port_of(*target));
    {
        ProxyEnvironment settings({{"https_proxy", proxy_url}, {"no_proxy", "direct.invalid"}});
        LinuxNetworkProbe probe;
        bool reached = false;
        std::vector<std::string> seen;
        {
            testing::ConnectProxy proxy(
                knowing("app.invalid:443", mapped, ::dup(proxy_socket->get())));
            ASSERT_EQ(proxy.error(), "");
            reached = probe.try_connect("app.invalid", 443, 3000ms);
            // no_proxy: straight to the resolver, which knows no such name.
            EXPECT_FALSE(probe.try_connect("direct.invalid", 443, 3000ms));
            seen = proxy.requests();
        }
        EXPECT_TRUE(reached);
        EXPECT_EQ(seen, std::vector<std::string>{"CONNECT app.invalid:443"});
    }
    // Without settings the probe connects directly again.
    LinuxNetworkProbe probe;
    EXPECT_TRUE(probe.try_connect("127.0.0.1", port_of(*target), 3000ms));
}

}  // namespace
}  // namespace vt
