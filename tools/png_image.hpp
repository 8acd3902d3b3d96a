// Tools: straight RGBA images written as PNG files (8 bits a channel, no filtering), for the
// tray icon previews and the installer's application icon.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vt::tools {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // straight RGBA, rows top to bottom
};

// Each pixel becomes a square of factor x factor pixels.
RgbaImage scaled(const RgbaImage& image, int factor);

// The PNG file's bytes; none when compression fails.
std::optional<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

}  // namespace vt::tools
