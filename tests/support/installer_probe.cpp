// An ELF program that plays an installer in the launch tests: it writes its arguments (one
// a line), the bytes of its own image and those of its descriptor 3 into the folder named
// by VT_PROBE_OUT, then ends with status 7.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string bytes_of(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    char buffer[64 * 1024];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const char* out = std::getenv("VT_PROBE_OUT");
    if (out == nullptr) return 2;
    const std::string folder(out);
    std::ofstream args(folder + "/args", std::ios::binary);
    for (int i = 0; i < argc; ++i) args << argv[i] << '\n';
    std::ofstream(folder + "/image", std::ios::binary) << bytes_of("/proc/self/exe");
    std::ofstream(folder + "/content", std::ios::binary) << bytes_of("/dev/fd/3");
    return 7;
}
