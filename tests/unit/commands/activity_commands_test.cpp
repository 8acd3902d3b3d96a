/*
 * Drives report_activity through the dispatcher and reads back what its body stored in the shell's
 * staged update state. A valid report is stored with its flags and an arrival time from the
 * simulated monotonic clock, and the page receives null. Refusals from the body and from the
 * command layer both leave the stored report empty, and the body's error texts reach the page
 * unchanged.
 */
#include "commands/activity_commands.hpp"

#include <string>
#include <vector>

#include "command_fixture.hpp"

namespace vt {
namespace {

struct ReportActivity : testing::CommandFixture {
    void SetUp() override { ASSERT_TRUE(register_activity_commands(dispatcher)); }
    // Activity field of a snapshot of the staged update; empty means no report has been accepted.
    std::optional<ActivityReport> stored() { return shell.state.staged_update.snapshot().activity; }
};

TEST_F(ReportActivity, StoresWhatThePageReportsAndAnswersNull) {
    auto got =
        call("report_activity",
             R"({"playing":true,"receivingLive":false,"reasons":["desk_phone_call","dnd"]})");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.text, "null");
    auto report = stored();
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->playing);
    EXPECT_FALSE(report->receiving_live);
    EXPECT_TRUE(report->desk_phone_call);
    EXPECT_FALSE(report->qx_call || report->teams_call || report->meeting || report->presenting ||
                 report->mic_in_use);
    // The arrival time is the simulated clock's monotonic reading, which does not advance during
    // the call.
    EXPECT_EQ(report->arrived, sim.clock.monotonic());
}

TEST_F(ReportActivity, TheBodysRefusalsReachThePage) {
    // A capitalised reason name is not recognised.
    EXPECT_EQ(
        call("report_activity", R"({"playing":false,"receivingLive":false,"reasons":["Meeting"]})")
            .text,
        "unknown reason");
    // Nine entries, all the same, are refused: the limit counts entries, duplicates included.
    EXPECT_EQ(
        call(
            "report_activity",
            R"({"playing":false,"receivingLive":false,"reasons":["dnd","dnd","dnd","dnd","dnd","dnd","dnd","dnd","dnd"]})")
            .text,
        "too many reasons");
    // Neither refused report was stored.
    EXPECT_FALSE(stored().has_value());
}

// Wrong types and missing arguments never reach the body, and the heads window may not
// report at all.
TEST_F(ReportActivity, CommandLayerRefusesBadArgumentsAndTheHeadsWindow) {
    struct Case {
        std::string args;
        WindowLabel from;
        std::string error_start;
    };
    const std::string invalid = "invalid args for command report_activity: ";
    // Each argument case breaks one rule (a string or number for a boolean, a string for the
    // array, a non-string or null element, a missing key); the last has valid arguments but comes
    // from the heads window.
    const std::vector<Case> cases{
        {R"({"playing":"true","receivingLive":false,"reasons":[]})", WindowLabel::main, invalid},
        {R"({"playing":false,"receivingLive":0,"reasons":[]})", WindowLabel::main, invalid},
        {R"({"playing":false,"receivingLive":false,"reasons":"meeting"})", WindowLabel::main,
         invalid},
        {R"({"playing":false,"receivingLive":false,"reasons":[1]})", WindowLabel::main, invalid},
        {R"({"playing":false,"receivingLive":false,"reasons":[null]})", WindowLabel::main, invalid},
        {R"({"playing":false,"reasons":[]})", WindowLabel::main, invalid},
        {R"({"playing":false,"receivingLive":false})", WindowLabel::main, invalid},
        {R"({"playing":false,"receivingLive":false,"reasons":[]})", WindowLabel::heads,
         "command report_activity is not allowed from this page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        auto got = call("report_activity", c.args, c.from);
        EXPECT_FALSE(got.ok);
        // Only the start is compared because argument errors go on with a detail about the key.
        EXPECT_EQ(got.text.substr(0, c.error_start.size()), c.error_start) << got.text;
        EXPECT_FALSE(stored().has_value());
    }
}

}  // namespace
}  // namespace vt
