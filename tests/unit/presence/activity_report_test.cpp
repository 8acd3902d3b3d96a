/*
 * Tests report_activity, which checks a presence report (playing, receiving live and a list of
 * reason texts) and, when it is accepted, replaces the staged update's activity record with the
 * matching flags and the current monotonic time. A refusal returns an error text and leaves the
 * stored record as it was. The fixture builds a ShellContext over the simulated platform and a
 * one-worker pool and reads the record back through a snapshot.
 */
#include "presence/activity_report.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/worker_pool.hpp"
#include "platform/sim/sim_platform.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Reasons = std::vector<std::string>;

struct ActivityReportTest : ::testing::Test {
    sim::SimPlatform sim;
    WorkerPool pool{1};
    ShellContext cx{sim.platform(), {}, {}, pool, false, {}};

    // Returns the stored record as a snapshot, or nullopt while no report has been accepted.
    std::optional<ActivityReport> stored() { return cx.state.staged_update.snapshot().activity; }
};

// The flags of a report as text, so a table can say which are set.
std::string flags(const ActivityReport& r) {
    // Set flags are joined by single spaces in the fixed order of the add calls below, not in the
    // order of the reasons; no flags give an empty string.
    std::string out;
    auto add = [&](bool on, const char* name) {
        if (!on) return;
        if (!out.empty()) out += ' ';
        out += name;
    };
    add(r.playing, "playing");
    add(r.receiving_live, "receivingLive");
    add(r.qx_call, "qx_call");
    add(r.teams_call, "teams_call");
    add(r.desk_phone_call, "desk_phone_call");
    add(r.meeting, "meeting");
    add(r.presenting, "presenting");
    add(r.mic_in_use, "mic_in_use");
    return out;
}

// Each known reason sets its own flag; "dnd" and "quiet_hours" are accepted but set none; a
// repeated reason sets its flag once; eight reasons are still within the limit.
TEST_F(ActivityReportTest, AcceptedReportsSetExactlyTheirFlags) {
    struct Case {
        bool playing;
        bool live;
        Reasons reasons;
        std::string flags;
    };
    const std::vector<Case> cases{
        {false, false, {}, ""},
        {true, false, {}, "playing"},
        {false, true, {}, "receivingLive"},
        {false, false, {"qx_call"}, "qx_call"},
        {false, false, {"teams_call"}, "teams_call"},
        {false, false, {"desk_phone_call"}, "desk_phone_call"},
        {false, false, {"meeting"}, "meeting"},
        {false, false, {"presenting"}, "presenting"},
        {false, false, {"mic_in_use"}, "mic_in_use"},
        {false, false, {"dnd", "quiet_hours"}, ""},
        {true,
         true,
         {"meeting", "meeting", "mic_in_use"},
         "playing receivingLive meeting mic_in_use"},
        // Eight texts, repeats included, are within the limit.
        {false,
         false,
         {"dnd", "dnd", "dnd", "dnd", "dnd", "dnd", "dnd", "presenting"},
         "presenting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags.empty() ? "(none)" : c.flags);
        // Advancing the clock first gives each report its own arrival time, so arrived proves this
        // very report was stored.
        sim.clock.advance(1s);
        ASSERT_TRUE(report_activity(cx, c.playing, c.live, c.reasons));
        auto report = stored();
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(flags(*report), c.flags);
        EXPECT_EQ(report->arrived, sim.clock.monotonic());
    }
}

// A refused report leaves the stored one as it was, arrival time included, so it keeps
// ageing towards "activity-unknown".
TEST_F(ActivityReportTest, RefusedReportsStoreNothing) {
    struct Case {
        Reasons reasons;
        std::string error;
    };
    // Nine reasons are too many even when all are known. Matching is exact and case-sensitive, so
    // "Meeting", a trailing space, an empty text and an embedded NUL are all unknown.
    const std::vector<Case> cases{
        {Reasons(9, "meeting"), "too many reasons"},
        {{"qx_call", "teams_call", "desk_phone_call", "meeting", "presenting", "mic_in_use",
          "quiet_hours", "dnd", "dnd"},
         "too many reasons"},
        {{"Meeting"}, "unknown reason"},
        {{"meeting", "lunch"}, "unknown reason"},
        {{"meeting "}, "unknown reason"},
        {{""}, "unknown reason"},
        {{std::string("meeting\0", 8)}, "unknown reason"},
        // The limit is checked before the texts.
        {Reasons(9, "lunch"), "too many reasons"},
    };
    ASSERT_TRUE(report_activity(cx, true, false, Reasons{"teams_call"}));
    const MonoTime first = sim.clock.monotonic();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reasons.empty() ? "" : c.reasons.front());
        sim.clock.advance(10s);
        // Every refused call passes different flags and a later time, yet the first record must
        // survive unchanged.
        auto refused = report_activity(cx, false, true, c.reasons);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        auto report = stored();
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(flags(*report), "playing teams_call");
        EXPECT_EQ(report->arrived, first);
    }
}

TEST_F(ActivityReportTest, NothingIsStoredUntilAReportIsAccepted) {
    EXPECT_FALSE(report_activity(cx, false, false, Reasons{"Meeting"}));
    EXPECT_FALSE(stored().has_value());
}

// A later report replaces every flag and the arrival time; nothing from the earlier report is
// kept.
TEST_F(ActivityReportTest, ALaterReportReplacesTheWholeRecord) {
    ASSERT_TRUE(report_activity(cx, true, true, Reasons{"teams_call", "mic_in_use"}));
    sim.clock.advance(30s);
    ASSERT_TRUE(report_activity(cx, false, false, Reasons{"presenting"}));
    auto report = stored();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(flags(*report), "presenting");
    EXPECT_EQ(report->arrived, sim.clock.monotonic());
}

}  // namespace
}  // namespace vt
