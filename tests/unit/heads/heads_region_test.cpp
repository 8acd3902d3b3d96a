/*
 * Exercises the chat heads region code at two levels. The pure conversions are checked first:
 * to_pixels for rounding and saturation, heads_region_parts for turning page-unit shapes into
 * clipped window-pixel parts, frame_to_rect for placing a frame inside a work area, and
 * decode_shape and decode_frame for reading JSON records. Then the heads_region command runs
 * through HeadsFixture over the sim desktop. Those tests check what the call returns, which region
 * the heads window ends up with, and which frame the heads record keeps, including after each kind
 * of failure.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "heads/heads_region.hpp"
#include "heads_fixture.hpp"

namespace vt {
namespace {

using testing::HeadsFixture;
// Special doubles that the conversions must refuse or saturate, and the 32-bit bounds that
// saturated results land on.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();

// Builds an expected part. The second field is the corner diameter, which is 0 for the rectangle
// and ellipse kinds.
RegionPart rect_part(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
    return RegionPart{RegionKind::rectangle, 0, {l, t, r, b}};
}
RegionPart ellipse_part(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
    return RegionPart{RegionKind::ellipse, 0, {l, t, r, b}};
}
// The diameter comes first here, then the edges, matching the field order of RegionPart.
RegionPart rounded_part(std::int32_t d, std::int32_t l, std::int32_t t, std::int32_t r,
                        std::int32_t b) {
    return RegionPart{RegionKind::rounded_rectangle, d, {l, t, r, b}};
}

// Halves go away from zero, so 2.5 gives 3 and not the even 2. Values past the int32 range,
// including both infinities, clamp to its bounds. 2147483646.6 rounds to 2147483647, which is
// exactly the maximum. NaN gives 0.
TEST(ToPixels, RoundsHalvesAwayFromZeroAndSaturates) {
    struct Case {
        double in;
        std::int32_t out;
    };
    for (auto [in, out] : std::initializer_list<Case>{{12.5, 13},
                                                      {-12.5, -13},
                                                      {62.5, 63},
                                                      {0.49999, 0},
                                                      {-0.4, 0},
                                                      {1.5, 2},
                                                      {2.5, 3},
                                                      {2147483646.6, i32_max},
                                                      {3e9, i32_max},
                                                      {-3e9, i32_min},
                                                      {inf, i32_max},
                                                      {-inf, i32_min},
                                                      {nan, 0}}) {
        // Puts the input value into any failure message, because the loop otherwise hides which
        // case failed.
        SCOPED_TRACE(in);
        EXPECT_EQ(to_pixels(in), out);
    }
}

// Each Shape is {x, y, w, h, r} in page units. It is scaled by s and clipped to the client size cw
// × ch.
TEST(HeadsRegionParts, ShapesBecomeParts) {
    struct Case {
        const char* what;
        std::vector<Shape> shapes;
        std::int64_t cw, ch;
        double s;
        std::vector<RegionPart> parts;
    };
    // Worked example for the first case: 10 × 1.25 = 12.5 rounds to 13, and (10 + 40) × 1.25 =
    // 62.5 rounds to 63. 2r = 40 equals the smaller side, so the part is an ellipse. In the second
    // case 2r = 16 is below 40, which gives a rounded rectangle with d = 16. In the scaled case d
    // = 10 × 2 × 1.5 = 30, and the edges are 150 and 75. In the order case the third shape has 2r
    // = 10, equal to its 10 × 10 size, so it too is an ellipse.
    const std::vector<Case> cases{
        {"2r equal to the smaller side is an ellipse; 12.5 and 62.5 round up",
         {{10, 10, 40, 40, 20}},
         400,
         400,
         1.25,
         {ellipse_part(13, 13, 63, 63)}},
        {"a smaller radius rounds the corners",
         {{10, 10, 40, 40, 8}},
         400,
         400,
         1.0,
         {rounded_part(16, 10, 10, 50, 50)}},
        {"r 0.4: d = round(0.8) = 1",
         {{10, 10, 40, 40, 0.4}},
         400,
         400,
         1.0,
         {rounded_part(1, 10, 10, 50, 50)}},
        {"r 0.2: d = 0 is raised to 1",
         {{10, 10, 40, 40, 0.2}},
         400,
         400,
         1.0,
         {rounded_part(1, 10, 10, 50, 50)}},
        {"the diameter is scaled too",
         {{0, 0, 100, 50, 10}},
         400,
         400,
         1.5,
         {rounded_part(30, 0, 0, 150, 75)}},
        {"r 0 is a rectangle", {{0, 0, 20, 20, 0}}, 400, 400, 1.0, {rect_part(0, 0, 20, 20)}},
        {"past the right and bottom edges: cut at the client edge",
         {{380, 390, 100, 100, 0}},
         400,
         400,
         1.0,
         {rect_part(380, 390, 400, 400)}},
        {"left of and above the client area: cut at 0",
         {{-10, -5, 30, 30, 0}},
         400,
         400,
         1.0,
         {rect_part(0, 0, 20, 25)}},
        {"wholly left (x + w <= 0) is skipped", {{-40, 0, 40, 40, 0}}, 400, 400, 1.0, {}},
        {"wholly below is skipped", {{0, 400, 10, 10, 0}}, 400, 400, 1.0, {}},
        {"empty shapes are skipped", {{5, 5, 0, 10, 0}, {5, 5, 10, 0, 3}}, 400, 400, 1.0, {}},
        {"a client area of no size takes nothing", {{0, 0, 10, 10, 0}}, 0, 0, 1.0, {}},
        {"a negative client size counts as 0", {{0, 0, 10, 10, 0}}, -5, 100, 1.0, {}},
        {"huge sizes stay within the client area",
         {{0, 0, 1e300, 1e300, 0}},
         640,
         480,
         2.0,
         {rect_part(0, 0, 640, 480)}},
        {"a huge radius on a thin shape is an ellipse",
         {{0, 0, 10, 2, 1e300}},
         400,
         400,
         1.0,
         {ellipse_part(0, 0, 10, 2)}},
        {"order is kept and skipped shapes leave no gap",
         {{0, 0, 10, 10, 0}, {-50, 0, 10, 10, 0}, {20, 20, 10, 10, 5}},
         400,
         400,
         1.0,
         {rect_part(0, 0, 10, 10), ellipse_part(20, 20, 30, 30)}},
    };
    // Each case must succeed. Only the produced list of parts is compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parts = heads_region_parts(c.shapes, c.cw, c.ch, c.s);
        // ASSERT stops this case on an error and prints the message, so the next line never
        // dereferences a failed Result.
        ASSERT_TRUE(parts) << parts.error();
        // Compares the whole vector, so the count, the order and every field of every part matter.
        EXPECT_EQ(*parts, c.parts);
    }
}

// Every refusal reports a fixed message. The last case shows that the shape count is checked
// before any shape is validated: 25 NaN shapes still yield "too many shapes".
TEST(HeadsRegionParts, Refusals) {
    struct Case {
        const char* what;
        std::vector<Shape> shapes;
        double s;
        const char* message;
    };
    // A valid 10 × 10 rectangle, used to pad cases whose failure lies elsewhere.
    const Shape fine{0, 0, 10, 10, 0};
    const std::vector<Case> cases{
        {"NaN", {{nan, 0, 10, 10, 0}}, 1.0, "a shape is not a finite number"},
        {"infinite radius", {{0, 0, 10, 10, inf}}, 1.0, "a shape is not a finite number"},
        {"negative width", {{0, 0, -1, 10, 0}}, 1.0, "a shape has a negative size"},
        {"negative height", {{0, 0, 10, -0.5, 0}}, 1.0, "a shape has a negative size"},
        {"negative radius", {{0, 0, 10, 10, -1}}, 1.0, "a shape has a negative size"},
        {"a bad shape after good ones",
         {fine, fine, {0, 0, 10, 10, -1}},
         1.0,
         "a shape has a negative size"},
        {"scale below 0.25", {fine}, 0.2, "unknown display scale"},
        {"scale above 8", {fine}, 8.5, "unknown display scale"},
        {"scale NaN", {fine}, nan, "unknown display scale"},
        {"25 shapes, before any shape is looked at", std::vector<Shape>(25, {nan, 0, 0, 0, 0}), 1.0,
         "too many shapes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fixed 400 × 400 client area; only the shapes and the scale vary.
        auto parts = heads_region_parts(c.shapes, 400, 400, c.s);
        ASSERT_FALSE(parts);
        EXPECT_EQ(parts.error(), c.message);
    }
    // 24 shapes is the most accepted, and the scale bounds 0.25 and 8.0 are both inclusive.
    EXPECT_EQ(heads_region_parts(std::vector<Shape>(24, fine), 400, 400, 1.0)->size(), 24U);
    EXPECT_TRUE(heads_region_parts({fine}, 400, 400, 0.25));
    EXPECT_TRUE(heads_region_parts({fine}, 400, 400, 8.0));
}

// A frame is given in page units from the work area's top-left corner, and no frame means the
// whole work area. For example, Frame{10, 20, 300, 200} at scale 1 gives left 100 + 10 = 110 and
// top 50 + 20 = 70, then right 410 and bottom 270. At scale 1.5, x 10 gives 15, so left is 115,
// and x + w = 110 gives 165, so right is 265.
TEST(FrameToRect, ConvertsAndRefuses) {
    const PixelRect work{100, 50, 1380, 770};  // 1280 × 720 from (100, 50)
    struct Case {
        const char* what;
        std::optional<Frame> frame;
        double s;
        Result<PixelRect> rect;
    };
    // The wide case clips x = -100 up to the work area's left edge 100, and clips its right edge
    // 4900 down to 1380. 1e12 saturates to the int32 maximum, which lies past the work area.
    const std::vector<Case> cases{
        {"no frame: the whole work area", std::nullopt, 1.0, work},
        {"offset from the work area's corner", Frame{10, 20, 300, 200}, 1.0,
         PixelRect{110, 70, 410, 270}},
        {"far edges from x + w, not from a rounded size", Frame{0.5, 0.5, 1.0, 1.0}, 1.0,
         PixelRect{101, 51, 102, 52}},
        {"scaled", Frame{10, 10, 100, 100}, 1.5, PixelRect{115, 65, 265, 215}},
        {"wider than the work area: cut", Frame{-100, 0, 5000, 100}, 1.0,
         PixelRect{100, 50, 1380, 150}},
        {"wholly below the work area", Frame{0, 800, 100, 100}, 1.0,
         fail("the frame is outside the work area")},
        {"wholly left of it", Frame{-200, 0, 100, 100}, 1.0,
         fail("the frame is outside the work area")},
        {"too far for 32 bits: saturated, then outside", Frame{1e12, 0, 10, 10}, 1.0,
         fail("the frame is outside the work area")},
        {"not finite", Frame{0, inf, 10, 10}, 1.0, fail("the frame is not a finite number")},
        {"NaN width", Frame{0, 0, nan, 10}, 1.0, fail("the frame is not a finite number")},
        {"no width", Frame{0, 0, 0, 10}, 1.0, fail("the frame has no size")},
        {"negative height", Frame{0, 0, 10, -1}, 1.0, fail("the frame has no size")},
        {"scale out of range", Frame{0, 0, 10, 10}, 9.0, fail("unknown display scale")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Result equality also covers the error branch, so the exact message is checked for
        // failures.
        EXPECT_EQ(frame_to_rect(c.frame, work, c.s), c.rect);
    }
    // A work area whose far edges lie before its near ones does not crash; nothing fits.
    EXPECT_FALSE(frame_to_rect(Frame{0, 0, 10, 10}, PixelRect{100, 100, 0, 0}, 1.0));
}

// A shape is either an array of exactly 5 numbers or an object with exactly the keys x, y, w, h
// and r. A frame is the 4-number or 4-key form. Any extra key, wrong length, string, boolean, null
// or bare scalar is rejected by both.
TEST(HeadsRecordDecoding, ObjectsAndArrays) {
    struct Case {
        const char* json;
        bool shape_ok;
        bool frame_ok;
    };
    for (auto [text, shape_ok, frame_ok] : std::initializer_list<Case>{
             {R"({"x":1,"y":2,"w":3,"h":4,"r":5})", true, false},
             {R"({"x":1,"y":2,"w":3,"h":4})", false, true},
             {R"({"x":1.5,"y":-2,"w":3e2,"h":4,"r":0})", true, false},
             {"[0,0,20,20,0]", true, false},
             {"[0,0,20,20]", false, true},
             {"[0,0,20]", false, false},
             {"[0,0,20,20,0,0]", false, false},
             {R"([0,0,"20",20,0])", false, false},
             {R"([0,0,20,null])", false, false},
             {R"({"x":1,"y":2,"w":3,"h":4,"r":5,"z":6})", false, false},
             {R"({"x":1,"y":2,"w":3,"h":"4"})", false, false},
             {R"({"x":1,"y":2,"w":3,"h":true,"r":0})", false, false},
             {R"({"x":1,"y":2,"w":3,"q":4})", false, false},
             {"5", false, false},
             {"null", false, false},
         }) {
        SCOPED_TRACE(text);
        auto value = nlohmann::json::parse(text);
        EXPECT_EQ(decode_shape(value, "shape").has_value(), shape_ok);
        EXPECT_EQ(decode_frame(value, "frame").has_value(), frame_ok);
    }
    // The array form maps positionally to x, y, w, h, r, and object key order does not matter.
    EXPECT_EQ(*decode_shape(nlohmann::json::parse("[1,2,3,4,5]"), "s"), (Shape{1, 2, 3, 4, 5}));
    EXPECT_EQ(*decode_frame(nlohmann::json::parse(R"({"h":4,"w":3,"y":2,"x":1})"), "f"),
              (Frame{1, 2, 3, 4}));
}

// ---- the command over the sim desktop ----

struct HeadsRegionCommand : HeadsFixture {
    // set_up_heads creates the overlay. Failing here stops the test before any command runs
    // against a missing window.
    void SetUp() override {
        set_up_heads();
        ASSERT_TRUE(heads_exists());
    }
    // Dereferences without a check, so this is only usable while the sim desktop can read the
    // window rectangle.
    PixelRect heads_rect() { return *sim.heads_desktop.window_rect(heads()); }
};

// Any decoding error refuses the whole call and leaves the region untouched. Unknown top-level
// keys and "frame": null are accepted. An empty error string marks a case that must succeed.
TEST_F(HeadsRegionCommand, ArgumentDecodingRefusesTheWholeCall) {
    struct Case {
        const char* args;
        const char* error;  // empty: accepted
    };
    for (auto [args, error] : std::initializer_list<Case>{
             {R"({"shapes":[[0,0,20,20,0]]})", ""},
             {R"({"shapes":[[0,0,20,20,0]],"frame":null})", ""},
             {R"({"shapes":[{"x":0,"y":0,"w":20,"h":20,"r":0}],"other":1})", ""},
             {R"({"shapes":[[0,0,20,20]]})",
              "invalid args for command heads_region: key shapes[0]: expected an array of 5 "
              "numbers"},
             {R"({"shapes":[{"x":0,"y":0,"w":20,"h":20}]})",
              "invalid args for command heads_region: key shapes[0].r: missing"},
             {R"({"shapes":[{"x":0,"y":0,"w":20,"h":20,"r":0,"x":1}]})",
              "invalid args for command heads_region: "},
             {R"({"shapes":[],"frame":[0,0,20,20,0]})",
              "invalid args for command heads_region: key frame: expected an array of 4 numbers"},
             {R"({"shapes":[],"frame":{"x":0,"y":0,"w":20,"h":20,"r":1}})",
              "invalid args for command heads_region: key frame: unknown key r"},
             {R"({"frame":[0,0,20,20]})",
              "invalid args for command heads_region: key shapes: missing"},
         }) {
        SCOPED_TRACE(args);
        // Snapshot of the region-set history, taken so that a refused call can be shown to have
        // set nothing.
        auto regions_before = sim.heads_desktop.region_sets(heads());
        auto got = call("heads_region", args);
        if (std::string_view(error).empty()) {
            EXPECT_TRUE(got) << got.error();
        } else {
            ASSERT_FALSE(got);
            // A prefix match, so the duplicate-key case fixes only the leading part of its
            // message.
            EXPECT_TRUE(got.error().starts_with(error)) << got.error();
            EXPECT_EQ(sim.heads_desktop.region_sets(heads()), regions_before);
        }
    }
}

// At scale 1.25 this is the same shape as the first ShapesBecomeParts case, giving an ellipse at
// 13..63. The call answers "false" because the window did not move.
TEST_F(HeadsRegionCommand, AppliesShapesInWindowPixels) {
    sim.webview.change_scale(WindowLabel::heads, 1.25);
    auto got = call("heads_region", R"({"shapes":[{"x":10,"y":10,"w":40,"h":40,"r":20}]})");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "false");
    EXPECT_EQ(sim.heads_desktop.region(heads()),
              (std::vector<RegionPart>{ellipse_part(13, 13, 63, 63)}));

    // No shapes: nothing shows, every click passes through.
    EXPECT_EQ(*call("heads_region", R"({"shapes":[]})"), "false");
    EXPECT_EQ(sim.heads_desktop.region(heads()), std::vector<RegionPart>{});
}

// At scale 2 the frame {100, 50, 200, 100} becomes left 200, top 100, right (100 + 200) × 2 = 600
// and bottom (50 + 100) × 2 = 300, measured from the work area. The moving call answers "true" and
// applies no shapes. The repeated call finds the window in place, answers "false" and applies the
// 20 × 20 shape as 0..40.
TEST_F(HeadsRegionCommand, AFrameMovesTheWindowFirstAndTheShapesComeNextTime) {
    const PixelRect work = sim.heads_desktop.monitor_of(heads())->work;
    ASSERT_EQ(heads_rect(), work);  // placed over the whole work area at creation
    sim.webview.change_scale(WindowLabel::heads, 2.0);
    const std::string args =
        R"({"shapes":[[0,0,20,20,0]],"frame":{"x":100,"y":50,"w":200,"h":100}})";

    (void)call("heads_region", R"({"shapes":[[0,0,20,20,0]]})");
    ASSERT_FALSE(sim.heads_desktop.region(heads())->empty());
    EXPECT_EQ(*call("heads_region", args), "true");
    EXPECT_EQ(heads_rect(),
              (PixelRect{work.left + 200, work.top + 100, work.left + 600, work.top + 300}));
    EXPECT_EQ(sim.heads_desktop.region(heads()), std::vector<RegionPart>{})
        << "a moved window hides its shapes until the page sends them for the new size";
    EXPECT_EQ(cx.records.heads.snapshot().frame, (Frame{100, 50, 200, 100}));

    EXPECT_EQ(*call("heads_region", args), "false");
    EXPECT_EQ(sim.heads_desktop.region(heads()),
              (std::vector<RegionPart>{rect_part(0, 0, 40, 40)}));

    // A call without a frame keeps the stored one.
    EXPECT_EQ(*call("heads_region", R"({"shapes":[]})"), "false");
    EXPECT_EQ(cx.records.heads.snapshot().frame, (Frame{100, 50, 200, 100}));
}

// Each case clears the stored frame, injects one fault, and then checks the message, whether the
// frame was stored, and that the region is unchanged. Only the unreadable window place stores the
// frame, so storing comes after the work area is read and the frame is checked, but before the
// window place is read.
TEST_F(HeadsRegionCommand, FailuresAndWhatTheyLeave) {
    (void)call("heads_region", R"({"shapes":[[0,0,20,20,0]]})");
    // Captured once. Every case must leave exactly this region.
    const auto region = sim.heads_desktop.region(heads());
    const std::string framed = R"({"shapes":[],"frame":[0,0,100,100]})";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string args;
        std::string error;
        bool frame_stored;
    };
    std::vector<Case> cases{
        {"monitor unreadable", [&] { sim.heads_desktop.fail_monitor_info = true; }, framed,
         "could not read the work area", false},
        {"frame outside", [] {}, R"({"shapes":[],"frame":[0,5000,100,100]})",
         "the frame is outside the work area", false},
        {"frame with no size", [] {}, R"({"shapes":[],"frame":[0,0,0,100]})",
         "the frame has no size", false},
        {"window place unreadable", [&] { sim.heads_desktop.fail_window_rect = true; }, framed,
         "could not read the chat heads window place", true},
        {"client size unreadable", [&] { sim.heads_desktop.fail_client_size = true; },
         R"({"shapes":[]})", "could not read the chat heads window size", false},
        {"too many shapes", [] {},
         R"({"shapes":[)" +
             [] {
                 std::string s;
                 // Joins 25 shape arrays with commas, one more than the 24 allowed.
                 for (int i = 0; i < 25; ++i) s += std::string(i ? "," : "") + "[0,0,1,1,0]";
                 return s;
             }() +
             "]}",
         "too many shapes", false},
        {"negative size", [] {}, R"({"shapes":[[0,0,-1,1,0]]})", "a shape has a negative size",
         false},
        {"scale out of range", [&] { sim.webview.change_scale(WindowLabel::heads, 10); },
         R"({"shapes":[]})", "unknown display scale", false},
        {"region refused", [&] { sim.heads_desktop.fail_region = true; }, R"({"shapes":[]})",
         "could not set the chat heads region", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the frame so each case's frame_stored expectation reflects only its own call.
        cx.records.heads.with([](HeadsRecord& h) { h.frame.reset(); });
        c.arrange();
        auto got = call("heads_region", c.args);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
        EXPECT_EQ(cx.records.heads.snapshot().frame.has_value(), c.frame_stored);
        EXPECT_EQ(sim.heads_desktop.region(heads()), region);
        // Resets every fault flag and the scale, because the cases share one fixture and run in
        // sequence.
        sim.heads_desktop.fail_monitor_info = sim.heads_desktop.fail_window_rect =
            sim.heads_desktop.fail_client_size = sim.heads_desktop.fail_region = false;
        sim.webview.change_scale(WindowLabel::heads, 1.0);
    }
}

// Calling the body directly with the main label reaches its own label check. Once the overlay is
// destroyed, the command answers with the "off" message.
TEST_F(HeadsRegionCommand, OnlyTheHeadsWindowAndOnlyWhileItExists) {
    // The main window is not admitted at all; the body's own check names the rule.
    EXPECT_EQ(heads_region(cx, WindowLabel::main, {}, std::nullopt).error(),
              "only the chat heads window has a region");
    destroy_heads_window(cx);
    EXPECT_EQ(call("heads_region", R"({"shapes":[]})").error(), "Chat heads are off.");
}

}  // namespace
}  // namespace vt
