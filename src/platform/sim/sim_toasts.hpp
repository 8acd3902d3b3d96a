// Sim: message toasts as records. Tests read what was shown, hidden or taken back, click a
// toast as the user would, and switch the desktop to failing or to having no service.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/toasts.hpp"

namespace vt::sim {

struct SimToastRecord {
    ToastContent content;
    // On screen or still listed by the desktop; false once hidden, removed or dismissed.
    bool present = true;
};

class SimToasts final : public MessageToasts {
public:
    [[nodiscard]] Result<std::shared_ptr<ShownToast>> show(
        const ToastContent& content, std::function<void()> activated) override;
    [[nodiscard]] Status hide(ShownToast& toast) override;
    [[nodiscard]] Status remove_from_history(std::string_view tag, std::string_view group) override;

    // --- test side ---
    // Every toast shown, in order.
    std::vector<SimToastRecord> toasts();
    // The toasts still present, by tag.
    std::vector<std::string> present_tags();
    // Every operation asked for, in order: "show 1", "hide 1", "remove 1 qx-message".
    std::vector<std::string> calls();
    // The user clicks the toast with this tag. False when no handler ran: no such toast, or
    // nobody holds its object any more.
    bool click(std::string_view tag);
    // The user closes the toast; its object stays valid.
    void dismiss(std::string_view tag);

    // Failure switches.
    bool no_service = false;
    bool fail_show = false;
    bool fail_hide = false;
    bool fail_remove = false;

private:
    struct Shown;
    struct Entry {
        SimToastRecord record;
        std::weak_ptr<Shown> object;
    };

    std::optional<std::size_t> find_tag(std::string_view tag);

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<std::string> calls_;
};

}  // namespace vt::sim
