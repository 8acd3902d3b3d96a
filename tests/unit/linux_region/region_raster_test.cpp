// The overlay's region parts as pixel rectangles: the rectangles a shape is set from must
// cover exactly the pixels the region calls of the overlay's rules would.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/x11_region_raster.hpp"

namespace vt {
namespace {

using Pixel = std::pair<std::int32_t, std::int32_t>;

std::set<Pixel> pixels_of(const std::vector<PixelRect>& rects) {
    std::set<Pixel> covered;
    for (const PixelRect& rect : rects)
        for (std::int32_t y = rect.top; y < rect.bottom; ++y)
            for (std::int32_t x = rect.left; x < rect.right; ++x) covered.insert({x, y});
    return covered;
}

PixelRect bounds_of(const std::set<Pixel>& pixels) {
    PixelRect box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (auto [x, y] : pixels) {
        box.left = std::min(box.left, x);
        box.top = std::min(box.top, y);
        box.right = std::max(box.right, x + 1);
        box.bottom = std::max(box.bottom, y + 1);
    }
    return box;
}

TEST(RegionRaster, PartsBecomeTheRowsTheyCover) {
    struct Case {
        const char* what;
        RegionPart part;
        std::vector<PixelRect> rows;
    };
    for (const auto& [what, part, rows] : std::initializer_list<Case>{
             {"rectangle: right and bottom exclusive",
              {RegionKind::rectangle, 0, {10, 10, 50, 50}},
              {{10, 10, 50, 50}}},
             {"empty rectangle", {RegionKind::rectangle, 0, {10, 10, 10, 50}}, {}},
             {"inverted rectangle", {RegionKind::rectangle, 0, {50, 10, 10, 50}}, {}},
             // The box [0, 4) × [0, 4); corner pixel centres lie outside the circle.
             {"small ellipse",
              {RegionKind::ellipse, 0, {0, 0, 3, 3}},
              {{1, 0, 3, 1}, {0, 1, 4, 3}, {1, 3, 3, 4}}},
             {"inverted ellipse", {RegionKind::ellipse, 0, {10, 10, 8, 20}}, {}},
             // Diameter 1 rounds nothing off: the box one pixel larger than the rectangle.
             {"rounded, diameter 1",
              {RegionKind::rounded_rectangle, 1, {10, 10, 50, 50}},
              {{10, 10, 51, 51}}},
             {"rounded, diameter 0",
              {RegionKind::rounded_rectangle, 0, {10, 10, 50, 50}},
              {{10, 10, 51, 51}}},
         }) {
        SCOPED_TRACE(what);
        EXPECT_EQ(rasterise_region_part(part), rows);
    }
}

TEST(RegionRaster, RoundedRectangleCutsItsCornersOnly) {
    // Corner diameter 16 on (10, 10, 50, 50): drawn in the box [10, 51) × [10, 51).
    auto rows = rasterise_region_part({RegionKind::rounded_rectangle, 16, {10, 10, 50, 50}});
    auto covered = pixels_of(rows);
    EXPECT_EQ(bounds_of(covered), (PixelRect{10, 10, 51, 51}));
    // The first row is inset by the quarter circle: 8 − 8·√(1 − (7.5/8)²) ≈ 5.2 each side.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), (PixelRect{15, 10, 46, 11}));
    EXPECT_EQ(rows.back(), (PixelRect{15, 50, 46, 51}));
    // Between the corners every row is whole, in one merged rectangle; the rows next to
    // each corner inset by less than half a pixel are whole too.
    EXPECT_NE(std::find(rows.begin(), rows.end(), PixelRect{10, 15, 51, 46}), rows.end());
    for (Pixel outside : {Pixel{10, 10}, Pixel{50, 10}, Pixel{10, 50}, Pixel{50, 50}})
        EXPECT_FALSE(covered.contains(outside)) << outside.first << "," << outside.second;
    for (Pixel inside : {Pixel{30, 10}, Pixel{10, 30}, Pixel{50, 30}, Pixel{30, 50}})
        EXPECT_TRUE(covered.contains(inside)) << inside.first << "," << inside.second;
}

TEST(RegionRaster, EllipseFillsItsBoxSymmetrically) {
    // The overlay's 1.25-scale example: L = T = 13, R = B = 63, drawn in [13, 64)².
    auto covered = pixels_of(rasterise_region_part({RegionKind::ellipse, 0, {13, 13, 63, 63}}));
    EXPECT_EQ(bounds_of(covered), (PixelRect{13, 13, 64, 64}));
    for (auto [x, y] : covered) {
        EXPECT_TRUE(covered.contains({13 + 63 - x, y})) << x << "," << y;
        EXPECT_TRUE(covered.contains({x, 13 + 63 - y})) << x << "," << y;
        EXPECT_TRUE(covered.contains({y, x})) << x << "," << y;
    }
    EXPECT_TRUE(covered.contains({38, 38}));
    EXPECT_FALSE(covered.contains({13, 13}));
    EXPECT_FALSE(covered.contains({63, 63}));
    // A corner wider than the box makes the rounded rectangle that ellipse.
    EXPECT_EQ(
        pixels_of(rasterise_region_part({RegionKind::rounded_rectangle, 500, {13, 13, 63, 63}})),
        covered);
}

TEST(RegionRaster, RegionIsEveryPartInOrder) {
    std::vector<RegionPart> parts{{RegionKind::rectangle, 0, {0, 0, 5, 5}},
                                  {RegionKind::rectangle, 0, {3, 3, 3, 9}},  // empty
                                  {RegionKind::ellipse, 0, {20, 0, 23, 3}}};
    std::vector<PixelRect> expected{{0, 0, 5, 5}, {21, 0, 23, 1}, {20, 1, 24, 3}, {21, 3, 23, 4}};
    EXPECT_EQ(rasterise_region(parts), expected);
    EXPECT_TRUE(rasterise_region({}).empty());
}

}  // namespace
}  // namespace vt
