/*
 * Keeps the in-memory queue of update events in the update-events section. record_event validates
 * an event and appends it, record_install_attempt_event turns the start-up install report into
 * one, and ack_update_events removes what the page has read. Ids come from ++section.last_id, so
 * an acknowledgement up to an id leaves alone the events queued after the page's read. Each newly
 * queued event also delivers the pending-report script to the main window.
 */
#include "updates/update_events.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "app/page_events.hpp"
#include "config/settings.hpp"
#include "core/semver.hpp"
#include "updates/update_channel.hpp"

namespace vt {

namespace {

constexpr std::array<std::string_view, 5> event_kinds{
    "check-refused", "install-refused", "installed", "install-failed", "install-unknown"};

bool is_version_text(std::string_view text) {
    return text.size() <= event_version_cap && parse_version(text).has_value();
}

std::uint64_t seconds_since_epoch(WallTime at) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    // A wall time before the epoch becomes 0 rather than wrapping in the unsigned cast.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

bool is_update_event_kind(std::string_view kind) {
    return std::find(event_kinds.begin(), event_kinds.end(), kind) != event_kinds.end();
}

bool is_update_event_class(std::string_view event_class) {
    // "too-large" passes, while "Too large" and the empty string fail.
    return !event_class.empty() && std::all_of(event_class.begin(), event_class.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

void record_event(ShellContext& cx, std::string_view kind, std::string_view event_class,
                  std::optional<std::string_view> version) {
    // The build version, ring and time are read before validation, outside the events lock.
    const std::string_view app_version = config::build_version();
    const ReleaseRing ring = cx.state.ring.with([](RingSection& r) { return r.ring; });
    const std::uint64_t at = seconds_since_epoch(cx.platform.clock.wall());

    if (!is_update_event_kind(kind) || !is_update_event_class(event_class)) return;
    if (version && !is_version_text(*version)) return;
    // An app version that does not parse as a version drops every event.
    if (!is_version_text(app_version)) return;

    const bool queued = cx.state.update_events.with([&](UpdateEventsSection& section) {
        // A duplicate needs the same kind, class and version, where an absent version matches only
        // an absent one. Once acknowledged, the same event can be queued again.
        for (const UpdateEvent& event : section.events) {
            bool same_version = event.version.has_value() == version.has_value() &&
                                (!version || *event.version == *version);
            if (event.kind == kind && event.event_class == event_class && same_version)
                return false;
        }
        UpdateEvent event;
        event.id = ++section.last_id;
        event.kind = kind;
        event.event_class = event_class;
        if (version) event.version = std::string(*version);
        event.app_version = app_version;
        event.ring = to_string(ring);
        event.target = to_string(build_update_target());
        event.at = at;
        section.events.push_back(std::move(event));
        while (section.events.size() > update_events_cap) section.events.pop_front();
        return true;
    });
    if (queued)
        deliver_event(cx.platform.webview, WindowLabel::main, update_report_pending_script());
}

void record_install_attempt_event(ShellContext& cx) {
    auto report = cx.state.update_events.with(
        [](UpdateEventsSection& section) { return section.install_attempt; });
    if (!report) return;
    std::optional<std::string_view> version;
    if (report->version) version = *report->version;
    // The outcome serves as both kind and class, so it is queued only when it is one of the five
    // kinds; "installed", for example, passes both checks.
    record_event(cx, report->outcome, report->outcome, version);
}

void ack_update_events(ShellContext& cx, std::uint64_t upto) {
    cx.state.update_events.with([&](UpdateEventsSection& section) {
        // Events with ids above upto stay, including any queued after the page read the list.
        std::erase_if(section.events, [&](const UpdateEvent& event) { return event.id <= upto; });
    });
}

}  // namespace vt
