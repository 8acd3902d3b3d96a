// Message toasts through org.freedesktop.Notifications: the real adapter and the core over
// the sim windows, against a notification service the test serves on a bus of its own, and
// once against the dunst daemon on an Xvfb of the test's own.
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/toast_commands.hpp"
#include "config/settings.hpp"
#include "core/text.hpp"
#include "core/worker_pool.hpp"
#include "notification_server.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/linux/linux_toasts.hpp"
#include "platform/linux/page_bridge.hpp"
#include "platform/sim/sim_platform.hpp"
#include "presence/message_toasts.hpp"
#include "support/xvfb_server.hpp"

extern char** environ;

namespace vt {
namespace {

using testing::NotificationServer;
using testing::wait_until;

const AppIdentity product{std::string(config::product_name), std::string(config::identifier)};
constexpr std::string_view message_a = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view message_b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string page(std::string_view path) {
    return std::string(config::web_origin) + std::string(path);
}

std::string notify_args(std::string_view message, std::string_view title_json,
                        std::string_view body_json) {
    return R"({"kind":"dm","messageId":")" + std::string(message) + R"(","title":)" +
           std::string(title_json) + R"(,"body":)" + std::string(body_json) + "}";
}

// The core over the sim windows, with the real toasts adapter on `bus_address`; the main
// window is shown on the web application, behind another application.
struct ToastShell {
    explicit ToastShell(std::string bus_address) : toasts(product, std::move(bus_address)) {
        must_succeed(register_toast_commands(dispatcher), "registering the toast commands");
        WindowSpec spec;
        spec.label = WindowLabel::main;
        must_succeed(sim.webview.create_window(spec, {}), "creating main");
        must_succeed(sim.webview.navigate(WindowLabel::main, page("/app")), "loading /app");
        sim.foreground.window = 0x4242;
    }

    // Dispatches the call and returns at once; the page's promise settles into *got: the
    // JSON text of the value, or "error: ...".
    std::shared_ptr<std::string> start(std::string_view name, std::string_view args_json) {
        auto got = std::make_shared<std::string>();
        dispatcher.dispatch(name, std::string(args_json), Caller{WindowLabel::main, page("/app")},
                            [got](CommandOutcome outcome) {
                                *got = outcome ? outcome->dump() : "error: " + outcome.error();
                            });
        return got;
    }
    // What the page's promise settles with, once the service has answered.
    std::string call(std::string_view name, std::string_view args_json) {
        auto got = start(name, args_json);
        if (!wait_until([&] { return !got->empty(); })) return "<no reply>";
        return *got;
    }

    sim::SimPlatform sim;
    LinuxToasts toasts;
    WorkerPool pool{1};
    ShellContext shell{sim.platform({.toasts = &toasts}), {}, {}, pool, false, {}};
    Dispatcher dispatcher{shell};
};

struct OwnBus : ::testing::Test {
    void SetUp() override { ASSERT_EQ(bus.error(), ""); }
    testing::PrivateBus bus;
};

using ToastsOverTheService = OwnBus;

TEST_F(ToastsOverTheService, SilentPlainTextFromTheApplication) {
    struct Case {
        bool body_markup;  // the service reads bodies as markup
        std::string expected_body;
    };
    for (const auto& [body_markup, expected_body] :
         std::vector<Case>{{false, "<b>&amp; x"}, {true, "&lt;b&gt;&amp;amp; x"}}) {
        SCOPED_TRACE(body_markup ? "body-markup" : "plain bodies");
        NotificationServer server(bus.address(),
                                  body_markup ? std::vector<std::string>{"actions", "body-markup"}
                                              : std::vector<std::string>{"actions", "body"});
        ASSERT_TRUE(server.owns_name());
        ToastShell app(bus.address());
        EXPECT_EQ(app.call("notify", notify_args(message_a, R"("<b>&amp;\u0007")",
                                                 R"("  <b>&amp; x \u0007 ")")),
                  "1");
        EXPECT_EQ(app.call("notify", notify_args(message_a, R"("\u0001 \u001b ")", R"("  ")")),
                  "2");
        auto calls = server.notified();
        ASSERT_EQ(calls.size(), 2u);
        const auto& first = calls[0];
        EXPECT_EQ(first.app_name, "Vellumtide Talk");
        EXPECT_EQ(first.app_icon, "ai.vellumtide.talk");
        EXPECT_EQ(first.summary, "<b>&amp;");  // a summary is never markup
        EXPECT_EQ(first.body, expected_body);
        EXPECT_EQ(first.hints.at("suppress-sound"), "true");
        EXPECT_EQ(first.hints.at("desktop-entry"), "'ai.vellumtide.talk'");
        EXPECT_EQ(first.actions, (std::vector<std::string>{"default", "Open"}));
        EXPECT_EQ(first.expire_timeout, -1);
        EXPECT_EQ(first.replaces_id, 0u);
        EXPECT_EQ(calls[1].summary, "New message in Vellumtide Talk");
        EXPECT_EQ(calls[1].body, "Open to hear it.");
    }
}

TEST_F(ToastsOverTheService, TextsFromThePageArriveClean) {
    NotificationServer server(bus.address(), {"body"});
    ASSERT_TRUE(server.owns_name());
    ToastShell app(bus.address());
    // As the bridge hands them over: a lone surrogate becomes U+FFFD before decoding.
    const std::string lone = replace_lone_surrogates(
        notify_args(message_a, R"("a\ud800b\udc00")", R"("\u202eevil\u202c \u200f")"));
    EXPECT_EQ(app.call("notify", lone), "1");
    std::string long_title = "\"";
    for (int i = 0; i < 2500; ++i) long_title += "abc ";  // 10 kB
    long_title += "\"";
    EXPECT_EQ(app.call("notify", notify_args(message_b, long_title, R"("b")")), "2");

    auto calls = server.notified();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].summary, "a\uFFFDb\uFFFD");
    EXPECT_EQ(calls[0].body, "\u202eevil\u202c \u200f");  // bidi marks are no white space
    EXPECT_EQ(count_code_points(calls[1].summary), 79u);  // 80, the last a trimmed blank
    for (const auto& call : calls) {
        EXPECT_TRUE(is_valid_utf8(call.summary));
        EXPECT_TRUE(is_valid_utf8(call.body));
    }
}

TEST_F(ToastsOverTheService, DefaultActionOpensTheMessage) {
    NotificationServer server(bus.address(), {"actions"});
    ASSERT_TRUE(server.owns_name());
    ToastShell app(bus.address());
    ASSERT_TRUE(app.sim.webview.hide(WindowLabel::main));
    ASSERT_TRUE(app.sim.webview.navigate(WindowLabel::main, "vellumtide://localhost/index.html"));
    EXPECT_EQ(app.call("notify", notify_args(message_b, R"("x")", R"("y")")), "1");
    EXPECT_EQ(app.call("notify", notify_args(message_a, R"("x")", R"("y")")), "2");
    auto calls = server.notified();
    ASSERT_EQ(calls.size(), 2u);

    // Another action of the same notification opens nothing.
    server.click(calls[1].id, "other", false);
    server.click(calls[1].id);
    const std::string target = page("/app/m/") + std::string(message_a);
    ASSERT_TRUE(
        wait_until([&] { return app.sim.webview.window(WindowLabel::main)->url == target; }));
    auto main = app.sim.webview.window(WindowLabel::main);
    // /app, the offline page, then the message: once, though two actions came.
    EXPECT_EQ(main->navigations.size(), 3u);
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
}

TEST_F(ToastsOverTheService, RetractClosesEveryToastOfTheMessage) {
    NotificationServer server(bus.address(), {"actions"});
    ASSERT_TRUE(server.owns_name());
    ToastShell app(bus.address());
    EXPECT_EQ(app.call("notify", notify_args(message_a, R"("1")", R"("")")), "1");
    EXPECT_EQ(app.call("notify", notify_args(message_b, R"("2")", R"("")")), "2");
    EXPECT_EQ(app.call("notify", notify_args(message_a, R"("3")", R"("")")), "3");
    auto calls = server.notified();
    ASSERT_EQ(calls.size(), 3u);
    std::string upper(message_a);
    for (char& c : upper) c = ascii_upper(c);
    EXPECT_EQ(app.call("retract_toast", R"({"messageId":")" + upper + "\"}"), "2");
    // Hidden, then taken out of the history: each notification is closed once.
    EXPECT_TRUE(wait_until([&] { return server.closed().size() >= 2; }));
    EXPECT_EQ(app.call("retract_toast", R"({"messageId":")" + std::string(message_b) + "\"}"), "1");
    EXPECT_TRUE(wait_until([&] { return server.closed().size() >= 3; }));
    testing::drain_main_context();
    EXPECT_EQ(server.closed(), (std::vector<std::uint32_t>{calls[0].id, calls[2].id, calls[1].id}));
}

// A service that takes its time (just started, or busy) never holds the caller: the call
// returns before the service has answered, and the page's promise settles afterwards. A
// toast taken back meanwhile is closed as soon as the service names it, once.
TEST_F(ToastsOverTheService, ASlowServiceNeverHoldsTheCaller) {
    NotificationServer server(bus.address(), {"actions"}, std::chrono::milliseconds(1500));
    ASSERT_TRUE(server.owns_name());
    ToastShell app(bus.address());
    auto first = app.start("notify", notify_args(message_a, R"("1")", R"("")"));
    auto second = app.start("notify", notify_args(message_b, R"("2")", R"("")"));
    EXPECT_EQ(*first, "");
    EXPECT_EQ(server.notify_answers(), 0u);
    EXPECT_EQ(app.call("retract_toast", R"({"messageId":")" + std::string(message_a) + "\"}"), "1");
    ASSERT_TRUE(wait_until([&] { return !first->empty() && !second->empty(); }));
    EXPECT_EQ(*first, "1");
    EXPECT_EQ(*second, "2");
    auto calls = server.notified();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(wait_until([&] { return !server.closed().empty(); }));
    testing::drain_main_context();
    EXPECT_EQ(server.closed(), std::vector<std::uint32_t>{calls[0].id});
    // The other stays, and opens its message.
    ASSERT_TRUE(app.sim.webview.hide(WindowLabel::main));
    server.click(calls[1].id);
    EXPECT_TRUE(wait_until([&] {
        return app.sim.webview.window(WindowLabel::main)->url ==
               page("/app/m/") + std::string(message_b);
    }));
}

// The capabilities are asked once per service process: again when another process takes
// the name (the service restarted, or another desktop's took over), whose answer counts
// from then on.
TEST_F(ToastsOverTheService, CapabilitiesFollowTheServicesOwner) {
    ToastShell app(bus.address());
    std::vector<testing::NotifyCall> first_calls;
    {
        NotificationServer plain(bus.address(), {"actions", "body"});
        ASSERT_TRUE(plain.owns_name());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(app.call("notify", notify_args(message_a, R"("t")", R"("<b>")")),
                      std::to_string(i + 1));
        EXPECT_EQ(plain.capability_requests(), 1u);
        first_calls = plain.notified();
    }
    ASSERT_EQ(first_calls.size(), 3u);
    EXPECT_EQ(first_calls[2].body, "<b>");

    NotificationServer markup(bus.address(), {"actions", "body-markup"});
    ASSERT_TRUE(markup.owns_name());
    // Asked as soon as the new owner appears, before any toast needs it.
    EXPECT_TRUE(wait_until([&] { return markup.capability_requests() == 1; }));
    EXPECT_EQ(app.call("notify", notify_args(message_a, R"("t")", R"("<b>")")), "4");
    EXPECT_EQ(app.call("notify", notify_args(message_a, R"("t")", R"("<b>")")), "5");
    EXPECT_EQ(markup.capability_requests(), 1u);
    auto calls = markup.notified();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].body, "&lt;b&gt;");
}

// Shows a toast through the adapter and waits for the service's answer.
std::shared_ptr<ShownToast> show_and_wait(LinuxToasts& toasts, ToastContent content,
                                          std::function<void()> activated,
                                          std::string* error = nullptr) {
    auto answer = std::make_shared<std::optional<Result<ToastDelivery>>>();
    auto toast = toasts.show(content, std::move(activated),
                             [answer](Result<ToastDelivery> got) { *answer = std::move(got); });
    EXPECT_TRUE(toast);
    if (!wait_until([&] { return answer->has_value(); })) return nullptr;
    if (!**answer) {
        if (error != nullptr) *error = (*answer)->error();
        return nullptr;
    }
    if (***answer != ToastDelivery::shown) return nullptr;
    return toast;
}

TEST_F(ToastsOverTheService, HistoryRemovalReachesAToastNobodyHolds) {
    NotificationServer server(bus.address(), {"actions"});
    ASSERT_TRUE(server.owns_name());
    LinuxToasts toasts(product, bus.address());
    int clicks = 0;
    auto shown =
        show_and_wait(toasts, ToastContent{"5", "qx-message", "t", "b"}, [&] { ++clicks; });
    ASSERT_TRUE(shown);
    const std::uint32_t id = server.notified().at(0).id;
    shown.reset();  // let go, as the shown-toast list does past its limit
    server.click(id);
    // Its handler went with it.
    EXPECT_FALSE(wait_until([&] { return clicks > 0; }, std::chrono::milliseconds(300)));

    auto again = show_and_wait(toasts, ToastContent{"6", "qx-message", "t", "b"}, [] {});
    ASSERT_TRUE(again);
    const std::uint32_t held_id = server.notified().at(1).id;
    again.reset();
    ASSERT_TRUE(toasts.remove_from_history("6", "qx-message"));
    EXPECT_TRUE(wait_until([&] { return !server.closed().empty(); }));
    EXPECT_EQ(server.closed(), std::vector<std::uint32_t>{held_id});
    // Another group's tag is another toast, and a closed one is not closed again.
    ASSERT_TRUE(toasts.remove_from_history("6", "other"));
    ASSERT_TRUE(toasts.remove_from_history("6", "qx-message"));
    EXPECT_FALSE(
        wait_until([&] { return server.closed().size() > 1; }, std::chrono::milliseconds(300)));
}

TEST_F(ToastsOverTheService, NoServiceMeansNoToastAndNoError) {
    {
        ToastShell app(bus.address());  // nobody owns the name, and nobody is started
        EXPECT_EQ(app.call("notify", notify_args(message_a, R"("t")", R"("b")")), "0");
        EXPECT_EQ(app.call("retract_toast", R"({"messageId":")" + std::string(message_a) + "\"}"),
                  "0");
    }
    ToastShell nowhere("unix:path=/nonexistent/vt-bus");
    EXPECT_EQ(nowhere.call("notify", notify_args(message_a, R"("t")", R"("b")")), "0");
}

TEST_F(ToastsOverTheService, AClickOnAWarningIsATapThatOpensNoMessage) {
    NotificationServer server(bus.address(), {"actions"});
    ASSERT_TRUE(server.owns_name());
    LinuxNotifier notifier(product.name, bus.address());
    std::vector<NotificationAction> heard;
    notifier.set_action_listener([&](const NotificationAction& a) { heard.push_back(a); });
    ASSERT_TRUE(notifier.notify("Ctrl+Alt+Space is taken", "Pick another talk key."));
    ASSERT_TRUE(notifier.notify("Second", "warning"));
    // Taps count once the service has named the notifications.
    ASSERT_TRUE(wait_until([&] { return server.notify_answers() == 2; }));
    testing::drain_main_context();
    auto calls = server.notified();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "Open"}));

    server.click(calls[1].id);
    server.click(calls[0].id);
    ASSERT_TRUE(wait_until([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard[0].action, "tap");
    EXPECT_EQ(heard[0].notification_id, -2);
    EXPECT_EQ(heard[1].notification_id, -1);
    // Not ours: ignored.
    server.click(999);
    EXPECT_FALSE(wait_until([&] { return heard.size() > 2; }, std::chrono::milliseconds(300)));
}

// --- the dunst daemon ---

// dunst on a display and bus of the test's own, with an empty configuration of the test's
// own; stopped when the object goes away.
class Dunst {
public:
    Dunst(const std::string& display, const std::string& bus_address) {
        config_ = (folder_ / "dunstrc").string();
        testing::write_bytes(config_, "[global]\n");
        std::vector<std::string> env{
            "DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
            "HOME=" + folder_.path().string(), "XDG_CONFIG_HOME=" + folder_.path().string(),
            "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& each : env) envp.push_back(each.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{"dunst", "-config", config_};
        std::vector<char*> argv;
        for (auto& each : args) argv.push_back(each.data());
        argv.push_back(nullptr);
        started_ = posix_spawnp(&pid_, "dunst", nullptr, nullptr, argv.data(), envp.data()) == 0;
        if (!started_) pid_ = -1;
    }
    ~Dunst() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    bool started() const { return started_; }

private:
    testing::TempFolder folder_;
    std::string config_;
    pid_t pid_ = -1;
    bool started_ = false;
};

std::uint32_t dunst_count(testing::BusClient& client, const char* property) {
    auto value = client.property("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                 "org.dunstproject.cmd0", property);
    return value ? g_variant_get_uint32(value.get()) : 9999u;
}

TEST_F(OwnBus, DunstShowsOpensAndClosesAToast) {
    testing::XvfbServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    Dunst dunst(x.display(), bus.address());
    if (!dunst.started()) GTEST_SKIP() << "dunst is not installed";
    testing::BusClient client(bus.address());
    ASSERT_TRUE(wait_until([&] { return client.name_has_owner("org.freedesktop.Notifications"); }))
        << "dunst did not take the notification service";
    auto shown_now = [&] {
        return dunst_count(client, "displayedLength") + dunst_count(client, "waitingLength");
    };

    LinuxToasts toasts(product, bus.address());
    int clicks = 0;
    std::string error;
    auto shown = show_and_wait(
        toasts, ToastContent{"1", "qx-message", "<b>&amp;", "hello"}, [&] { ++clicks; }, &error);
    ASSERT_TRUE(shown) << "dunst showed nothing: " << error;
    ASSERT_TRUE(wait_until([&] { return shown_now() == 1; }));

    // dunst's own "invoke the action of the first notification", as a click does it.
    auto invoked =
        client.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                    "org.dunstproject.cmd0", "NotificationAction", g_variant_new("(u)", 0u));
    ASSERT_EQ(invoked.error, "");
    ASSERT_TRUE(wait_until([&] { return clicks == 1; }));

    auto second = show_and_wait(toasts, ToastContent{"2", "qx-message", "t", "b"}, [] {});
    ASSERT_TRUE(second);
    ASSERT_TRUE(wait_until([&] { return shown_now() >= 1; }));
    ASSERT_TRUE(toasts.hide(*second));
    EXPECT_TRUE(wait_until([&] { return shown_now() == 0; }));
}

}  // namespace
}  // namespace vt
