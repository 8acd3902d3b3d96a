/*
 * Turns the page's JSON shapes and frame into physical pixels for the chat heads overlay. The
 * decoders check each record strictly. frame_to_rect maps a frame onto the monitor's work area,
 * and heads_region_parts maps shapes onto the client area; both round through to_pixels and limit
 * in 64 bits before narrowing to 32. The command heads_region first stores the frame in the heads
 * record and moves the window when its place differs, then returns early. Otherwise, or with no
 * frame, it reads the client size and applies the region.
 */
#include "heads/heads_region.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/json.hpp"
#include "heads/heads_window.hpp"

namespace vt {
namespace {

using nlohmann::json;

// Reads a record given as an object with exactly `names`, or as an array of exactly as many
// numbers in that order.
template <std::size_t N>
Result<std::array<double, N>> decode_numbers(const json& value, std::string_view key,
                                             const std::array<std::string_view, N>& names) {
    std::array<double, N> out{};
    // Array form: the length must be N and every element a number, with one message for either
    // failure.
    if (value.is_array()) {
        if (value.size() != N) {
            return fail(key_error(key, "expected an array of " + std::to_string(N) + " numbers"));
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!value[i].is_number()) {
                return fail(
                    key_error(key, "expected an array of " + std::to_string(N) + " numbers"));
            }
            out[i] = value[i].get<double>();
        }
        return out;
    }
    // Object form: unknown members are rejected before any value is read. Then each name is looked
    // up in order, and the error key is the dotted member, such as "frame.w".
    if (!value.is_object()) return fail(key_error(key, "expected an object or an array"));
    for (const auto& [member, _] : value.items()) {
        if (std::find(names.begin(), names.end(), member) == names.end()) {
            return fail(key_error(key, "unknown key " + member));
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        auto it = value.find(names[i]);
        if (it == value.end()) {
            return fail(key_error(std::string(key) + "." + std::string(names[i]), "missing"));
        }
        if (!it->is_number()) {
            return fail(
                key_error(std::string(key) + "." + std::string(names[i]), "expected a number"));
        }
        out[i] = it.value().template get<double>();
    }
    return out;
}

constexpr std::array<std::string_view, 5> shape_keys{"x", "y", "w", "h", "r"};
constexpr std::array<std::string_view, 4> frame_keys{"x", "y", "w", "h"};

// Also rejects NaN and infinities, since isfinite fails for them before the range test.
bool usable_scale(double s) {
    return std::isfinite(s) && s >= heads_min_scale && s <= heads_max_scale;
}

// limit(v, 0, m): 0 for negative v, otherwise at most m.
std::int64_t limit(std::int64_t v, std::int64_t m) {
    return v < 0 ? 0 : std::min(v, m);
}

// Saturates rather than wraps: 3,000,000,000 becomes 2,147,483,647.
std::int32_t narrow(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// clamp(v, a, b) = min(b, max(a, v)): defined even for a work area whose far edge lies
// before its near one (the result is then b).
std::int64_t clamp_edge(std::int64_t v, std::int64_t a, std::int64_t b) {
    return std::min(b, std::max(a, v));
}

}  // namespace

Result<Shape> decode_shape(const json& value, std::string_view key) {
    // The error from decode_numbers is passed on unchanged, so it already names the key or member.
    auto n = decode_numbers(value, key, shape_keys);
    if (!n) return fail(std::move(n.error()));
    return Shape{(*n)[0], (*n)[1], (*n)[2], (*n)[3], (*n)[4]};
}

Result<Frame> decode_frame(const json& value, std::string_view key) {
    auto n = decode_numbers(value, key, frame_keys);
    if (!n) return fail(std::move(n.error()));
    return Frame{(*n)[0], (*n)[1], (*n)[2], (*n)[3]};
}

Result<std::vector<Shape>> decode_shapes(const json& value) {
    // Each element is decoded with its index in the key, and decoding stops at the first bad
    // element.
    if (!value.is_array()) return fail(key_error("shapes", "expected an array"));
    std::vector<Shape> shapes;
    shapes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto shape = decode_shape(value[i], "shapes[" + std::to_string(i) + "]");
        if (!shape) return fail(std::move(shape.error()));
        shapes.push_back(*shape);
    }
    return shapes;
}

std::int32_t to_pixels(double value) {
    // std::round rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. Values past the
    // 32-bit range saturate, for example 1e10 gives 2,147,483,647.
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(rounded);
}

Result<PixelRect> frame_to_rect(const std::optional<Frame>& frame, const PixelRect& work,
                                double s) {
    // With no frame there is nothing to check, not even the scale.
    if (!frame) return work;
    const Frame& f = *frame;
    if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.w) || !std::isfinite(f.h))
        return fail("the frame is not a finite number");
    // Checked before the scale, so a zero-sized frame reports "no size" even when the scale is
    // also unusable.
    if (f.w <= 0 || f.h <= 0) return fail("the frame has no size");
    if (!usable_scale(s)) return fail("unknown display scale");
    // Far edges come from x + w and y + h, so rounding never makes a frame a pixel wider.
    const std::int64_t left =
        clamp_edge(std::int64_t{work.left} + to_pixels(s * f.x), work.left, work.right);
    // Worked example: work area (0, 40, 1920, 1080), s = 1.5 and frame x 100, y 50, w 200, h 100
    // give left 150, right 450, top 40 + 75 = 115 and bottom 40 + 225 = 265.
    const std::int64_t right =
        clamp_edge(std::int64_t{work.left} + to_pixels(s * (f.x + f.w)), work.left, work.right);
    const std::int64_t top =
        clamp_edge(std::int64_t{work.top} + to_pixels(s * f.y), work.top, work.bottom);
    const std::int64_t bottom =
        clamp_edge(std::int64_t{work.top} + to_pixels(s * (f.y + f.h)), work.top, work.bottom);
    // A frame lying wholly past an edge clamps both of its edges to that edge, leaving zero width,
    // so it lands here.
    if (right <= left || bottom <= top) return fail("the frame is outside the work area");
    return PixelRect{narrow(left), narrow(top), narrow(right), narrow(bottom)};
}

Result<std::vector<RegionPart>> heads_region_parts(const std::vector<Shape>& shapes,
                                                   std::int64_t client_width,
                                                   std::int64_t client_height, double s) {
    // The limit counts the input shapes, including ones later skipped as empty.
    if (shapes.size() > heads_shape_limit) return fail("too many shapes");
    if (!usable_scale(s)) return fail("unknown display scale");
    // A negative client size counts as zero, so every edge becomes 0 and every shape is skipped,
    // giving an empty list.
    const std::int64_t cw = std::max<std::int64_t>(client_width, 0);
    const std::int64_t ch = std::max<std::int64_t>(client_height, 0);
    const double logical_w = static_cast<double>(cw) / s;
    const double logical_h = static_cast<double>(ch) / s;
    // Each edge is clamped to the client area in logical units, scaled, rounded and limited again
    // in pixels. Example: s = 1.5 and client width 300 give logical width 200; x = -10 with w = 50
    // yields left 0 and right round(1.5 × 40) = 60.
    auto edge = [s](double v, double logical_max, std::int64_t max) {
        return narrow(limit(to_pixels(s * std::min(std::max(v, 0.0), logical_max)), max));
    };

    std::vector<RegionPart> parts;
    parts.reserve(shapes.size());
    for (const Shape& shape : shapes) {
        // Validation happens per shape inside the loop, so a bad shape after skipped ones still
        // fails the whole call.
        if (!std::isfinite(shape.x) || !std::isfinite(shape.y) || !std::isfinite(shape.w) ||
            !std::isfinite(shape.h) || !std::isfinite(shape.r))
            return fail("a shape is not a finite number");
        if (shape.w < 0 || shape.h < 0 || shape.r < 0) return fail("a shape has a negative size");
        RegionPart part;
        part.rect.left = edge(shape.x, logical_w, cw);
        part.rect.right = edge(shape.x + shape.w, logical_w, cw);
        part.rect.top = edge(shape.y, logical_h, ch);
        part.rect.bottom = edge(shape.y + shape.h, logical_h, ch);
        // Outside the client area, or empty: nothing to show, and no reason to refuse.
        if (part.rect.right <= part.rect.left || part.rect.bottom <= part.rect.top) continue;
        if (shape.r == 0) {
            part.kind = RegionKind::rectangle;
        } else if (2 * shape.r >= std::min(shape.w, shape.h)) {
            part.kind = RegionKind::ellipse;
        } else {
            part.kind = RegionKind::rounded_rectangle;
            // A diameter below 2 would square the corners off entirely; 1 keeps them round.
            const std::int32_t d = to_pixels(2 * shape.r * s);
            part.diameter = d < 2 ? 1 : d;
        }
        parts.push_back(part);
    }
    return parts;
}

Result<bool> heads_region(ShellContext& cx, WindowLabel caller, const std::vector<Shape>& shapes,
                          const std::optional<Frame>& frame) {
    // The caller is checked before the window handle is looked up.
    if (caller != WindowLabel::heads) return fail("only the chat heads window has a region");
    auto window = heads_window_handle(cx);
    if (!window) return fail(std::move(window.error()));
    HeadsDesktop& desktop = cx.platform.heads_desktop;

    if (frame) {
        auto monitor = desktop.monitor_of(*window);
        if (!monitor) return fail("could not read the work area");
        // Validated against the monitor holding the overlay now, before anything is stored, so a
        // rejected frame leaves the record unchanged.
        auto rect = frame_to_rect(frame, monitor->work, current_scale(cx, *window));
        if (!rect) return fail(std::move(rect.error()));
        // The frame is recorded before the placement read, so the visibility tick keeps the window
        // at it even if a later read fails here.
        cx.records.heads.with([&](HeadsRecord& h) { h.frame = frame; });
        auto placed = desktop.window_rect(*window);
        if (!placed) return fail("could not read the chat heads window place");
        // When the window already sits at the frame, execution falls through and the shapes are
        // applied in the same call.
        if (*placed != *rect) {
            // The shapes were laid out for the old size; the page sends them again.
            (void)desktop.set_region(*window, {});
            (void)desktop.place_topmost(*window, *rect);
            return true;
        }
    }

    auto client = desktop.client_size(*window);
    if (!client) return fail("could not read the chat heads window size");
    auto parts =
        heads_region_parts(shapes, client->width, client->height, current_scale(cx, *window));
    if (!parts) return fail(std::move(parts.error()));
    // The parts replace whatever region was set before; an empty list is passed on as it is.
    if (!desktop.set_region(*window, *parts)) return fail("could not set the chat heads region");
    return false;
}

void clear_heads_region(ShellContext& cx) {
    auto window = heads_window_handle(cx);
    if (!window) return;
    (void)cx.platform.heads_desktop.set_region(*window, {});
}

}  // namespace vt
