/*
 * Records toast shows, hides and history removals for tests, answering each show either at once or
 * when the test releases the held ones. A show returns a Shown object that the caller keeps; the
 * sim's entry holds it only through a weak pointer, so a click finds no handler once the caller
 * drops it. The hidden flag on Shown carries a hide or removal made before the answer into the
 * record, which then starts not present. Each call is logged under the one mutex, and the done and
 * activated callbacks run after it is released.
 */
#include "platform/sim/sim_toasts.hpp"

#include <utility>

namespace vt::sim {

struct SimToasts::Shown final : ShownToast {
    std::size_t entry = 0;
    // `entry` indexes `entries_` and is meaningful only once `answered` is true.
    bool answered = false;  // the desktop showed it: `entry` is its record
    bool hidden = false;
    std::function<void()> activated;
};

std::shared_ptr<ShownToast> SimToasts::show(const ToastContent& content,
                                            std::function<void()> activated, ShowDone done) {
    auto shown = std::make_shared<Shown>();
    shown->activated = std::move(activated);
    Held asked{content, shown, std::move(done)};
    {
        std::lock_guard<std::mutex> held(mutex_);
        calls_.push_back("show " + content.tag);
        // Held back: the show waits in `held_`, and `done` is not called before show() returns.
        if (hold_answers) {
            held_.push_back(std::move(asked));
            return shown;
        }
    }
    answer(std::move(asked));
    return shown;
}

void SimToasts::answer(Held asked) {
    // The switches are read now, at answer time: fail_show wins over no_service, and only a shown
    // outcome adds an entry, so a failed or no-service show leaves no record and `answered` stays
    // false.
    Result<ToastDelivery> outcome = ToastDelivery::shown;
    {
        std::lock_guard<std::mutex> held(mutex_);
        if (fail_show) {
            outcome = fail("the desktop refused the toast");
        } else if (no_service) {
            outcome = ToastDelivery::no_service;
        } else {
            asked.shown->entry = entries_.size();
            // Hidden before the desktop answered: it appears and goes at once.
            entries_.push_back(
                Entry{SimToastRecord{asked.content, !asked.shown->hidden}, asked.shown});
            asked.shown->answered = true;
        }
    }
    // As a desktop's answer would, outside the desktop's own lock.
    asked.done(std::move(outcome));
}

// `held_` is swapped out under the lock so the answers, whose `done` callbacks may show again, run
// unlocked; a show made from such a callback while hold_answers is set lands in the fresh `held_`
// and waits for the next call.
std::size_t SimToasts::answer_held() {
    std::vector<Held> waiting;
    {
        std::lock_guard<std::mutex> held(mutex_);
        waiting.swap(held_);
    }
    for (auto& each : waiting) answer(std::move(each));
    return waiting.size();
}

Status SimToasts::hide(ShownToast& toast) {
    // A reference dynamic_cast throws std::bad_cast for a toast not made by this sim.
    auto& shown = dynamic_cast<Shown&>(toast);
    std::lock_guard<std::mutex> held(mutex_);
    std::string tag;
    for (const auto& asked : held_)
        if (asked.shown.get() == &shown) tag = asked.content.tag;
    // The tag comes from the waiting show or, once answered, from its entry; it stays empty for a
    // show that failed or found no service, and the hide is still logged.
    if (shown.answered) tag = entries_.at(shown.entry).record.content.tag;
    calls_.push_back("hide " + tag);
    // On failure nothing is marked hidden.
    if (fail_hide) return fail("hide failed");
    shown.hidden = true;
    if (shown.answered) entries_.at(shown.entry).record.present = false;
    return ok();
}

Status SimToasts::remove_from_history(std::string_view tag, std::string_view group) {
    std::lock_guard<std::mutex> held(mutex_);
    calls_.push_back("remove " + std::string(tag) + " " + std::string(group));
    // Logged before the failure check; every entry matching both tag and group is marked, not only
    // the newest.
    if (fail_remove) return fail("no notification history");
    for (auto& entry : entries_) {
        if (entry.record.content.tag == tag && entry.record.content.group == group)
            entry.record.present = false;
    }
    // Not answered yet: it goes as soon as it appears.
    for (auto& asked : held_) {
        if (asked.content.tag == tag && asked.content.group == group) asked.shown->hidden = true;
    }
    return ok();
}

std::vector<SimToastRecord> SimToasts::toasts() {
    std::lock_guard<std::mutex> held(mutex_);
    std::vector<SimToastRecord> out;
    for (const auto& entry : entries_) out.push_back(entry.record);
    return out;
}

std::vector<std::string> SimToasts::present_tags() {
    std::lock_guard<std::mutex> held(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : entries_)
        if (entry.record.present) out.push_back(entry.record.content.tag);
    return out;
}

std::vector<std::string> SimToasts::calls() {
    std::lock_guard<std::mutex> held(mutex_);
    return calls_;
}

// Searches from the newest, so with repeated tags click and dismiss act on the latest toast;
// callers must already hold `mutex_`.
std::optional<std::size_t> SimToasts::find_tag(std::string_view tag) {
    for (std::size_t i = entries_.size(); i > 0; --i) {
        if (entries_[i - 1].record.content.tag == tag) return i - 1;
    }
    return std::nullopt;
}

bool SimToasts::click(std::string_view tag) {
    std::shared_ptr<Shown> shown;
    {
        std::lock_guard<std::mutex> held(mutex_);
        auto at = find_tag(tag);
        if (!at) return false;
        // Presence is not checked: a hidden or dismissed toast can still be clicked while its
        // object lives.
        shown = entries_[*at].object.lock();
    }
    // The handler runs unlocked, as a desktop's callback thread would run it.
    if (!shown || !shown->activated) return false;
    shown->activated();
    return true;
}

void SimToasts::dismiss(std::string_view tag) {
    std::lock_guard<std::mutex> held(mutex_);
    // Not logged in `calls_`, and the Shown object's hidden flag is left as it was.
    if (auto at = find_tag(tag)) entries_[*at].record.present = false;
}

}  // namespace vt::sim
