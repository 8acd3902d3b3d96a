#include "platform/sim/sim_toasts.hpp"

#include <utility>

namespace vt::sim {

struct SimToasts::Shown final : ShownToast {
    std::size_t entry = 0;
    std::function<void()> activated;
};

Result<std::shared_ptr<ShownToast>> SimToasts::show(const ToastContent& content,
                                                    std::function<void()> activated) {
    std::lock_guard<std::mutex> held(mutex_);
    calls_.push_back("show " + content.tag);
    if (fail_show) return fail("the desktop refused the toast");
    if (no_service) return std::shared_ptr<ShownToast>();
    auto shown = std::make_shared<Shown>();
    shown->entry = entries_.size();
    shown->activated = std::move(activated);
    entries_.push_back(Entry{SimToastRecord{content, true}, shown});
    return std::shared_ptr<ShownToast>(shown);
}

Status SimToasts::hide(ShownToast& toast) {
    auto& shown = dynamic_cast<Shown&>(toast);
    std::lock_guard<std::mutex> held(mutex_);
    calls_.push_back("hide " + entries_.at(shown.entry).record.content.tag);
    if (fail_hide) return fail("hide failed");
    entries_.at(shown.entry).record.present = false;
    return ok();
}

Status SimToasts::remove_from_history(std::string_view tag, std::string_view group) {
    std::lock_guard<std::mutex> held(mutex_);
    calls_.push_back("remove " + std::string(tag) + " " + std::string(group));
    if (fail_remove) return fail("no notification history");
    for (auto& entry : entries_) {
        if (entry.record.content.tag == tag && entry.record.content.group == group)
            entry.record.present = false;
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
        shown = entries_[*at].object.lock();
    }
    // The handler runs unlocked, as a desktop's callback thread would run it.
    if (!shown || !shown->activated) return false;
    shown->activated();
    return true;
}

void SimToasts::dismiss(std::string_view tag) {
    std::lock_guard<std::mutex> held(mutex_);
    if (auto at = find_tag(tag)) entries_[*at].record.present = false;
}

}  // namespace vt::sim
