/*
 * Registers report_activity, which copies the page's reasons into strings and passes them, with
 * the playing and receivingLive flags, to report_activity. The command answers null on success and
 * passes the report's error through unchanged.
 */
#include "commands/activity_commands.hpp"

#include <string>
#include <utility>
#include <vector>

#include "presence/activity_report.hpp"

namespace vt {

Status register_activity_commands(Dispatcher& dispatcher) {
    return dispatcher.add("report_activity", [](CommandCall& call) -> CommandOutcome {
        // The table has checked that reasons is an array of strings.
        std::vector<std::string> reasons;
        for (const auto& reason : call.args.value("reasons"))
            reasons.push_back(reason.get<std::string>());
        // A missing or non-boolean flag reads as false here.
        auto reported = report_activity(call.shell, call.args.boolean("playing"),
                                        call.args.boolean("receivingLive"), reasons);
        if (!reported) return std::unexpected(std::move(reported.error()));
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace vt
