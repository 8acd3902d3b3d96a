// Build-time tool: brotli-compresses one built-in asset for embedding.
//   brotli_compress INPUT OUTPUT
// The output is decoded again before it is written, so a faulty encoder or a truncated
// write stops the build instead of shipping a page that cannot be served.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

std::optional<std::vector<std::uint8_t>> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return bytes;
}

bool write_file(const char* path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

std::optional<std::vector<std::uint8_t>> compress(const std::vector<std::uint8_t>& input) {
    std::vector<std::uint8_t> output(BrotliEncoderMaxCompressedSize(input.size()));
    if (output.empty()) return std::nullopt;
    std::size_t size = output.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               input.size(), input.data(), &size, output.data()))
        return std::nullopt;
    output.resize(size);
    return output;
}

bool round_trips(const std::vector<std::uint8_t>& compressed,
                 const std::vector<std::uint8_t>& original) {
    // One spare byte: a stream that decodes to more than the original must not pass.
    std::vector<std::uint8_t> decoded(original.size() + 1);
    std::size_t size = decoded.size();
    if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &size, decoded.data()) !=
        BROTLI_DECODER_RESULT_SUCCESS)
        return false;
    decoded.resize(size);
    return decoded == original;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: brotli_compress INPUT OUTPUT\n");
        return 2;
    }
    auto input = read_file(argv[1]);
    if (!input) {
        std::fprintf(stderr, "brotli_compress: cannot read %s\n", argv[1]);
        return 1;
    }
    auto output = compress(*input);
    if (!output || !round_trips(*output, *input)) {
        std::fprintf(stderr, "brotli_compress: compressing %s failed\n", argv[1]);
        return 1;
    }
    if (!write_file(argv[2], *output)) {
        std::fprintf(stderr, "brotli_compress: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
