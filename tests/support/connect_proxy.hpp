// Test support: an HTTP proxy of the test's own, as a workplace network has one. It opens
// CONNECT tunnels and forwards requests in absolute form ("GET http://host:port/path"), the
// two ways clients use an HTTP proxy, and records the request line of each. It listens on
// 127.0.0.1 on a free port, or on a listening socket the test hands over (one made in
// another network namespace: then the proxy is the only way between the two), and it
// connects out from the network namespace of the thread that made it. A name it is told
// to map reaches another address (a host only the proxy can resolve); with `refuse_with`
// every request gets that status instead. Stopped, every connection closed, when the object
// goes away.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vt::testing {

// A TCP socket listening on 127.0.0.1 (a free port) in the calling thread's network, or -1.
inline int loopback_listener() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

struct ConnectProxyOptions {
    int listening_fd = -1;                     // taken over; -1: listen on 127.0.0.1
    std::map<std::string, std::string> names;  // "app.test:443" -> "127.0.0.1:4711"
    int refuse_with = 0;                       // a status for every request, e.g. 403
};

class ConnectProxy {
public:
    using Options = ConnectProxyOptions;

    ConnectProxy() : ConnectProxy(Options()) {}
    explicit ConnectProxy(Options options) : options_(std::move(options)) {
        listener_ = options_.listening_fd >= 0 ? options_.listening_fd : loopback_listener();
        if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
            error_ = std::string("the proxy cannot listen: ") + std::strerror(errno);
            return;
        }
        sockaddr_in bound{};
        socklen_t size = sizeof bound;
        if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &size) == 0)
            port_ = ntohs(bound.sin_port);
        accepter_ = std::thread([this] { accept_loop(); });
    }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;
    ~ConnectProxy() {
        if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
        if (accepter_.joinable()) accepter_.join();
        std::vector<std::thread> serving;
        {
            std::lock_guard held(mutex_);
            serving.swap(serving_);
        }
        for (auto& thread : serving) thread.join();
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
    }

    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }
    // The proxy's address as proxy settings name it.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // "CONNECT host:port" or "GET http://host:port/path", in the order they arrived.
    std::vector<std::string> requests() const {
        std::lock_guard held(mutex_);
        return requests_;
    }
    bool saw(std::string_view fragment) const {
        auto seen = requests();
        return std::ranges::any_of(seen, [&](const std::string& line) {
            return line.find(fragment) != std::string::npos;
        });
    }

private:
    // Waits until `fd` is ready for `events` or the proxy stops; false when it stops or
    // `limit_ms` passes.
    bool wait_for(int fd, short events, int limit_ms = -1) const {
        pollfd watch[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            int ready = ::poll(watch, 2, limit_ms);
            if (ready < 0 && errno == EINTR) continue;
            return ready > 0 && watch[1].revents == 0;
        }
    }

    void accept_loop() {
        while (wait_for(listener_, POLLIN)) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard held(mutex_);
            serving_.emplace_back([this, client] {
                serve(client);
                ::close(client);
            });
        }
    }

    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    static void answer(int client, int status, std::string_view reason) {
        send_all(client, "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }

    // A connection to "host:port" ("[v6]:port" too), through the proxy's own names first.
    int connect_to(std::string target) const {
        if (auto mapped = options_.names.find(target); mapped != options_.names.end())
            target = mapped->second;
        const auto colon = target.rfind(':');
        if (colon == std::string::npos) return -1;
        std::string host = target.substr(0, colon);
        const std::string port = target.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
        int connected = -1;
        for (addrinfo* entry = found; entry && connected < 0; entry = entry->ai_next) {
            int fd = ::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) continue;
            bool done = ::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0;
            if (!done && errno == EINPROGRESS && wait_for(fd, POLLOUT, 5000)) {
                int error = 0;
                socklen_t size = sizeof error;
                done = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
            }
            if (done && ::fcntl(fd, F_SETFL, 0) == 0) {
                connected = fd;
            } else {
                ::close(fd);
            }
        }
        ::freeaddrinfo(found);
        return connected;
    }

    // Copies both ways until both sides have finished sending, or the proxy stops.
    void relay(int client, int upstream) const {
        bool open[2] = {true, true};  // client -> upstream, upstream -> client
        const int from[2] = {client, upstream};
        const int to[2] = {upstream, client};
        char buffer[16 * 1024];
        while (open[0] || open[1]) {
            pollfd watch[3] = {{open[0] ? client : -1, POLLIN, 0},
                               {open[1] ? upstream : -1, POLLIN, 0},
                               {wake_[0], POLLIN, 0}};
            int ready = ::poll(watch, 3, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0 || watch[2].revents != 0) return;
            for (int side = 0; side < 2; ++side) {
                if (!open[side] || watch[side].revents == 0) continue;
                ssize_t got = ::recv(from[side], buffer, sizeof buffer, 0);
                if (got > 0 &&
                    send_all(to[side], std::string_view(buffer, static_cast<std::size_t>(got))))
                    continue;
                open[side] = false;
                ::shutdown(to[side], SHUT_WR);
                if (got < 0) return;  // reset: nothing more will come either way
            }
        }
    }

    void serve(int client) {
        std::string head;
        char buffer[4096];
        std::size_t end = std::string::npos;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            if (head.size() > 64 * 1024 || !wait_for(client, POLLIN)) return;
            ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string rest = head.substr(end + 4);
        head.resize(end + 2);
        const std::string line = head.substr(0, head.find("\r\n"));
        const auto first = line.find(' ');
        const auto second = line.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            return answer(client, 400, "Bad Request");
        const std::string method = line.substr(0, first);
        const std::string target = line.substr(first + 1, second - first - 1);
        {
            std::lock_guard held(mutex_);
            requests_.push_back(method + " " + target);
        }
        if (options_.refuse_with != 0) return answer(client, options_.refuse_with, "Refused");

        if (method == "CONNECT") {
            int upstream = connect_to(target);
            if (upstream < 0) return answer(client, 502, "Bad Gateway");
            if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
                send_all(upstream, rest))
                relay(client, upstream);
            ::close(upstream);
            return;
        }
        // Absolute form: the request goes on to the host with its path alone, and the
        // headers meant for the proxy stay here.
        constexpr std::string_view scheme = "http://";
        if (!target.starts_with(scheme)) return answer(client, 400, "Bad Request");
        const auto path_at = target.find('/', scheme.size());
        std::string authority = target.substr(scheme.size(), path_at - scheme.size());
        if (authority.rfind(':') == std::string::npos || authority.back() == ']')
            authority += ":80";
        const std::string path = path_at == std::string::npos ? "/" : target.substr(path_at);
        std::string forwarded = method + " " + path + line.substr(second) + "\r\n";
        for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
            const auto next = head.find("\r\n", at);
            const std::string header = head.substr(at, next - at);
            at = next + 2;
            std::string name = header.substr(0, header.find(':'));
            std::ranges::transform(name, name.begin(), [](unsigned char c) {
                return static_cast<char>(std::tolower(c));
            });
            if (name.starts_with("proxy-") || name == "connection") continue;
            forwarded += header + "\r\n";
        }
        forwarded += "Connection: close\r\n\r\n";
        int upstream = connect_to(authority);
        if (upstream < 0) return answer(client, 502, "Bad Gateway");
        if (send_all(upstream, forwarded) && send_all(upstream, rest)) relay(client, upstream);
        ::close(upstream);
    }

    Options options_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::string error_;
    std::thread accepter_;
    mutable std::mutex mutex_;
    std::vector<std::thread> serving_;
    std::vector<std::string> requests_;
};

}  // namespace vt::testing
