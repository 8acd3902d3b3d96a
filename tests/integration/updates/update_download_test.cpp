// The updater's HTTP client (libcurl) and the download and staging over it, against a local
// HTTPS update host the test starts with a throw-away certificate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/semver.hpp"
#include "platform/linux/curl_http.hpp"
#include "support/connect_proxy.hpp"
#include "support/temp_folder.hpp"
#include "support/update_server.hpp"
#include "updates/download.hpp"
#include "updates/installer_digest.hpp"
#include "updates/staging.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_bytes;
using testing::pattern_bytes;
using testing::TempFolder;
using testing::UpdateServer;
using testing::write_bytes;

constexpr std::string_view user_agent = "VellumtideTalk-desktop/0.2.2";

CurlHttpOptions trusting(std::string pem, std::string host) {
    CurlHttpOptions options;
    options.trusted_certificates.push_back({std::move(pem), std::move(host)});
    return options;
}

class UpdateDownload : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new UpdateServer; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(server().error(), ""); }

    static UpdateServer& server() { return *server_; }
    // The client a development build makes: the system's store plus the server's own
    // certificate for its host.
    static CurlHttp trusting_client() {
        return CurlHttp(trusting(server().certificate_pem(), "127.0.0.1"));
    }
    static UpdateRequest request(const std::string& url,
                                 std::chrono::milliseconds timeout = installer_timeout) {
        return {url, std::string(user_agent), timeout};
    }

private:
    static inline UpdateServer* server_ = nullptr;
};

// A sink that keeps what it is given, for comparing with what the server sent.
struct KeptBytes final : InstallerSink {
    void write(std::span<const std::uint8_t> bytes) override {
        kept.insert(kept.end(), bytes.begin(), bytes.end());
    }
    std::vector<std::uint8_t> kept;
};

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// What each answer of the update host means for the manifest: the cap holds exactly at
// 65536 bytes with and without an announced length, and every failure is unreachable.
TEST_F(UpdateDownload, ManifestAnswers) {
    struct Case {
        std::string path;
        std::chrono::milliseconds timeout;
        ManifestFetch outcome;
        std::uint64_t body_size;
    };
    const std::vector<Case> cases{
        {"/status/204", manifest_timeout, ManifestFetch::up_to_date, 0},
        {"/status/404", manifest_timeout, ManifestFetch::unreachable, 0},
        {"/status/500", manifest_timeout, ManifestFetch::unreachable, 0},
        {"/bytes/700", manifest_timeout, ManifestFetch::body, 700},
        {"/bytes/65536", manifest_timeout, ManifestFetch::body, 65536},
        {"/chunked/65536", manifest_timeout, ManifestFetch::body, 65536},
        {"/announce/65537", manifest_timeout, ManifestFetch::too_large, 0},
        {"/chunked/65537", manifest_timeout, ManifestFetch::too_large, 0},
        {"/short/4000", manifest_timeout, ManifestFetch::unreachable, 0},
        {"/stall", 1s, ManifestFetch::unreachable, 0},
    };
    auto http = trusting_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = fetch_manifest_body(http, request(server().url(c.path), c.timeout));
        EXPECT_EQ(got.outcome, c.outcome);
        EXPECT_EQ(got.text, text_of(pattern_bytes(c.body_size)));
    }
}

// The port's own outcomes through libcurl: statuses without a body, the timeout, redirects
// (followed to https, refused to http), a body cut short, and https alone unless the
// request allows plain http too. The same directly and through an HTTP proxy, whose answer
// to CONNECT is not the server's.
TEST_F(UpdateDownload, ClientOutcomes) {
    TempFolder folder;
    write_bytes(folder / "list.crl", "0123456789");
    const std::string file_url = "file://" + (folder / "list.crl").string();
    struct Case {
        std::string name;
        std::string url;
        std::chrono::milliseconds timeout;
        std::expected<HttpAnswer, HttpFailure> expected;
        bool allow_plain_http = false;
    };
    const std::vector<Case> cases{
        {"no content", server().url("/status/204"), 30s, HttpAnswer{204, 0}},
        {"not found", server().url("/status/404"), 30s, HttpAnswer{404, 0}},
        {"server error", server().url("/status/500"), 30s, HttpAnswer{500, 0}},
        {"stalled body", server().url("/stall"), 1s, std::unexpected(HttpFailure::timed_out)},
        {"body cut short", server().url("/short/5000"), 30s,
         std::unexpected(HttpFailure::unreachable)},
        {"redirect to https", server().url("/redirect?to=" + server().url("/bytes/10")), 30s,
         HttpAnswer{200, 10}},
        {"redirect to http", server().url("/redirect?to=" + server().plain_url("/bytes/10")), 30s,
         std::unexpected(HttpFailure::unreachable)},
        {"plain http", server().plain_url("/bytes/10"), 30s,
         std::unexpected(HttpFailure::unreachable)},
        // A request that allows plain http (a revocation list) speaks both, and nothing else.
        {"plain http allowed", server().plain_url("/bytes/10"), 30s, HttpAnswer{200, 10}, true},
        {"https with plain http allowed", server().url("/bytes/10"), 30s, HttpAnswer{200, 10},
         true},
        {"redirect to http allowed",
         server().url("/redirect?to=" + server().plain_url("/bytes/10")), 30s, HttpAnswer{200, 10},
         true},
        {"redirect from http to https",
         server().plain_url("/redirect?to=" + server().url("/bytes/10")), 30s, HttpAnswer{200, 10},
         true},
        {"redirect to a file with plain http allowed",
         server().plain_url("/redirect?to=" + file_url), 30s,
         std::unexpected(HttpFailure::unreachable), true},
        {"file address with plain http allowed", file_url, 30s,
         std::unexpected(HttpFailure::unreachable), true},
    };
    testing::ConnectProxy proxy;
    ASSERT_EQ(proxy.error(), "");
    auto proxied = trusting(server().certificate_pem(), "127.0.0.1");
    proxied.proxies = [&proxy](std::string_view) -> Result<ProxyRoutes> {
        return ProxyRoutes{proxy.url()};
    };
    std::vector<std::pair<std::string, CurlHttp>> clients;
    clients.emplace_back("direct", trusting_client());
    clients.emplace_back("through a proxy", CurlHttp(proxied));
    for (auto& [route, http] : clients) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(route) + ": " + c.name);
            std::uint64_t handed_over = 0;
            HttpGet get;
            get.url = c.url;
            get.user_agent = std::string(user_agent);
            get.timeout = c.timeout;
            get.body_cap = 1 << 20;
            get.allow_plain_http = c.allow_plain_http;
            get.body_sink = [&](std::span<const std::uint8_t> chunk) {
                handed_over += chunk.size();
                return true;
            };
            const auto started = std::chrono::steady_clock::now();
            auto got = http.get(get);
            ASSERT_EQ(got.has_value(), c.expected.has_value())
                << (got ? std::to_string(got->status) : std::string(to_string(got.error())));
            if (got) {
                EXPECT_EQ(got->status, c.expected->status);
                EXPECT_EQ(got->body_bytes, c.expected->body_bytes);
            } else {
                EXPECT_EQ(got.error(), c.expected.error());
            }
            if (got) {
                EXPECT_EQ(handed_over, got->body_bytes);
            }
            // The timeout covers the whole request, not each read.
            EXPECT_LT(std::chrono::steady_clock::now() - started, c.timeout + 10s);
        }
    }
    // The proxy carried every request of the second round (file addresses never leave).
    EXPECT_TRUE(proxy.saw("CONNECT 127.0.0.1:" + std::to_string(server().port())));
    EXPECT_TRUE(proxy.saw("GET " + server().plain_url("/bytes/10")));
    // The http server did answer: what refused the two http rows was the client.
    httplib::Client plain("127.0.0.1", server().plain_port());
    auto reply = plain.Get("/bytes/10");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// Each address goes the way the desktop names for it: the routes in order, the next only
// when a proxy cannot be reached, a redirect's target asked about afresh.
TEST_F(UpdateDownload, FollowsTheProxyRoutes) {
    testing::ConnectProxy proxy;
    testing::ConnectProxyOptions refuse;
    refuse.refuse_with = 403;
    testing::ConnectProxy refusing(refuse);
    ASSERT_EQ(proxy.error(), "");
    ASSERT_EQ(refusing.error(), "");
    // A port nothing listens on: that proxy cannot be reached.
    const std::string dead = [] {
        testing::ConnectProxy gone;
        return gone.url();
    }();
    auto fixed = [](std::vector<std::string> ways) -> ProxyResolver {
        return [ways](std::string_view) -> Result<ProxyRoutes> { return ways; };
    };
    struct Case {
        std::string name;
        ProxyResolver resolver;
        std::string url;
        std::expected<HttpAnswer, HttpFailure> expected;
        std::string through_proxy;  // the request line the working proxy must have seen
    };
    const std::string https_target = server().url("/bytes/10");
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server().port());
    const std::vector<Case> cases{
        {"an unreachable proxy, then a working one", fixed({dead, proxy.url()}), https_target,
         HttpAnswer{200, 10}, connect},
        {"an unreachable proxy only", fixed({dead}), https_target,
         std::unexpected(HttpFailure::unreachable), ""},
        {"an unreachable proxy, then direct", fixed({dead, ""}), https_target, HttpAnswer{200, 10},
         ""},
        // The proxy's refusal is no answer from the server.
        {"the proxy refuses the tunnel", fixed({refusing.url(), proxy.url()}), https_target,
         std::unexpected(HttpFailure::unreachable), ""},
        {"no answer from the proxy settings",
         [](std::string_view) -> Result<ProxyRoutes> { return fail("no answer"); }, https_target,
         std::unexpected(HttpFailure::unreachable), ""},
        // The revocation list's host goes through the proxy; the host it redirects to is
        // one the settings exempt, and is reached directly.
        {"a redirect out of the proxy's domain",
         [&proxy](std::string_view url) -> Result<ProxyRoutes> {
             return ProxyRoutes{url.starts_with("http://localhost:") ? "" : proxy.url()};
         },
         server().plain_url("/redirect?to=http://localhost:" +
                            std::to_string(server().plain_port()) + "/bytes/10"),
         HttpAnswer{200, 10}, "GET " + server().plain_url("/redirect")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = trusting(server().certificate_pem(), "127.0.0.1");
        options.proxies = c.resolver;
        CurlHttp http(options);
        const auto before = proxy.requests().size();
        HttpGet get;
        get.url = c.url;
        get.user_agent = std::string(user_agent);
        get.body_cap = 1 << 20;
        get.allow_plain_http = true;
        auto got = http.get(get);
        ASSERT_EQ(got.has_value(), c.expected.has_value())
            << (got ? std::to_string(got->status) : std::string(to_string(got.error())));
        if (got) {
            EXPECT_EQ(got->status, c.expected->status);
            EXPECT_EQ(got->body_bytes, c.expected->body_bytes);
        }
        const auto seen = proxy.requests();
        ASSERT_EQ(seen.size(), before + (c.through_proxy.empty() ? 0 : 1));
        if (!c.through_proxy.empty()) {
            EXPECT_TRUE(seen.back().starts_with(c.through_proxy)) << seen.back();
        }
    }
    EXPECT_EQ(refusing.requests().size(), 1U);
}

// Every request says who is asking and takes any content type.
TEST_F(UpdateDownload, SendsUserAgentAndAccept) {
    auto http = trusting_client();
    const auto before = server().requests().size();
    fetch_manifest_body(http, request(server().url("/status/204"), manifest_timeout));
    auto seen = server().requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().path, "/status/204");
    EXPECT_EQ(seen.back().user_agent, user_agent);
    EXPECT_EQ(seen.back().accept, "*/*");
}

// Only the system's store, or the development certificate for its own host, is trusted.
TEST_F(UpdateDownload, TrustsTheDevelopmentCertificateForItsHostOnly) {
    struct Case {
        std::string name;
        CurlHttpOptions options;
        ManifestFetch outcome;
    };
    const std::vector<Case> cases{
        {"system store only", {}, ManifestFetch::unreachable},
        {"certificate for another host", trusting(server().certificate_pem(), "localhost"),
         ManifestFetch::unreachable},
        {"certificate for this host", trusting(server().certificate_pem(), "127.0.0.1"),
         ManifestFetch::body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CurlHttp http(c.options);
        auto got = fetch_manifest_body(http, request(server().url("/bytes/10"), manifest_timeout));
        EXPECT_EQ(got.outcome, c.outcome);
    }
}

// The installer's 200 MiB cap, with and without an announced length. An announced length
// stops before the body is read: the server gets no further than its socket buffers.
TEST_F(UpdateDownload, InstallerCap) {
    struct Case {
        std::string path;
        bool announced;
    };
    const std::uint64_t one_past = installer_size_cap + 1;
    const std::vector<Case> cases{
        {"/announce/" + std::to_string(one_past), true},
        {"/chunked/" + std::to_string(one_past), false},
    };
    auto http = trusting_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::uint64_t received = 0;
        struct Counting final : InstallerSink {
            explicit Counting(std::uint64_t& n) : count(n) {}
            void write(std::span<const std::uint8_t> bytes) override { count += bytes.size(); }
            std::uint64_t& count;
        } sink(received);
        const auto sent_before = server().bytes_sent();
        auto got = download_installer(http, request(server().url(c.path)), &sink);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), DownloadFailure::too_large);
        EXPECT_LE(received, installer_size_cap);
        if (c.announced) {
            EXPECT_EQ(received, 0u);
            EXPECT_LT(server().bytes_sent() - sent_before, 32u << 20);
        } else {
            // Read right up to the cap: the chunk that would pass it is refused.
            EXPECT_GT(received, installer_size_cap - (1u << 20));
        }
    }
}

// A whole download: the digest is that of the bytes, which the sink got exactly.
TEST_F(UpdateDownload, InstallerDigestMatchesTheBytes) {
    auto http = trusting_client();
    constexpr std::uint64_t size = 3'000'123;
    const auto expected = pattern_bytes(size);
    for (const std::string path : {"/bytes/3000123", "/chunked/3000123"}) {
        SCOPED_TRACE(path);
        KeptBytes sink;
        auto got = download_installer(http, request(server().url(path)), &sink);
        ASSERT_TRUE(got) << static_cast<int>(got.error());
        EXPECT_EQ(*got, digest_of(expected));
        EXPECT_EQ(got->size, size);
        EXPECT_TRUE(sink.kept == expected);
    }
    // Without a sink (nowhere to stage) the download is still hashed.
    auto hashed = download_installer(http, request(server().url("/bytes/3000123")), nullptr);
    ASSERT_TRUE(hashed);
    EXPECT_EQ(*hashed, digest_of(expected));
}

// The shell's exit stops a download at once, also one whose server has gone quiet, long
// before its timeout; a stop requested before the start sends nothing.
TEST_F(UpdateDownload, CancellationEndsADownloadPromptly) {
    auto http = trusting_client();
    std::stop_source stop;
    struct Signalling final : InstallerSink {
        void write(std::span<const std::uint8_t>) override {
            if (!signalled.exchange(true)) first_bytes.set_value();
        }
        std::atomic<bool> signalled{false};
        std::promise<void> first_bytes;
    } sink;
    auto arrived = sink.first_bytes.get_future();
    UpdateRequest stalled{server().url("/stall"), std::string(user_agent), 60s, stop.get_token()};
    auto running =
        std::async(std::launch::async, [&] { return download_installer(http, stalled, &sink); });
    ASSERT_EQ(arrived.wait_for(20s), std::future_status::ready);
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - asked;
    auto got = running.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), DownloadFailure::cancelled);
    EXPECT_LT(took, 5s);

    const auto before = server().requests().size();
    UpdateRequest already{server().url("/bytes/10"), std::string(user_agent), 60s,
                          stop.get_token()};
    auto early = download_installer(http, already, nullptr);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), DownloadFailure::cancelled);
    EXPECT_EQ(server().requests().size(), before);
}

// --- Staging ---------------------------------------------------------------------------

const Version staged_version = *parse_version("1.4.0");
constexpr std::string_view installer_name = "VellumtideTalk_1.4.0_x64-setup.run";
constexpr std::string_view signature_name = "VellumtideTalk_1.4.0_x64-setup.minisig";
constexpr std::string_view partial_name = "VellumtideTalk_1.4.0_x64-setup.part";
constexpr std::string_view signature_text = "untrusted comment: test\nRWQ...\n";
constexpr std::uint64_t staged_size = 1'000'003;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

// The whole staging of one check: prepare, download while hashing, then (as after a passed
// verification) commit, over whatever a previous run, a user or an attacker left in the
// staging folder.
TEST_F(UpdateDownload, StagingOverWhatWasLeftBehind) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& staging, const fs::path& outside)> plant;
        std::function<void(const fs::path& staging, const fs::path& outside)> check;
    };
    auto outside_folder_with_file = [](const fs::path& outside) {
        fs::create_directories(outside / "target");
        write_bytes(outside / "target" / "keep.txt", "not ours");
    };
    auto outside_untouched = [](const fs::path& outside) {
        EXPECT_EQ(names_in(outside / "target"), std::set<std::string>{"keep.txt"});
        EXPECT_EQ(file_bytes(outside / "target" / "keep.txt"), "not ours");
    };
    const std::vector<Case> cases{
        {"nothing there", [](const fs::path&, const fs::path&) {},
         [](const fs::path& staging, const fs::path&) {
             EXPECT_EQ(names_in(staging), std::set<std::string>{"1.4.0"});
         }},
        {"a link planted at the version folder",
         [&](const fs::path& staging, const fs::path& outside) {
             outside_folder_with_file(outside);
             fs::create_directories(staging);
             fs::create_directory_symlink(outside / "target", staging / "1.4.0");
         },
         [&](const fs::path&, const fs::path& outside) { outside_untouched(outside); }},
        {"an older version folder, a link to a folder and a plain file",
         [&](const fs::path& staging, const fs::path& outside) {
             outside_folder_with_file(outside);
             fs::create_directories(staging / "1.3.0");
             write_bytes(staging / "1.3.0" / "VellumtideTalk_1.3.0_x64-setup.run", "old");
             fs::create_directory_symlink(outside / "target", staging / "elsewhere");
             write_bytes(staging / "notes.txt", "mine");
         },
         [&](const fs::path& staging, const fs::path& outside) {
             EXPECT_EQ(names_in(staging), (std::set<std::string>{"1.4.0", "notes.txt"}));
             EXPECT_EQ(file_bytes(staging / "notes.txt"), "mine");
             outside_untouched(outside);
         }},
        {"a leftover partial file",
         [](const fs::path& staging, const fs::path&) {
             fs::create_directories(staging / "1.4.0");
             write_bytes(staging / "1.4.0" / partial_name, std::string(3'000'000, 'x'));
         },
         [](const fs::path&, const fs::path&) {}},
        {"links planted at the partial and signature names",
         [](const fs::path& staging, const fs::path& outside) {
             fs::create_directories(staging / "1.4.0");
             fs::create_directories(outside);
             write_bytes(outside / "victim", "unchanged");
             fs::create_symlink(outside / "victim", staging / "1.4.0" / partial_name);
             fs::create_symlink(outside / "victim", staging / "1.4.0" / signature_name);
         },
         [](const fs::path&, const fs::path& outside) {
             EXPECT_EQ(file_bytes(outside / "victim"), "unchanged");
         }},
        {"an earlier staging of the same version",
         [](const fs::path& staging, const fs::path&) {
             fs::create_directories(staging / "1.4.0");
             write_bytes(staging / "1.4.0" / installer_name, "earlier");
             write_bytes(staging / "1.4.0" / signature_name, "earlier");
         },
         [](const fs::path&, const fs::path&) {}},
    };
    auto http = trusting_client();
    const auto expected = pattern_bytes(staged_size);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const auto staging = temp / "local" / "updates";
        const auto outside = temp / "outside";
        c.plant(staging, outside);

        auto partial =
            PartialInstaller::begin(staging, staged_version, config::UpdateTarget::production);
        ASSERT_TRUE(partial) << partial.error();
        auto digest = download_installer(
            http, request(server().url("/chunked/" + std::to_string(staged_size))), &*partial);
        ASSERT_TRUE(digest);
        EXPECT_EQ(*digest, digest_of(expected));
        auto installer = partial->commit(signature_text);
        ASSERT_TRUE(installer) << installer.error();

        const auto folder = staging / "1.4.0";
        EXPECT_EQ(*installer, folder / installer_name);
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder)));
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(names_in(folder), (std::set<std::string>{std::string(installer_name),
                                                           std::string(signature_name)}));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / installer_name)));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / signature_name)));
        EXPECT_EQ(file_bytes(folder / installer_name), text_of(expected));
        EXPECT_EQ(file_bytes(folder / signature_name), signature_text);
        c.check(staging, outside);
    }
}

// A refused or failed download leaves the staging folder as it found it: the update staged
// before (an older version, or the same one from an earlier check) stays whole, and no
// folder or partial file of the new download remains.
TEST_F(UpdateDownload, NothingOfARefusedDownloadRemains) {
    struct Case {
        std::string name;
        std::string path;
        bool download_succeeds;
        std::string staged_before;
    };
    const std::vector<Case> cases{
        {"verification refused", "/bytes/70000", true, "1.3.0"},
        {"verification refused, same version staged", "/bytes/70000", true, "1.4.0"},
        {"too large", "/announce/" + std::to_string(installer_size_cap + 1), false, "1.3.0"},
        {"cut short", "/short/70000", false, "1.4.0"},
    };
    auto http = trusting_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const auto staging = temp / "updates";
        const auto before = staged_files(staging, *parse_version(c.staged_before),
                                         config::UpdateTarget::production);
        fs::create_directories(before.folder);
        write_bytes(before.installer, "staged");
        write_bytes(before.signature, "sig");

        auto partial =
            PartialInstaller::begin(staging, staged_version, config::UpdateTarget::production);
        ASSERT_TRUE(partial) << partial.error();
        auto digest = download_installer(http, request(server().url(c.path)), &*partial);
        EXPECT_EQ(digest.has_value(), c.download_succeeds);
        partial->discard();

        EXPECT_EQ(names_in(staging), std::set<std::string>{c.staged_before});
        EXPECT_EQ(names_in(before.folder),
                  (std::set<std::string>{before.installer.filename().string(),
                                         before.signature.filename().string()}));
        EXPECT_EQ(file_bytes(before.installer), "staged");
        EXPECT_EQ(file_bytes(before.signature), "sig");
    }
}

// Where the local data folder cannot hold the staging folder, the installer is still
// downloaded and hashed, so that it can be verified without being staged.
TEST_F(UpdateDownload, UnwritableLocalFolderStillHashes) {
    TempFolder temp;
    write_bytes(temp / "local", "a file where the folder should be");
    auto partial = PartialInstaller::begin(temp / "local" / "updates", staged_version,
                                           config::UpdateTarget::production);
    EXPECT_FALSE(partial);
    auto http = trusting_client();
    auto digest = download_installer(http, request(server().url("/bytes/70000")), nullptr);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, digest_of(pattern_bytes(70000)));
}

}  // namespace
}  // namespace vt
