/*
 * Writes RGBA images as PNG bytes and enlarges them by repeating pixels. encode_png builds the
 * unfiltered scanlines, compresses them with zlib and wraps the result in IHDR, IDAT and IEND
 * chunks through put_chunk. put_chunk frames each chunk with its length and CRC.
 */
#include "png_image.hpp"

#include <zlib.h>

#include <span>
#include <string_view>

namespace vt::tools {

namespace {

// Big-endian, as PNG stores every length and dimension.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, std::string_view type,
               std::span<const std::uint8_t> data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t type_at = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers the type and data but not the length field, hence it starts at type_at.
    const auto crc = crc32(0L, out.data() + type_at, static_cast<uInt>(out.size() - type_at));
    put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

// Nearest-neighbour enlargement; factor must be at least 1, since every output coordinate is
// divided by it.
RgbaImage scaled(const RgbaImage& image, int factor) {
    RgbaImage out{image.width * factor, image.height * factor, {}};
    out.pixels.resize(static_cast<std::size_t>(out.width * out.height * 4));
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            // With factor 2, output pixel (3, 5) copies source pixel (1, 2).
            const auto from =
                static_cast<std::size_t>(((y / factor) * image.width + x / factor) * 4);
            const auto to = static_cast<std::size_t>((y * out.width + x) * 4);
            for (std::size_t k = 0; k < 4; ++k) out.pixels[to + k] = image.pixels[from + k];
        }
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
    std::vector<std::uint8_t> raw;  // each row: filter type 0 (none), then the row's bytes
    const auto row_bytes = static_cast<std::size_t>(image.width * 4);
    for (int y = 0; y < image.height; ++y) {
        raw.push_back(0);
        const auto* row = image.pixels.data() + static_cast<std::size_t>(y) * row_bytes;
        raw.insert(raw.end(), row, row + row_bytes);
    }
    // compressBound is the worst-case size, so one compress2 call fits; the buffer is then cut to
    // what was used.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(packed_size);
    // compress2 writes the zlib format, with its header and checksum, which is what IDAT holds.
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        return std::nullopt;
    packed.resize(packed_size);

    std::vector<std::uint8_t> header;
    put_u32(header, static_cast<std::uint32_t>(image.width));
    put_u32(header, static_cast<std::uint32_t>(image.height));
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", {});
    return png;
}

}  // namespace vt::tools
