// Heads: where the overlay sits and which parts of it show and take clicks. The page's
// frame (logical pixels from the work area's corner) becomes a physical window rectangle;
// its shapes (logical pixels from the window's corner) become the window region, a union of
// rectangles, rounded rectangles and ellipses. Outside the region clicks fall through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "platform/heads_desktop.hpp"
#include "platform/webview.hpp"
#include "state/heads_record.hpp"
#include "state/shell_context.hpp"

namespace vt {

struct Shape {
    double x = 0, y = 0, w = 0, h = 0, r = 0;
    bool operator==(const Shape&) const = default;
};

// A region has at most this many parts.
inline constexpr std::size_t heads_shape_limit = 24;
// Scales outside this range are taken for a desktop that lost track of the display.
inline constexpr double heads_min_scale = 0.25;
inline constexpr double heads_max_scale = 8.0;

// Strict decoding: an object with exactly the record's keys, or an array of exactly its
// numbers in the order x, y, w, h (, r). The error names the problem for the page
// ("key frame: ..."); the command puts its own context in front.
[[nodiscard]] Result<Shape> decode_shape(const nlohmann::json& value, std::string_view key);
[[nodiscard]] Result<Frame> decode_frame(const nlohmann::json& value, std::string_view key);
// The "shapes" argument: an array of shapes, each named by its index ("key shapes[2]: ...").
[[nodiscard]] Result<std::vector<Shape>> decode_shapes(const nlohmann::json& value);

// Logical to physical: rounded to the nearest integer, halves away from zero, then made a
// 32-bit integer with saturation (NaN becomes 0).
std::int32_t to_pixels(double value);

// The physical window rectangle for the page's frame on a work area at scale s; no frame
// gives the whole work area.
[[nodiscard]] Result<PixelRect> frame_to_rect(const std::optional<Frame>& frame,
                                              const PixelRect& work, double s);

// The region parts of the shapes on a client area of client_width × client_height pixels
// at scale s: each shape limited to the client area, empty ones skipped. Fails on the first
// shape that is not finite or has a negative size, on more than heads_shape_limit shapes
// and on an unusable scale.
[[nodiscard]] Result<std::vector<RegionPart>> heads_region_parts(const std::vector<Shape>& shapes,
                                                                 std::int64_t client_width,
                                                                 std::int64_t client_height,
                                                                 double s);

// The command: true when the window was moved to the frame (the shapes wait for the page's
// next call), false when the region was applied. Runs on the main thread.
[[nodiscard]] Result<bool> heads_region(ShellContext& cx, WindowLabel caller,
                                        const std::vector<Shape>& shapes,
                                        const std::optional<Frame>& frame);

// Empties the overlay's region when the overlay exists; errors are ignored.
void clear_heads_region(ShellContext& cx);

}  // namespace vt
