/*
 * Tests the Dispatcher's path for a page's call: the name must be in a fixed command table and
 * have a body, the caller's window and page URL must be admitted for it, its arguments are decoded
 * by the table, and only then does a body run, on the main thread, on a worker, or deferred until
 * it replies. The fixture registers the integration commands and adds small bodies for other table
 * commands that return their decoded arguments, fail or throw, so each outcome shows which stage
 * decided it. Cases run through check, which calls CommandFixture::call and compares the ok flag
 * and the settled text. Later tests cover which thread runs and replies, deferred bodies that
 * settle once, and which registrations add and add_deferred accept.
 */
#include <atomic>
#include <future>
#include <stdexcept>

#include "command_fixture.hpp"
#include "commands/integrations.hpp"

namespace vt {
namespace {

using testing::app_page;
using testing::Settled;

struct Dispatch : testing::CommandFixture {
    // Counts entries into the duck_audio body; atomic because bodies may run on workers.
    std::atomic<int> duck_runs{0};

    void SetUp() override {
        ASSERT_TRUE(register_integration_commands(dispatcher));
        // The body makes its own window check, so RefusalByPermissionComesBeforeTheBodysOwnCheck
        // can show the dispatcher refuses first.
        add("duck_audio", [this](CommandCall& call) -> CommandOutcome {
            if (call.caller.label != WindowLabel::main) {
                return fail("only the main window plays messages");
            }
            ++duck_runs;
            return nullptr;
        });
        add("get_heads_info", [](CommandCall&) -> CommandOutcome {
            // ordered_json keeps insertion order, which BodyOutcomesPassThroughUnchanged relies
            // on.
            nlohmann::ordered_json info;
            info["visible"] = true;
            info["available"] = false;
            return info;
        });
        add("heads_focus", [](CommandCall& call) -> CommandOutcome {
            if (call.caller.label != WindowLabel::heads) {
                return fail("only the chat heads window takes this");
            }
            return call.args.boolean("on");
        });
        // An absent or null frame both yield false here.
        add("heads_region",
            [](CommandCall& call) -> CommandOutcome { return call.args.has("frame"); });
        add("set_tray_state", [](CommandCall& call) -> CommandOutcome {
            // Joins the decoded status with the decoded 32-bit unread count, so the reply shows
            // exactly what was decoded.
            return call.args.string("status") + ":" + std::to_string(call.args.u32("unread"));
        });
        add("ack_update_events",
            [](CommandCall& call) -> CommandOutcome { return call.args.u64("upto"); });
        // Answers with the number of reasons decoded.
        add("report_activity",
            [](CommandCall& call) -> CommandOutcome { return call.args.value("reasons").size(); });
        // Always fails, to show a body's error text reaches the page unchanged.
        add("notify",
            [](CommandCall&) -> CommandOutcome { return fail("message_id must be a UUID"); });
        // Throws, to show an exception becomes a generic failure naming the command.
        add("ptt_report",
            [](CommandCall&) -> CommandOutcome { throw std::runtime_error("body bug"); });
    }

    // ASSERT in a void helper returns only from the helper; the failure is still recorded against
    // the test.
    void add(std::string_view name, CommandBody body) {
        ASSERT_TRUE(dispatcher.add(name, std::move(body))) << name;
    }
};

struct Case {
    std::string_view name;
    std::string_view args;
    WindowLabel label;
    std::string url;
    bool ok;
    // For ok cases the compact JSON of the value, so a string value includes its quotes.
    std::string_view expected;  // compact JSON of the value, or the error
};

// Each case runs as a main-thread call, which settles before call returns, so results are checked
// in order.
void check(testing::CommandFixture& f, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::string(c.args) + " from " +
                     std::string(to_string(c.label)) + " on " + c.url);
        Settled got = f.call(c.name, c.args, c.label, c.url);
        EXPECT_EQ(got.ok, c.ok);
        EXPECT_EQ(got.text, c.expected);
    }
}

constexpr auto main_window = WindowLabel::main;
constexpr auto heads_window = WindowLabel::heads;

// The web origin is admitted with any path, query or fragment and with ":443" written out, but not
// with ":8443", plain http, another host or a host that merely starts with the origin; the window
// must be one the table lists for the command; an unknown name, including one differing by case, a
// trailing space or bytes after an embedded NUL, or a table name with no body, is reported as
// unknown.
TEST_F(Dispatch, AdmitsOnlyTheWebOriginInTheListedWindows) {
    const std::string origin(config::web_origin);
    check(*this,
          {
              {"get_heads_info", "{}", main_window, app_page(), true,
               R"({"visible":true,"available":false})"},
              {"get_heads_info", "{}", heads_window, app_page("/app/heads"), true,
               R"({"visible":true,"available":false})"},
              // Any path, query and fragment on the origin; the origin as a browser serialises it.
              {"get_heads_info", "{}", main_window, app_page("/other/page?x=1#frag"), true,
               R"({"visible":true,"available":false})"},
              {"get_heads_info", "{}", main_window, origin, true,
               R"({"visible":true,"available":false})"},
              {"get_heads_info", "{}", main_window, origin + ":443/app", true,
               R"({"visible":true,"available":false})"},
              {"heads_focus", R"({"on":true})", heads_window, app_page("/app/heads"), true, "true"},
              // Windows the table does not list for the command.
              {"heads_focus", R"({"on":true})", main_window, app_page(), false,
               "command heads_focus is not allowed from this page"},
              {"set_autostart", R"({"enabled":true})", heads_window, app_page("/app/heads"), false,
               "command set_autostart is not allowed from this page"},
              // Pages that are not on the web application origin.
              {"get_heads_info", "{}", main_window, "vellumtide://localhost/index.html", false,
               "command get_heads_info is not allowed from this page"},
              {"get_heads_info", "{}", main_window, "http://app.vellumtide.invalid/app", false,
               "command get_heads_info is not allowed from this page"},
              {"get_heads_info", "{}", main_window, origin + ":8443/app", false,
               "command get_heads_info is not allowed from this page"},
              {"get_heads_info", "{}", main_window, "https://evil.example/app", false,
               "command get_heads_info is not allowed from this page"},
              {"get_heads_info", "{}", main_window, origin + ".evil.example/app", false,
               "command get_heads_info is not allowed from this page"},
              {"get_heads_info", "{}", main_window, "about:blank", false,
               "command get_heads_info is not allowed from this page"},
              {"get_heads_info", "{}", main_window, "", false,
               "command get_heads_info is not allowed from this page"},
              {"get_heads_info", "{}", main_window, "not a url", false,
               "command get_heads_info is not allowed from this page"},
              // Names are exact.
              {"Get_heads_info", "{}", main_window, app_page(), false,
               "unknown command Get_heads_info"},
              {"get_heads_info ", "{}", main_window, app_page(), false,
               "unknown command get_heads_info "},
              {"no_such_command", "{}", main_window, app_page(), false,
               "unknown command no_such_command"},
              // A name is all of its bytes, U+0000 included.
              {std::string_view("get_heads_info\0x", 16), "{}", main_window, app_page(), false,
               std::string_view("unknown command get_heads_info\0x", 32)},
              // In the table but given no body.
              {"install_update", "{}", main_window, app_page(), false,
               "unknown command install_update"},
          });
}

// Each call is judged by its own page URL, however the calls of two windows interleave.
TEST_F(Dispatch, EachCallIsJudgedByItsOwnPage) {
    // Admission depends only on each call's own label and URL; a refused call between two admitted
    // ones changes neither.
    const std::string heads_page = app_page("/app/heads");
    const std::string evil = "https://evil.example/app";
    check(*this, {
                     {"get_heads_info", "{}", main_window, app_page(), true,
                      R"({"visible":true,"available":false})"},
                     {"get_heads_info", "{}", heads_window, evil, false,
                      "command get_heads_info is not allowed from this page"},
                     {"get_heads_info", "{}", main_window, app_page(), true,
                      R"({"visible":true,"available":false})"},
                     {"get_heads_info", "{}", main_window, evil, false,
                      "command get_heads_info is not allowed from this page"},
                     {"get_heads_info", "{}", heads_window, heads_page, true,
                      R"({"visible":true,"available":false})"},
                     {"get_heads_info", "{}", main_window, evil, false,
                      "command get_heads_info is not allowed from this page"},
                     {"get_heads_info", "{}", main_window, app_page(), true,
                      R"({"visible":true,"available":false})"},
                 });
}

// Order of checks: permission, then argument decoding, then the body; duck_runs stays 0 until all
// pass.
TEST_F(Dispatch, RefusalByPermissionComesBeforeTheBodysOwnCheck) {
    Settled got = call("duck_audio", R"({"on":true})", heads_window, app_page("/app/heads"));
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "command duck_audio is not allowed from this page");
    EXPECT_EQ(duck_runs, 0);

    // Wrong arguments from an admitted page do not reach the body either.
    got = call("duck_audio", R"({"on":"true"})");
    EXPECT_EQ(got.text, "invalid args for command duck_audio: key on: expected a boolean");
    EXPECT_EQ(duck_runs, 0);

    got = call("duck_audio", R"({"on":true})");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.text, "null");
    EXPECT_EQ(duck_runs, 1);
}

// Extra keys are ignored, key names must match exactly, a required key may be neither missing nor
// null, the arguments must be an object, the optional frame takes null, an array or an object, and
// the reasons array must hold only strings.
TEST_F(Dispatch, DecodesArgumentsByTheTable) {
    check(
        *this,
        {
            {"set_autostart", R"({"enabled":false,"extra":[1,2]})", main_window, app_page(), true,
             "false"},
            {"set_autostart", R"({"enabled":"true"})", main_window, app_page(), false,
             "invalid args for command set_autostart: key enabled: expected a boolean"},
            {"set_autostart", R"({"enabled":1})", main_window, app_page(), false,
             "invalid args for command set_autostart: key enabled: expected a boolean"},
            {"set_autostart", R"({})", main_window, app_page(), false,
             "invalid args for command set_autostart: key enabled: missing"},
            {"set_autostart", R"({"Enabled":true})", main_window, app_page(), false,
             "invalid args for command set_autostart: key enabled: missing"},
            {"set_autostart", R"({"enabled\u0000x":true})", main_window, app_page(), false,
             "invalid args for command set_autostart: key enabled: missing"},
            // Null stands for "none" only for optional arguments.
            {"set_autostart", R"({"enabled":null})", main_window, app_page(), false,
             "invalid args for command set_autostart: key enabled: expected a boolean"},
            {"set_autostart", "[]", main_window, app_page(), false,
             "invalid args for command set_autostart: the arguments must be a JSON object"},
            {"set_autostart", "null", main_window, app_page(), false,
             "invalid args for command set_autostart: the arguments must be a JSON object"},
            {"heads_region", R"({"shapes":[]})", heads_window, app_page("/app/heads"), true,
             "false"},
            {"heads_region", R"({"shapes":[],"frame":null})", heads_window, app_page("/app/heads"),
             true, "false"},
            {"heads_region", R"({"shapes":[],"frame":[0,0,10,10]})", heads_window,
             app_page("/app/heads"), true, "true"},
            {"heads_region", R"({"shapes":[],"frame":{"x":0,"y":0,"w":1,"h":1}})", heads_window,
             app_page("/app/heads"), true, "true"},
            {"heads_region", R"({"shapes":[],"frame":"0,0,10,10"})", heads_window,
             app_page("/app/heads"), false,
             "invalid args for command heads_region: key frame: expected an object or an array"},
            {"heads_region", R"({"frame":null})", heads_window, app_page("/app/heads"), false,
             "invalid args for command heads_region: key shapes: missing"},
            {"report_activity", R"({"playing":true,"receivingLive":false,"reasons":["dnd","x"]})",
             main_window, app_page(), true, "2"},
            {"report_activity", R"({"playing":true,"receivingLive":false,"reasons":["dnd",1]})",
             main_window, app_page(), false,
             "invalid args for command report_activity: key reasons: expected an array of strings"},
        });
}

// unread must fit 32 bits: 0 through 4294967295, with -0 read as 0, while -1, 1.0 and "3" are
// refused with distinct messages; upto takes the 64-bit maximum, and one past it is reported as
// not an integer.
TEST_F(Dispatch, UnsignedIntegersMustFitTheirWidth) {
    check(*this,
          {
              {"set_tray_state", R"({"status":"live","unread":0})", main_window, app_page(), true,
               R"("live:0")"},
              {"set_tray_state", R"({"status":"live","unread":-0})", main_window, app_page(), true,
               R"("live:0")"},
              {"set_tray_state", R"({"status":"live","unread":4294967295})", main_window,
               app_page(), true, R"("live:4294967295")"},
              {"set_tray_state", R"({"status":"live","unread":4294967296})", main_window,
               app_page(), false,
               "invalid args for command set_tray_state: key unread: integer out of range "
               "(at most 4294967295)"},
              {"set_tray_state", R"({"status":"live","unread":-1})", main_window, app_page(), false,
               "invalid args for command set_tray_state: key unread: expected a non-negative "
               "integer"},
              {"set_tray_state", R"({"status":"live","unread":1.0})", main_window, app_page(),
               false, "invalid args for command set_tray_state: key unread: expected an integer"},
              {"set_tray_state", R"({"status":"live","unread":"3"})", main_window, app_page(),
               false, "invalid args for command set_tray_state: key unread: expected an integer"},
              {"ack_update_events", R"({"upto":18446744073709551615})", main_window, app_page(),
               true, "18446744073709551615"},
              {"ack_update_events", R"({"upto":18446744073709551616})", main_window, app_page(),
               false, "invalid args for command ack_update_events: key upto: expected an integer"},
          });
}

// For set_autostart a repeated key keeps its last value; for heads_region any repeated key, even
// inside a shape, is a JSON error.
TEST_F(Dispatch, RepeatedKeysAreRefusedOnlyWhereTheTableSaysSo) {
    check(*this,
          {
              // The last occurrence wins.
              {"set_autostart", R"({"enabled":true,"enabled":false})", main_window, app_page(),
               true, "false"},
              {"heads_region", R"({"shapes":[],"shapes":[]})", heads_window, app_page("/app/heads"),
               false,
               R"(invalid args for command heads_region: invalid JSON: duplicate key "shapes")"},
              // At any depth: a shape naming x twice is not silently read as its last x.
              {"heads_region", R"({"shapes":[{"x":1,"x":2,"y":0,"w":1,"h":1,"r":0}]})",
               heads_window, app_page("/app/heads"), false,
               R"(invalid args for command heads_region: invalid JSON: duplicate key "x")"},
          });
}

TEST_F(Dispatch, MalformedArgumentTextIsADecodingError) {
    // Empty text, an unclosed object, trailing text after a valid object and a misspelt literal
    // are all decoding errors.
    for (std::string_view text : {"", "{", R"({"enabled":true} x)", "{\"enabled\":tru}"}) {
        SCOPED_TRACE(text);
        Settled got = call("set_autostart", text);
        EXPECT_FALSE(got.ok);
        EXPECT_TRUE(got.text.starts_with("invalid args for command set_autostart: ")) << got.text;
    }
    // No malformed call reached the autostart body.
    EXPECT_EQ(sim.autostart.registrations, 0);
}

// Arguments the page could not write as JSON (a cycle, a BigInt) are an argument error of
// an admitted call; a call that is not admitted is refused for that first.
TEST_F(Dispatch, ArgumentsThatAreNotJsonAreAnArgumentError) {
    struct Unwritable {
        std::string_view name;
        WindowLabel label;
        std::string url;
        std::string_view expected;
    };
    // No argument text is checked last: an unknown name is reported as unknown and an unadmitted
    // page or window as not allowed before the arguments are looked at.
    for (const auto& [name, label, url, expected] : std::initializer_list<Unwritable>{
             {"set_autostart", main_window, app_page(),
              "invalid args for command set_autostart: "
              "the arguments cannot be written as JSON"},
             {"get_autostart", main_window, app_page(),
              "invalid args for command get_autostart: "
              "the arguments cannot be written as JSON"},
             {"no_such_command", main_window, app_page(), "unknown command no_such_command"},
             {"set_autostart", main_window, "https://evil.example/app",
              "command set_autostart is not allowed from this page"},
             {"set_autostart", heads_window, app_page("/app/heads"),
              "command set_autostart is not allowed from this page"},
         }) {
        SCOPED_TRACE(std::string(name) + " from " + url);
        Settled got = call(name, std::nullopt, label, url);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.text, expected);
    }
    EXPECT_EQ(sim.autostart.registrations, 0);
}

TEST_F(Dispatch, BodyOutcomesPassThroughUnchanged) {
    Settled got = call("notify", R"({"kind":"message","messageId":"x","title":"t","body":"b"})");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "message_id must be a UUID");

    // Key order is the body's, not sorted.
    got = call("get_heads_info", "{}");
    EXPECT_EQ(got.text, R"({"visible":true,"available":false})");

    // The exception text is not passed on; only the command's name appears in the error.
    got = call("ptt_report", R"({"recorder":"idle"})");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "command ptt_report failed unexpectedly");
}

// dispatch_parsed takes an already parsed JSON value and applies the same argument and permission
// checks as dispatch.
TEST_F(Dispatch, ParsedArgumentsAreCheckedTheSameWay) {
    std::optional<Settled> got;
    auto keep = [&](CommandOutcome outcome) { got = testing::settled(outcome); };
    dispatcher.dispatch_parsed("set_autostart", nlohmann::json{{"enabled", true}},
                               Caller{main_window, app_page()}, keep);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "true");
    dispatcher.dispatch_parsed("set_autostart", nlohmann::json{{"enabled", "true"}},
                               Caller{main_window, app_page()}, keep);
    EXPECT_EQ(got->text, "invalid args for command set_autostart: key enabled: expected a boolean");
    dispatcher.dispatch_parsed("set_autostart", nlohmann::json{{"enabled", true}},
                               Caller{main_window, "https://evil.example/"}, keep);
    EXPECT_EQ(got->text, "command set_autostart is not allowed from this page");
}

// add accepts only a name in the table, spelt exactly, that has no body yet, and only a non-empty
// body.
TEST_F(Dispatch, RegistrationIsLimitedToTheTable) {
    auto body = [](CommandCall&) -> CommandOutcome { return nullptr; };
    EXPECT_FALSE(dispatcher.add("no_such_command", body));
    EXPECT_FALSE(dispatcher.add("Install_update", body));
    EXPECT_FALSE(dispatcher.add("set_autostart", body));  // already has one
    EXPECT_FALSE(dispatcher.add("install_update", CommandBody{}));
    EXPECT_TRUE(dispatcher.add("install_update", body));
}

// ---- execution threads ----

TEST_F(Dispatch, TaskCommandsRunAndReplyOnAWorker) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<std::thread::id> body_thread{};
    // set_hotkey runs on a worker: dispatch returns while the body waits for release.
    add("set_hotkey", [&](CommandCall& call) -> CommandOutcome {
        body_thread = std::this_thread::get_id();
        released.wait();  // a capture waits for the user; the main thread must not
        return call.args.value("request").value("action", std::string());
    });

    dispatcher.dispatch("set_hotkey", std::string_view(R"({"request":{"action":"talk"}})"),
                        Caller{main_window, app_page()}, replies.reply());
    // The call has returned while the body still waits; main-thread commands go on.
    EXPECT_EQ(replies.count(), 0u);
    // A main-thread command still settles while the task body is blocked.
    EXPECT_EQ(call("get_autostart", "{}").text, "false");

    release.set_value();
    // wait_for gives up after ten seconds, so a reply that never comes fails the test instead of
    // hanging it.
    auto got = replies.wait_for(1);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->ok);
    EXPECT_EQ(got->text, R"("talk")");
    // The reply comes from the worker that ran the body, not from the dispatching thread.
    EXPECT_NE(got->thread, std::this_thread::get_id());
    EXPECT_EQ(got->thread, body_thread.load());
}

TEST_F(Dispatch, TaskCommandsAreRefusedBeforeTheyAreQueued) {
    std::atomic<int> runs{0};
    add("set_heads", [&](CommandCall&) -> CommandOutcome {
        ++runs;
        return nullptr;
    });
    // Refusals settle at once on the calling thread.
    Settled got = call("set_heads", R"({"enabled":"yes"})");
    EXPECT_EQ(got.text, "invalid args for command set_heads: key enabled: expected a boolean");
    EXPECT_EQ(got.thread, std::this_thread::get_id());
    got = call("set_heads", R"({"enabled":true})", heads_window, app_page("/app/heads"));
    EXPECT_EQ(got.text, "command set_heads is not allowed from this page");
    // Destroying the pool drains its queue, so runs being 0 afterwards shows nothing was queued.
    pool.reset();  // runs whatever was queued
    EXPECT_EQ(runs, 0);
}

// A main-thread command runs its body and settles on the thread that dispatched it.
TEST_F(Dispatch, MainThreadCommandsSettleWhileTheCallIsHandled) {
    std::thread::id body_thread;
    add("get_hotkeys", [&](CommandCall&) -> CommandOutcome {
        body_thread = std::this_thread::get_id();
        return nullptr;
    });
    Settled got = call("get_hotkeys", "{}");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(body_thread, std::this_thread::get_id());
    EXPECT_EQ(got.thread, std::this_thread::get_id());
}

// A body that needs another process's answer settles the call later; the call returns at
// once and the page's promise settles exactly once.
TEST_F(Dispatch, DeferredBodiesSettleOnceWhenTheirAnswerComes) {
    std::vector<Reply> waiting;
    // A deferred body receives the Reply and keeps it; the call settles only when that Reply is
    // invoked.
    ASSERT_TRUE(dispatcher.add_deferred("get_hotkeys", [&](CommandCall& call, Reply reply) {
        EXPECT_EQ(call.caller.label, main_window);
        waiting.push_back(std::move(reply));
    }));
    dispatcher.dispatch("get_hotkeys", std::string_view("{}"), Caller{main_window, app_page()},
                        replies.reply());
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(replies.count(), 0u);
    waiting.front()(nlohmann::ordered_json(7));
    // A second answer is dropped: the count stays at one and the first value is what settled.
    waiting.front()(fail("a second answer"));
    ASSERT_EQ(replies.count(), 1u);
    EXPECT_EQ(replies.wait_for(1)->text, "7");
    // Refusals still settle while the call is handled, and never reach the body.
    EXPECT_EQ(call("get_hotkeys", "{}", heads_window, app_page("/app/heads")).text,
              "command get_hotkeys is not allowed from this page");
    EXPECT_EQ(waiting.size(), 1u);
}

TEST_F(Dispatch, ADeferredBodyThatThrowsSettlesOnce) {
    // A throw after replying leaves that reply as the outcome; a throw before any reply settles
    // the call with the generic failure.
    ASSERT_TRUE(dispatcher.add_deferred("get_hotkeys", [](CommandCall&, Reply reply) {
        reply(nlohmann::ordered_json("answered"));
        throw std::runtime_error("body bug after the answer");
    }));
    ASSERT_TRUE(dispatcher.add_deferred(
        "get_app_info", [](CommandCall&, Reply) { throw std::runtime_error("body bug"); }));
    EXPECT_EQ(call("get_hotkeys", "{}").text, R"("answered")");
    EXPECT_EQ(call("get_app_info", "{}").text, "command get_app_info failed unexpectedly");
}

// add_deferred accepts only a main-thread command of the table, spelt exactly, that has no body
// yet, with a non-empty body; set_heads runs on a worker and is refused.
TEST_F(Dispatch, DeferredBodiesOnlyForMainThreadCommandsOfTheTable) {
    auto body = [](CommandCall&, Reply) {};
    EXPECT_FALSE(dispatcher.add_deferred("set_heads", body));  // runs on a worker
    EXPECT_FALSE(dispatcher.add_deferred("no_such_command", body));
    EXPECT_FALSE(dispatcher.add_deferred("duck_audio", body));  // already has one
    EXPECT_FALSE(dispatcher.add_deferred("get_hotkeys", DeferredBody{}));
    EXPECT_TRUE(dispatcher.add_deferred("get_hotkeys", body));
}

}  // namespace
}  // namespace vt
