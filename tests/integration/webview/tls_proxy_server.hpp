// Test support: a local HTTPS world for the webview. The webview reaches every https host
// through this server acting as its HTTP proxy: each CONNECT tunnel ends here, in a TLS
// server holding a throwaway self-signed certificate for all the test's host names, which
// answers from a table of pages. So the real, configured web application origin can be
// loaded without touching the network or the system's trust store.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vt::testing {

// One canned answer; every field becomes part of the response written in tunnel, and the defaults
// give an empty 200 HTML page.
struct TestPage {
    std::string content_type = "text/html; charset=utf-8";
    std::string body = {};
    std::string status = "200 OK";
    // Further header lines, each ending in "\r\n" ("Location: ...\r\n").
    std::string headers = {};
    // How long the server waits before it answers: a slow server.
    std::chrono::milliseconds delay{0};
};

// One HTTP request that reached the server through a tunnel.
struct SeenRequest {
    // The request line up to its first space, e.g. 'GET' or 'POST'.
    std::string method;
    // The Host header with any port cut off, so 'app.example:443' is recorded as 'app.example'.
    std::string host;
    std::string path;  // without the query
    // The Cookie header as sent, empty when the request had none.
    std::string cookie;
    // Content-Length bytes when that header is present, fewer if the connection ended early; empty
    // otherwise.
    std::string body = {};
};

// The constructor starts one accepting thread, and that thread starts one thread per connection;
// they share pages_, seen_, tunnels_, open_ and connections_ under mutex_, so pages may be added
// and logs read while the webview is loading.
class TlsProxyServer {
public:
    // hosts must not be empty, since the certificate's subject is the first host. On a failure
    // error() is set and no thread runs, so a caller checks error() before using the proxy.
    explicit TlsProxyServer(const std::vector<std::string>& hosts) {
        make_certificate(hosts);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, read back below with getsockname; proxy_uri
        // then reports it.
        address.sin_port = 0;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 64) != 0) {
            error_ = "could not listen on 127.0.0.1";
            return;
        }
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The pipe only wakes the acceptor's poll when the server is destroyed.
        if (pipe(stop_pipe_) != 0) {
            error_ = "pipe failed";
            return;
        }
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~TlsProxyServer() {
        // The acceptor stops first so no connection thread is added while connections_ is joined;
        // open sockets are then shut down so threads blocked reading them see end of stream and
        // finish.
        if (acceptor_.joinable()) {
            (void)!write(stop_pipe_[1], "x", 1);
            acceptor_.join();
        }
        {
            std::lock_guard<std::mutex> held(mutex_);
            // shutdown rather than close: each descriptor still belongs to its serve thread, which
            // closes it itself.
            for (int fd : open_) shutdown(fd, SHUT_RDWR);
        }
        for (auto& connection : connections_) connection.join();
        if (listener_ >= 0) close(listener_);
        for (int fd : stop_pipe_)
            if (fd >= 0) close(fd);
        // Freed only after every thread has joined, since tunnels use the context and its
        // certificate.
        SSL_CTX_free(tls_);
        X509_free(certificate_);
        EVP_PKEY_free(key_);
    }
    TlsProxyServer(const TlsProxyServer&) = delete;
    TlsProxyServer& operator=(const TlsProxyServer&) = delete;

    const std::string& error() const { return error_; }
    std::string proxy_uri() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& certificate_pem() const { return pem_; }

    void add_page(const std::string& host, const std::string& path, TestPage page) {
        std::lock_guard<std::mutex> held(mutex_);
        // Keyed by host and path run together, e.g. 'app.example' and '/app/x' give
        // 'app.example/app/x', the same key tunnel builds from a request; adding the same pair
        // again replaces the page, and queries never take part.
        pages_[host + path] = std::move(page);
    }
    // "host/path" of every request that reached the server, in order.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> held(mutex_);
        std::vector<std::string> out;
        for (const auto& request : seen_) out.push_back(request.host + request.path);
        return out;
    }
    std::vector<SeenRequest> seen_requests() {
        std::lock_guard<std::mutex> held(mutex_);
        return seen_;
    }
    // The authority ("host:port") of every tunnel asked for, and the request line of every
    // plain-http request, in order: a host that got a tunnel was contacted even if no
    // request followed.
    std::vector<std::string> tunnels() {
        std::lock_guard<std::mutex> held(mutex_);
        return tunnels_;
    }

private:
    void make_certificate(const std::vector<std::string>& hosts) {
        // A P-256 key; the version value 2 stands for an X.509 v3 certificate, which the
        // subject-alternative-name extension needs.
        key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        certificate_ = X509_new();
        X509_set_version(certificate_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1);
        // Valid from an hour ago to a day ahead, so small clock differences between this process
        // and WebKit's do not make it not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(certificate_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate_), 24 * 3600);
        X509_set_pubkey(certificate_, key_);
        X509_NAME* name = X509_get_subject_name(certificate_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(hosts.front().c_str()),
                                   -1, -1, 0);
        // Issuer equals subject: the certificate signs itself, and each client must trust it
        // explicitly through certificate_pem.
        X509_set_issuer_name(certificate_, name);
        std::string alt_names;
        // One entry per host, e.g. hosts a and b give 'DNS:a,DNS:b'; a client checks the name it
        // connected to against this list.
        for (const auto& host : hosts) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + host;
        X509V3_CTX context;
        X509V3_set_ctx(&context, certificate_, certificate_, nullptr, nullptr, 0);
        X509_EXTENSION* extension =
            X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alt_names.c_str());
        X509_add_ext(certificate_, extension, -1);
        X509_EXTENSION_free(extension);
        X509_sign(certificate_, key_, EVP_sha256());

        BIO* memory = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(memory, certificate_);
        char* data = nullptr;
        // BIO_CTRL_INFO on a memory BIO yields the length and a pointer into its buffer, which
        // must be copied before BIO_free.
        long size = BIO_ctrl(memory, BIO_CTRL_INFO, 0, &data);
        pem_.assign(data, static_cast<std::size_t>(size));
        BIO_free(memory);

        // One context for all tunnels, holding this certificate and key.
        tls_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(tls_, certificate_);
        SSL_CTX_use_PrivateKey(tls_, key_);
    }

    void accept_loop() {
        while (true) {
            pollfd ready[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            // A failed poll, such as one interrupted by a signal, is simply retried.
            if (poll(ready, 2, -1) < 0) continue;
            // The stop request is checked before accepting, so it wins even when a connection is
            // waiting too.
            if ((ready[1].revents & POLLIN) != 0) return;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> held(mutex_);
            // The descriptor is registered under the same lock as its thread, so the destructor
            // sees every connection that has a thread.
            open_.insert(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads up to the end of a header block; what follows it stays in `rest`.
    template <class Read>
    static bool read_head(Read&& read_some, std::string& rest, std::string& head) {
        // Looks for the blank line before reading, so a head already in rest is returned without
        // blocking; e.g. rest 'GET / HTTP/1.1\r\nHost: a\r\n\r\nxy' gives that head with its blank
        // line and leaves 'xy'. Returns false on end of stream or error.
        while (true) {
            if (auto end = rest.find("\r\n\r\n"); end != std::string::npos) {
                head = rest.substr(0, end + 4);
                rest.erase(0, end + 4);
                return true;
            }
            char buffer[4096];
            int got = read_some(buffer, static_cast<int>(sizeof buffer));
            if (got <= 0) return false;
            rest.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Matches the name without regard to case on a lowered copy; lowering keeps every offset, so
    // positions found there index head too. name must be lower-case, and the leading CRLF keeps
    // the request line and longer names such as 'x-host' from matching.
    static std::string header(const std::string& head, const std::string& name) {
        std::string lower_head = head;
        for (char& c : lower_head)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string key = "\r\n" + name + ":";
        auto at = lower_head.find(key);
        if (at == std::string::npos) return {};
        auto begin = head.find_first_not_of(' ', at + key.size());
        auto end = head.find("\r\n", begin);
        return head.substr(begin, end - begin);
    }

    void serve(int fd) {
        std::string rest, head;
        auto plain_read = [fd](char* buffer, int size) {
            return static_cast<int>(recv(fd, buffer, static_cast<std::size_t>(size), 0));
        };
        // Only the first head is read in the clear; after a CONNECT the socket belongs to TLS, and
        // anything else is answered once and the connection closed.
        if (read_head(plain_read, rest, head) && head.rfind("CONNECT ", 0) == 0) {
            {
                auto begin = head.find(' ') + 1;
                std::lock_guard<std::mutex> held(mutex_);
                // Records the authority between the first two spaces, e.g. 'CONNECT
                // app.example:443 HTTP/1.1' gives 'app.example:443'.
                tunnels_.push_back(head.substr(begin, head.find(' ', begin) - begin));
            }
            std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
            (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            tunnel(fd);
        } else {
            // An empty head means the client closed before sending a whole head, which is not
            // recorded as a contact.
            if (!head.empty()) {
                // A plain-http request through the proxy: the target is contacted too.
                std::lock_guard<std::mutex> held(mutex_);
                tunnels_.push_back(head.substr(0, head.find("\r\n")));
            }
            std::string reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
            (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        // Leaves open_ and closes under the lock, so the destructor never shuts down a descriptor
        // number already closed and reused.
        std::lock_guard<std::mutex> held(mutex_);
        open_.erase(fd);
        close(fd);
    }

    void tunnel(int fd) {
        SSL* tls = SSL_new(tls_);
        SSL_set_fd(tls, fd);
        // The handshake runs on the same socket right after the 200 reply; SSL_shutdown follows
        // only a completed handshake.
        if (SSL_accept(tls) == 1) {
            auto tls_read = [tls](char* buffer, int size) { return SSL_read(tls, buffer, size); };
            std::string rest, head;
            // Serves requests one after another on the kept-alive connection until reading or
            // writing fails.
            while (read_head(tls_read, rest, head)) {
                std::string host = header(head, "host");
                if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
                auto path_begin = head.find(' ') + 1;
                std::string path = head.substr(path_begin, head.find(' ', path_begin) - path_begin);
                if (auto query = path.find('?'); query != std::string::npos) path.resize(query);
                SeenRequest seen{
                    head.substr(0, path_begin - 1), host, path, header(head, "cookie"), {}};
                if (auto length = header(head, "content-length"); !length.empty()) {
                    auto wanted = std::stoul(length);
                    char buffer[4096];
                    // Reads until the whole body is there; bytes past it stay in rest as the start
                    // of the next request.
                    while (rest.size() < wanted) {
                        int got = SSL_read(tls, buffer, static_cast<int>(sizeof buffer));
                        if (got <= 0) break;
                        rest.append(buffer, static_cast<std::size_t>(got));
                    }
                    seen.body = rest.substr(0, std::min<std::size_t>(wanted, rest.size()));
                    rest.erase(0, seen.body.size());
                }
                TestPage page;
                bool found = false;
                {
                    std::lock_guard<std::mutex> held(mutex_);
                    // Logged under the same lock as the page lookup, so requests() keeps arrival
                    // order, unknown pages included.
                    seen_.push_back(std::move(seen));
                    if (auto it = pages_.find(host + path); it != pages_.end()) {
                        // The page is copied so the lock is not held during the delay or the
                        // write.
                        page = it->second;
                        found = true;
                    }
                }
                if (!found) page = TestPage{"text/plain", "not found", "404 Not Found", {}, {}};
                // The delay holds up only this connection's thread; other connections are answered
                // meanwhile.
                if (page.delay.count() > 0) std::this_thread::sleep_for(page.delay);
                // Every answer carries Cache-Control: no-store, so the engine fetches again and
                // each load reaches the server and its log; Content-Length lets the connection
                // stay open.
                std::string response =
                    "HTTP/1.1 " + page.status + "\r\nContent-Type: " + page.content_type + "\r\n" +
                    page.headers + "Cache-Control: no-store\r\nContent-Length: " +
                    std::to_string(page.body.size()) + "\r\n\r\n" + page.body;
                if (SSL_write(tls, response.data(), static_cast<int>(response.size())) <= 0) break;
            }
            SSL_shutdown(tls);
        }
        SSL_free(tls);
    }

    std::string error_;
    EVP_PKEY* key_ = nullptr;
    X509* certificate_ = nullptr;
    SSL_CTX* tls_ = nullptr;
    std::string pem_;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    // Guards pages_, seen_, tunnels_, open_ and connections_; the TLS objects and listener are set
    // before any thread starts.
    std::mutex mutex_;
    std::vector<std::thread> connections_;
    // Descriptors whose serve thread has not yet closed them.
    std::set<int> open_;
    std::map<std::string, TestPage> pages_;
    std::vector<SeenRequest> seen_;
    std::vector<std::string> tunnels_;
};

}  // namespace vt::testing
