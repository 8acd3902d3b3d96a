// Talk keys on a desktop that decides later: it answers the shortcut registrations through
// its own dialog, may refuse them or bind another trigger, and its service may go away and
// come back. Also the desktop that cannot give a side button to a talk key.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keys_fixture.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::default_pause;
using testing::shortcut;
using Strings = std::vector<std::string>;
using Answer = sim::SimGlobalHotkeys::Answer;
using json = nlohmann::ordered_json;

// Key codes for the captures; with Ctrl and Alt held, vk_k is expected to read as Ctrl+Alt+K, and
// with Ctrl alone vk_c reads as Ctrl+C.
constexpr std::uint32_t vk_c = 0x43, vk_k = 0x4B;

// The desktop binds the shortcut without marking a change; the trigger is the desktop's own text
// and may be empty, which get_hotkeys then reports as a null trigger (see the "pause refused"
// case, where the talk key is bound with "" and talk_trigger stays null).
Answer bound(std::string_view text, std::string trigger) {
    return {shortcut(text), BindingState::bound, std::move(trigger), false};
}
// Same as bound, but with the last flag set, so the code treats the trigger as one the desktop
// chose instead; the warning names it, or says "another key" when the text is empty.
Answer changed(std::string_view text, std::string trigger) {
    return {shortcut(text), BindingState::bound, std::move(trigger), true};
}
// A refusal carries no trigger; the asked text goes into taken and its trigger is reported as
// null.
Answer refused(std::string_view text) {
    return {shortcut(text), BindingState::refused, {}, false};
}

// The talk and pause members of get_hotkeys that say what the desktop made of the keys.
struct Reported {
    // A null trigger covers three cases: not answered yet, refused, or bound with no trigger text
    // from the desktop.
    json talk_trigger = nullptr, pause_trigger = nullptr;
    bool talk_pending = false, pause_pending = false;
    // Defaulted equality lets EXPECT_EQ compare all four members at once; PrintTo below makes a
    // mismatch readable.
    bool operator==(const Reported&) const = default;
};

// googletest finds this overload by lookup in the type's namespace and prints, for example,
// "Super+T"/null pending false/true.
void PrintTo(const Reported& r, std::ostream* out) {
    *out << r.talk_trigger.dump() << "/" << r.pause_trigger.dump() << " pending " << r.talk_pending
         << "/" << r.pause_pending;
}

// at() throws if get_hotkeys leaves a member out, and get<bool> throws if a pending flag is not a
// boolean, so either fault fails the test instead of comparing defaults.
Reported reported(const json& info) {
    return {info.at("talk_trigger"), info.at("pause_trigger"), info.at("talk_pending").get<bool>(),
            info.at("pause_pending").get<bool>()};
}

// Every key in these tests is registered on a desktop that holds each registration until answer,
// bind_as_asked, bind_other or refuse is called.
struct DecidingDesktop : testing::KeysFixture {
    DecidingDesktop() {
        // Set before set_keys and before any registration, so the first registrations already wait
        // for an answer.
        sim.hotkeys.deciding = true;
        // The warning texts below name exactly these two combinations.
        set_keys("Ctrl+Alt+Space", "Ctrl+Alt+P");
    }
    // The warnings shown so far: the desktop's answers arrive on its own thread and are
    // shown from the main thread.
    Strings shown() {
        // Answers come in on the desktop's thread and their warnings are queued for the main
        // thread; without draining, notifications() would not yet hold them.
        sim.host.drain();
        return sim.notifier.notifications();
    }
    // Holds the modifiers and presses the key in the main window, for a waiting capture.
    void press(std::initializer_list<std::uint32_t> modifiers, std::uint32_t key) {
        // The modifiers are down only around the key_down, because the capture reads their state
        // at the moment the key arrives.
        for (auto m : modifiers) sim.key_states.set_down(m, true);
        (void)sim.webview.press_key(WindowLabel::main, KeyEventKind::key_down, key);
        for (auto m : modifiers) sim.key_states.set_down(m, false);
    }
    // Waits until the shortcut is registered (asked for) by a change on another thread.
    void wait_until_asked(std::string_view text) {
        // Re-reads the registrations on each call, since another thread changes them while this
        // waits.
        auto asked = [&] {
            auto all = sim.hotkeys.registered();
            return std::ranges::find(all, shortcut(text)) != all.end();
        };
        // Polls at most 5000 times with a 1 ms sleep, about five seconds, before giving up.
        for (int i = 0; i < 5000 && !asked(); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(asked()) << text << " was never asked for";
    }
};

// Each expected notification is one string, with a bar between its two parts.
const std::string talk_refused =
    "Talk shortcut isn't working|The desktop didn't bind Ctrl+Alt+Space for Vellumtide Talk. "
    "Use the Talk button, or pick a different shortcut.";
const std::string pause_refused =
    "Pause shortcut isn't working|The desktop didn't bind Ctrl+Alt+P for Vellumtide Talk. Use "
    "the Pause button, or pick a different shortcut.";

// Each case starts a fresh desktop, registers both keys, delivers one round of answers, and then
// checks the warnings, taken and reported state. Example "talk changed": Super+T for talk gives
// one "changed" warning, nothing taken, and talk_trigger Super+T.
TEST(StartupWithADecidingDesktop, FirstAnswerTable) {
    const std::string both_refused =
        "Shortcuts aren't working|The desktop didn't bind Ctrl+Alt+Space and Ctrl+Alt+P for "
        "Vellumtide Talk. Use the Talk and Pause buttons, or pick different shortcuts.";
    const std::string talk_changed =
        "Talk shortcut changed|The desktop set the talk shortcut to Super+T instead of "
        "Ctrl+Alt+Space.";
    const std::string both_changed =
        "Shortcuts changed|The desktop set the talk shortcut to Super+T instead of "
        "Ctrl+Alt+Space. The desktop set the pause shortcut to Super+P instead of Ctrl+Alt+P.";
    // A refusal and a change in the same round make one warning: the refusal's heading and text,
    // followed by the change sentence.
    const std::string talk_refused_pause_changed =
        talk_refused + " The desktop set the pause shortcut to Super+P instead of Ctrl+Alt+P.";
    // An empty trigger in a changed answer gives this wording instead of a key name.
    const std::string pause_changed_unnamed =
        "Pause shortcut changed|The desktop set the pause shortcut to another key instead of "
        "Ctrl+Alt+P; its shortcut settings show which.";

    // One case: the answers in the round, the warnings expected, the texts taken, and the state
    // get_hotkeys reports afterwards.
    struct Case {
        const char* name;
        std::vector<Answer> round;  // one answer of the desktop
        Strings shown;
        // Only refused texts land here; a changed trigger still counts as working.
        Strings taken;
        Reported reported;
    };
    // In the last case only talk is answered, so pause_pending stays true while the talk refusal
    // is already told.
    for (const auto& c : std::vector<Case>{
             {"both bound as asked",
              {bound("Ctrl+Alt+Space", "Ctrl+Alt+Space"), bound("Ctrl+Alt+P", "Ctrl+Alt+P")},
              {},
              {},
              {"Ctrl+Alt+Space", "Ctrl+Alt+P", false, false}},
             {"talk refused",
              {refused("Ctrl+Alt+Space"), bound("Ctrl+Alt+P", "Ctrl+Alt+P")},
              {talk_refused},
              {"Ctrl+Alt+Space"},
              {nullptr, "Ctrl+Alt+P", false, false}},
             {"pause refused",
              {bound("Ctrl+Alt+Space", ""), refused("Ctrl+Alt+P")},
              {pause_refused},
              {"Ctrl+Alt+P"},
              {}},
             {"both refused",
              {refused("Ctrl+Alt+Space"), refused("Ctrl+Alt+P")},
              {both_refused},
              {"Ctrl+Alt+Space", "Ctrl+Alt+P"},
              {}},
             {"talk changed",
              {changed("Ctrl+Alt+Space", "Super+T"), bound("Ctrl+Alt+P", "Ctrl+Alt+P")},
              {talk_changed},
              {},
              {"Super+T", "Ctrl+Alt+P", false, false}},
             {"both changed",
              {changed("Ctrl+Alt+Space", "Super+T"), changed("Ctrl+Alt+P", "Super+P")},
              {both_changed},
              {},
              {"Super+T", "Super+P", false, false}},
             {"one refused, one changed: one warning",
              {refused("Ctrl+Alt+Space"), changed("Ctrl+Alt+P", "Super+P")},
              {talk_refused_pause_changed},
              {"Ctrl+Alt+Space"},
              {nullptr, "Super+P", false, false}},
             {"changed without the desktop's words",
              {bound("Ctrl+Alt+Space", ""), changed("Ctrl+Alt+P", "")},
              {pause_changed_unnamed},
              {},
              {}},
             {"only the talk key answered so far",
              {refused("Ctrl+Alt+Space")},
              {talk_refused},
              {"Ctrl+Alt+Space"},
              {nullptr, nullptr, false, true}},
         }) {
        SCOPED_TRACE(c.name);
        // A new desktop per case, so warnings and taken never carry over from the case before.
        DecidingDesktop desk;
        register_hotkeys_at_startup(desk.cx);
        // Asked for, not yet answered: nothing to warn about, nothing taken.
        EXPECT_EQ(desk.shown(), Strings{});
        EXPECT_TRUE(desk.hotkeys().taken.empty());
        // Before any answer both keys are pending and neither has a trigger.
        EXPECT_EQ(reported(get_hotkeys(desk.cx)), (Reported{nullptr, nullptr, true, true}));
        // The registrations were asked for with their purposes, talk first and pause second.
        EXPECT_EQ(desk.sim.hotkeys.purposes(),
                  (std::vector<ShortcutPurpose>{ShortcutPurpose::talk, ShortcutPurpose::pause}));

        // Delivers the whole round together; shown() then drains what it caused.
        desk.sim.hotkeys.answer(c.round);

        EXPECT_EQ(desk.shown(), c.shown);
        EXPECT_EQ(desk.hotkeys().taken, c.taken);
        EXPECT_EQ(reported(get_hotkeys(desk.cx)), c.reported);
        // The keys themselves are what the user chose, whatever fires them.
        EXPECT_EQ(desk.hotkeys().talk, "Ctrl+Alt+Space");
        EXPECT_EQ(desk.hotkeys().pause, "Ctrl+Alt+P");
    }
}

// A single desktop lives through every round, so this checks that a warning is shown only when an
// answer differs from what was last told.
TEST(StartupWithADecidingDesktop, LaterRoundsTellOnlyWhatIsNew) {
    const std::string pause_changed =
        "Pause shortcut changed|The desktop set the pause shortcut to Super+P instead of "
        "Ctrl+Alt+P.";
    const std::string pause_changed_again =
        "Pause shortcut changed|The desktop set the pause shortcut to Super+O instead of "
        "Ctrl+Alt+P.";
    // lose means the desktop's service goes away; afterwards both keys are pending again while
    // taken keeps its refusals.
    enum class Step { answer, lose };
    struct Round {
        const char* name;
        Step step;
        std::vector<Answer> answers;
        Strings newly_shown;
        Strings taken;
        Reported reported;
    };
    DecidingDesktop desk;
    register_hotkeys_at_startup(desk.cx);
    // The number of notifications already checked; each round compares only those added after it.
    std::size_t seen = 0;
    // Traced: round 4 repeats what rounds 1 and 2 told, so nothing is shown; round 6 moves pause
    // from Super+P to Super+O, which is news; round 7 refuses a talk key that round 6 bound, so
    // the refusal is told again and taken gains it back.
    for (const auto& r : std::vector<Round>{
             {"talk answered first",
              Step::answer,
              {refused("Ctrl+Alt+Space")},
              {talk_refused},
              {"Ctrl+Alt+Space"},
              {nullptr, nullptr, false, true}},
             {"then pause, in a round of its own",
              Step::answer,
              {changed("Ctrl+Alt+P", "Super+P")},
              {pause_changed},
              {"Ctrl+Alt+Space"},
              {nullptr, "Super+P", false, false}},
             {"the service goes away",
              Step::lose,
              {},
              {},
              {"Ctrl+Alt+Space"},
              {nullptr, nullptr, true, true}},
             {"and comes back with the same answers",
              Step::answer,
              {refused("Ctrl+Alt+Space"), changed("Ctrl+Alt+P", "Super+P")},
              {},
              {"Ctrl+Alt+Space"},
              {nullptr, "Super+P", false, false}},
             {"gone again", Step::lose, {}, {}, {"Ctrl+Alt+Space"}, {nullptr, nullptr, true, true}},
             {"back: the talk key is bound now, the pause key another trigger",
              Step::answer,
              {bound("Ctrl+Alt+Space", "Ctrl+Alt+Space"), changed("Ctrl+Alt+P", "Super+O")},
              {pause_changed_again},
              {},
              {"Ctrl+Alt+Space", "Super+O", false, false}},
             {"a refusal after a binding is news again",
              Step::answer,
              {refused("Ctrl+Alt+Space")},
              {talk_refused},
              {"Ctrl+Alt+Space"},
              {nullptr, "Super+O", false, false}},
         }) {
        SCOPED_TRACE(r.name);
        if (r.step == Step::lose)
            desk.sim.hotkeys.lose_service();
        else
            desk.sim.hotkeys.answer(r.answers);
        auto all = desk.shown();
        // Guards the iterator arithmetic below; the list of notifications only grows.
        ASSERT_GE(all.size(), seen);
        EXPECT_EQ(Strings(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()),
                  r.newly_shown);
        seen = all.size();
        EXPECT_EQ(desk.hotkeys().taken, r.taken);
        EXPECT_EQ(reported(get_hotkeys(desk.cx)), r.reported);
    }
}

// held_elsewhere makes the registration fail at once, so the warning is the "another app" text,
// taken gains the talk key, and only pause is left pending.
TEST(StartupWithADecidingDesktop, AnImmediateRefusalIsToldAtOnceAndNotFollowed) {
    // The desktop may refuse on the spot (its service is not there at all); that is the
    // start-up's own warning, and the key is not awaited.
    DecidingDesktop desk;
    desk.sim.hotkeys.held_elsewhere.push_back(shortcut("Ctrl+Alt+Space"));
    register_hotkeys_at_startup(desk.cx);
    const Strings at_start{
        "Talk shortcut isn't working|Another app already uses Ctrl+Alt+Space. Close that app "
        "and restart Vellumtide Talk, or use the Talk button."};
    EXPECT_EQ(desk.shown(), at_start);
    EXPECT_EQ(desk.hotkeys().taken, Strings{"Ctrl+Alt+Space"});
    EXPECT_EQ(reported(get_hotkeys(desk.cx)), (Reported{nullptr, nullptr, false, true}));

    // Answering the pause key later adds no warning and leaves taken as it was.
    desk.sim.hotkeys.bind_as_asked(shortcut("Ctrl+Alt+P"));
    EXPECT_EQ(desk.shown(), at_start);
    EXPECT_EQ(desk.hotkeys().taken, Strings{"Ctrl+Alt+Space"});
}

// set_hotkey on a deciding desktop: the capture as everywhere, then the desktop's answer.
struct AnsweredDesktop : DecidingDesktop {
    // Starts with both keys bound. The pause trigger is empty and so reported as null, which the
    // expected JSON below relies on; shown() drains start-up's queue so each test sees only its
    // own warnings.
    AnsweredDesktop() {
        register_hotkeys_at_startup(cx);
        sim.hotkeys.answer({bound("Ctrl+Alt+Space", "Ctrl+Alt+Space"), bound("Ctrl+Alt+P", "")});
        (void)shown();
    }
};
// The order of bases lets TEST_F use the fixture; its constructor registers and answers before
// each test body.
struct ChangeWithADecidingDesktop : ::testing::Test, AnsweredDesktop {};

TEST_F(ChangeWithADecidingDesktop, AnswerKindsTable) {
    // none means the desktop never answers the new key within the wait.
    enum class Reply { bound, changed, refused, lost_then_bound, none };
    struct Case {
        const char* name;
        std::string action;
        Reply reply;
        std::string result;  // the answer of set_hotkey
        std::string kept;    // the key's text afterwards
    };
    // The middle part shared by every successful set_hotkey answer: hold mode and an empty taken
    // list.
    const std::string rest = R"(,"mode":"hold","taken":[],)";
    // In "the user picked another trigger" the talk trigger is Super+K and pause_trigger is null,
    // because the fixture bound pause with no trigger text.
    for (const auto& c : std::vector<Case>{
             {"bound as asked", "pause", Reply::bound,
              R"({"talk":"Ctrl+Alt+Space","pause":"Ctrl+Alt+K")" + rest +
                  R"("talk_trigger":"Ctrl+Alt+Space","pause_trigger":"Ctrl+Alt+K",)"
                  R"("talk_pending":false,"pause_pending":false})",
              "Ctrl+Alt+K"},
             {"the user picked another trigger", "talk", Reply::changed,
              R"({"talk":"Ctrl+Alt+K","pause":"Ctrl+Alt+P")" + rest +
                  R"("talk_trigger":"Super+K","pause_trigger":null,)"
                  R"("talk_pending":false,"pause_pending":false})",
              "Ctrl+Alt+K"},
             {"refused", "pause", Reply::refused,
              "The desktop didn't let Vellumtide Talk use Ctrl+Alt+K. Your pause key is "
              "unchanged.",
              "Ctrl+Alt+P"},
             {"refused talk key", "talk", Reply::refused,
              "The desktop didn't let Vellumtide Talk use Ctrl+Alt+K. Your talk key is "
              "unchanged.",
              "Ctrl+Alt+Space"},
             {"the service went away and came back", "pause", Reply::lost_then_bound,
              R"({"talk":"Ctrl+Alt+Space","pause":"Ctrl+Alt+K")" + rest +
                  R"("talk_trigger":"Ctrl+Alt+Space","pause_trigger":"Ctrl+Alt+K",)"
                  R"("talk_pending":false,"pause_pending":false})",
              "Ctrl+Alt+K"},
             {"no answer in time: the key stays asked for", "pause", Reply::none,
              R"({"talk":"Ctrl+Alt+Space","pause":"Ctrl+Alt+K")" + rest +
                  R"("talk_trigger":"Ctrl+Alt+Space","pause_trigger":null,)"
                  R"("talk_pending":false,"pause_pending":true})",
              "Ctrl+Alt+K"},
         }) {
        SCOPED_TRACE(c.name);
        // Each case gets its own desktop, so a refusal or a lost service in one case cannot affect
        // the next.
        AnsweredDesktop desk;
        const bool talk = c.action == "talk";
        const std::string old_text = talk ? "Ctrl+Alt+Space" : "Ctrl+Alt+P";
        // 50 ms lets set_hotkey stop waiting quickly and return with the key still pending; 10 s
        // leaves time for the answer given below.
        const auto answer_wait = c.reply == Reply::none ? 50ms : 10s;
        // The capture runs on its own; get() below blocks until set_hotkey has its answer.
        auto pending = desk.start_capture(HotkeyRequest{c.action, std::nullopt}, capture_deadline,
                                          answer_wait);
        desk.press({vk::control, vk::menu}, vk_k);
        // Replying before the new key is registered would answer nothing, so this waits for the
        // registration first.
        desk.wait_until_asked("Ctrl+Alt+K");
        // The old key was let go before the new one was asked for.
        auto asked = desk.sim.hotkeys.registered();
        // The old combination is no longer registered while the new one waits.
        EXPECT_EQ(std::ranges::count(asked, shortcut(old_text)), 0);

        const Shortcut k = shortcut("Ctrl+Alt+K");
        switch (c.reply) {
            case Reply::bound:
                desk.sim.hotkeys.bind_as_asked(k, "Ctrl+Alt+K");
                break;
            case Reply::changed:
                desk.sim.hotkeys.bind_other(k, "Super+K");
                break;
            case Reply::refused:
                desk.sim.hotkeys.refuse(k);
                break;
            // After the loss the desktop answers with both current keys, as a returning service
            // would; the new key comes back bound.
            case Reply::lost_then_bound:
                desk.sim.hotkeys.lose_service();
                desk.sim.hotkeys.answer(
                    {bound("Ctrl+Alt+Space", "Ctrl+Alt+Space"), bound("Ctrl+Alt+K", "Ctrl+Alt+K")});
                break;
            case Reply::none:
                break;
        }
        // A refusal gives an error text naming the key, and the key keeps its old combination.
        EXPECT_EQ(answer(pending.get()), c.result);
        EXPECT_EQ(talk ? desk.hotkeys().talk : desk.hotkeys().pause, c.kept);
        // Exactly one registration per key, the one it names.
        auto now = desk.sim.hotkeys.registered();
        // Two registrations after every reply: a refused change puts the old combination back.
        EXPECT_EQ(now.size(), 2u);
        EXPECT_EQ(std::ranges::count(now, shortcut(c.kept)), 1);
        // The command's answer tells what happened; nothing is shown besides.
        EXPECT_EQ(desk.shown(), Strings{});
        // A refused change writes no settings file; every other outcome, including no answer in
        // time, saves the new key.
        if (c.reply == Reply::refused)
            EXPECT_EQ(desk.settings_file(), std::nullopt);
        else
            EXPECT_NE(desk.settings_file(), std::nullopt);
    }
}

TEST_F(ChangeWithADecidingDesktop, AnAnswerAfterTheWaitIsToldLikeAtStartUp) {
    // The 20 ms wait runs out before any answer, so set_hotkey succeeds with the new key still
    // pending.
    auto pending = start_capture(HotkeyRequest{"pause", std::nullopt}, capture_deadline, 20ms);
    press({vk::control, vk::menu}, vk_k);
    ASSERT_TRUE(pending.get());
    EXPECT_EQ(hotkeys().pause, "Ctrl+Alt+K");

    // A refusal after the wait is told like one at start-up and puts the key in taken.
    sim.hotkeys.refuse(shortcut("Ctrl+Alt+K"));
    EXPECT_EQ(shown(), Strings{"Pause shortcut isn't working|The desktop didn't bind Ctrl+Alt+K "
                               "for Vellumtide Talk. Use the Pause button, or pick a different "
                               "shortcut."});
    EXPECT_EQ(hotkeys().taken, Strings{"Ctrl+Alt+K"});
    // Once the user lets the desktop bind it after all, it is in effect again.
    sim.hotkeys.bind_as_asked(shortcut("Ctrl+Alt+K"));
    EXPECT_TRUE(hotkeys().taken.empty());
    // Notifications accumulate, so one entry means the later binding added no warning.
    EXPECT_EQ(shown().size(), 1u);
}

TEST_F(ChangeWithADecidingDesktop, WhatTheCommandAnsweredIsNotToldAgain) {
    // The page heard of the changed trigger from set_hotkey; the desktop saying the same
    // after its service came back is no news, while the other key's refusal is.
    auto pending = start_capture(HotkeyRequest{"pause", std::nullopt});
    press({vk::control, vk::menu}, vk_k);
    wait_until_asked("Ctrl+Alt+K");
    // The desktop answers while the command still waits, so set_hotkey's own answer carries
    // Super+K.
    sim.hotkeys.bind_other(shortcut("Ctrl+Alt+K"), "Super+K");
    ASSERT_TRUE(pending.get());
    sim.hotkeys.lose_service();
    // The returning service repeats the Super+K change, which is not shown, and refuses talk,
    // which is.
    sim.hotkeys.answer({refused("Ctrl+Alt+Space"), changed("Ctrl+Alt+K", "Super+K")});
    EXPECT_EQ(shown(), Strings{talk_refused});
}

// A desktop that gives side buttons only to the program in front (a Wayland session).
struct SideButtonless : testing::KeysFixture {
    // Stands for a Wayland session: the side-button hook cannot be used.
    SideButtonless() { sim.side_buttons.hooks_usable = false; }
    // Writes raw bytes, so a test can check that start-up leaves them exactly as written.
    void write_file(std::string_view bytes) {
        std::filesystem::create_directories(folder / "settings");
        testing::write_bytes(folder / "settings" / "hotkeys.json", bytes);
    }
};
struct NoSideButtons : ::testing::Test, SideButtonless {};

// Both side buttons are refused with the Wayland text; the talk key and both registrations stay,
// and starts at 0 shows the hook was never started.
TEST_F(NoSideButtons, ASideButtonCannotBeChosen) {
    register_hotkeys_at_startup(cx);
    for (const char* button : {"XButton1", "XButton2"}) {
        SCOPED_TRACE(button);
        auto applied = apply_shortcut(cx, ShortcutAction::talk, button);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(),
                  "On this Wayland desktop a mouse side button can't be the talk key. Pick a key "
                  "combination.");
        EXPECT_EQ(hotkeys().talk, "Ctrl+Alt+Space");
        EXPECT_EQ(sim.hotkeys.registered().size(), 2u);
    }
    EXPECT_EQ(sim.side_buttons.starts, 0);
}

// With no usable hook the capture starts none, input returns nothing for a side button, and only
// keys reach it; Ctrl+C is then refused as a talk key.
TEST_F(NoSideButtons, TheTalkCaptureNeitherHooksNorOffersSideButtons) {
    register_hotkeys_at_startup(cx);
    auto pending = start_capture(HotkeyRequest{"talk", std::nullopt});
    EXPECT_EQ(sim.side_buttons.starts, 0);
    EXPECT_EQ(sim.side_buttons.input(true, 1), std::nullopt);
    sim.key_states.set_down(vk::control, true);
    (void)sim.webview.press_key(WindowLabel::main, KeyEventKind::key_down, vk_c);
    sim.key_states.set_down(vk::control, false);
    EXPECT_EQ(answer(pending.get()),
              "Ctrl+C can't be the talk key. Press a spare F key (F8, F9, F13 to F24) or a "
              "combination with Ctrl or Alt.");
    EXPECT_EQ(sim.side_buttons.starts, 0);
}

// A stored side button still loads; for this session only, the default talk key takes its place
// and works. A warning names the button and the default.
TEST_F(NoSideButtons, AStoredSideButtonFallsBackToTheDefaultForThisSession) {
    for (const char* button : {"XButton1", "XButton2"}) {
        SCOPED_TRACE(button);
        SideButtonless fresh;
        const std::string file =
            std::string(R"({"mode":"hold","pause":"Ctrl+Alt+P","talk":")") + button + "\"}";
        fresh.write_file(file);
        read_hotkeys_file(fresh.cx);
        register_hotkeys_at_startup(fresh.cx);

        EXPECT_EQ(fresh.sim.notifier.notifications(),
                  Strings{std::string("Talk shortcut changed for Wayland|On this Wayland desktop "
                                      "a mouse side button can't be the talk key, so Vellumtide "
                                      "Talk uses Ctrl+Alt+Space instead of ") +
                          button + ". " + button + " works again in an X11 session."});
        EXPECT_EQ(fresh.hotkeys().talk, "Ctrl+Alt+Space");
        EXPECT_TRUE(fresh.hotkeys().taken.empty());
        EXPECT_EQ(fresh.sim.hotkeys.registered(),
                  (std::vector<Shortcut>{shortcut("Ctrl+Alt+Space"), shortcut("Ctrl+Alt+P")}));
        EXPECT_EQ(fresh.sim.side_buttons.starts, 0);
        on_shortcut_event(fresh.cx, shortcut("Ctrl+Alt+Space"), KeyTransition::pressed);
        // The default talk key is registered and working: its press starts a talk.
        EXPECT_TRUE(fresh.talking());

        // The file is not rewritten at start-up, and a change of another setting keeps the
        // button there for the next X11 session.
        EXPECT_EQ(fresh.settings_file(), file);
        // Saving after another change writes the stored button back, not the session's default.
        ASSERT_TRUE(apply_shortcut(fresh.cx, ShortcutAction::pause, "Ctrl+Alt+O"));
        save_hotkeys(fresh.cx);
        EXPECT_EQ(fresh.settings_file(),
                  std::string(R"({"mode":"hold","pause":"Ctrl+Alt+O","talk":")") + button + "\"}");
        // A talk key the user picks here is the one from now on.
        ASSERT_TRUE(apply_shortcut(fresh.cx, ShortcutAction::talk, "Ctrl+Alt+T"));
        save_hotkeys(fresh.cx);
        EXPECT_EQ(fresh.settings_file(),
                  std::string(R"({"mode":"hold","pause":"Ctrl+Alt+O","talk":"Ctrl+Alt+T"})"));
    }
}

// The fallback key is registered like any other, so a default held by another app gives its own
// warning after the fallback warning.
TEST_F(NoSideButtons, TheDefaultItFallsBackToIsCheckedLikeAnyKey) {
    // Another app holds the default: the user hears of the fallback and of that.
    sim.hotkeys.held_elsewhere.push_back(shortcut("Ctrl+Alt+Space"));
    set_keys("XButton1", "Ctrl+Alt+P");
    register_hotkeys_at_startup(cx);
    EXPECT_EQ(sim.notifier.notifications(),
              (Strings{"Talk shortcut changed for Wayland|On this Wayland desktop a mouse side "
                       "button can't be the talk key, so Vellumtide Talk uses Ctrl+Alt+Space "
                       "instead of XButton1. XButton1 works again in an X11 session.",
                       "Talk shortcut isn't working|Another app already uses Ctrl+Alt+Space. "
                       "Close that app and restart Vellumtide Talk, or use the Talk button."}));
    EXPECT_EQ(hotkeys().taken, Strings{"Ctrl+Alt+Space"});
}

}  // namespace
}  // namespace vt
