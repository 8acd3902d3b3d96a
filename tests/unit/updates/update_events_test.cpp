/*
 * Tests the update event queue through the Updater fixture. record_event stamps an event with an
 * id, the app version, ring, target and the clock time, queues it, and sends the page's main
 * window a pending-report script. ack_update_events drops queued events up to an id.
 * record_install_attempt_event turns the stored install attempt into an event. The helpers read
 * the queue snapshot and count the pending-report scripts sent so far, so each test checks both
 * the queue and what the page was told. Ids keep increasing across evictions and acknowledgements.
 */
#include "updates/update_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/page_events.hpp"
#include "updater_fixture.hpp"

namespace vt {
namespace {

// Each helper takes a fresh snapshot on every call, so it always reflects the state after the last
// record or ack.
struct UpdateEvents : testing::Updater {
    std::vector<UpdateEvent> events() {
        // The snapshot's queue is copied into a vector so that tests can index it and compare it
        // with ==.
        auto queue = shell.state.update_events.snapshot().events;
        return {queue.begin(), queue.end()};
    }
    std::vector<std::uint64_t> ids() {
        std::vector<std::uint64_t> out;
        for (const auto& e : events()) out.push_back(e.id);
        return out;
    }
    // The count is cumulative over the whole test, because scripts are never removed from the
    // window. Each queued event adds exactly one; dropped events add none.
    std::size_t pending_sent() {
        auto all = scripts();
        return static_cast<std::size_t>(
            std::count(all.begin(), all.end(), update_report_pending_script()));
    }
};

TEST_F(UpdateEvents, AnEventIsStampedAndTheQueueCappedAtSixteen) {
    // The ring is set to beta so that the stamped ring field is seen to come from the live ring
    // setting and not from a default.
    shell.state.ring.with([](RingSection& r) { r.ring = ReleaseRing::beta; });
    record_event(shell, "check-refused", "bad-signature", "1.4.0");
    auto first = events();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].id, 1u);
    EXPECT_EQ(first[0].kind, "check-refused");
    EXPECT_EQ(first[0].event_class, "bad-signature");
    EXPECT_EQ(first[0].version, "1.4.0");
    EXPECT_EQ(first[0].app_version, std::string(config::build_version()));
    EXPECT_EQ(first[0].ring, "beta");
    EXPECT_EQ(first[0].target, to_string(build_update_target()));
    EXPECT_EQ(first[0].at, 1'800'000'000u);  // the manual wall clock
    EXPECT_EQ(pending_sent(), 1u);

    // Sixteen more events make 17 recorded in all. With the cap at sixteen, the first push past it
    // evicts id 1 and leaves ids 2 to 17.
    for (int i = 1; i <= 16; ++i)
        record_event(shell, "check-refused", "bad-signature", "1.4." + std::to_string(i));
    EXPECT_EQ(events().size(), 16u);
    EXPECT_EQ(ids().front(), 2u);  // the oldest went
    EXPECT_EQ(ids().back(), 17u);
    // Seventeen scripts means the page is told about every queued event, including the pushes that
    // evicted an older one.
    EXPECT_EQ(pending_sent(), 17u);
}

// Bad events and repeats of a queued one are dropped without telling the page; once the
// page has acknowledged an event, the same event may be queued again.
TEST_F(UpdateEvents, DropsBadAndRepeatedEventsSilently) {
    // queued says whether the event should be both appended to the queue and announced to the
    // page.
    struct Case {
        std::string name;
        std::string kind;
        std::string event_class;
        std::optional<std::string> version;
        bool queued;
    };
    // The cases share one queue and run in order, so "same again" counts as a repeat only because
    // "good" is still queued. A repeat needs the same kind, class and version, and a missing
    // version differs from any given one. Versions are capped at 64 bytes: the 6-byte "1.4.0-"
    // plus 58 letters passes, plus 59 is refused.
    const std::vector<Case> cases{
        {"good", "install-refused", "launch-failed", "1.4.0", true},
        {"same again", "install-refused", "launch-failed", "1.4.0", false},
        {"same without version", "install-refused", "launch-failed", std::nullopt, true},
        {"and again", "install-refused", "launch-failed", std::nullopt, false},
        {"other version", "install-refused", "launch-failed", "1.4.1", true},
        {"other kind", "check-refused", "launch-failed", "1.4.0", true},
        {"start-up outcome", "installed", "installed", "0.2.2", true},
        {"unknown kind", "refused", "launch-failed", std::nullopt, false},
        {"kind in capitals", "Installed", "installed", std::nullopt, false},
        {"empty class", "installed", "", std::nullopt, false},
        {"class with capital", "installed", "Installed", std::nullopt, false},
        {"class with underscore", "installed", "install_ok", std::nullopt, false},
        {"class with blank", "installed", "install ok", std::nullopt, false},
        {"class of digits", "installed", "404", std::nullopt, true},
        {"version not semantic", "installed", "installed", "1.4", false},
        {"version with v", "installed", "installed", "v1.4.0", false},
        {"version of 65 bytes", "installed", "installed", "1.4.0-" + std::string(59, 'a'), false},
        {"version of 64 bytes", "installed", "installed", "1.4.0-" + std::string(58, 'a'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = events().size();
        const std::size_t sent_before = pending_sent();
        // record_event takes an optional string_view. It views c.version, which outlives the call.
        std::optional<std::string_view> version;
        if (c.version) version = *c.version;
        record_event(shell, c.kind, c.event_class, version);
        EXPECT_EQ(events().size(), before + (c.queued ? 1 : 0));
        EXPECT_EQ(pending_sent(), sent_before + (c.queued ? 1 : 0));
    }
    // Acknowledging id 1 removes the "good" event, so an identical event is no longer a repeat.
    ack_update_events(shell, 1);
    record_event(shell, "install-refused", "launch-failed", "1.4.0");
    // Seven cases were queued and took ids 1 to 7, so the re-queued event gets 8.
    EXPECT_EQ(ids().back(), 8u);
}

// An ack removes every event whose id is at most the given one, and leaves the later ones.
TEST_F(UpdateEvents, AckRemovesUpToTheGivenId) {
    for (int i = 0; i < 5; ++i)
        record_event(shell, "check-refused", "unknown-key", "1.4." + std::to_string(i));
    // Ids start at 1, so ack 0 removes nothing.
    ack_update_events(shell, 0);
    EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    ack_update_events(shell, 3);
    EXPECT_EQ(ids(), (std::vector<std::uint64_t>{4, 5}));
    ack_update_events(shell, 5);
    EXPECT_TRUE(ids().empty());
    // Ids keep counting after the queue was emptied.
    record_event(shell, "check-refused", "unknown-key", "1.4.0");
    EXPECT_EQ(ids(), (std::vector<std::uint64_t>{6}));
}

TEST_F(UpdateEvents, TheLastInstallAttemptBecomesAnEvent) {
    // The install attempt is written straight into the state section, so no real install has to
    // run.
    shell.state.update_events.with([](UpdateEventsSection& s) {
        s.install_attempt = InstallAttemptReport{"install-failed", "1.4.0"};
    });
    // The attempt's outcome string becomes both the event kind and the event class.
    record_install_attempt_event(shell);
    auto queued = events();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "install-failed");
    EXPECT_EQ(queued[0].event_class, "install-failed");
    EXPECT_EQ(queued[0].version, "1.4.0");

    // The queue is cleared so that the second attempt is the only event left, and its fields can
    // be read at index 0.
    shell.state.update_events.with([](UpdateEventsSection& s) {
        s.events.clear();
        s.install_attempt = InstallAttemptReport{"install-unknown", std::nullopt};
    });
    record_install_attempt_event(shell);
    ASSERT_EQ(events().size(), 1u);
    // An attempt without a version gives an event without a version, not an empty string.
    EXPECT_EQ(events()[0].version, std::nullopt);
}

}  // namespace
}  // namespace vt
