// The portal shortcuts adapter against a portal of the test's own on a private bus: what
// the desktop binds, refuses or changes, presses and releases as the desktop reports them,
// and a portal that leaves the bus and comes back.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/portal_hotkeys.hpp"
#include "support/dbus_test_bus.hpp"
#include "support/test_portal.hpp"

namespace vt {
namespace {

using testing::BusClient;
using testing::PrivateBus;
using testing::TestPortal;
using testing::wait_until;

// Two shortcuts with the same modifiers. The tests expect the adapter to ask the portal for them
// as "CTRL+ALT+space" and "CTRL+ALT+F10", and to hand these same values back in bindings and
// reports.
const Shortcut talk_key{mod_ctrl | mod_alt, "Space"};
const Shortcut pause_key{mod_ctrl | mod_alt, "F10"};

// One call of the press handler. The defaulted == lets a test compare the whole recorded sequence
// with EXPECT_EQ, order included.
struct Reported {
    Shortcut shortcut;
    KeyTransition transition;
    bool operator==(const Reported&) const = default;
};

// What the adapter's thread handed over, read from the test's thread.
class Recorder {
public:
    // Both handlers capture this, so the Recorder must outlive the adapter. The fixture declares
    // recorder_ after keys_, so the members alone would destroy it first; TearDown therefore
    // resets keys_ before the members go.
    void attach(GlobalHotkeys& keys) {
        keys.set_handler([this](const Shortcut& shortcut, KeyTransition transition) {
            std::lock_guard lock(mutex_);
            reports_.push_back({shortcut, transition});
        });
        keys.set_bindings_handler([this] {
            std::lock_guard lock(mutex_);
            ++binding_changes_;
        });
    }
    // Returns a copy made under the lock, so a test can inspect it while the adapter keeps
    // appending.
    std::vector<Reported> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Counts calls of the bindings handler, not distinct changes. The tests therefore only compare
    // it with >= or >.
    int binding_changes() const {
        std::lock_guard lock(mutex_);
        return binding_changes_;
    }

private:
    // Mutable so the const readers can still lock it.
    mutable std::mutex mutex_;
    std::vector<Reported> reports_;
    int binding_changes_ = 0;
};

// True only if there are exactly count bindings and each is in state. For example, count 2 with
// {bound, pending} fails on the state check, and {bound, bound, bound} fails on the size.
bool all_in(const GlobalHotkeys& keys, BindingState state, std::size_t count) {
    auto bindings = keys.bindings();
    if (bindings.size() != count) return false;
    for (const auto& binding : bindings)
        if (binding.state != state) return false;
    return true;
}

// An empty list counts as false, so a wait cannot succeed before any registration has shown up in
// bindings().
bool none_pending(const GlobalHotkeys& keys) {
    auto bindings = keys.bindings();
    for (const auto& binding : bindings)
        if (binding.state == BindingState::pending) return false;
    return !bindings.empty();
}

// Each test gets its own private bus. The portal and the adapter start only when a test asks for
// them, so a test can configure the portal before the adapter first connects.
class PortalKeys : public ::testing::Test {
protected:
    // A missing dbus-daemon skips the test; any other bus error fails it with the bus's message.
    void SetUp() override {
        if (bus_.error() == PrivateBus::not_installed)
            GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus)";
        ASSERT_TRUE(bus_.error().empty()) << bus_.error();
    }
    // The adapter goes first, while the portal it talks to still exists. drain_main_context runs
    // only after both are gone.
    void TearDown() override {
        keys_.reset();
        portal_.reset();
        testing::drain_main_context();
    }

    // An ASSERT inside a helper ends only the helper, so a failure here is recorded but the
    // calling test goes on.
    void start_portal(TestPortal::Options options = {}) {
        portal_ = std::make_unique<TestPortal>(bus_.address(), options);
        ASSERT_TRUE(portal_->error().empty()) << portal_->error();
    }
    // The display name and application id given here are what later tests look for. The test at
    // the end checks "ai.vellumtide.talk" as the registered id, and the first test checks
    // "Vellumtide Talk" inside each description.
    void start_keys() {
        keys_ = std::make_unique<PortalGlobalHotkeys>(
            PortalHotkeysOptions{bus_.address(), "Vellumtide Talk", "ai.vellumtide.talk"});
        recorder_.attach(*keys_);
    }
    // Both keys registered and answered by the portal.
    void bind_both() {
        start_portal();
        start_keys();
        ASSERT_TRUE(keys_->register_shortcut(talk_key, ShortcutPurpose::talk));
        ASSERT_TRUE(keys_->register_shortcut(pause_key, ShortcutPurpose::pause));
        // Waits for two bindings with none pending, then requires a single open session: both keys
        // must have been asked for together.
        ASSERT_TRUE(
            wait_until([&] { return none_pending(*keys_) && keys_->bindings().size() == 2; }));
        ASSERT_EQ(portal_->open_sessions().size(), 1u);
    }
    // Uses at(0), so calling this with no open session throws instead of reading past the end.
    std::string session() const { return portal_->open_sessions().at(0)->handle; }
    // The adapter's connection, as the portal saw it make the session.
    std::string client() const { return portal_->open_sessions().at(0)->owner; }

    // Uses >=, so extra reports are not caught here; tests that care compare the full list
    // afterward.
    bool reports_reach(std::size_t count) {
        return wait_until([&] { return recorder_.reports().size() >= count; });
    }

    PrivateBus bus_;
    std::unique_ptr<TestPortal> portal_;
    std::unique_ptr<PortalGlobalHotkeys> keys_;
    Recorder recorder_;
};

// Ids come from the purpose (talk, pause), in registration order. The two descriptions must differ
// so the desktop can tell them apart.
TEST_F(PortalKeys, BindsTheSetInOneSessionWithStableIdsAndPreferredTriggers) {
    bind_both();
    // The shortcuts the portal received in its bind call, in the order sent.
    const auto& asked = portal_->open_sessions().at(0)->asked;
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].id, "talk");
    EXPECT_EQ(asked[0].preferred_trigger, "CTRL+ALT+space");
    EXPECT_NE(asked[0].description.find("Vellumtide Talk"), std::string::npos);
    EXPECT_EQ(asked[1].id, "pause");
    EXPECT_EQ(asked[1].preferred_trigger, "CTRL+ALT+F10");
    EXPECT_NE(asked[0].description, asked[1].description);

    auto bindings = keys_->bindings();
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[0].shortcut, talk_key);
    EXPECT_EQ(bindings[0].state, BindingState::bound);
    EXPECT_EQ(bindings[0].trigger, "CTRL+ALT+space");
    EXPECT_FALSE(bindings[0].changed);
    EXPECT_EQ(bindings[1].shortcut, pause_key);
    EXPECT_EQ(bindings[1].trigger, "CTRL+ALT+F10");
    // >= 1 because the handler may run once for each change on the way to bound.
    EXPECT_GE(recorder_.binding_changes(), 1);
    EXPECT_TRUE(keys_->decides_later());
    EXPECT_EQ(keys_->reach(), ShortcutReach::whole_desktop);
}

// Table-driven. Each round gets a fresh portal, shaped by the case before the adapter connects, so
// the first bind already meets that answer.
TEST_F(PortalKeys, TheDesktopsAnswerDecidesEachBinding) {
    struct Case {
        const char* name;
        std::function<void(TestPortal&)> desktop;
        BindingState talk;
        std::string talk_trigger;
        bool talk_changed;
        BindingState pause;
    };
    // A trigger that only differs in spelling ("Ctrl + Alt + Space") is kept as given but not
    // marked changed, unlike "LOGO+t". Bind responses 1 and 2 both leave the whole set refused
    // with an empty talk trigger.
    const Case cases[] = {
        {"pause left out", [](TestPortal& p) { p.refuse("pause"); }, BindingState::bound,
         "CTRL+ALT+space", false, BindingState::refused},
        {"user picked another talk key", [](TestPortal& p) { p.change_trigger("talk", "LOGO+t"); },
         BindingState::bound, "LOGO+t", true, BindingState::bound},
        {"same key in the desktop's own words",
         [](TestPortal& p) { p.change_trigger("talk", "Ctrl + Alt + Space"); }, BindingState::bound,
         "Ctrl + Alt + Space", false, BindingState::bound},
        {"cancelled in the dialog", [](TestPortal& p) { p.set_bind_response(1); },
         BindingState::refused, "", false, BindingState::refused},
        {"failed otherwise", [](TestPortal& p) { p.set_bind_response(2); }, BindingState::refused,
         "", false, BindingState::refused},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The adapter is dropped before the portal, mirroring TearDown. On the first round both
        // are still null, and reset on null does nothing.
        keys_.reset();
        portal_.reset();
        start_portal();
        each.desktop(*portal_);
        start_keys();
        ASSERT_TRUE(keys_->register_shortcut(talk_key, ShortcutPurpose::talk));
        ASSERT_TRUE(keys_->register_shortcut(pause_key, ShortcutPurpose::pause));
        ASSERT_TRUE(wait_until([&] { return none_pending(*keys_); }));
        auto bindings = keys_->bindings();
        ASSERT_EQ(bindings.size(), 2u);
        EXPECT_EQ(bindings[0].state, each.talk);
        EXPECT_EQ(bindings[0].trigger, each.talk_trigger);
        EXPECT_EQ(bindings[0].changed, each.talk_changed);
        EXPECT_EQ(bindings[1].state, each.pause);
    }
}

TEST_F(PortalKeys, StaysPendingWhileTheDialogIsOpenAndReBindsTheWholeSetInANewSession) {
    start_portal();
    // While holding, the portal keeps its replies until release_answers.
    portal_->hold_answers(true);
    start_keys();
    ASSERT_TRUE(keys_->register_shortcut(talk_key, ShortcutPurpose::talk));
    // One held reply means the adapter's first request is waiting, so talk must still read as
    // pending.
    ASSERT_TRUE(wait_until([&] { return portal_->held_answers() == 1; }));
    EXPECT_TRUE(all_in(*keys_, BindingState::pending, 1));
    // Holding stops before the release, so requests sent after this are answered at once.
    portal_->hold_answers(false);
    portal_->release_answers();
    ASSERT_TRUE(wait_until([&] { return all_in(*keys_, BindingState::bound, 1); }));

    // The pause key joins: the first session goes, a new one binds both.
    ASSERT_TRUE(keys_->register_shortcut(pause_key, ShortcutPurpose::pause));
    // sessions() keeps closed sessions too. Index 0 is the first one, which must be closed once
    // the second one binds both keys.
    ASSERT_TRUE(wait_until([&] {
        return all_in(*keys_, BindingState::bound, 2) && portal_->sessions().size() == 2 &&
               portal_->sessions()[0].closed;
    }));
    ASSERT_EQ(portal_->open_sessions().size(), 1u);
    EXPECT_EQ(portal_->open_sessions()[0]->asked.size(), 2u);
    // The first session saw a single bind. Adding pause was not a second bind in that session.
    EXPECT_EQ(portal_->sessions()[0].bind_calls, 1);

    // And leaves: the set left over is bound alone, under the id it had.
    keys_->unregister_shortcut(talk_key);
    // Removing talk makes a third session that asks for pause alone.
    ASSERT_TRUE(wait_until(
        [&] { return portal_->sessions().size() == 3 && all_in(*keys_, BindingState::bound, 1); }));
    ASSERT_EQ(portal_->open_sessions().size(), 1u);
    ASSERT_EQ(portal_->open_sessions()[0]->asked.size(), 1u);
    EXPECT_EQ(portal_->open_sessions()[0]->asked[0].id, "pause");
    EXPECT_EQ(keys_->bindings()[0].shortcut, pause_key);
}

TEST_F(PortalKeys, KeysRegisteredBeforeTheBindWentOutShareOneDialog) {
    // Start-up registers the talk key, then the pause key: while the session is still being
    // made, the second one must not cost the user a second dialog.
    start_portal();
    portal_->hold_answers(true);
    start_keys();
    ASSERT_TRUE(keys_->register_shortcut(talk_key, ShortcutPurpose::talk));
    // This first held reply is for the session being made; pause is registered while it waits.
    ASSERT_TRUE(wait_until([&] { return portal_->held_answers() == 1; }));
    ASSERT_TRUE(keys_->register_shortcut(pause_key, ShortcutPurpose::pause));
    portal_->release_answers();  // the session is made; its bind comes
    // The second held reply is the bind. It must carry both keys, since pause arrived before the
    // bind went out.
    ASSERT_TRUE(wait_until([&] { return portal_->held_answers() == 1; }));
    portal_->hold_answers(false);
    portal_->release_answers();
    ASSERT_TRUE(wait_until([&] { return all_in(*keys_, BindingState::bound, 2); }));
    // One session in all, still open: pause did not cause a rebind.
    ASSERT_EQ(portal_->sessions().size(), 1u);
    EXPECT_EQ(portal_->sessions()[0].asked.size(), 2u);
    EXPECT_FALSE(portal_->sessions()[0].closed);
}

TEST_F(PortalKeys, AKeyRegisteredAgainAfterARefusalIsAskedForAgain) {
    start_portal();
    // Every bind in this test is answered with 1 until it is set back to 0.
    portal_->set_bind_response(1);  // the user cancels the dialog
    start_keys();
    ASSERT_TRUE(keys_->register_shortcut(talk_key, ShortcutPurpose::talk));
    ASSERT_TRUE(wait_until([&] { return all_in(*keys_, BindingState::refused, 1); }));
    // The user asks for the same key again, and accepts this time.
    portal_->set_bind_response(0);
    // Unregistering and registering again is the way to be asked once more. The new bind asks for
    // talk alone, in a single open session.
    keys_->unregister_shortcut(talk_key);
    ASSERT_TRUE(keys_->register_shortcut(talk_key, ShortcutPurpose::talk));
    ASSERT_TRUE(wait_until([&] { return all_in(*keys_, BindingState::bound, 1); }));
    ASSERT_EQ(portal_->open_sessions().size(), 1u);
    EXPECT_EQ(portal_->open_sessions()[0]->asked.size(), 1u);
}

TEST_F(PortalKeys, RefusesWhatCannotBeAskedFor) {
    start_portal();
    start_keys();
    ASSERT_TRUE(keys_->register_shortcut(talk_key, ShortcutPurpose::talk));
    // The same shortcut under another purpose is refused as taken, and an empty key as unusable.
    // Neither adds a binding, so exactly one stays bound.
    auto again = keys_->register_shortcut(talk_key, ShortcutPurpose::pause);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, RefusalKind::taken);
    auto keyless =
        keys_->register_shortcut(Shortcut{mod_ctrl | mod_alt, ""}, ShortcutPurpose::pause);
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error().kind, RefusalKind::unusable);
    ASSERT_TRUE(wait_until([&] { return all_in(*keys_, BindingState::bound, 1); }));
}

TEST_F(PortalKeys, ActivatedAndDeactivatedAreOnePressAndOneRelease) {
    bind_both();
    // Key repeat may bring Activated again and again; a Deactivated with no press is noise.
    ASSERT_TRUE(portal_->deactivate(session(), "pause"));
    ASSERT_TRUE(portal_->activate(session(), "talk", 1));
    ASSERT_TRUE(portal_->activate(session(), "talk", 2));
    ASSERT_TRUE(portal_->activate(session(), "talk", 3));
    ASSERT_TRUE(portal_->deactivate(session(), "talk", 4));
    ASSERT_TRUE(portal_->deactivate(session(), "talk", 5));
    ASSERT_TRUE(portal_->activate(session(), "pause", 6));
    ASSERT_TRUE(portal_->deactivate(session(), "pause", 7));
    ASSERT_TRUE(reports_reach(4));
    // Anything still on its way behind the last release would be a duplicate: one more
    // round trip to be sure it would have arrived.
    ASSERT_TRUE(portal_->activate(session(), "talk", 8));
    ASSERT_TRUE(reports_reach(5));
    EXPECT_EQ(recorder_.reports(), (std::vector<Reported>{
                                       {talk_key, KeyTransition::pressed},
                                       {talk_key, KeyTransition::released},
                                       {pause_key, KeyTransition::pressed},
                                       {pause_key, KeyTransition::released},
                                       {talk_key, KeyTransition::pressed},
                                   }));
}

TEST_F(PortalKeys, IgnoresOtherSessionsAndOtherSenders) {
    bind_both();
    // Another session of the portal, delivered to our connection all the same.
    std::string other = "/org/freedesktop/portal/desktop/session/1_99/other";
    // client() sends the signal straight to the adapter's connection, so only the session path
    // tells it apart.
    ASSERT_TRUE(portal_->activate(other, "talk", 1, client()));
    // A program that is not the portal claiming our session.
    BusClient impostor(bus_.address());
    ASSERT_NE(impostor.connection(), nullptr) << impostor.error();
    // The impostor's own connection sends Activated for our real session to the adapter. Only the
    // sender differs from the portal, so the adapter must drop it on the sender alone.
    ASSERT_TRUE(g_dbus_connection_emit_signal(
        impostor.connection(), client().c_str(), testing::portal_object_path,
        testing::shortcuts_interface, "Activated",
        g_variant_new("(osta{sv})", session().c_str(), "talk", guint64{2}, nullptr), nullptr));
    ASSERT_TRUE(g_dbus_connection_flush_sync(impostor.connection(), nullptr, nullptr));
    // A round trip through the bus: the impostor's signal has been routed before this.
    ASSERT_TRUE(impostor.name_has_owner(testing::portal_bus_name));
    // The expected list holds only pause. Neither talk signal may have been reported.
    ASSERT_TRUE(portal_->activate(session(), "pause", 3));
    ASSERT_TRUE(reports_reach(1));
    ASSERT_TRUE(portal_->deactivate(session(), "pause", 4));
    ASSERT_TRUE(reports_reach(2));
    EXPECT_EQ(recorder_.reports(), (std::vector<Reported>{
                                       {pause_key, KeyTransition::pressed},
                                       {pause_key, KeyTransition::released},
                                   }));
}

TEST_F(PortalKeys, APortalThatLeavesReleasesHeldKeysAndBindsAgainWhenItReturns) {
    bind_both();
    std::string first_session = session();
    auto sessions_before = portal_->sessions().size();
    ASSERT_TRUE(portal_->activate(first_session, "talk", 1));
    ASSERT_TRUE(reports_reach(1));

    // A talk must never stay on because the service that would say "released" is gone.
    portal_->stop();
    // Stopping the portal must produce a release for the talk still held, with no signal from the
    // portal.
    ASSERT_TRUE(reports_reach(2));
    EXPECT_EQ(recorder_.reports().back(), (Reported{talk_key, KeyTransition::released}));
    // Both keys go back to pending, not refused, waiting for a portal to return.
    ASSERT_TRUE(wait_until([&] { return all_in(*keys_, BindingState::pending, 2); }));

    portal_->start();
    ASSERT_TRUE(portal_->error().empty()) << portal_->error();
    // On return the whole set is bound again in a new session with both keys.
    ASSERT_TRUE(wait_until([&] { return all_in(*keys_, BindingState::bound, 2); }));
    ASSERT_EQ(portal_->open_sessions().size(), 1u);
    EXPECT_NE(session(), first_session);
    EXPECT_EQ(portal_->open_sessions()[0]->asked.size(), 2u);
    // The old session's last word arrives late: it is not ours any more.
    ASSERT_TRUE(portal_->deactivate(first_session, "talk", 2, client()));
    ASSERT_TRUE(portal_->activate(session(), "talk", 3));
    ASSERT_TRUE(portal_->deactivate(session(), "talk", 4));
    ASSERT_TRUE(reports_reach(4));
    EXPECT_EQ(recorder_.reports(), (std::vector<Reported>{
                                       {talk_key, KeyTransition::pressed},
                                       {talk_key, KeyTransition::released},
                                       {talk_key, KeyTransition::pressed},
                                       {talk_key, KeyTransition::released},
                                   }));
    // Exactly one new session: the return was not acted on twice.
    EXPECT_EQ(portal_->sessions().size(), sessions_before + 1);
}

// The desktop files the shortcuts under the application id, which only a registration made
// before any other call of the connection sets; a restarted portal has forgotten it.
TEST_F(PortalKeys, RegistersItsApplicationIdBeforeAskingAndAgainWithANewPortal) {
    // calls_before 0 means the registration came before any other call the connection made to the
    // portal. The sender must be the same connection that made the session.
    bind_both();
    ASSERT_EQ(portal_->app_registrations().size(), 1u);
    // Copied so it does not depend on the vector staying unchanged.
    const auto first = portal_->app_registrations()[0];
    EXPECT_EQ(first.app_id, "ai.vellumtide.talk");
    EXPECT_EQ(first.sender, client());
    EXPECT_EQ(first.calls_before, 0);
    EXPECT_TRUE(first.accepted);

    // The restarted portal has no registrations, so a second one must appear, again before any
    // other call.
    portal_->stop();
    ASSERT_TRUE(wait_until([&] { return all_in(*keys_, BindingState::pending, 2); }));
    portal_->start();
    ASSERT_TRUE(portal_->error().empty()) << portal_->error();
    ASSERT_TRUE(wait_until([&] { return all_in(*keys_, BindingState::bound, 2); }));
    ASSERT_EQ(portal_->app_registrations().size(), 2u);
    EXPECT_TRUE(portal_->app_registrations()[1].accepted);
    EXPECT_EQ(portal_->app_registrations()[1].calls_before, 0);
}

TEST_F(PortalKeys, APortalWithoutTheRegistryStillBindsTheKeys) {
    // A version-2 portal without the registry still binds talk, and no registration is recorded.
    start_portal(TestPortal::Options{.version = 2, .registry = false});
    start_keys();
    ASSERT_TRUE(keys_->register_shortcut(talk_key, ShortcutPurpose::talk));
    ASSERT_TRUE(wait_until([&] { return all_in(*keys_, BindingState::bound, 1); }));
    EXPECT_TRUE(portal_->app_registrations().empty());
}

TEST_F(PortalKeys, ASessionTheDesktopEndsReleasesHeldKeysAndRefusesTheSet) {
    bind_both();
    std::string ended = session();
    ASSERT_TRUE(portal_->activate(ended, "talk", 1));
    ASSERT_TRUE(reports_reach(1));
    // The desktop ends the session while talk is held. The adapter must release talk and mark both
    // keys refused.
    ASSERT_TRUE(portal_->close_from_desktop(ended));
    ASSERT_TRUE(reports_reach(2));
    EXPECT_EQ(recorder_.reports().back(), (Reported{talk_key, KeyTransition::released}));
    ASSERT_TRUE(wait_until([&] { return all_in(*keys_, BindingState::refused, 2); }));
    // Not asked again behind the user's back.
    EXPECT_TRUE(portal_->open_sessions().empty());
    // A change of the set asks again, in a new session.
    keys_->unregister_shortcut(pause_key);
    ASSERT_TRUE(wait_until([&] { return all_in(*keys_, BindingState::bound, 1); }));
    EXPECT_EQ(portal_->open_sessions().size(), 1u);
}

TEST_F(PortalKeys, ALaterChangeInTheDesktopsSettingsIsReported) {
    bind_both();
    int before = recorder_.binding_changes();
    // Only talk changes. Its trigger and changed flag update, pause keeps its trigger, and the
    // bindings handler runs again.
    ASSERT_TRUE(portal_->shortcuts_changed(session(), "talk", "LOGO+F9"));
    ASSERT_TRUE(wait_until([&] { return keys_->bindings()[0].trigger == "LOGO+F9"; }));
    EXPECT_TRUE(keys_->bindings()[0].changed);
    EXPECT_EQ(keys_->bindings()[1].trigger, "CTRL+ALT+F10");
    EXPECT_GT(recorder_.binding_changes(), before);
}

}  // namespace
}  // namespace vt
