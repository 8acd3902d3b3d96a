// The built-in pages and the permission rule the webviews ask the core for: what each URL
// is served, and which page gets which device.
#include <string>

#include <gtest/gtest.h>

#include "app/builtin_pages.hpp"
#include "app/web_urls.hpp"
#include "app/windows.hpp"
#include "assets/builtin_assets.hpp"
#include "config/settings.hpp"
#include "core/url.hpp"
#include "support/shell_fixture.hpp"

namespace vt {
namespace {

// Host name of config::web_origin, used below to build a URL that differs from the web origin only
// in its scheme; the unchecked dereference of parse_url's result relies on web_origin being a
// parseable URL.
std::string web_host() {
    return parse_url(config::web_origin)->hostname();
}

// Absolute URL on the web origin by plain concatenation, so path must begin with "/"; for example
// web("/app") is web_origin followed by "/app".
std::string web(const std::string& path) {
    return std::string(config::web_origin) + path;
}

// serve_builtin yields a response for any URL on the built-in origin, 200 for a listed asset and
// 404 otherwise, and a falsy result, carrying an error, for a URL it will not serve at all.
TEST(BuiltinPages, ServesTheAssetsWithTheirPolicyAndNothingElse) {
    auto index = serve_builtin(builtin_index_url());
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->status, 200u);
    EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(index->csp, find_builtin_asset("/index.html")->csp);
    // The page's policy carries a sha256 source; builtin_assets_test checks that this hash matches
    // the served page's bytes.
    EXPECT_NE(index->csp.find("'sha256-"), std::string::npos) << index->csp;
    EXPECT_NE(index->body.find("<h1 id=\"h\">"), std::string::npos);

    for (const char* path : {"/offline.js", "/offline.css"}) {
        SCOPED_TRACE(path);
        auto served = serve_builtin(std::string("vellumtide://localhost") + path);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 200u);
        EXPECT_EQ(served->content_type, find_builtin_asset(path)->mime);
        EXPECT_EQ(served->csp, find_builtin_asset(path)->csp);
        // The body length equals the asset's recorded size, so the served body is the decoded
        // bytes and not the compressed stream.
        EXPECT_EQ(served->body.size(), find_builtin_asset(path)->size);
    }

    // The query and fragment do not change what is served; other paths are not there.
    EXPECT_EQ(serve_builtin("vellumtide://localhost/index.html?x=1#top")->status, 200u);
    // Lookup is exact: no case folding, no trailing-slash or dot-segment normalisation and no
    // percent-decoding, yet each miss is still answered with a 404 response rather than refused.
    for (const char* missing :
         {"vellumtide://localhost/", "vellumtide://localhost/INDEX.html",
          "vellumtide://localhost/index.html/", "vellumtide://localhost/%69ndex.html",
          "vellumtide://localhost/../index.html/x"}) {
        SCOPED_TRACE(missing);
        auto served = serve_builtin(missing);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 404u);
        // A 404 carries the base policy from builtin_csp(), without the index page's hash.
        EXPECT_EQ(served->csp, builtin_csp());
    }

    // Other hosts, ports and schemes are refused, not served.
    for (const char* refused :
         {"vellumtide://evil/index.html", "vellumtide://localhost:8080/index.html",
          "vellumtide://localhost.evil/index.html", "https://localhost/index.html",
          "vellumtide:index.html", "not a url"}) {
        SCOPED_TRACE(refused);
        // Refused outright: another host, a port even on localhost, a host that only starts with
        // localhost, another scheme, the scheme without an authority, and text that is not a URL.
        EXPECT_FALSE(serve_builtin(refused));
    }
}

// PermissionAsk is four flags; only {true, true, false, false} is granted, and only for a page on
// the web origin, with any path, query or fragment; every other flag set, the built-in page,
// another host, plain http on the same host, another port, an empty URL and about:blank are all
// refused.
TEST(PermissionRule, OnlyTheMicrophoneAloneForTheWebApplication) {
    struct Case {
        PermissionAsk ask;
        std::string url;
        bool allowed;
    };
    const std::string app = web("/app");
    for (const auto& [ask, url, allowed] : std::initializer_list<Case>{
             {{true, true, false, false}, app, true},
             {{true, true, false, false}, web("/app/heads?x#y"), true},
             {{true, true, true, false}, app, false},
             {{true, false, true, false}, app, false},
             {{true, false, false, true}, app, false},
             {{true, true, false, true}, app, false},
             {{false, false, false, false}, app, false},
             {{true, true, false, false}, builtin_index_url(), false},
             {{true, true, false, false}, "https://login.microsoftonline.com/x", false},
             {{true, true, false, false}, "http://" + web_host() + "/app", false},
             {{true, true, false, false}, std::string(config::web_origin) + ":8443/app", false},
             {{true, true, false, false}, "", false},
             {{true, true, false, false}, "about:blank", false}}) {
        SCOPED_TRACE(url + " audio=" + std::to_string(ask.audio) +
                     " video=" + std::to_string(ask.video));
        EXPECT_EQ(allow_permission(ask, url), allowed);
    }
}

// builtin_pages() pairs the scheme name with a serve callback, which answers the index URL as
// serve_builtin does.
TEST(BuiltinPages, NameTheSchemeTheyServe) {
    auto pages = builtin_pages();
    EXPECT_EQ(pages.scheme, builtin_scheme);
    ASSERT_TRUE(pages.serve);
    auto index = pages.serve(builtin_index_url());
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200u);
}

// The main window's handlers carry the same rule: granted and refused asks match the
// PermissionRule cases above.
TEST(MainWindowHandlers, CarryThePermissionRule) {
    testing::ShellFixture fixture;
    auto handlers = main_window_handlers(fixture.cx);
    ASSERT_TRUE(handlers.allow_permission);
    EXPECT_TRUE(handlers.allow_permission({true, true, false, false}, web("/app")));
    EXPECT_FALSE(handlers.allow_permission({true, true, true, false}, web("/app")));
}

}  // namespace
}  // namespace vt
