// Writes the tray icon images: the raw RGBA golden files the unit tests compare against
// (--golden DIR) and PNG files, 1x and 8x, plus one contact sheet, for a person to look
// at (--png DIR). Regenerate the golden files only after looking at the PNGs.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "png_image.hpp"
#include "tray/tray_icon.hpp"

namespace {

using vt::DisplayedStatus;

// One icon to draw: a status and the unread count drawn as its badge, with 0 meaning no badge.
struct IconCase {
    DisplayedStatus status;
    uint32_t unread;
};

// Keep in step with the golden table in tests/unit/tray/tray_icon_test.cpp.
constexpr IconCase golden_cases[] = {
    {DisplayedStatus::checking, 0},      {DisplayedStatus::live, 0},
    {DisplayedStatus::paused_by_you, 0}, {DisplayedStatus::paused_on_call, 0},
    {DisplayedStatus::offline, 0},       {DisplayedStatus::recording, 0},
    {DisplayedStatus::going_live, 0},    {DisplayedStatus::checking, 1},
    {DisplayedStatus::live, 7},          {DisplayedStatus::paused_on_call, 3},
    {DisplayedStatus::offline, 9},       {DisplayedStatus::recording, 10},
};

// Only looked at, never compared: every badge digit once.
constexpr IconCase extra_png_cases[] = {
    {DisplayedStatus::going_live, 2},    {DisplayedStatus::checking, 4}, {DisplayedStatus::live, 5},
    {DisplayedStatus::paused_by_you, 6}, {DisplayedStatus::offline, 8},
};

// Gives the file stem shared by the golden and PNG outputs: the status string alone when unread is
// 0, otherwise with the count appended, so live with 7 unread becomes the status string plus
// "_u7".
std::string case_name(const IconCase& c) {
    std::string name{vt::to_string(c.status)};
    if (c.unread != 0) name += "_u" + std::to_string(c.unread);
    return name;
}

// Truncates any existing file. The stream is checked only after close, so a failed flush is
// reported as well as a failed open or write. Callers stop at the first false.
bool write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "tray_icon_png: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

using Rgba = vt::tools::RgbaImage;
using vt::tools::scaled;

// Copies the icon's bytes into a square image tray_icon_size on each side, so the icon must hold
// exactly that many RGBA pixels.
Rgba from_icon(const vt::TrayImage& icon) {
    return {vt::tray_icon_size, vt::tray_icon_size, {icon.begin(), icon.end()}};
}

// An empty result from encode_png is treated as a compression failure, and nothing is written
// then.
bool write_png(const std::filesystem::path& path, const Rgba& image) {
    const auto png = vt::tools::encode_png(image);
    if (!png) {
        std::fprintf(stderr, "tray_icon_png: compression failed for %s\n", path.c_str());
        return false;
    }
    return write_file(path, *png);
}

// All icons side by side at 4x on a light background, so the transparent corners show.
Rgba contact_sheet(const std::vector<IconCase>& cases) {
    constexpr int factor = 4;
    constexpr int columns = 6;
    constexpr int cell = vt::tray_icon_size * factor;
    constexpr int gap = 16;
    // Rounds up so a partial last row still gets space: the 17 PNG cases over 6 columns give 3
    // rows.
    const int rows = (static_cast<int>(cases.size()) + columns - 1) / columns;
    Rgba sheet{columns * (cell + gap) + gap, rows * (cell + gap) + gap, {}};
    // Every byte is set to 0xD8, alpha included, so the sheet is an opaque light gray before any
    // icon is blended onto it.
    sheet.pixels.assign(static_cast<std::size_t>(sheet.width * sheet.height * 4), 0xD8);
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Rgba icon =
            scaled(from_icon(vt::draw_tray_icon(cases[n].status, cases[n].unread)), factor);
        const int left = gap + static_cast<int>(n % columns) * (cell + gap);
        const int top = gap + static_cast<int>(n / columns) * (cell + gap);
        for (int y = 0; y < cell; ++y) {
            for (int x = 0; x < cell; ++x) {
                // Indexes the scaled icon as cell by cell pixels, which holds because scaled
                // multiplies tray_icon_size by factor.
                const auto from = static_cast<std::size_t>((y * cell + x) * 4);
                const auto to = static_cast<std::size_t>(((top + y) * sheet.width + left + x) * 4);
                // Blends the icon over the gray with its alpha, rounding to nearest: alpha 128
                // over a black pixel gives 216 times about 0.498, which is 107.58, plus 0.5,
                // truncating to 108. Only the colour channels change, so the sheet stays opaque.
                const double alpha = icon.pixels[from + 3] / 255.0;
                for (std::size_t k = 0; k < 3; ++k) {
                    const double mixed =
                        icon.pixels[from + k] * alpha + sheet.pixels[to + k] * (1 - alpha);
                    sheet.pixels[to + k] = static_cast<uint8_t>(mixed + 0.5);
                }
            }
        }
    }
    return sheet;
}

// The golden files are the raw RGBA bytes with no header, one per golden case, and writing stops
// at the first file that fails.
bool write_golden(const std::filesystem::path& dir) {
    for (const auto& c : golden_cases) {
        const auto icon = vt::draw_tray_icon(c.status, c.unread);
        if (!write_file(dir / (case_name(c) + ".rgba"), icon)) return false;
    }
    return true;
}

bool write_pngs(const std::filesystem::path& dir) {
    // Golden cases come first and the extras follow, and this order sets each icon's place on the
    // contact sheet.
    std::vector<IconCase> cases(std::begin(golden_cases), std::end(golden_cases));
    cases.insert(cases.end(), std::begin(extra_png_cases), std::end(extra_png_cases));
    for (const auto& c : cases) {
        const Rgba icon = from_icon(vt::draw_tray_icon(c.status, c.unread));
        if (!write_png(dir / (case_name(c) + ".png"), icon)) return false;
        // Each icon is written at 1x and, as the "_x8" file, at 8x.
        if (!write_png(dir / (case_name(c) + "_x8.png"), scaled(icon, 8))) return false;
    }
    return write_png(dir / "sheet.png", contact_sheet(cases));
}

// Existing directories are not an error, and parents are created as needed.
bool ensure_dir(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "tray_icon_png: cannot create %s: %s\n", dir.c_str(),
                     error.message().c_str());
        return false;
    }
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: tray_icon_png [--golden DIR] [--png DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    std::filesystem::path golden_dir;
    std::filesystem::path png_dir;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Every flag needs a following non-empty value. A trailing flag, an empty value or an
        // unknown word prints usage. A repeated flag keeps its last value.
        if (i + 1 >= args.size() || args[i + 1].empty()) return usage();
        if (args[i] == "--golden") {
            golden_dir = args[++i];
        } else if (args[i] == "--png") {
            png_dir = args[++i];
        } else {
            return usage();
        }
    }
    // Golden files are written before PNGs, and a failure in either step exits with 1 without
    // running the PNG step.
    if (!golden_dir.empty() && !(ensure_dir(golden_dir) && write_golden(golden_dir))) return 1;
    if (!png_dir.empty() && !(ensure_dir(png_dir) && write_pngs(png_dir))) return 1;
    return 0;
}
