// Sim: message toasts as records. Tests read what was shown, hidden or taken back, click a
// toast as the user would, and switch the desktop to failing, to having no service or to
// answering only when the test says so.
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
    [[nodiscard]] std::shared_ptr<ShownToast> show(const ToastContent& content,
                                                   std::function<void()> activated,
                                                   ShowDone done) override;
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

    // Answers the shows held back so far, oldest first, by the failure switches as they
    // are now; returns how many.
    std::size_t answer_held();

    // Failure switches, read when a show is answered.
    bool no_service = false;
    bool fail_show = false;
    bool fail_hide = false;
    bool fail_remove = false;
    // Shows are answered only by answer_held(), as by a slow service; false: at once,
    // before show() returns.
    bool hold_answers = false;

private:
    struct Shown;
    struct Entry {
        SimToastRecord record;
        std::weak_ptr<Shown> object;
    };

    struct Held {
        ToastContent content;
        std::shared_ptr<Shown> shown;
        ShowDone done;
    };

    std::optional<std::size_t> find_tag(std::string_view tag);
    void answer(Held held);

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<std::string> calls_;
    std::vector<Held> held_;
};

}  // namespace vt::sim
