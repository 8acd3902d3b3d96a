// Test support: a local HTTPS update host on 127.0.0.1 for the updater's HTTP client. It
// holds a throw-away certificate made with the openssl command in a folder of the test's,
// and answers from fixed paths: statuses, bodies with and without Content-Length, lengths
// that pass the caps, a body that stalls, redirects, and large bodies made on the fly (never
// held in memory) from a pattern the test can recompute.
//
//   /status/<code>              that status, empty body
//   /bytes/<n>                  n pattern bytes with Content-Length
//   /chunked/<n>                n pattern bytes, chunked (no Content-Length)
//   /announce/<n>               announces n bytes with Content-Length, sends them if read
//   /short/<n>                  announces n bytes, sends half of them, then closes
//   /stall                      headers and 1 KiB (chunked), then nothing until the server stops
//   /redirect?to=<url>          302 to the address given
// The same paths are served over plain http on a second port (plain_url).
#pragma once

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"

namespace vt::testing {

// The byte at `offset` of every generated body: cheap to make and to recompute.
inline std::uint8_t pattern_byte(std::uint64_t offset) {
    return static_cast<std::uint8_t>((offset * 31 + 7) ^ (offset >> 13));
}

inline std::vector<std::uint8_t> pattern_bytes(std::uint64_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::uint64_t i = 0; i < count; ++i) bytes[i] = pattern_byte(i);
    return bytes;
}

struct SeenUpdateRequest {
    std::string path;
    std::string user_agent;
    std::string accept;
};

class UpdateServer {
public:
    UpdateServer() {
        // A peer that hangs up mid-body must not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        const auto key = folder_ / "server.key";
        certificate_ = folder_ / "server.pem";
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key.string() + "' -out '" + certificate_.string() + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            error_ = "openssl could not make a certificate";
            return;
        }
        server_ = std::make_unique<httplib::SSLServer>(certificate_.c_str(), key.c_str());
        if (!server_->is_valid()) {
            error_ = "the server could not load its certificate";
            return;
        }
        routes(*server_);
        routes(plain_);
        port_ = server_->bind_to_any_port("127.0.0.1");
        plain_port_ = plain_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0 || plain_port_ <= 0) {
            error_ = "could not listen on 127.0.0.1";
            return;
        }
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        plain_thread_ = std::thread([this] { plain_.listen_after_bind(); });
        while (!server_->is_running() || !plain_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~UpdateServer() {
        stopping_ = true;
        if (server_) server_->stop();
        plain_.stop();
        if (thread_.joinable()) thread_.join();
        if (plain_thread_.joinable()) plain_thread_.join();
    }

    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // Empty when the server runs.
    const std::string& error() const { return error_; }
    std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int port() const { return port_; }
    int plain_port() const { return plain_port_; }
    // The same paths over plain http, on a port of their own.
    std::string plain_url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(plain_port_) + std::string(path);
    }
    std::string certificate_pem() const { return file_bytes(certificate_).value_or(""); }

    // Body bytes the server has written into its sockets so far, over all requests.
    std::uint64_t bytes_sent() const { return bytes_sent_; }
    std::vector<SeenUpdateRequest> requests() {
        std::lock_guard<std::mutex> held(mutex_);
        return requests_;
    }

private:
    static std::uint64_t number_at_end(const httplib::Request& request) {
        return std::strtoull(request.matches[1].str().c_str(), nullptr, 10);
    }

    // Writes pattern bytes [offset, offset + length) in pieces, counting what is sent.
    bool send_pattern(httplib::DataSink& sink, std::uint64_t offset, std::uint64_t length) {
        std::array<char, 64 * 1024> buffer;
        while (length > 0) {
            const auto piece = std::min<std::uint64_t>(length, buffer.size());
            for (std::uint64_t i = 0; i < piece; ++i)
                buffer[i] = static_cast<char>(pattern_byte(offset + i));
            if (stopping_ || !sink.write(buffer.data(), piece)) return false;
            bytes_sent_ += piece;
            offset += piece;
            length -= piece;
        }
        return true;
    }

    void record(const httplib::Request& request) {
        std::lock_guard<std::mutex> held(mutex_);
        requests_.push_back({request.path, request.get_header_value("User-Agent"),
                             request.get_header_value("Accept")});
    }

    void routes(httplib::Server& server) {
        server.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = static_cast<int>(number_at_end(req));
        });
        auto with_length = [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            const auto size = number_at_end(req);
            res.set_content_provider(
                size, "application/octet-stream",
                [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    return send_pattern(sink, offset, std::min<std::size_t>(length, 1 << 20));
                });
        };
        server.Get(R"(/bytes/(\d+))", with_length);
        server.Get(R"(/announce/(\d+))", with_length);
        server.Get(R"(/chunked/(\d+))",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       record(req);
                       const auto size = number_at_end(req);
                       res.set_chunked_content_provider(
                           "application/octet-stream",
                           [this, size](std::size_t offset, httplib::DataSink& sink) {
                               const auto piece = std::min<std::uint64_t>(size - offset, 1 << 20);
                               if (!send_pattern(sink, offset, piece)) return false;
                               if (offset + piece == size) sink.done();
                               return true;
                           });
                   });
        server.Get(R"(/short/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            const auto size = number_at_end(req);
            res.set_content_provider(
                size, "application/octet-stream",
                [this, size](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset >= size / 2) return false;  // hang up
                    return send_pattern(sink, offset, size / 2 - offset);
                });
        });
        server.Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_chunked_content_provider(
                "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                    if (offset == 0) return send_pattern(sink, 0, 1024);
                    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
                    while (!stopping_ && std::chrono::steady_clock::now() < give_up)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return false;
                });
        });
        server.Get("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect(req.get_param_value("to"));
        });
    }

    TempFolder folder_;
    std::filesystem::path certificate_;
    std::unique_ptr<httplib::SSLServer> server_;
    httplib::Server plain_;
    std::thread thread_;
    std::thread plain_thread_;
    int port_ = 0;
    int plain_port_ = 0;
    std::string error_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> bytes_sent_{0};
    std::mutex mutex_;
    std::vector<SeenUpdateRequest> requests_;
};

}  // namespace vt::testing
