#include "tray/tray_icon.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string_view>

namespace vt {
namespace {

struct Rgb {
    uint8_t r, g, b;
};

constexpr Rgb tile_colour{0x0F, 0x19, 0x23};
constexpr Rgb white{0xFF, 0xFF, 0xFF};
constexpr Rgb grey{0x8E, 0x99, 0xAA};
constexpr Rgb green{0x7F, 0xD1, 0x9A};
constexpr Rgb amber{0xF2, 0xC0, 0x63};
constexpr Rgb blue{0x2A, 0x6D, 0xB0};
constexpr Rgb coral{0xF0, 0x8A, 0x80};
constexpr Rgb red{0xB8, 0x23, 0x18};

// Each pixel is sampled on a 4 x 4 grid; coverage is the share of samples inside a shape.
constexpr int samples_per_side = 4;
constexpr double samples_per_pixel = samples_per_side * samples_per_side;

// Every sample a shape can contain lies in this closed box; pixels wholly outside it are
// skipped.
struct Box {
    double x0, x1, y0, y1;
};

constexpr double outside = std::numeric_limits<double>::infinity();

// The smallest and largest x parts (or y parts) of one pixel's samples.
struct Span {
    double min, max;
};

// Whether all of a pixel's samples are inside a shape, none are, or it takes counting.
enum class Verdict { all, none, count };

// Each shape's test is split into a part that depends only on a sample's x, a part that
// depends only on its y, and the test that combines them. The parts are worked out once per
// sample column and row instead of 16 times per pixel; the arithmetic is the same as
// testing each sample directly, so the coverage is too. Where one part alone puts a sample
// outside the shape, that part is +infinity, which fails every distance test below.
//
// The round shapes also judge a whole pixel from its smallest and largest parts: rounded
// addition and sqrt never decrease when their operand grows, so when the extreme samples
// agree, all 16 do. Most pixels of a shape are decided that way without counting.

Verdict within_radius(Span x, Span y, double r) {
    if (x.max + y.max <= r * r) return Verdict::all;
    if (x.min + y.min > r * r) return Verdict::none;
    return Verdict::count;
}

struct RoundedRect {
    double x0, x1, y0, y1, r;

    static double axis_term(double v, double low, double high, double radius) {
        if (v < low || v > high) return outside;
        const double d = v - std::clamp(v, low + radius, high - radius);
        return d * d;
    }
    double x_term(double x) const { return axis_term(x, x0, x1, r); }
    double y_term(double y) const { return axis_term(y, y0, y1, r); }
    bool inside(double dx2, double dy2) const { return dx2 + dy2 <= r * r; }
    Verdict whole_pixel(Span x, Span y) const { return within_radius(x, y, r); }
    Box bounds() const { return {x0, x1, y0, y1}; }
};

struct Disc {
    double cx, cy, r;

    double x_term(double x) const { return (x - cx) * (x - cx); }
    double y_term(double y) const { return (y - cy) * (y - cy); }
    bool inside(double dx2, double dy2) const { return dx2 + dy2 <= r * r; }
    Verdict whole_pixel(Span x, Span y) const { return within_radius(x, y, r); }
    Box bounds() const { return {cx - r, cx + r, cy - r, cy + r}; }
};

struct Ring {
    double cx, cy, r1, r2;

    double x_term(double x) const { return (x - cx) * (x - cx); }
    double y_term(double y) const { return (y - cy) * (y - cy); }
    bool inside(double dx2, double dy2) const {
        const double distance = std::sqrt(dx2 + dy2);
        return r1 <= distance && distance <= r2;
    }
    Verdict whole_pixel(Span x, Span y) const {
        const double nearest = std::sqrt(x.min + y.min);
        const double farthest = std::sqrt(x.max + y.max);
        if (r1 <= nearest && farthest <= r2) return Verdict::all;
        if (farthest < r1 || nearest > r2) return Verdict::none;
        return Verdict::count;
    }
    Box bounds() const { return {cx - r2, cx + r2, cy - r2, cy + r2}; }
};

// The microphone's holder: the lower half of a ring around the head.
struct LowerArc {
    static constexpr Ring ring{15, 15, 6.2, 7.8};

    double x_term(double x) const { return ring.x_term(x); }
    double y_term(double y) const { return y >= 15 ? ring.y_term(y) : outside; }
    bool inside(double dx2, double dy2) const { return ring.inside(dx2, dy2); }
    Verdict whole_pixel(Span x, Span y) const { return ring.whole_pixel(x, y); }
    Box bounds() const { return {15 - 7.8, 15 + 7.8, 15, 15 + 7.8}; }
};

// The offline stroke across the microphone, top left to bottom right.
struct Slash {
    double x_term(double x) const { return x; }
    double y_term(double y) const { return y; }
    bool inside(double x, double y) const {
        return 4 <= x && x <= 28 && std::abs(x - y) / 1.4142135 <= 1.3;
    }
    Verdict whole_pixel(Span x, Span y) const {
        // Every sample's x - y lies between these two differences of extremes.
        const double most_below = x.min - y.max;
        const double most_above = x.max - y.min;
        if (4 <= x.min && x.max <= 28 && std::max(-most_below, most_above) / 1.4142135 <= 1.3) {
            return Verdict::all;
        }
        if (x.max < 4 || x.min > 28 || most_below / 1.4142135 > 1.3 ||
            -most_above / 1.4142135 > 1.3) {
            return Verdict::none;
        }
        return Verdict::count;
    }
    // |x - y| <= 1.3 * 1.4142135 < 1.9 bounds y on either side of the diagonal.
    Box bounds() const { return {4, 28, 4 - 1.9, 28 + 1.9}; }
};

// One character of the badge: a 3 x 5 bitmap of 2 x 2 pixel cells.
struct Glyph {
    static constexpr double top = 2.5;
    static constexpr double cell = 2;

    double left;
    std::array<uint8_t, 5> rows;  // bit 2 is the left column, bit 0 the right

    // floor, not truncation: samples just above or left of the glyph give -1, not 0.
    double x_term(double x) const { return std::floor((x - left) / cell); }
    double y_term(double y) const { return std::floor((y - top) / cell); }
    bool inside(double column, double row) const {
        if (row < 0 || row > 4 || column < 0 || column > 2) return false;
        const auto bit = 2 - static_cast<int>(column);
        return ((rows[static_cast<std::size_t>(row)] >> bit) & 1) != 0;
    }
    Box bounds() const { return {left, left + 3 * cell, top, top + 5 * cell}; }
};

constexpr std::array<std::array<uint8_t, 5>, 10> digit_rows{{
    {7, 5, 5, 5, 7},  // 0
    {2, 6, 2, 2, 7},  // 1
    {7, 1, 7, 4, 7},  // 2
    {7, 1, 7, 1, 7},  // 3
    {5, 5, 7, 1, 1},  // 4
    {7, 4, 7, 1, 7},  // 5
    {7, 4, 7, 5, 7},  // 6
    {7, 1, 2, 2, 2},  // 7
    {7, 5, 7, 5, 7},  // 8
    {7, 5, 7, 1, 7},  // 9
}};
constexpr std::array<uint8_t, 5> plus_rows{0, 2, 7, 2, 0};

std::array<uint8_t, 5> glyph_rows(char c) {
    if (c == '+') return plus_rows;
    return digit_rows[static_cast<std::size_t>(c - '0')];
}

// Rounds to the nearest integer, halves away from zero (as std::round does), and clamps to
// 0 .. 255. Clamping first gives the same answer, since both bounds are whole numbers, and
// lets the whole part come from a plain conversion rather than a library call: value - whole
// is exact for 0 <= value <= 255.
uint8_t to_byte(double value) {
    const double clamped = std::clamp(value, 0.0, 255.0);
    const auto whole = static_cast<int>(clamped);
    return static_cast<uint8_t>(clamped - whole >= 0.5 ? whole + 1 : whole);
}

// Source-over of a colour with coverage c onto a straight-alpha pixel.
void blend(uint8_t* pixel, int samples_inside, Rgb colour) {
    if (samples_inside == samples_per_side * samples_per_side) {
        // Full coverage: c = 1 makes a' = 1 and every channel the shape's own, exactly, so
        // most pixels of the tile skip the divisions and roundings below.
        pixel[0] = colour.r;
        pixel[1] = colour.g;
        pixel[2] = colour.b;
        pixel[3] = 255;
        return;
    }
    const double c = samples_inside / samples_per_pixel;
    const double a = pixel[3] / 255.0;
    const double new_alpha = c + a * (1 - c);
    const double divisor = std::max(new_alpha, 0.000001);
    const std::array<uint8_t, 3> shape{colour.r, colour.g, colour.b};
    for (std::size_t k = 0; k < 3; ++k) {
        pixel[k] = to_byte((pixel[k] * a * (1 - c) + shape[k] * c) / divisor);
    }
    pixel[3] = to_byte(new_alpha * 255);
}

int first_pixel(double low) {
    return std::clamp(static_cast<int>(std::floor(low)), 0, tray_icon_size - 1);
}
int last_pixel(double high) {
    return std::clamp(static_cast<int>(std::floor(high)), 0, tray_icon_size - 1);
}

double sample_offset(int i) {
    return (i + 0.5) / samples_per_side;
}

Span span_of(const double* parts) {
    const auto [low, high] = std::minmax_element(parts, parts + samples_per_side);
    return {*low, *high};
}

// Samples of one pixel inside the shape, given the pixel's four x parts and four y parts.
template <class Shape>
int count_inside(const Shape& shape, const double* xs, const double* ys, Span x_span, Span y_span) {
    if constexpr (requires { shape.whole_pixel(x_span, y_span); }) {
        switch (shape.whole_pixel(x_span, y_span)) {
            case Verdict::all:
                return samples_per_side * samples_per_side;
            case Verdict::none:
                return 0;
            case Verdict::count:
                break;
        }
    }
    int inside = 0;
    for (int i = 0; i < samples_per_side; ++i) {
        for (int j = 0; j < samples_per_side; ++j) inside += shape.inside(xs[i], ys[j]) ? 1 : 0;
    }
    return inside;
}

template <class Shape>
void fill(TrayImage& image, const Shape& shape, Rgb colour) {
    const Box box = shape.bounds();
    if (box.x1 < 0 || box.y1 < 0 || box.x0 >= tray_icon_size || box.y0 >= tray_icon_size) return;
    // A pixel's samples lie strictly inside its square, so a pixel whose column or row is
    // outside floor(low) .. floor(high) cannot hold a sample inside the box.
    const int px_first = first_pixel(box.x0);
    const int px_last = last_pixel(box.x1);
    const int py_first = first_pixel(box.y0);
    const int py_last = last_pixel(box.y1);

    std::array<double, tray_icon_size * samples_per_side> x_terms{};
    std::array<double, tray_icon_size * samples_per_side> y_terms{};
    for (int px = px_first; px <= px_last; ++px) {
        for (int i = 0; i < samples_per_side; ++i) {
            x_terms[static_cast<std::size_t>(px * samples_per_side + i)] =
                shape.x_term(px + sample_offset(i));
        }
    }
    for (int py = py_first; py <= py_last; ++py) {
        for (int j = 0; j < samples_per_side; ++j) {
            y_terms[static_cast<std::size_t>(py * samples_per_side + j)] =
                shape.y_term(py + sample_offset(j));
        }
    }

    std::array<Span, tray_icon_size> x_spans{};
    for (int px = px_first; px <= px_last; ++px) {
        x_spans[static_cast<std::size_t>(px)] = span_of(x_terms.data() + px * samples_per_side);
    }

    for (int py = py_first; py <= py_last; ++py) {
        const double* ys = y_terms.data() + py * samples_per_side;
        const Span y_span = span_of(ys);
        for (int px = px_first; px <= px_last; ++px) {
            const double* xs = x_terms.data() + px * samples_per_side;
            const int inside =
                count_inside(shape, xs, ys, x_spans[static_cast<std::size_t>(px)], y_span);
            if (inside == 0) continue;
            const auto offset = static_cast<std::size_t>((py * tray_icon_size + px) * 4);
            blend(image.data() + offset, inside, colour);
        }
    }
}

void draw_microphone(TrayImage& image, Rgb colour) {
    fill(image, RoundedRect{11, 19, 6, 19, 4}, colour);           // head
    fill(image, LowerArc{}, colour);                              // holder
    fill(image, RoundedRect{14.2, 15.8, 22, 25.5, 0.6}, colour);  // stem
    fill(image, RoundedRect{11, 19, 24.5, 26, 0.7}, colour);      // foot
}

constexpr RoundedRect whole_tile{0, 32, 0, 32, 7};
constexpr Disc mark_cut_out{25, 25, 6.5};
constexpr Ring mark_ring{25, 25, 3.2, 5};

void draw_picture(TrayImage& image, DisplayedStatus status) {
    switch (status) {
        case DisplayedStatus::recording:
            fill(image, whole_tile, coral);
            fill(image, RoundedRect{1, 31, 1, 31, 6}, red);
            draw_microphone(image, white);
            return;
        case DisplayedStatus::offline:
            fill(image, whole_tile, tile_colour);
            draw_microphone(image, grey);
            fill(image, Slash{}, grey);
            return;
        case DisplayedStatus::live:
            fill(image, whole_tile, tile_colour);
            draw_microphone(image, white);
            fill(image, mark_cut_out, tile_colour);
            fill(image, Disc{25, 25, 5}, green);
            return;
        case DisplayedStatus::going_live:
            fill(image, whole_tile, tile_colour);
            draw_microphone(image, white);
            fill(image, mark_cut_out, tile_colour);
            fill(image, mark_ring, green);
            return;
        case DisplayedStatus::paused_by_you:
        case DisplayedStatus::paused_on_call:
            fill(image, whole_tile, tile_colour);
            draw_microphone(image, white);
            fill(image, RoundedRect{19, 31, 18, 31, 2}, tile_colour);
            fill(image, RoundedRect{20.5, 23.8, 19.5, 30, 1}, amber);
            fill(image, RoundedRect{26.2, 29.5, 19.5, 30, 1}, amber);
            return;
        case DisplayedStatus::checking:
            break;
    }
    // Checking, and any code outside 0..6: a status nobody knows yet is shown as checking.
    fill(image, whole_tile, tile_colour);
    draw_microphone(image, white);
    fill(image, mark_cut_out, tile_colour);
    fill(image, mark_ring, grey);
}

void draw_badge(TrayImage& image, uint32_t unread) {
    const char digit = static_cast<char>('0' + unread % 10);
    const std::string_view text = unread > 9 ? std::string_view{"9+"} : std::string_view{&digit, 1};
    const double left = 32.0 - (8.0 * static_cast<double>(text.size()) + 2);
    // The dark rim keeps the badge apart from whatever the picture has underneath.
    fill(image, RoundedRect{left - 1, 32, 0, 15, 4.5}, tile_colour);
    fill(image, RoundedRect{left, 31.5, 0.5, 14, 4}, blue);
    for (std::size_t k = 0; k < text.size(); ++k) {
        const double glyph_left = left + 2 + 8.0 * static_cast<double>(k);
        fill(image, Glyph{glyph_left, glyph_rows(text[k])}, white);
    }
}

}  // namespace

TrayImage draw_tray_icon(DisplayedStatus status, uint32_t unread) {
    TrayImage image{};
    draw_picture(image, status);
    if (unread != 0) draw_badge(image, unread);
    return image;
}

}  // namespace vt
