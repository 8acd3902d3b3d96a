// Port: message toasts — the desktop's own notifications for new messages, shown silent and
// under a tag and a group, hidden again, removed from wherever the desktop still lists them,
// and a click on one reported back to the core. Nothing here waits on the desktop: its
// answer to a show comes back later, so a slow notification service never stalls the
// thread that asked.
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

// What became of a toast the desktop was asked to show.
enum class ToastDelivery {
    shown,
    no_service,  // the desktop has no notification service: nothing shown, nothing failed
};

class MessageToasts {
public:
    // Runs once per show(), on the thread that called show(), either before show() returns
    // or later from that thread's event loop: the failure, or what the desktop did.
    using ShowDone = std::function<void(Result<ToastDelivery>)>;

    virtual ~MessageToasts() = default;
    // Asks for a silent toast and returns at once, never waiting on the desktop. The toast
    // object stands for it from now on, answered or not: hiding it before the desktop has
    // answered takes the toast away as soon as it appears. `activated` runs, on any thread,
    // each time the user clicks it.
    [[nodiscard]] virtual std::shared_ptr<ShownToast> show(const ToastContent& content,
                                                           std::function<void()> activated,
                                                           ShowDone done) = 0;
    // Neither waits on the desktop: a success means the desktop was asked. A toast is
    // closed once, whichever of the two asks first.
    [[nodiscard]] virtual Status hide(ShownToast& toast) = 0;
    // Takes the toast with this tag and group away wherever the desktop still shows or lists
    // it, also one whose object nobody holds any more.
    [[nodiscard]] virtual Status remove_from_history(std::string_view tag,
                                                     std::string_view group) = 0;
};

}  // namespace vt
