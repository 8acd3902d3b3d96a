/*
 * Turns the page's reason texts into an ActivityReport and stores it in the staged-update section.
 * Each text is looked up in a fixed table whose entries point at the report's bool members. The
 * report is built in a local and written only once every check has passed.
 */
#include "presence/activity_report.hpp"

#include <array>
#include <string_view>

namespace vt {

namespace {

// Where a reason text is recorded; quiet hours and do-not-disturb are accepted and kept
// nowhere, since nothing the shell does depends on them.
struct ReasonFlag {
    std::string_view text;
    bool ActivityReport::*flag;  // null: accepted, not stored
};

constexpr std::array<ReasonFlag, 8> reason_vocabulary{{
    {"qx_call", &ActivityReport::qx_call},
    {"teams_call", &ActivityReport::teams_call},
    {"desk_phone_call", &ActivityReport::desk_phone_call},
    {"meeting", &ActivityReport::meeting},
    {"presenting", &ActivityReport::presenting},
    {"mic_in_use", &ActivityReport::mic_in_use},
    {"quiet_hours", nullptr},
    {"dnd", nullptr},
}};

const ReasonFlag* find_reason(std::string_view text) {
    for (const ReasonFlag& reason : reason_vocabulary)
        if (reason.text == text) return &reason;
    return nullptr;
}

}  // namespace

Status report_activity(ShellContext& cx, bool playing, bool receiving_live,
                       std::span<const std::string> reasons) {
    // Duplicates are not refused: naming the same reason twice sets its flag twice, so eight texts
    // may name fewer than eight reasons.
    if (reasons.size() > activity_reasons_limit) return fail("too many reasons");
    ActivityReport report;
    report.playing = playing;
    report.receiving_live = receiving_live;
    for (const std::string& text : reasons) {
        const ReasonFlag* reason = find_reason(text);
        if (reason == nullptr) return fail("unknown reason");
        // A member-pointer write. For example, "meeting" sets report.meeting, while "dnd" matches
        // a row whose null flag leaves every field as it was.
        if (reason->flag != nullptr) report.*(reason->flag) = true;
    }
    // The monotonic stamp lets the update cycle judge how old the report is.
    report.arrived = cx.platform.clock.monotonic();
    cx.state.staged_update.with([&](StagedUpdateSection& s) { s.activity = report; });
    return ok();
}

}  // namespace vt
