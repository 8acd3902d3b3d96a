// Port: message toasts — the desktop's own notifications for new messages, shown silent and
// under a tag and a group, hidden again, removed from wherever the desktop still lists them,
// and a click on one reported back to the core.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vt {

// What a toast says. Title and body are plain text: whatever they hold ("<b>", "&amp;")
// reaches the user as typed, never read as markup.
struct ToastContent {
    std::string tag;
    std::string group;
    std::string title;
    std::string body;
};

// A toast the desktop has shown. Whoever holds it can hide it; its click handler works for
// as long as it is held and not a moment longer.
class ShownToast {
public:
    virtual ~ShownToast() = default;
};

class MessageToasts {
public:
    virtual ~MessageToasts() = default;
    // Shows a silent toast. `activated` runs, on any thread, each time the user clicks it.
    // A success without a toast means the desktop has no notification service: nothing
    // was shown and nothing failed.
    [[nodiscard]] virtual Result<std::shared_ptr<ShownToast>> show(
        const ToastContent& content, std::function<void()> activated) = 0;
    [[nodiscard]] virtual Status hide(ShownToast& toast) = 0;
    // Takes the toast with this tag and group away wherever the desktop still shows or lists
    // it, also one whose object nobody holds any more.
    [[nodiscard]] virtual Status remove_from_history(std::string_view tag,
                                                     std::string_view group) = 0;
};

}  // namespace vt
