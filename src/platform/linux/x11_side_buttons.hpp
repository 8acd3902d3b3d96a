// Linux adapter: the mouse side-button hook on X11. A hook is a synchronous passive grab of
// buttons 8 and 9 (side buttons 1 and 2) on the root window, on an X connection and thread
// of its own; each press freezes the pointer until the hook procedure has said whether the
// press is swallowed or replayed to the window under the pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/keys.hpp"

namespace vt {

// The procedure runs on the hook's thread ("vt-side-buttons") with no lock of this class
// held. A swallowed press keeps the pointer grabbed until its button is released, so the
// release reaches the procedure too and is swallowed with it, whatever the procedure
// answers; a replayed press and its release go to the window under the pointer and the
// procedure does not see that release. While a swallowed side button is held, other
// buttons' clicks also go to the hook and are lost for the windows.
class X11SideButtonHooks final : public SideButtonHooks {
public:
    // display_name: an X display such as ":1"; empty means $DISPLAY. usable: false in a
    // Wayland session, where XWayland shows the grab only the buttons pressed over the
    // shell's own windows; then no hook is ever started.
    explicit X11SideButtonHooks(std::string display_name = {}, bool usable = true);
    // Stops every hook still running.
    ~X11SideButtonHooks() override;
    X11SideButtonHooks(const X11SideButtonHooks&) = delete;
    X11SideButtonHooks& operator=(const X11SideButtonHooks&) = delete;

    bool usable() const override { return usable_; }
    // 0 when not usable, the display cannot be opened or another client already grabs
    // either button.
    std::uint64_t start(std::function<bool(const SideButtonInput&)> procedure) override;
    // Returns once the grab is gone.
    bool stop(std::uint64_t id) override;

    struct Hook;

private:
    std::string display_name_;
    bool usable_ = true;
    std::mutex mutex_;
    std::uint64_t last_id_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Hook>> hooks_;
};

}  // namespace vt
