#include "updates/download.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/sim_http.hpp"

namespace vt {
namespace {

using sim::SimHttp;
using sim::SimHttpReply;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// status, body chunks, announced length, failure after the chunks
SimHttpReply reply(int status, std::vector<std::string> chunks = {},
                   std::optional<std::uint64_t> announced = std::nullopt,
                   std::optional<HttpFailure> failure = std::nullopt) {
    SimHttpReply r;
    r.status = status;
    r.chunks = std::move(chunks);
    r.announced_length = announced;
    r.failure_after_chunks = failure;
    return r;
}

TEST(UpdateUserAgent, IsTheProductWordAndVersion) {
    EXPECT_EQ(update_user_agent("0.2.2"), "VellumtideTalk-desktop/0.2.2");
}

// Each request carries the caller's address and agent with its own cap and timeout.
TEST(UpdateRequests, CapsAndTimeouts) {
    SimHttp http;
    http.script(reply(204));
    http.script(reply(204));
    fetch_manifest_body(http, {"https://u/m.json", "agent/1", manifest_timeout});
    download_installer(http, {"https://u/i.run", "agent/1", installer_timeout}, nullptr);
    auto seen = http.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].url, "https://u/m.json");
    EXPECT_EQ(seen[0].user_agent, "agent/1");
    EXPECT_EQ(seen[0].body_cap, 65536u);
    EXPECT_EQ(seen[0].timeout, std::chrono::seconds(30));
    EXPECT_EQ(seen[1].url, "https://u/i.run");
    EXPECT_EQ(seen[1].body_cap, 209715200u);
    EXPECT_EQ(seen[1].timeout, std::chrono::seconds(600));
}

// The sim keeps the port's https rule: plain http only for a request that allows it, and a
// refused address reaches no server (the next scripted answer is still there).
TEST(SimHttpSchemes, PlainHttpOnlyWhenAllowed) {
    struct Case {
        std::string url;
        bool allow_plain_http;
        bool answered;
    };
    const std::vector<Case> cases{
        {"https://u/list.crl", false, true},  {"HTTPS://u/list.crl", false, true},
        {"http://u/list.crl", false, false},  {"http://u/list.crl", true, true},
        {"HTTP://u/list.crl", true, true},    {"https://u/list.crl", true, true},
        {"ftp://u/list.crl", true, false},    {"httpx://u/list.crl", true, false},
        {"file:///etc/hostname", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + (c.allow_plain_http ? " (plain allowed)" : ""));
        SimHttp http;
        http.script(reply(200, {"list"}));
        HttpGet get;
        get.url = c.url;
        get.body_cap = 100;
        get.allow_plain_http = c.allow_plain_http;
        const auto got = http.get(get);
        ASSERT_EQ(got.has_value(), c.answered);
        if (got) {
            EXPECT_EQ(got->body_bytes, 4u);
            continue;
        }
        EXPECT_EQ(got.error(), HttpFailure::unreachable);
        get.url = "https://u/list.crl";
        EXPECT_TRUE(http.get(get)) << "the refused request took the scripted answer";
    }
}

// How each answer reads for the manifest: 204 is up to date, only 2xx has a body, and every
// failure other than the cap and a stop is unreachable.
TEST(FetchManifestBody, Outcomes) {
    struct Case {
        std::string name;
        SimHttpReply answer;
        ManifestFetch outcome;
        std::string text;
    };
    const std::vector<Case> cases{
        {"204", reply(204, {"ignored"}), ManifestFetch::up_to_date, ""},
        {"200 in chunks", reply(200, {"{\"ver", "sion\"}"}), ManifestFetch::body, "{\"version\"}"},
        {"206", reply(206, {"x"}), ManifestFetch::body, "x"},
        {"301 not followed", reply(301), ManifestFetch::unreachable, ""},
        {"404", reply(404, {"gone"}), ManifestFetch::unreachable, ""},
        {"500", reply(500), ManifestFetch::unreachable, ""},
        {"over the cap", reply(200, {}, 65537), ManifestFetch::too_large, ""},
        {"timeout", reply(200, {"{"}, {}, HttpFailure::timed_out), ManifestFetch::unreachable, ""},
        {"broken", reply(200, {"{"}, {}, HttpFailure::unreachable), ManifestFetch::unreachable, ""},
        {"stopped", reply(200, {}, {}, HttpFailure::cancelled), ManifestFetch::cancelled, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimHttp http;
        http.script(c.answer);
        auto got = fetch_manifest_body(http, {"https://u/m.json", "a", manifest_timeout});
        EXPECT_EQ(got.outcome, c.outcome);
        EXPECT_EQ(got.text, c.text);
    }
}

struct Kept final : InstallerSink {
    void write(std::span<const std::uint8_t> bytes) override {
        text.append(bytes.begin(), bytes.end());
    }
    std::string text;
};

// The installer: its digest covers exactly what the sink was given; any status outside 2xx
// and every failure but the cap and a stop are unreachable; 204 is no special case.
TEST(DownloadInstaller, Outcomes) {
    struct Case {
        std::string name;
        SimHttpReply answer;
        std::optional<DownloadFailure> failure;
        std::string body;
    };
    const std::vector<Case> cases{
        {"200", reply(200, {"MZ", "payload", ""}), std::nullopt, "MZpayload"},
        {"204", reply(204), std::nullopt, ""},
        {"404", reply(404, {"gone"}), DownloadFailure::unreachable, ""},
        {"302 not followed", reply(302), DownloadFailure::unreachable, ""},
        {"announced past the cap", reply(200, {}, 209715201), DownloadFailure::too_large, ""},
        {"broken", reply(200, {"MZ"}, {}, HttpFailure::unreachable), DownloadFailure::unreachable,
         "MZ"},
        {"timeout", reply(200, {"MZ"}, {}, HttpFailure::timed_out), DownloadFailure::unreachable,
         "MZ"},
        {"stopped", reply(200, {"MZ"}, {}, HttpFailure::cancelled), DownloadFailure::cancelled,
         "MZ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimHttp http;
        http.script(c.answer);
        Kept sink;
        auto got = download_installer(http, {"https://u/i.run", "a", installer_timeout}, &sink);
        EXPECT_EQ(sink.text, c.body);
        if (c.failure) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.failure);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, digest_of(bytes_of(c.body)));
        }
    }
}

}  // namespace
}  // namespace vt
