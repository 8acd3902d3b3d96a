// The WebKitGTK shell adapter in a real X server: the built-in page and its scheme, the
// page bridge from the web application origin, the navigation and new-window rules, the
// permission rule and the window lifecycle. The web application origin is the configured
// one; a local TLS server reached through a proxy plays it (see tls_proxy_server.hpp).
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/builtin_pages.hpp"
#include "app/page_events.hpp"
#include "app/web_urls.hpp"
#include "app/windows.hpp"
#include "assets/builtin_assets.hpp"
#include "config/settings.hpp"
#include "core/url.hpp"
#include "integration/webview/tls_proxy_server.hpp"
#include "platform/linux/gobject_helpers.hpp"
#include "platform/linux/linux_webview.hpp"
#include "platform/linux/navigation_filter.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/shell.hpp"
#include "support/display_session.hpp"
#include "support/others_access.hpp"
#include "support/temp_folder.hpp"

namespace vt {
namespace {

using nlohmann::json;
using testing::SeenRequest;
using testing::TestPage;
using testing::TlsProxyServer;

namespace fs = std::filesystem;

// WebKit saves what it downloads to the user's Downloads folder or home. The whole program
// runs with a home of its own, set before GTK starts and GLib reads it, so a fault writes
// nowhere that matters and a test can see every file that appears there. The toolkit's
// caches go beside it, not into it.
class PrivateHome {
public:
    PrivateHome() {
        const fs::path home = root_ / "home";
        fs::create_directories(home / "Downloads");
        fs::create_directories(home / ".config");
        std::ofstream(home / ".config" / "user-dirs.dirs")
            << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    }
    fs::path home() const { return root_ / "home"; }

    // Every file under the home, with its size.
    std::set<std::string> files() const {
        std::set<std::string> found;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(home(), error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error))
            if (it->is_regular_file())
                found.insert(it->path().string() + " (" + std::to_string(it->file_size()) +
                             " bytes)");
        return found;
    }

private:
    testing::TempFolder root_;
};

// The common default, whatever the test runner's: WebKit's processes, started later,
// inherit it, and files it makes are then readable by others unless their folders are not.
[[maybe_unused]] const mode_t runner_umask = ::umask(022);
const PrivateHome private_home;
const bool display_registered = testing::register_display_session();

constexpr std::chrono::seconds page_timeout{60};

std::string web_host() {
    return parse_url(config::web_origin)->hostname();
}
// The first sign-in origin, which the test server plays as well.
std::string sign_in_origin() {
    return parse_url(config::sign_in_origins.front())->origin();
}
std::string sign_in_host() {
    return parse_url(config::sign_in_origins.front())->hostname();
}
const std::string other_host = "other.vellumtide.invalid";
const std::string elsewhere_host = "elsewhere.vellumtide.invalid";

std::string web(const std::string& path) {
    return std::string(config::web_origin) + path;
}

const char* bridge_page = R"(<!doctype html><title>bridge</title><script>
window.events = [];
window.addEventListener('qx:ptt', (e) => { events.push(e.detail.action); });
window.results = {};
window.call = (id, name, args) => window.qx.invoke(name, args).then(
    (value) => { results[id] = {value, type: typeof value}; },
    (error) => { results[id] = {error, type: typeof error}; });
window.frameReport = null;
window.addEventListener('message', (e) => { window.frameReport = e.data; });
</script><p>bridge</p>)";

const char* framed_page = R"(<!doctype html><title>framed</title><script>
window.frameReport = null;
window.addEventListener('message', (e) => { window.frameReport = e.data; });
</script><iframe src="https://other.vellumtide.invalid/frame"></iframe>)";

// A frame of another origin: it has no window.qx, and a call forged straight to the
// message handler must not be accepted.
const char* foreign_frame = R"(<!doctype html><script>
const handlers = window.webkit && window.webkit.messageHandlers;
const handler = handlers && handlers.qx;
const report = {hasQx: typeof window.qx !== 'undefined', hasHandler: !!handler};
const done = () => parent.postMessage(report, '*');
if (handler) {
  handler.postMessage({name: 'get_autostart', args: {}, key: '0123456789abcdef0123456789abcdef'})
      .then((r) => { report.forged = 'resolved ' + String(r); done(); },
            (e) => { report.forged = 'rejected ' + String(e); done(); });
} else {
  done();
}
</script>)";

// A command's value as the program hands it to the bridge: compact, in the value's own key
// order, with text that is not UTF-8 replaced.
std::string answer_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct RecordedNavigation {
    std::string url;
    bool allowed;
};

class WebviewAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        VT_REQUIRE_DISPLAY();
        server_ = std::make_unique<TlsProxyServer>(
            std::vector<std::string>{web_host(), other_host, elsewhere_host, sign_in_host()});
        ASSERT_EQ(server_->error(), "");
        server_->add_page(web_host(), "/app/bridge", {.body = bridge_page});
        server_->add_page(web_host(), "/app/framed", {.body = framed_page});
        server_->add_page(web_host(), "/app/after", {.body = "<title>after</title>"});
        server_->add_page(other_host, "/frame", {.body = foreign_frame});
        server_->add_page(elsewhere_host, "/page", {.body = "<title>elsewhere</title>"});
        server_->add_page(sign_in_host(), "/common/oauth2/authorize",
                          {.body = "<title>sign in</title>"});

        webview_ = std::make_unique<LinuxWebview>(webview_options());

        shell_ = std::make_unique<Shell>(
            sim_.platform({.host = webview_.get(), .webview = webview_.get()}),
            std::span<const std::string_view>{}, pool_);
        webview_->set_bridge_handler([this](std::string_view name,
                                            std::optional<std::string_view> args, WindowLabel label,
                                            std::string page_url, BridgeReply reply) {
            calls_.fetch_add(1);
            shell_->dispatcher().dispatch(name, args, Caller{label, std::move(page_url)},
                                          [reply = std::move(reply)](CommandOutcome outcome) {
                                              if (outcome) {
                                                  reply(answer_text(*outcome));
                                              } else {
                                                  reply(fail(outcome.error()));
                                              }
                                          });
        });
    }

    void TearDown() override {
        shell_.reset();
        webview_.reset();
        testing::drain_main_context();
        server_.reset();
    }

    // The web view's options for the test server; everything in memory unless `data` names
    // where WebKit keeps it.
    LinuxWebviewOptions webview_options(std::optional<fs::path> data = std::nullopt) {
        LinuxWebviewOptions options;
        options.data_folder = std::move(data);
        options.proxy_uri = server_->proxy_uri();
        for (const auto& host : {web_host(), other_host, elsewhere_host, sign_in_host()})
            options.trusted_certificates.push_back({server_->certificate_pem(), host});
        options.end_loop = [this](int status) { loop_ended_with_ = status; };
        options.mock_capture_devices = true;
        options.builtin_pages = builtin_pages();
        options.web_origin = web_origin()->origin();
        return options;
    }

    // The main window as the shell's start-up makes it.
    void start_shell() { ASSERT_TRUE(shell_->start()) << "start-up failed"; }

    // The main window with the shell's handlers, each decision of the navigation rule
    // recorded. Without the early refusal the rule is only applied to responses, as for an
    // engine that cannot refuse a navigation before its request: the second line alone.
    void open_main_recording(bool early_refusal = true) {
        auto handlers = main_window_handlers(shell_->context());
        if (!early_refusal) handlers.navigation_scope = {};
        auto rule = handlers.allow_navigation;
        handlers.allow_navigation = [this, rule](std::string_view url) {
            bool allowed = rule(url);
            navigations_.push_back({std::string(url), allowed});
            return allowed;
        };
        handlers.page_loaded = [this](WindowLabel, std::string_view url) {
            loaded_.emplace_back(url);
        };
        ASSERT_TRUE(webview_->create_window(main_window_spec(false), std::move(handlers)));
    }

    Result<std::string> eval(const std::string& script, WindowLabel label = WindowLabel::main) {
        auto value = eval_quiet(script, label);
        if (!value) ADD_FAILURE() << "evaluating " << script << ": " << value.error();
        return value;
    }

    Result<std::string> eval_quiet(const std::string& script,
                                   WindowLabel label = WindowLabel::main) {
        std::optional<Result<std::string>> result;
        webview_->evaluate_with_result(label, script,
                                       [&](Result<std::string> value) { result = value; });
        if (!testing::wait_until([&] { return result.has_value(); }, page_timeout))
            return fail("no answer from the page");
        return *result;
    }

    // Waits until the script's value, as JSON, is `expected`.
    bool wait_for_value(const std::string& script, const std::string& expected,
                        WindowLabel label = WindowLabel::main) {
        std::string last;
        bool reached = testing::wait_until(
            [&] {
                auto value = eval_quiet(script, label);
                last = value ? *value : "error: " + value.error();
                return last == expected;
            },
            page_timeout);
        EXPECT_TRUE(reached) << script << " stayed " << last;
        return reached;
    }

    // Waits until the main window shows `url` completely loaded: the document's own
    // address, since the view reports a page it is still loading as its URI.
    bool wait_for_page(const std::string& url, WindowLabel label = WindowLabel::main) {
        return wait_for_value("document.readyState === 'complete' ? location.href : 'loading'",
                              json(url).dump(), label);
    }

    // The value of a page expression, carried as JSON text written by the page itself, so
    // that nothing on the way (the engine's own conversion of evaluation results) can
    // change it: key order, U+0000 and U+FFFD arrive as the page has them.
    nlohmann::ordered_json page_json(const std::string& expression,
                                     WindowLabel label = WindowLabel::main) {
        auto text = eval("JSON.stringify(" + expression + ")", label);
        if (!text) return nullptr;
        auto inner = json::parse(*text, nullptr, false);
        if (!inner.is_string()) return nullptr;
        return nlohmann::ordered_json::parse(inner.get<std::string>(), nullptr, false);
    }

    void load(const std::string& url) {
        ASSERT_TRUE(webview_->navigate(WindowLabel::main, url));
        ASSERT_TRUE(wait_for_page(url));
    }

    // The WebKitWebView of the open toplevels that is not the chat heads overlay's (the
    // shell's start-up makes that one too).
    static WebKitWebView* main_view() {
        GList* toplevels = gtk_window_list_toplevels();
        WebKitWebView* found = nullptr;
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            GtkWidget* child = gtk_bin_get_child(gobj::as<GtkBin>(item->data));
            const char* title = gtk_window_get_title(gobj::as<GtkWindow>(item->data));
            if (title != nullptr && std::string_view(title) == heads_window_title) continue;
            if (gobj::is_a(child, webkit_web_view_get_type()))
                found = gobj::as<WebKitWebView>(child);
        }
        g_list_free(toplevels);
        return found;
    }

    static GtkWindow* main_gtk_window() {
        WebKitWebView* view = main_view();
        return view == nullptr
                   ? nullptr
                   : gobj::as<GtkWindow>(gtk_widget_get_toplevel(gobj::as<GtkWidget>(view)));
    }

    sim::SimPlatform sim_;
    WorkerPool pool_{2};
    std::unique_ptr<TlsProxyServer> server_;
    std::unique_ptr<LinuxWebview> webview_;
    std::unique_ptr<Shell> shell_;
    std::atomic<int> calls_ = 0;
    std::vector<RecordedNavigation> navigations_;
    std::vector<std::string> loaded_;
    std::optional<int> loop_ended_with_;
};

// --- the built-in page ---

TEST_F(WebviewAdapter, MainWindowStartsOnTheBuiltinPageWithItsPolicy) {
    start_shell();
    ASSERT_TRUE(wait_for_page(builtin_index_url()));
    auto shown = parse_url(*webview_->current_url(WindowLabel::main));
    ASSERT_TRUE(shown);
    EXPECT_TRUE(is_builtin_origin(*shown));

    // The page, its style sheet and its script came from the scheme: the script defined
    // the offline hook and the style sheet applies.
    wait_for_value("document.getElementById('h').textContent",
                   "\"Connecting to Vellumtide Talk…\"");
    wait_for_value("typeof window.qxOffline", "\"function\"");
    wait_for_value("document.styleSheets.length > 0 && document.styleSheets[0].cssRules.length > 0",
                   "true");
    // The policy came with it: no eval, no connections.
    wait_for_value(
        "(() => { try { eval('1'); return 'allowed'; } catch (e) { return 'blocked'; } })()",
        "\"blocked\"");
    EXPECT_EQ(webview_->title(WindowLabel::main).value_or("").find("Vellumtide Talk") !=
                  std::string::npos,
              true);
    EXPECT_TRUE(webview_->is_visible(WindowLabel::main));
    EXPECT_NE(webview_->native_handle(WindowLabel::main), 0u);

    if (const char* shot = std::getenv("VT_SCREENSHOT")) {
        // Let a few frames paint, then save the whole X screen.
        testing::wait_until([] { return false; }, std::chrono::milliseconds(1500));
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                       gdk_window_get_height(root));
        ASSERT_NE(pixels, nullptr);
        EXPECT_TRUE(gdk_pixbuf_save(pixels, shot, "png", nullptr, nullptr));
        g_object_unref(pixels);
    }
}

// --- the bridge's texts ---

TEST(PageBridgeText, LoneSurrogateEscapesBecomeTheReplacementCharacter) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    for (const auto& [in, out] : std::initializer_list<Case>{
             {R"({"a":"plain","é":"\u00e9"})", R"({"a":"plain","é":"\u00e9"})"},
             {R"("\ud800")", R"("\ufffd")"},
             {R"("\uDBFF")", R"("\ufffd")"},
             {R"("\udc00")", R"("\ufffd")"},
             {R"("x\ud800y")", R"("x\ufffdy")"},
             {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
             {R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
             {R"("\ude00\ud83d")", R"("\ufffd\ufffd")"},
             {R"("\ud800\u0041")", R"("\ufffd\u0041")"},
             {R"({"\udc00":["\ud800"]})", R"({"\ufffd":["\ufffd"]})"},
             // An escaped backslash followed by text that looks like an escape is text.
             {R"("\\ud800")", R"("\\ud800")"},
             {R"("\\\ud800")", R"("\\\ufffd")"},
             {R"("\"\ud800")", R"("\"\ufffd")"},
             // Not escapes at all: left for the JSON reader to refuse.
             {R"("\ud8)", R"("\ud8)"},
             {R"("\uzzzz")", R"("\uzzzz")"},
             {"\\", "\\"},
         }) {
        SCOPED_TRACE(in);
        EXPECT_EQ(replace_lone_surrogates(in), out);
    }
}

TEST(PageBridgeText, TheScriptIsForTheOriginsSchemeAndHost) {
    struct Case {
        std::string_view origin;
        std::optional<std::string> pattern;
    };
    for (const auto& [origin, pattern] : std::initializer_list<Case>{
             {"https://app.vellumtide.invalid", "https://app.vellumtide.invalid/*"},
             // The engine compares a pattern's host with a URL's host, which has no port:
             // "localhost:8443" would match nothing.
             {"https://localhost:8443", "https://localhost/*"},
             {"http://127.0.0.1:8080", "http://127.0.0.1/*"},
             {"", std::nullopt},
             {"null", std::nullopt},
             {"vellumtide://localhost", std::nullopt},
         }) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(bridge_url_pattern(origin), pattern);
    }
}

// --- which pages get the bridge ---

// A page calls the shell only through window.qx; a page without it can do no more than
// post to the message handler without the bridge's secret, which is refused.
const char* probe_bridge = R"((() => {
  window.probe = {qx: typeof window.qx};
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qx;
  if (!handler) { window.probe.forged = 'no handler'; return true; }
  handler.postMessage({name: 'get_autostart', args: {}, key: '0123456789abcdef0123456789abcdef'})
      .then((r) => { window.probe.forged = 'resolved ' + String(r); },
            (e) => { window.probe.forged = 'rejected ' + String(e); });
  return true;
})())";

TEST_F(WebviewAdapter, OnlyPagesOfTheWebOriginGetTheBridge) {
    sim_.autostart.registered = true;
    open_main_recording();
    struct Case {
        std::string url;
        bool bridge;
    };
    for (const auto& [url, bridge] : std::initializer_list<Case>{
             {web("/app/bridge"), true},
             {"https://" + sign_in_host() + "/common/oauth2/authorize", false},
             {"about:blank", false},
             {builtin_index_url(), false},
             {web("/app/after"), true}}) {
        SCOPED_TRACE(url);
        load(url);
        ASSERT_TRUE(eval(probe_bridge));
        wait_for_value("window.probe.forged !== undefined", "true");
        EXPECT_EQ(page_json("window.probe.qx"), std::string(bridge ? "object" : "undefined"));
        if (bridge) continue;
        auto forged = page_json("window.probe.forged").get<std::string>();
        EXPECT_TRUE(forged == "no handler" || forged.find("not allowed") != std::string::npos)
            << forged;
    }
    EXPECT_EQ(calls_.load(), 0) << "a call without the bridge's secret reached the shell";

    // about:blank opened by the web application's own page shares that page's origin, yet
    // it is not a page of the web application and gets no bridge.
    load(web("/app/bridge"));
    ASSERT_TRUE(eval("location.href = 'about:blank'; true"));
    ASSERT_TRUE(wait_for_page("about:blank"));
    EXPECT_EQ(page_json("typeof window.qx"), std::string("undefined"));

    // The bridge itself works on the web origin: the same page calls through it.
    load(web("/app/bridge"));
    ASSERT_TRUE(eval("call('get', 'get_autostart', {}); true"));
    wait_for_value("results.get", R"({"value":true,"type":"boolean"})");
}

// The built-in page as start-up shows it: it has no bridge, and a call posted straight to
// the message handler is refused before the shell sees it.
TEST_F(WebviewAdapter, BuiltinPageCannotCallCommands) {
    start_shell();
    ASSERT_TRUE(wait_for_page(builtin_index_url()));
    ASSERT_TRUE(eval(probe_bridge));
    wait_for_value("window.probe.forged !== undefined", "true");
    EXPECT_EQ(
        page_json("window.probe"),
        nlohmann::ordered_json::parse(
            R"({"qx":"undefined","forged":"resolved {\"ok\":false,\"error\":\"not allowed\"}"})"));
    EXPECT_EQ(calls_.load(), 0);
}

// The engine matches the pages a script is for by scheme and host only, so the web
// origin's host on another port is a page of another origin that must not get the bridge.
// The shell's navigation rule never lets the main window show one; a window without it
// can.
TEST_F(WebviewAdapter, TheWebOriginsHostOnAnotherPortDoesNotGetTheBridge) {
    auto origin = parse_url(config::web_origin);
    ASSERT_TRUE(origin);
    std::string other_port = "https://" + web_host() + ":" +
                             (origin->port_number() == 8443 ? "9443" : "8443") + "/app/bridge";
    WindowSpec spec = main_window_spec(false);
    spec.url = other_port;
    ASSERT_TRUE(webview_->create_window(spec, {}));
    ASSERT_TRUE(wait_for_page(other_port));
    wait_for_value("typeof window.qx", "\"undefined\"");
    ASSERT_TRUE(webview_->navigate(WindowLabel::main, web("/app/bridge")));
    ASSERT_TRUE(wait_for_page(web("/app/bridge")));
    wait_for_value("typeof window.qx", "\"object\"");
}

// The main window goes from a page of another origin to the web application while the
// server is slow to answer: the shell sends it from the built-in page, or a sign-in page
// sends it back. Until the new page shows, the window's page is the old one: for the calls
// it makes, for events and for anyone asking the window's address.
TEST_F(WebviewAdapter, DuringASlowNavigationTheOldPageIsStillTheWindowsPage) {
    using namespace std::chrono_literals;
    auto app = app_url();
    ASSERT_TRUE(app);
    const std::string sign_in = "https://" + sign_in_host() + "/common/oauth2/authorize";
    open_main_recording();
    struct Case {
        std::string from;
        std::string to;
        bool by_shell;
    };
    for (const auto& [from, to, by_shell] : std::initializer_list<Case>{
             {builtin_index_url(), app->href(), true},
             {sign_in, web("/app/after-sign-in"), false},
         }) {
        SCOPED_TRACE(from);
        server_->add_page(web_host(), parse_url(to)->pathname(),
                          {.body = bridge_page, .delay = 3s});
        load(from);
        ASSERT_TRUE(
            eval("window.events = [];"
                 "window.addEventListener('qx:ptt', (e) => { events.push(e.detail.action); });"
                 "true"));
        if (by_shell) {
            ASSERT_TRUE(webview_->navigate(WindowLabel::main, to));
        } else {
            ASSERT_TRUE(eval("location.href = " + json(to).dump() + "; true"));
        }
        ASSERT_TRUE(testing::wait_until(
            [&] {
                auto seen = server_->requests();
                return std::find(seen.begin(), seen.end(),
                                 web_host() + parse_url(to)->pathname()) != seen.end();
            },
            page_timeout))
            << "the web application was never asked for";
        // The server holds its answer back now.
        EXPECT_EQ(webview_->current_url(WindowLabel::main), from);
        deliver_event(*webview_, WindowLabel::main, ptt_script(TalkAction::start));
        ASSERT_TRUE(
            eval("window.r = undefined; (window.qx ? window.qx.invoke('get_autostart', {}) :"
                 " Promise.reject('no bridge')).then((v) => { window.r = 'resolved ' + v; },"
                 " (e) => { window.r = String(e); }); true"));
        wait_for_value("window.r !== undefined", "true");
        EXPECT_EQ(page_json("window.r"), std::string("no bridge"));
        EXPECT_EQ(page_json("window.events"), nlohmann::ordered_json::array());
        // All of the above happened while the old page was showing.
        EXPECT_EQ(page_json("location.href"), from);
        EXPECT_EQ(calls_.load(), 0);

        // Once the web application shows, it gets both.
        ASSERT_TRUE(wait_for_page(to));
        EXPECT_EQ(webview_->current_url(WindowLabel::main), to);
        deliver_event(*webview_, WindowLabel::main, ptt_script(TalkAction::stop));
        wait_for_value("window.events", R"(["stop"])");
        ASSERT_TRUE(eval("call('get', 'get_autostart', {}); true"));
        wait_for_value("results.get", R"({"value":false,"type":"boolean"})");
        calls_ = 0;
    }
}

// --- the bridge ---

TEST_F(WebviewAdapter, WebOriginPageCallsCommandsAndGetsValuesOrErrorStrings) {
    sim_.autostart.registered = true;
    open_main_recording();
    load(web("/app/bridge"));

    ASSERT_TRUE(eval("call('get', 'get_autostart', {}); true"));
    wait_for_value("results.get", R"({"value":true,"type":"boolean"})");

    // A change goes through and its read-back comes back as the value.
    ASSERT_TRUE(eval("call('set', 'set_autostart', {enabled: false}); true"));
    wait_for_value("results.set", R"({"value":false,"type":"boolean"})");
    EXPECT_FALSE(sim_.autostart.registered);

    // Refusals reject the promise with the message string itself.
    ASSERT_TRUE(eval("call('bad', 'set_autostart', {enabled: 'true'}); true"));
    wait_for_value("typeof results.bad === 'object' && results.bad.type", "\"string\"");
    auto bad = eval("results.bad.error");
    ASSERT_TRUE(bad);
    EXPECT_NE(bad->find("set_autostart"), std::string::npos) << *bad;
    EXPECT_NE(bad->find("enabled"), std::string::npos) << *bad;

    ASSERT_TRUE(eval("call('unknown', 'Get_Autostart', {}); true"));
    wait_for_value("results.unknown",
                   R"({"error":"unknown command Get_Autostart","type":"string"})");

    // Arguments left out are an empty object.
    ASSERT_TRUE(eval("call('noargs', 'get_autostart'); true"));
    wait_for_value("results.noargs", R"({"value":false,"type":"boolean"})");
    EXPECT_EQ(calls_.load(), 5);
}

TEST_F(WebviewAdapter, AnswersFromWorkerThreadsSettleThePromise) {
    open_main_recording();
    // A handler that answers later from another thread, as task commands do.
    webview_->set_bridge_handler([](std::string_view name, std::optional<std::string_view> args,
                                    WindowLabel, std::string, BridgeReply reply) {
        std::thread([reply = std::move(reply), name = std::string(name),
                     args = std::string(args.value_or("null"))] {
            if (name == "echo") {
                reply(args);
            } else if (name == "garbled") {
                reply(std::string("{\"half\":"));
            } else {
                reply(fail("no such thing: " + name));
            }
        }).detach();
    });
    load(web("/app/bridge"));
    ASSERT_TRUE(
        eval("call('echo', 'echo', {a: [1, 'x', null], b: {c: true}}); "
             "call('other', 'other', {}); true"));
    wait_for_value("results.echo",
                   R"({"value":{"a":[1,"x",null],"b":{"c":true}},"type":"object"})");
    wait_for_value("results.other", R"({"error":"no such thing: other","type":"string"})");
    // An answer that is not JSON still rejects with a string.
    ASSERT_TRUE(eval("call('garbled', 'garbled', {}); true"));
    wait_for_value("results.garbled", R"({"error":"unreadable answer","type":"string"})");
}

// A cyclic object, for calls whose arguments JSON cannot hold.
const std::string cyclic = "(() => { const a = {}; a.self = a; return a; })()";

// The shell gets the name and the arguments exactly as the page wrote them: every
// character of a name or key counts (U+0000 too), a lone surrogate is U+FFFD, and arguments
// JSON cannot hold arrive as none rather than as something else.
TEST_F(WebviewAdapter, TheShellGetsTheCallAsThePageMadeIt) {
    open_main_recording();
    struct Received {
        std::string name;
        std::optional<std::string> args;
    };
    std::vector<Received> received;
    webview_->set_bridge_handler([&](std::string_view name, std::optional<std::string_view> args,
                                     WindowLabel, std::string, BridgeReply reply) {
        received.push_back(
            {std::string(name), args ? std::optional<std::string>(*args) : std::nullopt});
        reply("null");
    });
    load(web("/app/bridge"));

    using namespace std::string_literals;
    const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string call;  // the arguments of invoke, as page script
        std::string name;
        std::optional<json> args;
    };
    const std::vector<Case> cases{
        {"'get_app_info\\u0000x', {}", "get_app_info\0x"s, json::object()},
        {"'set_autostart', {'enabled\\u0000x': true}", "set_autostart",
         json{{"enabled\0x"s, true}}},
        {"'notify', {title: 'cut \\ud83d', '\\udc00key': ['\\ud800\\ud800'], whole: "
         "'\\ud83d\\ude00'}",
         "notify",
         json{{"title", "cut " + replacement},
              {replacement + "key", json::array({replacement + replacement})},
              {"whole", "\xF0\x9F\x98\x80"}}},
        {"'get_autostart\\udfff', {}", "get_autostart" + replacement, json::object()},
        {"'echo', {path: 'C:\\\\ud800', quote: '\"'}", "echo",
         json{{"path", "C:\\ud800"}, {"quote", "\""}}},
        {"'echo'", "echo", json::object()},
        {"'echo', {gone: undefined, holes: [undefined], when: new Date(0)}", "echo",
         json{{"holes", json::array({nullptr})}, {"when", "1970-01-01T00:00:00.000Z"}}},
        {"'echo', " + cyclic, "echo", std::nullopt},
        {"'echo', {count: 3n}", "echo", std::nullopt},
        {"'echo', () => 1", "echo", std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [call, name, args] = cases[i];
        SCOPED_TRACE(call);
        std::string id = "c" + std::to_string(i);
        received.clear();
        ASSERT_TRUE(eval("call('" + id + "', " + call + "); true"));
        wait_for_value("results." + id + " !== undefined", "true");
        EXPECT_EQ(page_json("results." + id),
                  nlohmann::ordered_json::parse(R"({"value":null,"type":"object"})"));
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].name, name);
        ASSERT_EQ(received[0].args.has_value(), args.has_value());
        if (args) {
            EXPECT_EQ(json::parse(*received[0].args, nullptr, false), *args);
        }
    }
}

// What the page sees of the same calls from the shell's dispatcher.
TEST_F(WebviewAdapter, CallsAreJudgedByTheWholeNameAndArgumentsThatAreNotJsonAreRefused) {
    open_main_recording();
    load(web("/app/bridge"));
    const std::string not_json = "the arguments cannot be written as JSON";
    struct Case {
        std::string call;
        nlohmann::ordered_json outcome;  // {"value": ...} or {"error": ...}
    };
    using namespace std::string_literals;
    const std::vector<Case> cases{
        {"'get_autostart\\u0000x', {}", {{"error", "unknown command get_autostart\0x"s}}},
        {"'set_autostart', {'enabled\\u0000x': true}",
         {{"error", "invalid args for command set_autostart: key enabled: missing"}}},
        {"'get_autostart', " + cyclic,
         {{"error", "invalid args for command get_autostart: " + not_json}}},
        {"'set_tray_state', {status: 'live', unread: 3n}",
         {{"error", "invalid args for command set_tray_state: " + not_json}}},
        {"'no_such_command', " + cyclic, {{"error", "unknown command no_such_command"}}},
        {"'get_autostart\\ud800', {}", {{"error", "unknown command get_autostart\xEF\xBF\xBD"}}},
        // A lone surrogate anywhere in the arguments does not cost the call.
        {"'get_autostart', {'\\udc00': 'x\\ud800'}", {{"value", false}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [call, outcome] = cases[i];
        SCOPED_TRACE(call);
        std::string id = "c" + std::to_string(i);
        ASSERT_TRUE(eval("call('" + id + "', " + call + "); true"));
        wait_for_value("results." + id + " !== undefined", "true");
        EXPECT_EQ(page_json("'value' in results." + id + " ? {value: results." + id +
                            ".value} : {error: results." + id + ".error}"),
                  outcome);
    }
    EXPECT_FALSE(sim_.autostart.registered) << "a key cut short reached the command";
}

// Every object key of a value with its path, in the order the value holds them.
std::vector<std::string> key_paths(const nlohmann::ordered_json& value,
                                   const std::string& path = "") {
    std::vector<std::string> paths;
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            paths.push_back(path + "/" + key);
            auto inner = key_paths(member, path + "/" + key);
            paths.insert(paths.end(), inner.begin(), inner.end());
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto inner = key_paths(value[i], path + "/" + std::to_string(i));
            paths.insert(paths.end(), inner.begin(), inner.end());
        }
    }
    return paths;
}

// The page gets an answer with its keys in the order the shell wrote them, at every depth.
TEST_F(WebviewAdapter, AnswersKeepTheirKeyOrder) {
    open_main_recording();
    const std::string answer =
        R"({"zulu":1,"alpha":{"yankee":[{"mike":true,"bravo":null}],"charlie":"c"},)"
        R"("kilo":[],"echo":{"x":{},"delta":-2.5}})";
    webview_->set_bridge_handler([&answer](std::string_view, std::optional<std::string_view>,
                                           WindowLabel, std::string,
                                           BridgeReply reply) { reply(answer); });
    load(web("/app/bridge"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::string id = "r" + std::to_string(round);
        ASSERT_TRUE(eval("call('" + id + "', 'anything', {}); true"));
        wait_for_value("results." + id + " !== undefined", "true");
        // JSON.stringify writes an object's keys in the object's own order.
        EXPECT_EQ(page_json("results." + id + ".value").dump(), answer);
    }
}

// The same for every command that answers with an object, as the shell's own wiring
// writes the answer.
TEST_F(WebviewAdapter, CommandAnswersKeepTheirKeyOrder) {
    open_main_recording();
    std::mutex written_mutex;
    std::map<std::string, std::string> written;  // by command; task commands answer on workers
    webview_->set_bridge_handler([&](std::string_view name, std::optional<std::string_view> args,
                                     WindowLabel label, std::string page_url, BridgeReply reply) {
        shell_->dispatcher().dispatch(
            name, args, Caller{label, std::move(page_url)},
            [&, name = std::string(name), reply = std::move(reply)](CommandOutcome outcome) {
                if (!outcome) return reply(fail(outcome.error()));
                std::string text = answer_text(*outcome);
                {
                    std::lock_guard<std::mutex> held(written_mutex);
                    written[name] = text;
                }
                reply(text);
            });
    });
    load(web("/app/bridge"));
    ASSERT_TRUE(webview_->show(WindowLabel::main));
    ASSERT_TRUE(webview_->focus(WindowLabel::main));
    struct Case {
        std::string name;
        std::string args;
        std::vector<std::string> top_keys;  // as the command's own definition orders them
    };
    // Every command the shell has that answers with an object.
    for (const auto& [name, args, top_keys] : std::initializer_list<Case>{
             {"get_hotkeys",
              "{}",
              {"talk", "pause", "mode", "taken", "talk_trigger", "pause_trigger", "talk_pending",
               "pause_pending"}},
             {"set_hotkey",
              "{request: {action: 'mode', mode: 'toggle'}}",
              {"talk", "pause", "mode", "taken", "talk_trigger", "pause_trigger", "talk_pending",
               "pause_pending"}},
         }) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(eval("call('" + name + "', '" + name + "', " + args + "); true"));
        wait_for_value("results." + name + " !== undefined", "true");
        auto seen = page_json("results." + name);
        ASSERT_TRUE(seen.contains("value")) << seen.dump();
        std::string text;
        {
            std::lock_guard<std::mutex> held(written_mutex);
            text = written[name];
        }
        auto sent = nlohmann::ordered_json::parse(text, nullptr, false);
        ASSERT_TRUE(sent.is_object()) << text;
        EXPECT_EQ(key_paths(seen["value"]), key_paths(sent)) << text;
        if (!top_keys.empty()) {
            std::vector<std::string> keys;
            for (const auto& [key, member] : seen["value"].items()) keys.push_back(key);
            EXPECT_EQ(keys, top_keys);
        }
    }
}

TEST_F(WebviewAdapter, FrameOfAnotherOriginCannotCall) {
    open_main_recording();
    load(web("/app/framed"));
    wait_for_value("window.frameReport !== null", "true");
    auto report = eval("window.frameReport");
    ASSERT_TRUE(report);
    auto parsed = json::parse(*report);
    EXPECT_EQ(parsed["hasQx"], false) << *report;
    // WebKit shows every frame the handler; a call forged to it is turned away before
    // the shell sees it.
    EXPECT_EQ(parsed["hasHandler"], true) << *report;
    EXPECT_EQ(parsed["forged"], R"(resolved {"ok":false,"error":"not allowed"})") << *report;
    EXPECT_EQ(calls_.load(), 0);
    // The frame itself was allowed to load: the rule is for the main frame.
    EXPECT_EQ(webview_->current_url(WindowLabel::main), web("/app/framed"));
}

// --- navigation and new windows ---

// The second line: the rule applied to the response, for a navigation the engine did not
// refuse before its request.
TEST_F(WebviewAdapter, NavigationToAnotherOriginIsCancelledAndThePageStays) {
    open_main_recording(/*early_refusal=*/false);
    load(web("/app/bridge"));
    WebKitWebView* view = main_view();
    ASSERT_NE(view, nullptr);
    struct Outcome {
        std::vector<std::string> failed;
        std::vector<std::string> committed;
    } outcome;
    auto failed_id = gobj::connect(
        view, "load-failed",
        +[](WebKitWebView*, WebKitLoadEvent, char* uri, GError*, gpointer data) -> gboolean {
            static_cast<Outcome*>(data)->failed.emplace_back(uri);
            return FALSE;
        },
        &outcome);
    auto changed_id = gobj::connect(
        view, "load-changed",
        +[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
            if (event == WEBKIT_LOAD_COMMITTED)
                static_cast<Outcome*>(data)->committed.emplace_back(webkit_web_view_get_uri(v));
        },
        &outcome);

    ASSERT_TRUE(
        eval("window.marker = 42; location.href = 'https://" + elsewhere_host + "/page'; true"));
    ASSERT_TRUE(testing::wait_until(
        [&] { return !outcome.failed.empty() || !outcome.committed.empty(); }, page_timeout));
    EXPECT_TRUE(outcome.committed.empty());
    ASSERT_EQ(outcome.failed.size(), 1u);
    EXPECT_EQ(outcome.failed[0].rfind("https://" + elsewhere_host, 0), 0u) << outcome.failed[0];
    EXPECT_EQ(webview_->current_url(WindowLabel::main), web("/app/bridge"));
    wait_for_value("window.marker", "42");
    bool asked = false;
    for (const auto& navigation : navigations_)
        if (navigation.url == "https://" + elsewhere_host + "/page" && !navigation.allowed)
            asked = true;
    EXPECT_TRUE(asked);
    for (const auto& url : loaded_) EXPECT_EQ(url.find(elsewhere_host), std::string::npos) << url;

    // The same origin is still reachable.
    ASSERT_TRUE(eval("location.href = '/app/after'; true"));
    ASSERT_TRUE(wait_for_page(web("/app/after")));
    EXPECT_EQ(loaded_.back(), web("/app/after"));
    g_signal_handler_disconnect(view, failed_id);
    g_signal_handler_disconnect(view, changed_id);
}

// A refused destination that fails before any response (here: a certificate no one
// trusts) must not put WebKit's error page in place of the page, and the page keeps
// calling as itself while and after the navigation is tried. The second line again: with
// the early refusal the request is never made.
TEST_F(WebviewAdapter, RefusedNavigationThatFailsEarlyLeavesThePageInPlace) {
    sim_.autostart.registered = true;
    open_main_recording(/*early_refusal=*/false);
    load(web("/app/bridge"));
    WebKitWebView* view = main_view();
    ASSERT_NE(view, nullptr);
    struct Seen {
        int failed = 0;  // failures that reached WebKit's default handling
        int finished = 0;
    } seen;
    // Connected after the adapter's handlers: a failure the adapter handles never gets here.
    auto failed_id = gobj::connect(
        view, "load-failed",
        +[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) -> gboolean {
            ++static_cast<Seen*>(data)->failed;
            return FALSE;
        },
        &seen);
    auto changed_id = gobj::connect(
        view, "load-changed",
        +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            if (event == WEBKIT_LOAD_FINISHED) ++static_cast<Seen*>(data)->finished;
        },
        &seen);

    ASSERT_TRUE(
        eval("window.marker = 7; location.href = 'https://untrusted.vellumtide.invalid/x';"
             " true"));
    ASSERT_TRUE(testing::wait_until([&] { return seen.finished > 0; }, page_timeout))
        << "the navigation never ended";
    EXPECT_EQ(seen.failed, 0) << "the failure went on to WebKit's error page";
    bool asked = false;
    for (const auto& navigation : navigations_)
        if (navigation.url.find("untrusted.vellumtide.invalid") != std::string::npos)
            asked = !navigation.allowed;
    EXPECT_TRUE(asked) << "the navigation rule was not asked, or allowed it";
    wait_for_value("window.marker", "7");
    EXPECT_EQ(webview_->current_url(WindowLabel::main), web("/app/bridge"));
    // The page still calls as itself.
    ASSERT_TRUE(eval("call('after', 'get_autostart', {}); true"));
    wait_for_value("results.after", R"({"value":true,"type":"boolean"})");
    for (const auto& url : loaded_) EXPECT_EQ(url.find("untrusted"), std::string::npos) << url;
    g_signal_handler_disconnect(view, failed_id);
    g_signal_handler_disconnect(view, changed_id);
}

// The first line: a top-level navigation outside the window's scope is refused before its
// request exists, and so is every hop of a redirect chain. The refused host hears nothing
// (no connection, so no cookie and no form body), and the page that asked stays.
TEST_F(WebviewAdapter, RefusedTopLevelNavigationsSendNoRequest) {
    const std::string elsewhere = "https://" + elsewhere_host;
    auto redirect = [](const std::string& to) {
        return TestPage{.status = "302 Found", .headers = "Location: " + to + "\r\n"};
    };
    server_->add_page(web_host(), "/app/hop", redirect(elsewhere + "/hop"));
    server_->add_page(elsewhere_host, "/hop", redirect(web("/app/after")));
    server_->add_page(web_host(), "/app/sign-in", redirect(sign_in_origin() + "/authorize"));
    server_->add_page(sign_in_host(), "/authorize", redirect(web("/app/after")));
    server_->add_page(
        web_host(), "/app/framing",
        {.body = "<title>framing</title><iframe src=\"" + elsewhere + "/page\"></iframe>"});
    open_main_recording();
    load(web("/app/bridge"));
    ASSERT_TRUE(eval("document.cookie = 'session=secret; path=/; Secure'; true"));
    WebKitWebView* view = main_view();
    ASSERT_NE(view, nullptr);
    int finished = 0;
    auto changed_id = gobj::connect(
        view, "load-changed",
        +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
        },
        &finished);

    const std::string other_port = web_origin()->port() == "8443" ? "8444" : "8443";
    struct Case {
        const char* what;
        std::string script;
    };
    for (const auto& [what, script] : std::initializer_list<Case>{
             {"location.href", "location.href = '" + elsewhere + "/page'"},
             {"a link", "const a = document.createElement('a'); a.href = '" + elsewhere +
                            "/page'; document.body.append(a); a.click()"},
             {"a form post",
              "const f = document.createElement('form'); f.method = 'post';"
              " f.action = '" +
                  elsewhere +
                  "/post';"
                  " const i = document.createElement('input'); i.name = 'secret';"
                  " i.value = 'form-secret'; f.append(i); document.body.append(f);"
                  " f.submit()"},
             {"a redirect through another host", "location.href = '/app/hop'"},
             {"the origin's host on another port",
              "location.href = 'https://" + web_host() + ":" + other_port + "/app'"},
             {"the origin's host over http", "location.href = 'http://" + web_host() + "/app'"},
             // Nothing serves the built-in pages there; a local service could.
             {"the built-in host over https",
              "location.href = 'https://vellumtide.localhost/index.html'"},
             {"the built-in host over http",
              "location.href = 'http://vellumtide.localhost/index.html'"},
         }) {
        SCOPED_TRACE(what);
        int before = finished;
        ASSERT_TRUE(eval("window.marker = 5; " + script + "; true"));
        ASSERT_TRUE(testing::wait_until([&] { return finished > before; }, page_timeout))
            << "the navigation never ended";
        wait_for_value("window.marker", "5");
        EXPECT_EQ(webview_->current_url(WindowLabel::main), web("/app/bridge"));
    }
    // Only the web application's host was ever contacted (the first hop of the chain).
    for (const auto& tunnel : server_->tunnels()) EXPECT_EQ(tunnel, web_host() + ":443");
    for (const auto& request : server_->seen_requests())
        EXPECT_EQ(request.host, web_host()) << request.method << " " << request.path;
    for (const auto& url : loaded_) EXPECT_EQ(url, web("/app/bridge"));

    // What the scope holds still works: a sign-in round trip through its redirects, the
    // built-in page and about:blank, and frames of any host inside the application.
    ASSERT_TRUE(eval("location.href = '/app/sign-in'; true"));
    ASSERT_TRUE(wait_for_page(web("/app/after")));
    auto seen = server_->seen_requests();
    EXPECT_TRUE(std::ranges::any_of(seen, [&](const SeenRequest& request) {
        return request.host == sign_in_host() && request.path == "/authorize";
    })) << "the sign-in host was never asked";
    ASSERT_TRUE(eval("location.href = '" + builtin_index_url() + "'; true"));
    ASSERT_TRUE(wait_for_page(builtin_index_url()));
    ASSERT_TRUE(webview_->navigate(WindowLabel::main, web("/app/bridge")));
    ASSERT_TRUE(wait_for_page(web("/app/bridge")));
    ASSERT_TRUE(eval("location.href = 'about:blank'; true"));
    ASSERT_TRUE(wait_for_page("about:blank"));
    load(web("/app/framing"));
    ASSERT_TRUE(testing::wait_until(
        [&] {
            auto requests = server_->requests();
            return std::ranges::find(requests, elsewhere_host + "/page") != requests.end();
        },
        page_timeout))
        << "the frame of another host was not loaded";
    g_signal_handler_disconnect(view, changed_id);
}

// Every form an origin can take in the settings turns into rules WebKit accepts: a rule it
// rejected would leave the window without its early refusal.
TEST_F(WebviewAdapter, NavigationRulesCompileForEveryOriginForm) {
    NavigationFilters filters(std::nullopt);
    NavigationScope scope{
        .origins = {"https://talk.example.com", "https://talk.example.com:8443",
                    "https://127.0.0.1:47443", "https://[::1]:8443", "https://[2001:db8::1]",
                    "https://xn--bcher-kva.example", "vellumtide://localhost"},
        .exact = {"about:blank"}};
    std::optional<Result<WebKitUserContentFilter*>> compiled;
    filters.compile("forms", scope,
                    [&](Result<WebKitUserContentFilter*> filter) { compiled = std::move(filter); });
    ASSERT_TRUE(testing::wait_until([&] { return compiled.has_value(); }, page_timeout));
    ASSERT_TRUE(*compiled) << compiled->error();
    webkit_user_content_filter_unref(**compiled);
}

TEST_F(WebviewAdapter, WindowOpenGivesNothing) {
    open_main_recording();
    load(web("/app/bridge"));
    GList* before = gtk_window_list_toplevels();
    auto windows_before = g_list_length(before);
    g_list_free(before);
    wait_for_value("window.open('" + web("/app/after") + "') === null", "true");
    wait_for_value("window.open('https://" + other_host + "/frame', '_blank') === null", "true");
    GList* after = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_length(after), windows_before);
    g_list_free(after);
    EXPECT_EQ(webview_->current_url(WindowLabel::main), web("/app/bridge"));
}

// --- downloads and the context menu ---

// Nothing is ever saved, whatever asks: an attachment as the page's own navigation or the
// shell's, one in a frame of another origin, a link to one, a link with a download attribute
// and a blob. No file appears anywhere under the home, and the page stays.
TEST_F(WebviewAdapter, NothingIsEverDownloaded) {
    server_->add_page(web_host(), "/app/file",
                      {.content_type = "text/plain",
                       .body = "from the app",
                       .headers = "Content-Disposition: attachment; filename=\"app.txt\"\r\n"});
    server_->add_page(other_host, "/file",
                      {.content_type = "application/octet-stream",
                       .body = "from a frame",
                       .headers = "Content-Disposition:  Attachment ;filename=frame.bin\r\n"});
    server_->add_page(
        web_host(), "/app/files",
        {.body = "<!doctype html><title>files</title>"
                 "<a id=\"attachment\" href=\"/app/file\">file</a>"
                 "<a id=\"saved\" href=\"/app/after\" download=\"saved.html\">save</a>"
                 "<iframe src=\"https://" +
                 other_host + "/file\"></iframe>"});
    open_main_recording();
    WebKitWebView* view = main_view();
    ASSERT_NE(view, nullptr);
    struct Seen {
        int finished_loads = 0;
        int downloads = 0;
        int downloads_ended = 0;
    } seen;
    auto changed_id = gobj::connect(
        view, "load-changed",
        +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            if (event == WEBKIT_LOAD_FINISHED) ++static_cast<Seen*>(data)->finished_loads;
        },
        &seen);
    WebKitWebContext* context = webkit_web_view_get_context(view);
    auto started_id = gobj::connect(
        context, "download-started",
        +[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
            ++static_cast<Seen*>(data)->downloads;
            gobj::connect(
                download, "finished",
                +[](WebKitDownload*, gpointer counts) {
                    ++static_cast<Seen*>(counts)->downloads_ended;
                },
                data);
        },
        &seen);
    const auto files_before = private_home.files();

    load(web("/app/files"));
    ASSERT_TRUE(testing::wait_until(
        [&] {
            auto requests = server_->requests();
            return std::ranges::find(requests, other_host + "/file") != requests.end();
        },
        page_timeout))
        << "the frame never asked for its attachment";
    ASSERT_TRUE(eval("window.marker = 9; true"));
    auto settled = [&](int loads_before) {
        return testing::wait_until(
            [&] {
                return seen.finished_loads > loads_before && seen.downloads_ended == seen.downloads;
            },
            page_timeout);
    };
    struct Step {
        const char* what;
        std::string script;
        bool navigates;  // a main-frame navigation, rather than a download straight away
    };
    for (const auto& [what, script, navigates] : std::initializer_list<Step>{
             {"a link to an attachment", "document.getElementById('attachment').click()", true},
             {"the page going to an attachment", "location.href = '/app/file'", true},
             {"a link with a download attribute", "document.getElementById('saved').click()",
              false},
             {"a blob",
              "const a = document.createElement('a');"
              " a.href = URL.createObjectURL(new Blob(['from a blob']));"
              " a.download = 'blob.txt'; document.body.append(a); a.click()",
              false},
         }) {
        SCOPED_TRACE(what);
        int loads_before = seen.finished_loads;
        int downloads_before = seen.downloads;
        ASSERT_TRUE(eval(script + "; true"));
        if (navigates) {
            EXPECT_TRUE(settled(loads_before)) << "the navigation never ended";
        } else {
            EXPECT_TRUE(testing::wait_until(
                [&] {
                    return seen.downloads > downloads_before &&
                           seen.downloads_ended == seen.downloads;
                },
                page_timeout))
                << "the download was never tried";
        }
        wait_for_value("window.marker", "9");
    }
    int loads_before = seen.finished_loads;
    ASSERT_TRUE(webview_->navigate(WindowLabel::main, web("/app/file")));
    EXPECT_TRUE(settled(loads_before)) << "the shell's navigation never ended";
    wait_for_value("window.marker", "9");
    wait_for_value("location.href", json(web("/app/files")).dump());

    EXPECT_EQ(private_home.files(), files_before);
    g_signal_handler_disconnect(view, changed_id);
    g_signal_handler_disconnect(context, started_id);
}

// What the webview's own menu offers where the user right-clicks: nothing on a link, an
// image or plain text (no opening, saving, going back or reloading), and the edit actions
// in a text field.
TEST_F(WebviewAdapter, ContextMenuOffersOnlyEditing) {
    const char* gif =
        "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
    server_->add_page(
        web_host(), "/app/menu",
        {.body = std::string("<!doctype html><title>menu</title><style>body{margin:0}"
                             "div{position:absolute;left:0;width:400px;height:40px}</style>"
                             "<div style=\"top:0\"><a id=\"link\" href=\"/app/after\">a link</a>"
                             "</div><div style=\"top:50px\"><img id=\"image\" width=\"100\""
                             " height=\"30\" src=\"") +
                 gif +
                 "\"></div><div style=\"top:100px\"><span id=\"text\">plain text</span></div>"
                 "<div style=\"top:150px\"><input id=\"field\" value=\"some text\"></div>"});
    open_main_recording();
    load(web("/app/menu"));
    WebKitWebView* view = main_view();
    ASSERT_NE(view, nullptr);

    // Every menu WebKit proposes is counted as it starts; what is left of it after the
    // adapter is recorded by a handler connected after the adapter's, which then keeps it
    // from popping up. A menu the adapter dropped never reaches that handler.
    struct Menus {
        int proposed = 0;
        std::optional<std::vector<WebKitContextMenuAction>> left;
    } menus;
    guint signal = g_signal_lookup("context-menu", webkit_web_view_get_type());
    gulong hook = g_signal_add_emission_hook(
        signal, 0,
        +[](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
            ++static_cast<Menus*>(data)->proposed;
            return TRUE;
        },
        &menus, nullptr);
    auto menu_id = gobj::connect(
        view, "context-menu",
        +[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
            gpointer data) -> gboolean {
            std::vector<WebKitContextMenuAction> actions;
            for (GList* item = webkit_context_menu_get_items(menu); item != nullptr;
                 item = item->next)
                actions.push_back(webkit_context_menu_item_get_stock_action(
                    static_cast<WebKitContextMenuItem*>(item->data)));
            static_cast<Menus*>(data)->left = actions;
            return TRUE;
        },
        &menus);

    auto right_click =
        [&](const std::string& id) -> std::optional<std::vector<WebKitContextMenuAction>> {
        auto centre = eval("(() => { const r = document.getElementById('" + id +
                           "').getBoundingClientRect();"
                           " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
        if (!centre) return std::nullopt;
        auto at = json::parse(*centre);
        int proposed = menus.proposed;
        menus.left.reset();
        GdkWindow* target = gtk_widget_get_window(gobj::as<GtkWidget>(view));
        GdkDevice* pointer =
            gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
        for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->button.window = gobj::as<GdkWindow>(g_object_ref(target));
            event->button.x = at[0].get<double>();
            event->button.y = at[1].get<double>();
            event->button.button = GDK_BUTTON_SECONDARY;
            event->button.time = GDK_CURRENT_TIME;
            gdk_event_set_device(event, pointer);
            gtk_widget_event(gobj::as<GtkWidget>(view), event);
            gdk_event_free(event);
        }
        EXPECT_TRUE(testing::wait_until([&] { return menus.proposed > proposed; }, page_timeout))
            << "WebKit proposed no menu";
        return menus.left;
    };

    for (const char* id : {"link", "image", "text"}) {
        SCOPED_TRACE(id);
        auto left = right_click(id);
        EXPECT_FALSE(left.has_value()) << "a menu of " << left->size() << " items was shown";
    }

    auto field = right_click("field");
    ASSERT_TRUE(field.has_value()) << "the text field got no menu";
    const std::set<WebKitContextMenuAction> editing{WEBKIT_CONTEXT_MENU_ACTION_CUT,
                                                    WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                                    WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                                                    WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
                                                    WEBKIT_CONTEXT_MENU_ACTION_DELETE,
                                                    WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
                                                    WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
                                                    WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
                                                    WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
                                                    WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
                                                    WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND};
    for (auto action : *field)
        EXPECT_TRUE(action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION || editing.contains(action))
            << "action " << action << " in a text field's menu";
    EXPECT_TRUE(std::ranges::find(*field, WEBKIT_CONTEXT_MENU_ACTION_PASTE) != field->end());
    EXPECT_TRUE(std::ranges::find(*field, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL) != field->end());
    // Separators only between items.
    EXPECT_NE(field->front(), WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION);
    EXPECT_NE(field->back(), WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION);

    g_signal_remove_emission_hook(signal, hook);
    g_signal_handler_disconnect(view, menu_id);
}

// --- permissions ---

TEST_F(WebviewAdapter, PageGetsTheMicrophoneButNothingElse) {
    open_main_recording();
    load(web("/app/bridge"));
    ASSERT_TRUE(eval(R"(
        window.perm = {};
        const ask = (id, what) => what().then(() => { perm[id] = 'granted'; },
                                              (e) => { perm[id] = String(e && e.name || e); });
        ask('mic', () => navigator.mediaDevices.getUserMedia({audio: true})
                             .then((s) => s.getTracks().forEach((t) => t.stop())));
        ask('camera', () => navigator.mediaDevices.getUserMedia({video: true}));
        ask('both', () => navigator.mediaDevices.getUserMedia({audio: true, video: true}));
        ask('notify', () => Notification.requestPermission().then((p) => {
            if (p !== 'granted') throw {name: p};
        }));
        ask('where', () => new Promise((ok, no) => navigator.geolocation.getCurrentPosition(
            ok, (e) => no({name: 'geo-' + e.code}))));
        true)"));
    wait_for_value("Object.keys(perm).length", "5");
    auto decided = eval("perm");
    ASSERT_TRUE(decided);
    auto perm = json::parse(*decided);
    EXPECT_EQ(perm["mic"], "granted") << *decided;
    EXPECT_EQ(perm["camera"], "NotAllowedError") << *decided;
    EXPECT_EQ(perm["both"], "NotAllowedError") << *decided;
    EXPECT_EQ(perm["notify"], "denied") << *decided;
    EXPECT_EQ(perm["where"], "geo-1") << *decided;
}

TEST_F(WebviewAdapter, BuiltinPageDoesNotGetTheMicrophone) {
    start_shell();
    ASSERT_TRUE(wait_for_page(builtin_index_url()));
    ASSERT_TRUE(
        eval("navigator.mediaDevices.getUserMedia({audio: true}).then("
             "() => { window.mic = 'granted'; }, (e) => { window.mic = e.name; }); true"));
    wait_for_value("window.mic", "\"NotAllowedError\"");
}

// --- windows and lifecycle ---

TEST_F(WebviewAdapter, ClosingMainHidesItAndASecondLaunchBringsItBack) {
    start_shell();
    ASSERT_TRUE(wait_for_page(builtin_index_url()));
    ASSERT_TRUE(webview_->is_visible(WindowLabel::main));
    GtkWindow* window = main_gtk_window();
    ASSERT_NE(window, nullptr);
    gtk_window_close(window);
    ASSERT_TRUE(testing::wait_until([&] { return !webview_->is_visible(WindowLabel::main); },
                                    page_timeout));
    EXPECT_TRUE(webview_->has_window(WindowLabel::main));
    EXPECT_EQ(main_gtk_window(), window);

    shell_->second_launch();
    EXPECT_TRUE(webview_->is_visible(WindowLabel::main));
}

TEST_F(WebviewAdapter, OperationsFromOtherThreadsRunOnTheMainThread) {
    open_main_recording();
    load(web("/app/bridge"));
    std::atomic<bool> finished = false;
    std::optional<std::string> url_seen;
    Status hidden = fail("not run"), titled = fail("not run"), missing = ok();
    std::thread worker([&] {
        url_seen = webview_->current_url(WindowLabel::main);
        titled = webview_->set_title(WindowLabel::main, "From a worker");
        hidden = webview_->hide(WindowLabel::main);
        missing = webview_->show(WindowLabel::heads);
        webview_->evaluate_script(WindowLabel::main, "window.fromWorker = 'yes';");
        finished = true;
    });
    ASSERT_TRUE(testing::wait_until([&] { return finished.load(); }, page_timeout));
    worker.join();
    EXPECT_EQ(url_seen, web("/app/bridge"));
    EXPECT_TRUE(titled);
    EXPECT_TRUE(hidden);
    EXPECT_FALSE(missing);
    EXPECT_EQ(webview_->title(WindowLabel::main), "From a worker");
    EXPECT_FALSE(webview_->is_visible(WindowLabel::main));
    wait_for_value("window.fromWorker", "\"yes\"");
}

TEST_F(WebviewAdapter, WindowsAreFoundByLabelAndDestroyingReportsIt) {
    std::vector<std::string> events;
    webview_->set_window_event_handler([&](WindowLabel label, WindowEvent event) {
        events.push_back(std::string(to_string(label)) +
                         (event == WindowEvent::destroyed ? " destroyed" : " close"));
        return true;
    });
    WindowSpec heads;
    heads.label = WindowLabel::heads;
    heads.url = "about:blank";
    heads.title = "Vellumtide Talk chat heads";
    heads.inner_size = {300, 200};
    heads.visible = false;
    heads.decorations = false;
    heads.always_on_top = true;
    heads.skip_taskbar = true;
    ASSERT_TRUE(webview_->create_window(heads, {}));
    EXPECT_FALSE(webview_->create_window(heads, {})) << "a second window with the label";
    EXPECT_TRUE(webview_->has_window(WindowLabel::heads));
    EXPECT_FALSE(webview_->has_window(WindowLabel::main));
    EXPECT_FALSE(webview_->is_visible(WindowLabel::heads));
    EXPECT_NE(webview_->native_handle(WindowLabel::heads), 0u) << "realised while hidden";
    EXPECT_EQ(webview_->native_handle(WindowLabel::main), 0u);
    EXPECT_EQ(webview_->current_url(WindowLabel::main), std::nullopt);

    ASSERT_TRUE(webview_->destroy_window(WindowLabel::heads));
    EXPECT_FALSE(webview_->has_window(WindowLabel::heads));
    EXPECT_EQ(events, std::vector<std::string>{"heads destroyed"});
    EXPECT_FALSE(webview_->destroy_window(WindowLabel::heads));
    EXPECT_FALSE(webview_->navigate(WindowLabel::heads, "about:blank"));
}

TEST_F(WebviewAdapter, ExitRunsTheExitHandlerThenEndsTheLoopWithTheStatus) {
    std::vector<std::string> order;
    webview_->set_exit_handler([&] { order.push_back("exit handler"); });
    std::thread([this] { webview_->exit(3); }).join();
    ASSERT_TRUE(testing::wait_until([&] { return loop_ended_with_.has_value(); }, page_timeout));
    EXPECT_EQ(loop_ended_with_, 3);
    EXPECT_EQ(order, std::vector<std::string>{"exit handler"});
    EXPECT_EQ(webview_->exit_status(), 3);
    // Once the loop has ended, callers on other threads do not wait for it.
    bool answered = false;
    std::thread([&] {
        (void)webview_->has_window(WindowLabel::main);
        answered = true;
    }).join();
    EXPECT_TRUE(answered);
}

// --- what WebKit keeps ---

// Cookies outlive the web view, as they must outlive the program: a sign-in cookie the
// server set (HttpOnly, Secure), one the page's script set, and the sign-in service's own;
// every folder WebKit writes to is the user's alone, even under umask 022.
TEST_F(WebviewAdapter, CookiesAreKeptForTheNextStartInFoldersOnlyTheUserCanRead) {
    testing::TempFolder home;
    fs::permissions(home.path(), static_cast<fs::perms>(0755));
    // An older install's data folder, open to others: its own mode is the program's
    // business (main), the web view's folders inside it are the adapter's.
    const fs::path data = home / "ai.vellumtide.talk";
    fs::create_directories(data / "webview");
    fs::permissions(data, static_cast<fs::perms>(0755));
    fs::permissions(data / "webview", static_cast<fs::perms>(0755));
    testing::write_bytes(data / "readable-control", "others may read this");
    fs::permissions(data / "readable-control", static_cast<fs::perms>(0644));

    server_->add_page(web_host(), "/app/sign-in",
                      {.body = "<title>signed in</title><script>document.cookie = "
                               "'vt_script=page; Path=/; Max-Age=86400; Secure';</script>",
                       .headers = "Set-Cookie: vt_session=server; Path=/; Max-Age=86400; "
                                  "Secure; HttpOnly\r\n"});
    server_->add_page(sign_in_host(), "/common/login",
                      {.body = "<title>sign-in service</title>",
                       .headers = "Set-Cookie: ms_session=service; Path=/; Max-Age=86400; "
                                  "Secure; HttpOnly\r\n"});
    server_->add_page(web_host(), "/app/again", {.body = "<title>again</title>"});
    server_->add_page(sign_in_host(), "/common/again", {.body = "<title>again</title>"});

    auto start = [&] {
        shell_.reset();
        webview_.reset();
        testing::drain_main_context();
        webview_ = std::make_unique<LinuxWebview>(webview_options(data));
        ASSERT_TRUE(webview_->create_window(main_window_spec(false), WebviewHandlers{}));
    };
    start();
    load(web("/app/sign-in"));
    EXPECT_EQ(eval("document.cookie").value_or("(no value)"), json("vt_script=page").dump());
    load(sign_in_origin() + "/common/login");

    // The next start.
    start();
    load(web("/app/again"));
    load(sign_in_origin() + "/common/again");
    std::map<std::string, std::string> sent;
    for (const auto& request : server_->seen_requests())
        sent[request.host + request.path] = request.cookie;
    const std::string web_cookies = sent[web_host() + "/app/again"];
    EXPECT_NE(web_cookies.find("vt_session=server"), std::string::npos) << web_cookies;
    EXPECT_NE(web_cookies.find("vt_script=page"), std::string::npos) << web_cookies;
    EXPECT_EQ(web_cookies.find("ms_session"), std::string::npos) << web_cookies;
    EXPECT_EQ(sent[sign_in_host() + "/common/again"], "ms_session=service");
    load(web("/app/again"));
    EXPECT_EQ(eval("document.cookie").value_or("(no value)"), json("vt_script=page").dump())
        << "HttpOnly stays hidden";

    for (const char* folder : {"webview", "webview-cache", "webview-filters"}) {
        SCOPED_TRACE(folder);
        struct stat info {};
        ASSERT_EQ(::stat((data / folder).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
    EXPECT_TRUE(fs::exists(data / "webview" / "cookies.sqlite"));
    if (!testing::can_become_another_user()) GTEST_SKIP() << "trying another user needs root";
    auto readable = testing::readable_by(data);
    ASSERT_TRUE(readable) << "could not try as another user";
    std::sort(readable->begin(), readable->end());
    EXPECT_EQ(*readable, (std::vector<fs::path>{data, data / "readable-control"}));
}

}  // namespace
}  // namespace vt
