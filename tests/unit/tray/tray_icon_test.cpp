#include "tray/tray_icon.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace vt {
namespace {

struct Pixel {
    uint8_t r, g, b, a;
    bool operator==(const Pixel&) const = default;
};

void PrintTo(const Pixel& p, std::ostream* os) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X%02X%02X/%02X", p.r, p.g, p.b, p.a);
    *os << text;
}

Pixel pixel_at(const TrayImage& image, int x, int y) {
    const auto at = static_cast<std::size_t>((y * tray_icon_size + x) * 4);
    return {image[at], image[at + 1], image[at + 2], image[at + 3]};
}

constexpr Pixel transparent{0, 0, 0, 0};
constexpr Pixel tile{0x0F, 0x19, 0x23, 255};
constexpr Pixel white{0xFF, 0xFF, 0xFF, 255};
constexpr Pixel grey{0x8E, 0x99, 0xAA, 255};
constexpr Pixel green{0x7F, 0xD1, 0x9A, 255};
constexpr Pixel amber{0xF2, 0xC0, 0x63, 255};
constexpr Pixel blue{0x2A, 0x6D, 0xB0, 255};
constexpr Pixel coral{0xF0, 0x8A, 0x80, 255};
constexpr Pixel red{0xB8, 0x23, 0x18, 255};

constexpr std::array all_statuses{
    DisplayedStatus::checking,       DisplayedStatus::live,    DisplayedStatus::paused_by_you,
    DisplayedStatus::paused_on_call, DisplayedStatus::offline, DisplayedStatus::recording,
    DisplayedStatus::going_live,
};

std::string trace(DisplayedStatus status, uint32_t unread) {
    return std::string{to_string(status)} + " unread " + std::to_string(unread);
}

TEST(TrayIcon, CornersOutsideTheRoundedTileStayTransparent) {
    for (auto status : all_statuses) {
        for (uint32_t unread : {0u, 5u, 10u}) {
            SCOPED_TRACE(trace(status, unread));
            const auto image = draw_tray_icon(status, unread);
            EXPECT_EQ(pixel_at(image, 0, 0), transparent);
            EXPECT_EQ(pixel_at(image, 31, 0), transparent);  // the badge's corner is rounder
            EXPECT_EQ(pixel_at(image, 0, 31), transparent);
            EXPECT_EQ(pixel_at(image, 31, 31), transparent);
        }
    }
}

// Pixels wholly inside one shape show that shape's colour, opaque: each status draws its own
// picture, and each mark sits where it belongs.
TEST(TrayIcon, EachStatusDrawsItsPicture) {
    struct Case {
        DisplayedStatus status;
        int x, y;
        Pixel expected;
        const char* what;
    };
    for (const auto& [status, x, y, expected, what] : std::initializer_list<Case>{
             {DisplayedStatus::checking, 2, 16, tile, "tile at the left edge"},
             {DisplayedStatus::checking, 15, 12, white, "microphone head"},
             {DisplayedStatus::checking, 15, 25, white, "microphone foot"},
             {DisplayedStatus::checking, 25, 20, grey, "status ring"},
             {DisplayedStatus::checking, 25, 25, tile, "hole of the ring"},
             {DisplayedStatus::checking, 10, 10, tile, "no slash"},
             {DisplayedStatus::live, 25, 25, green, "status dot"},
             {DisplayedStatus::live, 25, 20, green, "status dot"},
             {DisplayedStatus::live, 15, 12, white, "microphone head"},
             {DisplayedStatus::going_live, 25, 20, green, "status ring"},
             {DisplayedStatus::going_live, 25, 25, tile, "hole of the ring"},
             {DisplayedStatus::paused_by_you, 22, 25, amber, "left pause bar"},
             {DisplayedStatus::paused_by_you, 27, 25, amber, "right pause bar"},
             {DisplayedStatus::paused_by_you, 25, 25, tile, "gap between the bars"},
             {DisplayedStatus::paused_on_call, 22, 25, amber, "left pause bar"},
             {DisplayedStatus::paused_on_call, 25, 25, tile, "gap between the bars"},
             {DisplayedStatus::offline, 15, 12, grey, "grey microphone head"},
             {DisplayedStatus::offline, 10, 10, grey, "slash"},
             {DisplayedStatus::offline, 25, 20, tile, "no status mark"},
             {DisplayedStatus::offline, 2, 16, tile, "tile at the left edge"},
             {DisplayedStatus::recording, 0, 16, coral, "rim"},
             {DisplayedStatus::recording, 2, 16, red, "red tile"},
             {DisplayedStatus::recording, 25, 25, red, "no status mark"},
             {DisplayedStatus::recording, 15, 12, white, "microphone head"},
         }) {
        SCOPED_TRACE(std::string{to_string(status)} + " " + what);
        EXPECT_EQ(pixel_at(draw_tray_icon(status, 0), x, y), expected)
            << "at (" << x << ", " << y << ")";
    }
}

// Edge pixels whose coverage can be counted by hand from the 16 samples, so the blending
// arithmetic is checked independently of the golden files.
TEST(TrayIcon, EdgePixelsBlendAsCountedByHand) {
    const auto recording = draw_tray_icon(DisplayedStatus::recording, 0);

    // Pixel (4, 0) of recording. Coral RR(0, 32, 0, 32, 7) has its corner circle at (7, 7),
    // radius 7. Samples x = 4.125 .. 4.875 give (7 - x)^2 = 8.27, 6.89, 5.64, 4.52; samples
    // y = 0.125 .. 0.875 give (7 - y)^2 = 47.27, 43.89, 40.64, 37.52. Inside when the sum is
    // at most 49: 0 + 1 + 4 + 4 = 9 samples, c = 9/16. On a transparent pixel (a = 0):
    // a' = 9/16, each channel = coral * (9/16) / (9/16) = coral, alpha = 0.5625 * 255 =
    // 143.4375 -> 143. The red tile starts at y = 1 and does not touch this pixel.
    EXPECT_EQ(pixel_at(recording, 4, 0), (Pixel{0xF0, 0x8A, 0x80, 143}));

    // Pixel (4, 1) of recording. Coral covers all 16 samples (largest sum 8.27 + 34.52 <= 49),
    // so a = 1. Red RR(1, 31, 1, 31, 6): corner circle at (7, 7), radius 6; y = 1.125 ..
    // 1.875 give (7 - y)^2 = 34.52, 31.64, 28.89, 26.27; inside when the sum is at most 36:
    // 0 + 0 + 3 + 4 = 7 samples, c = 7/16. a' = 7/16 + 1 * 9/16 = 1, and each channel =
    // (coral * 9 + red * 7) / 16:
    //   R (240 * 9 + 184 * 7) / 16 = 215.5   -> 216
    //   G (138 * 9 +  35 * 7) / 16 = 92.9375 -> 93
    //   B (128 * 9 +  24 * 7) / 16 = 82.5    -> 83 (half away from zero; half-to-even gives 82)
    EXPECT_EQ(pixel_at(recording, 4, 1), (Pixel{216, 93, 83, 255}));

    // Pixel (28, 0) of checking with one unread: three partial layers.
    // Tile RR(0, 32, 0, 32, 7), corner circle (25, 7): (x - 25)^2 = 9.77, 11.39, 13.14, 15.02
    // with the y terms above: 2 samples -> a = round(2/16 * 255 = 31.875) = 32.
    // Rim RR(21, 32, 0, 15, 4.5), corner circle (27.5, 4.5), r^2 = 20.25: (x - 27.5)^2 = 0.39,
    // 0.77, 1.27, 1.89; (4.5 - y)^2 = 19.14, 17.02, 15.02, 13.14: 2 + 4 + 4 + 4 = 14 samples.
    // Same colour, so the channels stay 0F1923; a' = 14/16 + (32/255) * 2/16 -> 227.125 -> 227.
    // Blue RR(22, 31.5, 0.5, 14, 4), corner circle (27.5, 4.5), r^2 = 16: rows y < 0.5 are
    // out; (4.5 - y)^2 = 15.02, 13.14 for the other two: 2 + 4 = 6 samples, c = 3/8.
    // a' = 3/8 + (227/255) * 5/8 = 0.931373 -> 237.5 -> 238;
    //   R (15 * 0.556373 +  42 * 0.375) / 0.931373 = 25.87 -> 26
    //   G (25 * 0.556373 + 109 * 0.375) / 0.931373 = 58.82 -> 59
    //   B (35 * 0.556373 + 176 * 0.375) / 0.931373 = 91.77 -> 92
    EXPECT_EQ(pixel_at(draw_tray_icon(DisplayedStatus::checking, 1), 28, 0),
              (Pixel{26, 59, 92, 238}));
}

TEST(TrayIcon, RecordingShowsTheRedTileWithTheBadgeOnTop) {
    for (uint32_t unread : {0u, 3u, 10u}) {
        SCOPED_TRACE(unread);
        const auto image = draw_tray_icon(DisplayedStatus::recording, unread);
        EXPECT_EQ(pixel_at(image, 5, 16), red);
        EXPECT_EQ(pixel_at(image, 16, 30), red);
        EXPECT_EQ(pixel_at(image, 23, 8), unread == 0 ? red : blue);
    }
}

// The badge: L = 22 for one character, 14 for two. The dark rim starts at L - 1, blue at L,
// and nothing outside the rim's box (x >= L - 1, rows 0 .. 14) changes.
TEST(TrayIcon, BadgeWidthFollowsTheCharacterCount) {
    struct Case {
        uint32_t unread;
        int left;
    };
    for (auto status : all_statuses) {
        const auto plain = draw_tray_icon(status, 0);
        for (const auto& [unread, left] :
             std::initializer_list<Case>{{1, 22}, {7, 22}, {9, 22}, {10, 14}, {10000, 14}}) {
            SCOPED_TRACE(trace(status, unread));
            const auto image = draw_tray_icon(status, unread);
            EXPECT_EQ(pixel_at(image, left - 1, 8), tile) << "rim";
            EXPECT_EQ(pixel_at(image, left + 1, 8), blue) << "badge";
            EXPECT_EQ(pixel_at(image, left - 2, 8), pixel_at(plain, left - 2, 8))
                << "picture left of the rim";
            for (int y = 0; y < tray_icon_size; ++y) {
                for (int x = 0; x < tray_icon_size; ++x) {
                    if (x >= left - 1 && y <= 14) continue;
                    ASSERT_EQ(pixel_at(image, x, y), pixel_at(plain, x, y))
                        << "outside the badge at (" << x << ", " << y << ")";
                }
            }
        }
    }
}

TEST(TrayIcon, NoUnreadDrawsNoBadge) {
    for (auto status : all_statuses) {
        SCOPED_TRACE(to_string(status));
        const auto image = draw_tray_icon(status, 0);
        const Pixel background = status == DisplayedStatus::recording ? red : tile;
        // Inside where the one- and the two-character badges would be blue.
        EXPECT_EQ(pixel_at(image, 23, 8), background);
        EXPECT_EQ(pixel_at(image, 27, 2), background);
        EXPECT_NE(pixel_at(image, 15, 8), blue);
    }
}

TEST(TrayIcon, CountsAboveNineAllShowNinePlus) {
    for (auto status : all_statuses) {
        SCOPED_TRACE(to_string(status));
        const auto nine_plus = draw_tray_icon(status, 10);
        for (uint32_t unread : {11u, 99u, 10000u, std::numeric_limits<uint32_t>::max()}) {
            EXPECT_EQ(draw_tray_icon(status, unread), nine_plus) << unread;
        }
        EXPECT_NE(draw_tray_icon(status, 9), nine_plus);
    }
}

// Each glyph cell is 2 x 2 pixels, its rows starting at y = 2.5 + 2 * row; pixel row
// 3 + 2 * row lies wholly inside one cell row, so it is plain white or plain blue.
TEST(TrayIcon, BadgeGlyphsFollowTheBitmapFont) {
    using Glyph = std::array<const char*, 5>;
    struct Case {
        uint32_t unread;
        int left;
        std::vector<Glyph> glyphs;
    };
    const Glyph nine{"###", "#.#", "###", "..#", "###"};
    for (const auto& [unread, left, glyphs] : std::initializer_list<Case>{
             {1, 22, {{".#.", "##.", ".#.", ".#.", "###"}}},
             {2, 22, {{"###", "..#", "###", "#..", "###"}}},
             {3, 22, {{"###", "..#", "###", "..#", "###"}}},
             {4, 22, {{"#.#", "#.#", "###", "..#", "..#"}}},
             {5, 22, {{"###", "#..", "###", "..#", "###"}}},
             {6, 22, {{"###", "#..", "###", "#.#", "###"}}},
             {7, 22, {{"###", "..#", ".#.", ".#.", ".#."}}},
             {8, 22, {{"###", "#.#", "###", "#.#", "###"}}},
             {9, 22, {nine}},
             {10, 14, {nine, {"...", ".#.", "###", ".#.", "..."}}},
         }) {
        SCOPED_TRACE(unread);
        const auto image = draw_tray_icon(DisplayedStatus::live, unread);
        for (std::size_t k = 0; k < glyphs.size(); ++k) {
            const int glyph_left = left + 2 + 8 * static_cast<int>(k);
            for (int row = 0; row < 5; ++row) {
                for (int column = 0; column < 3; ++column) {
                    const bool set = glyphs[k][static_cast<std::size_t>(row)]
                                           [static_cast<std::size_t>(column)] == '#';
                    for (int dx : {0, 1}) {
                        const int x = glyph_left + 2 * column + dx;
                        const int y = 3 + 2 * row;
                        EXPECT_EQ(pixel_at(image, x, y), set ? white : blue)
                            << "glyph " << k << " row " << row << " column " << column << " at ("
                            << x << ", " << y << ")";
                    }
                }
            }
        }
        // Pixel row 2 holds samples y = 2.125 and 2.375, above the glyph (row -1 with floor;
        // truncation would wrongly make them row 0), and y = 2.625 and 2.875 in row 0. Over
        // opaque blue, white at c = 8/16 gives (42 + 255) / 2 = 148.5 -> 149,
        // (109 + 255) / 2 = 182, (176 + 255) / 2 = 215.5 -> 216.
        constexpr Pixel half_white{149, 182, 216, 255};
        const bool top_left_set = glyphs[0][0][0] == '#';
        EXPECT_EQ(pixel_at(image, left + 2, 2), top_left_set ? half_white : blue);
        EXPECT_EQ(pixel_at(image, left + 1, 3), blue);
    }
}

TEST(TrayIcon, IdenticalInputsGiveIdenticalBytes) {
    for (auto status : all_statuses) {
        for (uint32_t unread : {0u, 4u, 10u}) {
            SCOPED_TRACE(trace(status, unread));
            EXPECT_EQ(draw_tray_icon(status, unread), draw_tray_icon(status, unread));
        }
    }
}

TEST(TrayIcon, UnknownStatusCodeDrawsAsChecking) {
    EXPECT_EQ(draw_tray_icon(static_cast<DisplayedStatus>(7), 2),
              draw_tray_icon(DisplayedStatus::checking, 2));
}

// Regenerate with: tray_icon_png --golden tests/unit/tray/golden (and look at the PNGs that
// tray_icon_png --png DIR writes before committing new golden files).
TEST(TrayIcon, MatchesGoldenImages) {
    struct Case {
        DisplayedStatus status;
        uint32_t unread;
        const char* file;
    };
    const auto golden_dir = std::filesystem::path(VT_TRAY_GOLDEN_DIR);
    for (const auto& [status, unread, file] : std::initializer_list<Case>{
             {DisplayedStatus::checking, 0, "checking.rgba"},
             {DisplayedStatus::live, 0, "live.rgba"},
             {DisplayedStatus::paused_by_you, 0, "paused_by_you.rgba"},
             {DisplayedStatus::paused_on_call, 0, "paused_on_call.rgba"},
             {DisplayedStatus::offline, 0, "offline.rgba"},
             {DisplayedStatus::recording, 0, "recording.rgba"},
             {DisplayedStatus::going_live, 0, "going_live.rgba"},
             {DisplayedStatus::checking, 1, "checking_u1.rgba"},
             {DisplayedStatus::live, 7, "live_u7.rgba"},
             {DisplayedStatus::paused_on_call, 3, "paused_on_call_u3.rgba"},
             {DisplayedStatus::offline, 9, "offline_u9.rgba"},
             {DisplayedStatus::recording, 10, "recording_u10.rgba"},
         }) {
        SCOPED_TRACE(file);
        std::ifstream in(golden_dir / file, std::ios::binary);
        ASSERT_TRUE(in) << "missing " << (golden_dir / file);
        const std::vector<uint8_t> want{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
        ASSERT_EQ(want.size(), TrayImage{}.size());
        const auto got = draw_tray_icon(status, unread);
        for (std::size_t i = 0; i < got.size(); i += 4) {
            const Pixel got_pixel{got[i], got[i + 1], got[i + 2], got[i + 3]};
            const Pixel want_pixel{want[i], want[i + 1], want[i + 2], want[i + 3]};
            if (got_pixel != want_pixel) {
                const auto pixel = static_cast<int>(i / 4);
                ADD_FAILURE() << "first difference at pixel (" << pixel % tray_icon_size << ", "
                              << pixel / tray_icon_size << "): got "
                              << testing::PrintToString(got_pixel) << ", want "
                              << testing::PrintToString(want_pixel);
                break;
            }
        }
    }
}

}  // namespace
}  // namespace vt
