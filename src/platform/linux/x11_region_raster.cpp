#include "platform/linux/x11_region_raster.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vt {

namespace {

// The horizontal span of one pixel row of the box [left, right) × [top, bottom) whose
// corners are cut by quarter ellipses of radii rx and ry (the whole ellipse when they are
// half the box). Works in doubles: the edges come from 32-bit values, well inside their
// exact range.
struct Span {
    std::int64_t left;
    std::int64_t right;  // exclusive
};

Span row_span(double left, double right, double top, double bottom, double rx, double ry,
              double centre_y) {
    double inset = 0;
    if (ry > 0 && rx > 0) {
        double dy = 0;
        if (centre_y < top + ry)
            dy = top + ry - centre_y;
        else if (centre_y > bottom - ry)
            dy = centre_y - (bottom - ry);
        if (dy > 0) {
            double ratio = std::min(1.0, dy / ry);
            inset = rx - rx * std::sqrt(1.0 - ratio * ratio);
        }
    }
    // Pixel x is inside when its centre x + 0.5 lies within [left + inset, right - inset].
    auto first = static_cast<std::int64_t>(std::ceil(left + inset - 0.5));
    auto last = static_cast<std::int64_t>(std::floor(right - inset - 0.5));
    return {first, last + 1};
}

std::int32_t to_edge(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

std::vector<PixelRect> rasterise_region_part(const RegionPart& part) {
    const PixelRect& rect = part.rect;
    std::vector<PixelRect> rows;
    if (part.kind == RegionKind::rectangle) {
        if (rect.right > rect.left && rect.bottom > rect.top) rows.push_back(rect);
        return rows;
    }
    // The curved kinds cover one pixel more on the right and at the bottom.
    const std::int64_t left = rect.left;
    const std::int64_t top = rect.top;
    const std::int64_t right = std::int64_t{rect.right} + 1;
    const std::int64_t bottom = std::int64_t{rect.bottom} + 1;
    if (right <= left || bottom <= top) return rows;
    const double width = static_cast<double>(right - left);
    const double height = static_cast<double>(bottom - top);
    double rx = width / 2;
    double ry = height / 2;
    if (part.kind == RegionKind::rounded_rectangle) {
        // A corner wider than the box is the box's own size, as the region calls take it.
        double diameter = std::max(0.0, static_cast<double>(part.diameter));
        rx = std::min(diameter, width) / 2;
        ry = std::min(diameter, height) / 2;
    }
    for (std::int64_t y = top; y < bottom; ++y) {
        Span span = row_span(static_cast<double>(left), static_cast<double>(right),
                             static_cast<double>(top), static_cast<double>(bottom), rx, ry,
                             static_cast<double>(y) + 0.5);
        span.left = std::max(span.left, left);
        span.right = std::min(span.right, right);
        if (span.right <= span.left) continue;
        PixelRect row{to_edge(span.left), to_edge(y), to_edge(span.right), to_edge(y + 1)};
        if (!rows.empty() && rows.back().bottom == row.top && rows.back().left == row.left &&
            rows.back().right == row.right) {
            rows.back().bottom = row.bottom;
        } else {
            rows.push_back(row);
        }
    }
    return rows;
}

std::vector<PixelRect> rasterise_region(const std::vector<RegionPart>& parts) {
    std::vector<PixelRect> all;
    for (const RegionPart& part : parts) {
        auto rows = rasterise_region_part(part);
        all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
}

}  // namespace vt
