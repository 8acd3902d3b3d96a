// The chat heads overlay on a real X server, with and without a window manager: shown when
// the user looks elsewhere and hidden behind the main window or a full-screen window (the
// heads page hearing 'qx:heads' each time), clicks inside a head reaching the page and
// clicks beside it reaching the window below, kept above newly opened windows, and the
// keyboard focus borrowed and handed back. The e2e build runs the overlay although X11
// cannot keep it out of screen capture (a development setting).
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "e2e_session.hpp"

namespace vt::e2e {
namespace {

using nlohmann::json;

constexpr std::string_view heads_title = "Vellumtide Talk chat heads";

// A shape as the heads page declared it, in logical pixels of the overlay window.
struct Shape {
    double x = 0, y = 0, w = 0, h = 0, r = 0;
};

std::optional<Shape> read_shape(const json& value) {
    if (value.is_array() && value.size() == 5)
        return Shape{value[0].get<double>(), value[1].get<double>(), value[2].get<double>(),
                     value[3].get<double>(), value[4].get<double>()};
    if (value.is_object() && value.contains("x"))
        return Shape{value["x"].get<double>(), value["y"].get<double>(), value["w"].get<double>(),
                     value["h"].get<double>(), value["r"].get<double>()};
    return std::nullopt;
}

class HeadsTest : public E2eTest, public ::testing::WithParamInterface<bool> {
protected:
    bool with_window_manager() const { return GetParam(); }

    void SetUp() override {
        E2eTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (with_window_manager()) {
            ASSERT_TRUE(session_->start_window_manager());
        }
        ASSERT_TRUE(session_->start_server());
        auto& shell = session_->start_shell();
        ASSERT_TRUE(shell.started()) << shell.error();
        ASSERT_TRUE(session_->wait_for_main_load())
            << "the main window never loaded the web application";
        main_ = session_->main_window().value_or(0);
        ASSERT_NE(main_, 0U);
        ASSERT_TRUE(eventually(
            [&] {
                auto found = session_->x().windows_titled(std::string(heads_title));
                if (found.size() == 1) heads_ = found.front();
                return heads_ != 0;
            },
            start_limit))
            << "no chat heads window";
        ASSERT_TRUE(session_->wait_for_entry(
            [](const json& e) { return e["window"] == "heads" && e["kind"] == "load"; }, 0,
            start_limit))
            << "the heads page never loaded";
        // Something other than the main window in front: the overlay comes up.
        other_ = session_->x().make_app_window(40, 40, 400, 300);
        ASSERT_NE(other_, 0U);
        // Without a window manager nothing stops the shell's main window from taking the
        // focus back as its start-up ends; the user then looks at it again, so the test
        // keeps looking elsewhere until the overlay comes up.
        ASSERT_TRUE(look_at(other_, "shown", 0)) << "the overlay never showed";
        ASSERT_TRUE(eventually([&] { return session_->x().viewable(heads_); }, step_limit));
    }

    // Puts `window` in front and keeps it there until the heads page hears `action` at or
    // after `from`. Without a window manager nothing stops another of the shell's windows
    // (or the X server's focus rules) from taking the focus back meanwhile.
    bool look_at(XWindowId window, const std::string& action, std::uint64_t from) {
        return eventually(
            [&] {
                if (!session_->x().has_focus(window)) session_->x().bring_to_front(window);
                return wait_for_heads(action, from, std::chrono::seconds(1)).has_value();
            },
            step_limit);
    }

    // The next 'qx:heads' the heads page heard at or after `from`, with this action.
    std::optional<json> wait_for_heads(const std::string& action, std::uint64_t from,
                                       std::chrono::milliseconds limit = step_limit) {
        return session_->wait_for_entry(
            [&](const json& e) {
                return e["window"] == "heads" && e["kind"] == "event" && e["name"] == "qx:heads" &&
                       e["detail"]["action"] == action;
            },
            from, limit);
    }

    // The shapes of the page's last region the shell applied, once it has applied one at
    // or after `from`.
    std::vector<Shape> applied_shapes(std::uint64_t from) {
        std::vector<Shape> shapes;
        auto applied = session_->wait_for_entry(
            [](const json& e) {
                return e["window"] == "heads" && e["kind"] == "call" &&
                       e["name"] == "heads_region" && e["detail"]["ok"] == true &&
                       e["detail"]["result"] == false;
            },
            from);
        if (!applied) return shapes;
        // A later one may have replaced it meanwhile.
        json last = *applied;
        for (const auto& e : session_->entries())
            if (e["index"].get<std::uint64_t>() > last["index"].get<std::uint64_t>() &&
                e["window"] == "heads" && e["kind"] == "call" && e["name"] == "heads_region" &&
                e["detail"]["ok"] == true && e["detail"]["result"] == false)
                last = e;
        for (const auto& value : last["detail"]["args"]["shapes"])
            if (auto shape = read_shape(value)) shapes.push_back(*shape);
        return shapes;
    }

    void click(int x, int y) {
        ASSERT_TRUE(session_->x().move_pointer(x, y));
        ASSERT_TRUE(session_->x().button(1, true));
        ASSERT_TRUE(session_->x().button(1, false));
    }

    XWindowId main_ = 0;
    XWindowId heads_ = 0;
    XWindowId other_ = 0;
};

TEST_P(HeadsTest, HidesBehindTheMainWindowAndComesBack) {
    auto before = session_->log_end();
    ASSERT_TRUE(look_at(main_, "hidden", before)) << "the overlay stayed up over the main window";
    EXPECT_TRUE(eventually([&] { return !session_->x().viewable(heads_); }, step_limit));

    before = session_->log_end();
    ASSERT_TRUE(look_at(other_, "shown", before)) << "the overlay did not come back";
    EXPECT_TRUE(eventually([&] { return session_->x().viewable(heads_); }, step_limit));
}

TEST_P(HeadsTest, AFullScreenWindowHidesTheOverlay) {
    auto before = session_->log_end();
    auto full = session_->x().make_app_window(0, 0, 320, 200, /*full_screen=*/true);
    ASSERT_NE(full, 0U);
    ASSERT_TRUE(look_at(full, "hidden", before)) << "the overlay stayed over a full-screen window";

    before = session_->log_end();
    session_->x().destroy_window(full);
    EXPECT_TRUE(look_at(other_, "shown", before)) << "the overlay did not come back";
}

TEST_P(HeadsTest, AClickInsideAHeadReachesThePageAndBesideItTheWindowBelow) {
    auto shapes = applied_shapes(0);
    ASSERT_FALSE(shapes.empty()) << "the heads page never had a region applied";
    auto overlay = session_->x().root_rect(heads_);
    ASSERT_TRUE(overlay);

    // The application window under the overlay, so that a click beside a head lands on it.
    auto below =
        session_->x().make_app_window(overlay->x, overlay->y, overlay->width, overlay->height);
    ASSERT_NE(below, 0U);
    ASSERT_TRUE(session_->x().bring_to_front(below));
    ASSERT_TRUE(eventually([&] { return session_->x().viewable(heads_); }, step_limit));
    ASSERT_TRUE(eventually(
        [&] { return session_->x().stacked_above(heads_, below).value_or(false); }, step_limit))
        << "the overlay is not above the window opened after it";

    // Beside the first head: inside the overlay's rectangle, outside every shape.
    const Shape& head = shapes.front();
    int beside_x = overlay->x + static_cast<int>(std::lround(head.x + head.w + 2));
    int beside_y = overlay->y + static_cast<int>(std::lround(head.y + head.h / 2));
    bool beside_free = beside_x < overlay->x + static_cast<int>(overlay->width);
    for (const auto& s : shapes)
        if (beside_x - overlay->x >= s.x && beside_x - overlay->x < s.x + s.w &&
            beside_y - overlay->y >= s.y && beside_y - overlay->y < s.y + s.h)
            beside_free = false;
    if (!beside_free) {
        beside_x = overlay->x + static_cast<int>(std::lround(head.x + head.w / 2));
        beside_y = overlay->y + static_cast<int>(std::lround(head.y - 2));
    }
    // A window manager copies the overlay's shape onto its frame when it hears of it; a
    // click that comes between lands on the frame. Another click then goes through.
    std::size_t presses = session_->x().button_events().size();
    auto reached_below = [&] {
        const auto& events = session_->x().button_events();
        for (std::size_t i = presses; i < events.size(); ++i)
            if (events[i].window == below && events[i].down) return true;
        return false;
    };
    bool reached = false;
    for (int attempt = 0; attempt < 3 && !reached; ++attempt) {
        click(beside_x, beside_y);
        reached = eventually(reached_below, std::chrono::seconds(5));
    }
    EXPECT_TRUE(reached) << "a click beside the head did not reach the window below";

    // The middle of the head: the page opens that conversation in the main window.
    auto before = session_->log_end();
    click(overlay->x + static_cast<int>(std::lround(head.x + head.w / 2)),
          overlay->y + static_cast<int>(std::lround(head.y + head.h / 2)));
    auto opened = session_->wait_for_entry(
        [](const json& e) {
            return e["window"] == "main" && e["kind"] == "load" &&
                   e["name"].get<std::string>().find("/app/c/") != std::string::npos;
        },
        before);
    ASSERT_TRUE(opened) << "a click on the head did not open its conversation";
    auto href = (*opened)["name"].get<std::string>();
    EXPECT_EQ(href, [&] {
        std::string lower = href;
        for (auto& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return lower;
    }()) << "the conversation link is not lower case";
    auto call = session_->wait_for_entry(
        [](const json& e) {
            return e["window"] == "heads" && e["kind"] == "call" && e["name"] == "heads_open_app";
        },
        before);
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["detail"]["ok"], true) << (*call).dump();
}

TEST_P(HeadsTest, StaysAboveAWindowOpenedLater) {
    auto later = session_->x().make_app_window(0, 0, 900, 700);
    ASSERT_NE(later, 0U);
    ASSERT_TRUE(session_->x().bring_to_front(later));
    EXPECT_TRUE(eventually(
        [&] { return session_->x().stacked_above(heads_, later).value_or(false); }, step_limit))
        << "the overlay went below a newly opened window";
    EXPECT_TRUE(session_->x().viewable(heads_));
}

TEST_P(HeadsTest, BorrowsTheFocusAndHandsItBack) {
    ASSERT_TRUE(session_->x().bring_to_front(other_));
    ASSERT_TRUE(eventually([&] { return session_->x().has_focus(other_); }, step_limit));

    auto on = session_->run_action(
        {{"do", "invoke"}, {"window", "heads"}, {"name", "heads_focus"}, {"args", {{"on", true}}}});
    ASSERT_TRUE(on) << on.error();
    ASSERT_EQ((*on)["detail"]["ok"], true) << on->dump();
    EXPECT_TRUE(eventually([&] { return session_->x().has_focus(heads_); }, step_limit))
        << "the overlay did not take the focus";

    auto off = session_->run_action({{"do", "invoke"},
                                     {"window", "heads"},
                                     {"name", "heads_focus"},
                                     {"args", {{"on", false}}}});
    ASSERT_TRUE(off) << off.error();
    ASSERT_EQ((*off)["detail"]["ok"], true) << off->dump();
    EXPECT_TRUE(eventually([&] { return session_->x().has_focus(other_); }, step_limit))
        << "the focus did not go back to the window that had it";
}

std::string desktop_name(const ::testing::TestParamInfo<bool>& desktop) {
    return desktop.param ? "openbox" : "bare";
}

INSTANTIATE_TEST_SUITE_P(Desktops, HeadsTest, ::testing::Bool(), desktop_name);

}  // namespace
}  // namespace vt::e2e
