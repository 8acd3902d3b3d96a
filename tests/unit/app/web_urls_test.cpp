#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/web_urls.hpp"
#include "app/windows.hpp"
#include "config/settings.hpp"
#include "core/url.hpp"

namespace vt {
namespace {

std::string upper_ascii(std::string text) {
    for (char& ch : text)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return text;
}

// A port on the same host that is neither the configured one nor the default.
std::string other_port(const Url& origin) {
    return origin.port() == "8443" ? "8444" : "8443";
}

struct Case {
    std::string url;
    bool web;
    bool builtin;
    bool allowed;
};

// Cases are built from the configured origins so that they hold for any settings file.
std::vector<Case> cases() {
    auto web = web_origin();
    EXPECT_TRUE(web) << web.error();
    if (!web) return {};
    const std::string origin = web->origin();
    const std::string host = web->hostname();
    const std::string authority = web->host();
    const bool domain = web->host_kind() == HostKind::domain;

    std::vector<Case> out{
        {origin + "/app", true, false, true},
        {origin, true, false, true},
        {origin + "/app/m/0b7c?x=1#top", true, false, true},
        {"HTTPS://" + upper_ascii(authority) + "/app", true, false, true},
        // The origin ignores userinfo; a host hidden behind it is still another host.
        {"https://user:secret@" + authority + "/app", true, false, true},
        {"https://" + authority + "@evil.example/app", false, false, false},
        // Same path elsewhere.
        {"https://other.example/app", false, false, false},
        {"http://" + authority + "/app", false, false, false},
        {"wss://" + authority + "/app", false, false, false},
        {"https://" + host + ":" + other_port(*web) + "/app", false, false, false},
        // Writing the default port changes nothing; it only matches a default-port origin.
        {"https://" + host + ":443/app", web->port().empty(), false, web->port().empty()},
        // A blob URL has the origin of the URL it wraps.
        {"blob:" + origin + "/5f0c6a5e-5a3b-4d5e-9f67-0f3c2d1e4b5a", true, false, true},
        {"blob:http://" + authority + "/5f0c6a5e-5a3b-4d5e-9f67-0f3c2d1e4b5a", false, false, false},
        {"data:text/html,<p>hi</p>", false, false, false},
        {"javascript:alert(1)", false, false, false},
        {"file:///app", false, false, false},
        // Only the whole URL "about:blank".
        {"about:blank", false, false, true},
        {"ABOUT:blank", false, false, true},  // the scheme is case-insensitive, the path is not
        {"about:BLANK", false, false, false},
        {"about:blank#x", false, false, false},
        {"about:blank?", false, false, false},
        {"about:srcdoc", false, false, false},
        // Built-in pages under the scheme that serves them, and near misses.
        {builtin_index_url(), false, true, true},
        {"vellumtide://localhost", false, true, true},
        {"VELLUMTIDE://localhost/offline.js", false, true, true},
        {"vellumtide://evil.example/index.html", false, false, false},
        {"vellumtide://localhost.evil.example/index.html", false, false, false},
        {"vellumtide://localhost:8080/index.html", false, false, false},
        {"vellumtide:/index.html", false, false, false},
        {"vellumtide:index.html", false, false, false},
        // Nothing serves them over http(s); a "*.localhost" host there is a real address on
        // this machine, where another program could answer.
        {"http://vellumtide.localhost/index.html", false, false, false},
        {"https://vellumtide.localhost/index.html", false, false, false},
        {"https://VELLUMTIDE.localhost:443/index.html", false, false, false},
        {"http://vellumtide.localhost:8080/index.html", false, false, false},
        {"http://evil.vellumtide.localhost/index.html", false, false, false},
        {"http://localhost/index.html", false, false, false},
    };
    if (domain) {
        out.push_back({"https://" + host + ".evil.example/app", false, false, false});
        out.push_back({"https://evil" + host + "/app", false, false, false});
        // A trailing dot names a different host as far as origins go.
        out.push_back({"https://" + host + "./app", false, false, false});
    }

    for (std::string_view sign_in : config::sign_in_origins) {
        auto parsed = parse_url(sign_in);
        EXPECT_TRUE(parsed) << sign_in;
        if (!parsed) continue;
        const std::string s_origin = parsed->origin();
        const std::string s_host = parsed->hostname();
        const std::string s_authority = parsed->host();
        out.push_back({s_origin + "/common/oauth2/v2.0/authorize?client_id=x&redirect_uri=" +
                           origin + "%2Fapp",
                       false, false, true});
        out.push_back({"https://" + upper_ascii(s_authority) + "/", false, false, true});
        out.push_back({"http://" + s_authority + "/", false, false, false});
        out.push_back({"https://" + s_host + ":" + other_port(*parsed) + "/", false, false, false});
        out.push_back({"https://" + s_host + ".evil.example/", false, false, false});
        out.push_back({"https://" + s_authority + "@evil.example/", false, false, false});
        if (parsed->port().empty())
            out.push_back({"https://" + s_host + ":443/", false, false, true});
    }
    return out;
}

TEST(WebUrls, OriginTests) {
    auto table = cases();
    ASSERT_FALSE(table.empty());
    for (const auto& c : table) {
        SCOPED_TRACE(c.url);
        auto url = parse_url(c.url);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(is_web_origin(*url), c.web);
        EXPECT_EQ(is_builtin_origin(*url), c.builtin);
        EXPECT_EQ(is_allowed_navigation(*url), c.allowed);
    }
}

// The navigation scope as the webview port defines it: the URL text begins with one of the
// origins (user info allowed before the host) followed by "/", "?", "#" or nothing, possibly
// inside "blob:", or is one of the exact URLs.
bool in_scope(const NavigationScope& scope, std::string_view href) {
    if (std::ranges::find(scope.exact, href) != scope.exact.end()) return true;
    auto continues = [](std::string_view tail) {
        return tail.empty() || tail.front() == '/' || tail.front() == '?' || tail.front() == '#';
    };
    for (std::string_view origin : scope.origins) {
        if (href.starts_with("blob:" + std::string(origin)) &&
            continues(href.substr(origin.size() + 5)))
            return true;
        auto authority_at = origin.find("://") + 3;
        if (!href.starts_with(origin.substr(0, authority_at))) continue;
        std::string_view rest = href.substr(authority_at);
        if (auto at = rest.find('@'); at < rest.find_first_of("/?#")) rest.remove_prefix(at + 1);
        std::string_view authority = origin.substr(authority_at);
        if (rest.starts_with(authority) && continues(rest.substr(authority.size()))) return true;
    }
    return false;
}

// What the engine refuses before a request is sent is exactly what the rule refuses, for
// every URL of the table as the engine writes it.
TEST(WebUrls, NavigationScopeIsTheAllowedSet) {
    auto scope = navigation_scope();
    auto table = cases();
    ASSERT_FALSE(table.empty());
    for (const auto& c : table) {
        auto url = parse_url(c.url);
        ASSERT_TRUE(url) << url.error();
        SCOPED_TRACE(url->href());
        EXPECT_EQ(in_scope(scope, url->href()), c.allowed);
    }
}

TEST(WebUrls, DerivedUrlsJoinPathsOntoTheOrigin) {
    auto web = web_origin();
    ASSERT_TRUE(web) << web.error();
    // The setting is already written in serialised form; comparisons rely on it.
    EXPECT_EQ(web->origin(), config::web_origin);

    auto app = app_url();
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(app->href(), std::string(config::web_origin) + "/app");
    EXPECT_TRUE(is_web_origin(*app));

    auto heads = heads_url();
    ASSERT_TRUE(heads) << heads.error();
    EXPECT_EQ(heads->href(), std::string(config::web_origin) + "/app/heads");
    EXPECT_TRUE(is_web_origin(*heads));

    EXPECT_EQ(builtin_index_url(), "vellumtide://localhost/index.html");
    auto index = parse_url(builtin_index_url());
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->href(), builtin_index_url());
    EXPECT_TRUE(is_builtin_origin(*index));
    EXPECT_FALSE(is_web_origin(*index));
}

}  // namespace
}  // namespace vt
