/*
 * Checks message toasts: text cleaning, kind words, the message page URL, then notify_message,
 * retract_toast and activate_toast on a simulated platform. notify checks kind then UUID, takes
 * the next id (from 1, starting over after the largest 32-bit value) and settles 0 without a toast
 * while main is visible, unminimised and in front; otherwise it indexes the id under its message,
 * at most 200 entries, and holds the toast object. Retraction hides each toast of a message and
 * removes it from the desktop's history; a click or notifier tap opens the message in main. Last
 * come the dispatcher's commands.
 */
#include "presence/message_toasts.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/toast_commands.hpp"
#include "core/text.hpp"
#include "unit/commands/command_fixture.hpp"

namespace vt {
namespace {

using testing::app_page;
using testing::Settled;

// Lower-case UUIDs used as message ids; ascii_upper_copy gives a second spelling of the same id.
constexpr std::string_view message_a = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view message_b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Only the label is set; every other field keeps its default.
WindowSpec main_spec() {
    WindowSpec spec;
    spec.label = WindowLabel::main;
    return spec;
}

std::string ascii_upper_copy(std::string_view text) {
    std::string out(text);
    // Upper-cases each char through ascii_upper; the retraction tests use it to show ids match
    // whatever their case.
    for (char& c : out) c = ascii_upper(c);
    return out;
}

std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    // Concatenates text the given number of times; 0 gives an empty string.
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// What `notify` settles with, kept where a late answer can still reach it.
class NotifyAnswer {
public:
    // Each callback holds its own copy of the shared pointer, so an answer arriving after this
    // NotifyAnswer is gone still lands in the slot; a second answer fails the test.
    ToastIdDone done() {
        return [value = value_](Result<std::int32_t> id) {
            EXPECT_FALSE(value->has_value()) << "notify settled twice";
            *value = std::move(id);
        };
    }
    bool settled() const { return value_->has_value(); }
    // The id, or the error text; "<not settled>" while the desktop has not answered.
    std::string text() const {
        if (!settled()) return "<not settled>";
        const auto& id = **value_;
        // A successful result prints the id in decimal; a failed one gives its error text.
        return id ? std::to_string(*id) : id.error();
    }

private:
    // Shared between this object and every callback done() hands out.
    std::shared_ptr<std::optional<Result<std::int32_t>>> value_ =
        std::make_shared<std::optional<Result<std::int32_t>>>();
};

// `notify` on a desktop that answers at once: it settles before it returns.
Result<std::int32_t> notify_now(ShellContext& cx, std::string_view kind, std::string_view message,
                                std::string_view title, std::string_view body) {
    // got lives in this stack frame, so the callback must run before notify_message returns; if it
    // did not, the expectation fails and a failure reading <not settled> is returned.
    std::optional<Result<std::int32_t>> got;
    notify_message(cx, kind, message, title, body,
                   [&got](Result<std::int32_t> id) { got = std::move(id); });
    EXPECT_TRUE(got.has_value()) << "notify did not settle at once";
    return got.value_or(fail("<not settled>"));
}

// A shell with the main window created and shown on the web application, behind another
// application unless a test brings it to the front.
struct Toasts : testing::CommandFixture {
    // Registers the toast commands, then creates, shows and navigates main; a foreground handle
    // other than main's keeps notify from being suppressed unless bring_main_to_front is called.
    void SetUp() override {
        ASSERT_TRUE(register_toast_commands(dispatcher));
        ASSERT_TRUE(sim.webview.create_window(main_spec(), {}));
        ASSERT_TRUE(sim.webview.show(WindowLabel::main));
        ASSERT_TRUE(sim.webview.navigate(WindowLabel::main, app_page("/app/c/inbox?x=1#top")));
        sim.foreground.window = 0x9999;  // some other application
    }

    void bring_main_to_front() {
        sim.foreground.window = sim.webview.native_handle(WindowLabel::main);
    }

    std::int32_t notify(std::string_view message = message_a, std::string_view title = "Ann",
                        std::string_view body = "Listen") {
        auto id = notify_now(shell, "dm", message, title, body);
        // A failed notify is reported with its error and read as −1.
        EXPECT_TRUE(id) << id.error();
        return id.value_or(-1);
    }

    // index_size counts message entries; held_toasts counts the toast objects still held, which
    // can be fewer.
    std::size_t index_size() {
        return shell.state.toasts.with([](ToastSection& s) { return s.index.size(); });
    }
    std::size_t held_toasts() {
        return shell.records.shown_toasts.with([](ShownToastList& l) { return l.pairs.size(); });
    }
    std::vector<std::string> navigations() {
        // Every URL main was navigated to, starting with the fixture's own inbox page.
        return sim.webview.window(WindowLabel::main)->navigations;
    }
};

TEST(ToastText, CleanedCutTrimmedOrDefault) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string default_text = "DEFAULT";
    // In the fourth case the 50 BEL controls go first, leaving 81 characters, which are cut to the
    // 80 b's, so the c is lost.
    const std::vector<Case> cases{
        {repeat("a", 100), 80, repeat("a", 80)},
        {repeat("é", 100), 80, repeat("é", 80)},  // characters, not bytes
        {repeat("😀", 201), 200, repeat("😀", 200)},
        // Controls do not count towards the limit: they are gone before the cut.
        {repeat("\x07", 50) + repeat("b", 80) + "c", 80, repeat("b", 80)},
        {"  hello \a ", 200, "hello"},
        {"\x01\x1f \t\r\n\x7f\u0085\u009f  ", 80, default_text},  // C0, DEL, C1 and blanks
        {"", 80, default_text},
        {"\u3000\u00a0\u2003Hi\u2028\u205f", 80, "Hi"},  // Unicode white space at both ends
        {"a\u200bb", 80, "a\u200bb"},                    // zero-width space is not white space
        // Bidi marks and overrides are not controls by code: kept, text stays whole UTF-8.
        {"\u200f\u202eevil\u202c\u200e", 80, "\u200f\u202eevil\u202c\u200e"},
        {"<b>&amp;</b>", 80, "<b>&amp;</b>"},
        {"\ufffd", 80, "\ufffd"},  // what the bridge makes of an unpaired surrogate
        // The cut comes before the trim: white space at the cut goes too.
        {repeat("x", 79) + "  y", 80, repeat("x", 79)},
    };
    // Each result must also be whole UTF-8, so a cut never splits a multi-byte character such as
    // é.
    for (const auto& [text, limit, expected] : cases) {
        SCOPED_TRACE(text);
        const std::string cleaned = clean_toast_text(text, limit, default_text);
        EXPECT_EQ(cleaned, expected);
        EXPECT_TRUE(is_valid_utf8(cleaned));
    }
}

TEST(ToastText, TenKilobyteTitleIsCut) {
    // Each group is 4 characters in 7 bytes, so 1500 make 6000 characters in 10 500 bytes; the
    // 80th character ends the 20th group.
    const std::string title = repeat("При ", 1500);  // 10.5 kB; the 80th character a blank
    const std::string cleaned = clean_toast_text(title, toast_title_limit, default_toast_title);
    EXPECT_EQ(count_code_points(cleaned), 79u);  // 80 characters, the last a trimmed blank
    // The result is a prefix of the input: nothing inside the kept text was altered.
    EXPECT_TRUE(title.starts_with(cleaned));
}

TEST(ToastKind, OnlyTheFourWords) {
    for (auto [kind, known] :
         std::initializer_list<std::pair<std::string_view, bool>>{{"dm", true},
                                                                  {"tag", true},
                                                                  {"reply", true},
                                                                  {"emergency", true},
                                                                  {"DM", false},
                                                                  {" dm", false},
                                                                  {"", false},
                                                                  {"message", false}}) {
        SCOPED_TRACE(kind);
        // Only the exact lower-case words pass; another case, a leading blank, the empty string
        // and other words are refused.
        EXPECT_EQ(is_toast_kind(kind), known);
    }
}

TEST(MessagePage, ResolvedOnTheWebOrigin) {
    const std::string origin(config::web_origin);
    const std::string expected = origin + "/app/m/" + std::string(message_a);
    // Whatever the page currently shows, another origin, a local page, an unparsable string or
    // nothing, the target is config::web_origin plus /app/m/ plus the id.
    for (const std::optional<std::string>& current : std::vector<std::optional<std::string>>{
             origin + "/app/c/123?q=1#frag",
             origin + "/",
             std::string("vellumtide://localhost/index.html"),
             std::string("https://login.microsoftonline.com/app"),
             std::string("not a url"),
             std::nullopt,
         }) {
        SCOPED_TRACE(current.value_or("<none>"));
        auto target = message_page_url(current, message_a);
        ASSERT_TRUE(target) << target.error();
        EXPECT_EQ(*target, expected);
    }
}

TEST_F(Toasts, IdsRiseFromOneAndSurviveRetraction) {
    EXPECT_EQ(notify(message_a), 1);
    EXPECT_EQ(notify(message_b), 2);
    ASSERT_TRUE(retract_toast(shell, WindowLabel::main, message_a));
    // Retraction takes back toasts, not ids: the third notify still gets 3.
    EXPECT_EQ(notify(message_a), 3);
    auto shown = sim.toasts.toasts();
    ASSERT_EQ(shown.size(), 3u);
    // Each toast's tag is its id in decimal, and all share one group.
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].content.tag, std::to_string(i + 1));
        EXPECT_EQ(shown[i].content.group, "qx-message");
    }
}

TEST_F(Toasts, AfterTheLargestIdTheCountStartsAgainAtOne) {
    // 2147483647 is the largest 32-bit signed value; the next id wraps to 1, skipping 0, the value
    // a suppressed notify settles with.
    shell.state.toasts.with([](ToastSection& s) { s.last_toast_id = 2147483647; });
    EXPECT_EQ(notify(), 1);
    EXPECT_EQ(notify(), 2);
}

TEST_F(Toasts, SuppressedOnlyWhileTheUserLooksAtMain) {
    struct Case {
        const char* what;
        bool in_front;
        bool minimized;
        bool visible;
        bool suppressed;
    };
    for (auto [what, in_front, minimized, visible, suppressed] :
         std::initializer_list<Case>{{"in front", true, false, true, true},
                                     {"behind another application", false, false, true, false},
                                     {"minimised", true, true, true, false},
                                     {"hidden to the tray", true, false, false, false}}) {
        SCOPED_TRACE(what);
        sim::SimPlatform desk;
        // A separate platform and context per case, so each starts with no id taken and an empty
        // index.
        ShellContext cx{desk.platform(), {}, {}, *pool, false, {}};
        ASSERT_TRUE(desk.webview.create_window(main_spec(), {}));
        if (!visible) {
            ASSERT_TRUE(desk.webview.hide(WindowLabel::main));
        }
        if (minimized) {
            ASSERT_TRUE(desk.webview.minimize(WindowLabel::main));
        }
        // In front means the foreground handle is main's own; otherwise it is another handle.
        desk.foreground.window = in_front ? desk.webview.native_handle(WindowLabel::main) : 0x77;
        auto id = notify_now(cx, "tag", message_a, "t", "b");
        ASSERT_TRUE(id) << id.error();
        // Suppressed: settles 0, shows nothing, records nothing and takes no id; shown: id 1 in
        // every place.
        EXPECT_EQ(*id, suppressed ? 0 : 1);
        EXPECT_EQ(desk.toasts.toasts().size(), suppressed ? 0u : 1u);
        EXPECT_EQ(cx.state.toasts.snapshot().index.size(), suppressed ? 0u : 1u);
        EXPECT_EQ(cx.state.toasts.snapshot().last_toast_id, suppressed ? 0 : 1);
    }
}

TEST_F(Toasts, WithoutAMainWindowTheToastIsShown) {
    ASSERT_TRUE(sim.webview.destroy_window(WindowLabel::main));
    sim.foreground.window = 0;  // nothing in front, as the missing window's handle reads
    // With no main window there is nothing the user could be looking at, so the toast shows.
    EXPECT_EQ(notify(), 1);
    EXPECT_EQ(sim.toasts.toasts().size(), 1u);
}

TEST_F(Toasts, TextsReachTheDesktopCleanedAndLiteral) {
    // notify(message, title, body): the first title is kept as literal text, not markup, and the
    // body is trimmed of blanks and the BEL control.
    notify(message_a, "<b>&amp;", "  hello \a ");
    notify(message_a, "\x01\x02 \x1b ", "");
    notify(message_a, repeat("T", 100), repeat("B", 250));
    auto shown = sim.toasts.toasts();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].content.title, "<b>&amp;");
    EXPECT_EQ(shown[0].content.body, "hello");
    // A title of only controls and blanks and an empty body both fall back to their defaults.
    EXPECT_EQ(shown[1].content.title, "New message in Vellumtide Talk");
    EXPECT_EQ(shown[1].content.body, "Open to hear it.");
    // Titles are cut to 80 characters and bodies to 200.
    EXPECT_EQ(shown[2].content.title, repeat("T", 80));
    EXPECT_EQ(shown[2].content.body, repeat("B", 200));
}

TEST_F(Toasts, RefusedArgumentsStoreNothing) {
    struct Case {
        std::string_view kind;
        std::string_view message;
        std::string_view error;
    };
    // Kind is compared exactly, so Reply fails; the ids are, in turn, one digit short, braced,
    // with a hyphen moved, and with a non-hex last digit.
    for (auto [kind, message, error] : std::initializer_list<Case>{
             {"chat", message_a, "unknown kind"},
             {"Reply", message_a, "unknown kind"},
             {"dm", "0f8fad5b-d9cb-469f-a165-70867728950", "message_id must be a UUID"},
             {"dm", "{0f8fad5b-d9cb-469f-a165-70867728950e}", "message_id must be a UUID"},
             {"dm", "0f8fad5bd-9cb-469f-a165-70867728950e", "message_id must be a UUID"},
             {"dm", "0f8fad5b-d9cb-469f-a165-70867728950g", "message_id must be a UUID"},
             // Checked in this order: a bad kind wins over a bad id.
             {"x", "nope", "unknown kind"}}) {
        SCOPED_TRACE(std::string(kind) + " " + std::string(message));
        auto id = notify_now(shell, kind, message, "t", "b");
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), error);
    }
    // A refused notify takes no index entry and never reaches the desktop.
    EXPECT_EQ(index_size(), 0u);
    EXPECT_TRUE(sim.toasts.calls().empty());
}

TEST_F(Toasts, RetractWithUpperCaseIdHidesEveryToastOfTheMessage) {
    notify(message_a);
    notify(message_b);
    notify(message_a);
    const std::string upper = ascii_upper_copy(message_a);
    // The upper-case spelling matches both toasts of message_a, ids 1 and 3; message_b's toast 2
    // stays.
    auto count = retract_toast(shell, WindowLabel::main, upper);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 2);
    EXPECT_EQ(sim.toasts.present_tags(), std::vector<std::string>{"2"});
    // Each id in ascending order: hidden, then taken out of the desktop's history.
    EXPECT_EQ(sim.toasts.calls(),
              (std::vector<std::string>{"show 1", "show 2", "show 3", "hide 1",
                                        "remove 1 qx-message", "hide 3", "remove 3 qx-message"}));
    EXPECT_EQ(index_size(), 1u);
    EXPECT_EQ(held_toasts(), 1u);
    // Nothing left for it: a second retraction finds none and asks the desktop nothing.
    EXPECT_EQ(retract_toast(shell, WindowLabel::main, message_a).value_or(-1), 0);
    // Still the seven calls above: the second retraction added none.
    EXPECT_EQ(sim.toasts.calls().size(), 7u);
}

TEST_F(Toasts, RetractCountsHeldToastsEvenWhenTheDesktopFails) {
    notify(message_a);
    // The user closed it, so the desktop no longer shows it, yet the held object still counts.
    sim.toasts.dismiss("1");  // closed by the user; the object is still held
    sim.toasts.fail_hide = true;
    sim.toasts.fail_remove = true;
    // Hide and remove both fail and the count is still 1; the failures do not turn into an error.
    EXPECT_EQ(retract_toast(shell, WindowLabel::main, message_a).value_or(-1), 1);
}

TEST_F(Toasts, RetractRefusals) {
    notify(message_a);
    // A valid id from the heads window is refused for the window; a bad id from main is refused
    // for its format.
    auto from_heads = retract_toast(shell, WindowLabel::heads, message_a);
    ASSERT_FALSE(from_heads);
    EXPECT_EQ(from_heads.error(), "only the main window has toasts");
    auto bad_id = retract_toast(shell, WindowLabel::main, "not-a-uuid");
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error(), "message_id must be a UUID");
    // Neither refusal touched the index or the shown toast.
    EXPECT_EQ(index_size(), 1u);
    EXPECT_EQ(sim.toasts.present_tags(), std::vector<std::string>{"1"});
}

TEST_F(Toasts, TheOldestAreForgottenAfterTwoHundred) {
    // Toast 1 belongs to message_a and toasts 2 to 201 to message_b, so once 1 is pushed out
    // message_a has nothing left.
    for (int i = 1; i <= 201; ++i) ASSERT_EQ(notify(i == 1 ? message_a : message_b), i);
    // The 201st entry pushes the oldest out of both the index and the held list.
    EXPECT_EQ(index_size(), 200u);
    EXPECT_EQ(held_toasts(), 200u);
    // Toast 1 is out of the index and its object was let go: a click opens nothing...
    EXPECT_FALSE(sim.toasts.click("1"));
    activate_toast(shell, 1);
    EXPECT_EQ(navigations().size(), 1u);  // only the fixture's own
    // ...and the retraction finds nothing to count.
    EXPECT_EQ(retract_toast(shell, WindowLabel::main, message_a).value_or(-1), 0);
    // The newest still opens.
    EXPECT_TRUE(sim.toasts.click("201"));
    EXPECT_EQ(navigations().back(), app_page("/app/m/") + std::string(message_b));
}

TEST_F(Toasts, AToastLetGoIsStillTakenOutOfTheHistory) {
    // Held objects are fewer than index entries only when the desktop refused one; make
    // the object go by pushing it out while its index entry stays.
    notify(message_a);
    // Dropping every held pair while the index entry stays mimics a toast the desktop refused.
    shell.records.shown_toasts.with([](ShownToastList& l) { l.pairs.clear(); });
    // Nothing is held, so the count is 0, yet the id from the index is still taken out of the
    // history.
    EXPECT_EQ(retract_toast(shell, WindowLabel::main, message_a).value_or(-1), 0);
    EXPECT_EQ(sim.toasts.calls().back(), "remove 1 qx-message");
    EXPECT_TRUE(sim.toasts.present_tags().empty());
}

TEST_F(Toasts, ClickOpensTheMessageOnTheWebOrigin) {
    // message_b gets id 1 and message_a id 2, so clicking tag 2 opens message_a.
    notify(message_b);
    notify(message_a);
    // Minimised first, to show the click brings main back restored, visible and focused.
    ASSERT_TRUE(sim.webview.minimize(WindowLabel::main));
    ASSERT_TRUE(sim.toasts.click("2"));
    const std::string target = app_page("/app/m/") + std::string(message_a);
    EXPECT_EQ(navigations().back(), target);
    auto main = sim.webview.window(WindowLabel::main);
    EXPECT_EQ(main->url, target);
    EXPECT_TRUE(main->visible);
    EXPECT_FALSE(main->minimized);
    EXPECT_TRUE(main->focused);
    // The entry stays: a second click opens the same message again.
    ASSERT_TRUE(sim.toasts.click("2"));
    EXPECT_EQ(navigations().back(), target);
    EXPECT_EQ(index_size(), 2u);
}

TEST_F(Toasts, ClickOnTheOfflinePageNavigatesToTheWebOrigin) {
    notify(message_a);
    // The local offline page is no base for the target; the click still navigates to the web
    // origin and shows the hidden window.
    ASSERT_TRUE(sim.webview.navigate(WindowLabel::main, "vellumtide://localhost/index.html"));
    ASSERT_TRUE(sim.webview.hide(WindowLabel::main));
    ASSERT_TRUE(sim.toasts.click("1"));
    auto main = sim.webview.window(WindowLabel::main);
    EXPECT_EQ(main->url, app_page("/app/m/") + std::string(message_a));
    EXPECT_TRUE(main->visible);
}

TEST_F(Toasts, UnknownIdOrNoMainWindowDoesNothing) {
    notify(message_a);
    ASSERT_TRUE(sim.webview.hide(WindowLabel::main));
    const auto before = sim.webview.calls().size();
    // 7 was never issued, and 0 and −1 are never ids; none causes a webview call or shows the
    // hidden window.
    activate_toast(shell, 7);
    activate_toast(shell, 0);
    activate_toast(shell, -1);
    EXPECT_EQ(sim.webview.calls().size(), before);
    EXPECT_FALSE(sim.webview.window(WindowLabel::main)->visible);

    ASSERT_TRUE(sim.webview.destroy_window(WindowLabel::main));
    const auto after_destroy = sim.webview.calls().size();
    // Tag 1 is still held, so the click is handled, but with no window there is nothing to call.
    EXPECT_TRUE(sim.toasts.click("1"));  // the handler runs, and finds no window
    EXPECT_EQ(sim.webview.calls().size(), after_destroy);
}

TEST_F(Toasts, NotifierTapActivatesThatId) {
    // Subscribes to the notifier's actions before the notify, so the reports below are handled.
    listen_to_notification_actions(shell);
    notify(message_a);
    ASSERT_TRUE(sim.webview.hide(WindowLabel::main));
    const auto before = navigations().size();
    struct Case {
        NotificationAction action;
        bool opens;
    };
    // Only the action exactly tap, carrying an id in the index, opens the message; default,
    // upper-case TAP, a missing id and the unissued id 2 are ignored. Cases run in order, so the
    // window stays hidden until the last.
    for (const auto& [action, opens] : std::vector<Case>{{{"default", 1}, false},
                                                         {{"TAP", 1}, false},
                                                         {{"tap", std::nullopt}, false},
                                                         {{"tap", 2}, false},  // not in the index
                                                         {{"tap", 1}, true}}) {
        SCOPED_TRACE(action.action + " " + std::to_string(action.notification_id.value_or(-9)));
        ASSERT_TRUE(sim.notifier.report_action(action));
        EXPECT_EQ(navigations().size(), before + (opens ? 1 : 0));
        EXPECT_EQ(sim.webview.window(WindowLabel::main)->visible, opens);
    }
}

TEST_F(Toasts, DesktopWithoutNotificationServiceReturnsZero) {
    sim.toasts.no_service = true;
    // Without the service nothing is shown or held and notify settles 0.
    EXPECT_EQ(notify(), 0);
    EXPECT_EQ(held_toasts(), 0u);
    sim.toasts.no_service = false;
    // The id was used up all the same, as any id whose toast did not appear.
    EXPECT_EQ(notify(), 2);
}

TEST_F(Toasts, RefusedToastFailsAndKeepsTheIndexEntry) {
    sim.toasts.fail_show = true;
    auto id = notify_now(shell, "emergency", message_a, "t", "b");
    ASSERT_FALSE(id);
    // A refused toast fails the call, yet its index entry, id 1, stays while no object is held.
    EXPECT_EQ(id.error(), "could not show the notification");
    EXPECT_EQ(index_size(), 1u);
    EXPECT_EQ(held_toasts(), 0u);
    sim.toasts.fail_show = false;
    // Retraction counts 0 with nothing held, yet still takes id 1 out of the desktop's history.
    EXPECT_EQ(retract_toast(shell, WindowLabel::main, message_a).value_or(-1), 0);
    EXPECT_EQ(sim.toasts.calls().back(), "remove 1 qx-message");
}

// A slow desktop: `notify` returns before it answers, and the toast counts as held from
// then on, so that commands that follow see it as they would had the call waited.
TEST_F(Toasts, NotifySettlesWhenTheDesktopAnswers) {
    // hold_answers keeps the desktop's replies until answer_held releases them.
    sim.toasts.hold_answers = true;
    NotifyAnswer first;
    NotifyAnswer second;
    notify_message(shell, "dm", message_a, "t", "b", first.done());
    notify_message(shell, "dm", message_b, "t", "b", second.done());
    EXPECT_FALSE(first.settled());
    // Before any answer both toasts are already indexed and held, though none is shown yet.
    EXPECT_EQ(index_size(), 2u);
    EXPECT_EQ(held_toasts(), 2u);
    EXPECT_TRUE(sim.toasts.toasts().empty());

    // answer_held returns how many held answers it released, here 2, settling each callback with
    // its id.
    EXPECT_EQ(sim.toasts.answer_held(), 2u);
    EXPECT_EQ(first.text(), "1");
    EXPECT_EQ(second.text(), "2");
    EXPECT_EQ(sim.toasts.present_tags(), (std::vector<std::string>{"1", "2"}));
    // A click on it works as on any other.
    ASSERT_TRUE(sim.toasts.click("2"));
    EXPECT_EQ(navigations().back(), app_page("/app/m/") + std::string(message_b));
}

TEST_F(Toasts, RetractedBeforeTheDesktopAnsweredItNeverStays) {
    sim.toasts.hold_answers = true;
    NotifyAnswer answer;
    notify_message(shell, "dm", message_a, "t", "b", answer.done());
    // As if notify had waited: the toast is held, so it is counted and taken back.
    EXPECT_EQ(retract_toast(shell, WindowLabel::main, message_a).value_or(-1), 1);
    EXPECT_EQ(held_toasts(), 0u);
    sim.toasts.answer_held();
    EXPECT_EQ(answer.text(), "1");
    // The late answer settles 1, but the retracted toast does not stay: show, then hide and
    // remove.
    EXPECT_TRUE(sim.toasts.present_tags().empty());
    EXPECT_EQ(sim.toasts.calls(),
              (std::vector<std::string>{"show 1", "hide 1", "remove 1 qx-message"}));
    // Its message is gone from the index: a click opens nothing.
    activate_toast(shell, 1);
    EXPECT_EQ(navigations().size(), 1u);
}

TEST_F(Toasts, ALateRefusalOrMissingServiceLetsTheToastGo) {
    struct Case {
        const char* what;
        bool no_service;
        std::string settles;
    };
    for (const auto& [what, no_service, settles] : std::vector<Case>{
             {"refused", false, "could not show the notification"}, {"no service", true, "0"}}) {
        SCOPED_TRACE(what);
        sim::SimPlatform desk;
        ShellContext cx{desk.platform(), {}, {}, *pool, false, {}};
        desk.toasts.hold_answers = true;
        NotifyAnswer held_back;
        NotifyAnswer shown;
        notify_message(cx, "dm", message_a, "t", "b", held_back.done());
        // The first notify's answer is released at once, showing toast 1; the desktop is then set
        // to refuse, or to lack the service for, the second.
        desk.toasts.answer_held();  // the first is shown; the second is refused
        desk.toasts.fail_show = !no_service;
        desk.toasts.no_service = no_service;
        notify_message(cx, "dm", message_b, "t", "b", shown.done());
        desk.toasts.answer_held();
        EXPECT_EQ(held_back.text(), "1");
        // A refusal settles with its error text; a missing service settles 0.
        EXPECT_EQ(shown.text(), settles);
        // Only the toast that was shown is held; the index keeps both ids.
        auto held = cx.records.shown_toasts.snapshot().pairs;
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held.front().first, 1);
        EXPECT_EQ(cx.state.toasts.snapshot().index.size(), 2u);
    }
}

// Through the dispatcher, as the page calls them.
TEST_F(Toasts, CommandsAsThePageCallsThem) {
    // A JSON argument as the page sends it; the unknown extra field does not stop the call.
    const std::string args = std::string(R"({"kind":"reply","messageId":")") +
                             std::string(message_a) + R"(","title":"A","body":"B","extra":[1]})";
    Settled shown = call("notify", args);
    EXPECT_TRUE(shown.ok) << shown.text;
    EXPECT_EQ(shown.text, "1");

    Settled retracted = call(
        "retract_toast", std::string(R"({"messageId":")") + ascii_upper_copy(message_a) + "\"}");
    EXPECT_TRUE(retracted.ok) << retracted.text;
    EXPECT_EQ(retracted.text, "1");

    Settled bad_kind = call("notify", std::string(R"({"kind":"x","messageId":")") +
                                          std::string(message_a) + R"(","title":"","body":""})");
    EXPECT_FALSE(bad_kind.ok);
    EXPECT_EQ(bad_kind.text, "unknown kind");

    // With main in front the same arguments settle 0: suppressed, not refused.
    bring_main_to_front();
    Settled suppressed = call("notify", args);
    EXPECT_TRUE(suppressed.ok);
    EXPECT_EQ(suppressed.text, "0");
}

// The page's promise waits for the desktop; the dispatcher does not.
TEST_F(Toasts, ThePagesPromiseSettlesWhenTheDesktopAnswers) {
    sim.toasts.hold_answers = true;
    const std::string args = std::string(R"({"kind":"dm","messageId":")") + std::string(message_a) +
                             R"(","title":"A","body":"B"})";
    // No reply comes until the desktop answers.
    dispatcher.dispatch("notify", args, Caller{WindowLabel::main, app_page()}, replies.reply());
    EXPECT_EQ(replies.count(), 0u);
    // Other commands go on meanwhile.
    EXPECT_EQ(
        call("retract_toast", std::string(R"({"messageId":")") + std::string(message_b) + "\"}")
            .text,
        "0");
    // Releasing the answer delivers exactly one reply, the id 1.
    sim.toasts.answer_held();
    auto got = replies.wait_for(1);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->ok);
    EXPECT_EQ(got->text, "1");
    EXPECT_EQ(replies.count(), 1u);
}

TEST_F(Toasts, DispatcherRefusesWrongTypesAndOtherWindows) {
    const std::string id(message_a);
    struct Case {
        std::string name;
        std::string args;
        WindowLabel window;
    };
    // Wrong types: a numeric title, a null or missing body, a kind in an array, a numeric or
    // missing messageId; then both commands from heads.
    for (const auto& [name, args, window] : std::vector<Case>{
             {"notify", R"({"kind":"dm","messageId":")" + id + R"(","title":1,"body":""})",
              WindowLabel::main},
             {"notify", R"({"kind":"dm","messageId":")" + id + R"(","title":"t","body":null})",
              WindowLabel::main},
             {"notify", R"({"kind":"dm","messageId":")" + id + R"(","title":"t"})",
              WindowLabel::main},
             {"notify", R"({"kind":["dm"],"messageId":")" + id + R"(","title":"t","body":"b"})",
              WindowLabel::main},
             {"retract_toast", R"({"messageId":7})", WindowLabel::main},
             {"retract_toast", R"({})", WindowLabel::main},
             {"notify", R"({"kind":"dm","messageId":")" + id + R"(","title":"t","body":"b"})",
              WindowLabel::heads},
             {"retract_toast", R"({"messageId":")" + id + R"("})", WindowLabel::heads}}) {
        SCOPED_TRACE(name + " " + args);
        Settled got = call(name, args, window);
        EXPECT_FALSE(got.ok);
        // The IPC layer's own message, never a body's.
        EXPECT_NE(got.text, "only the main window has toasts");
        EXPECT_NE(got.text, "unknown kind");
    }
    // Every refusal came before the command's body ran: no desktop call and no index entry.
    EXPECT_TRUE(sim.toasts.calls().empty());
    EXPECT_EQ(index_size(), 0u);
}

}  // namespace
}  // namespace vt
