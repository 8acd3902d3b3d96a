// Linux adapter: the overlay's region parts turned into the pixel rectangles an X shape is
// made of. Pure arithmetic, apart from X, so it can be checked pixel by pixel.
#pragma once

#include <vector>

#include "platform/heads_desktop.hpp"

namespace vt {

// The pixels one part covers, as rectangles that do not overlap, top to bottom. Rounded
// rectangles and ellipses reach one pixel further right and bottom than a rectangle of the
// same edges, as the region calls the overlay's rules are written for do; rectangles
// cover [left, right) × [top, bottom). A pixel belongs to a curved part when its centre lies
// inside the curve. Rows with the same span are merged into one rectangle.
std::vector<PixelRect> rasterise_region_part(const RegionPart& part);

// Every part's rectangles, in order; they may overlap, which a shape's union absorbs.
std::vector<PixelRect> rasterise_region(const std::vector<RegionPart>& parts);

}  // namespace vt
