/*
 * Builds a self-extracting installer: a shell script followed, at a block-aligned offset, by a
 * gzip-compressed tar of the program and its icon. make_installer checks the version and the file
 * name, reads the program, draws the icon and packs both with gzip_tar, where tar_of writes the
 * ustar headers itself. installer_script then fills the stub's placeholders and records the
 * archive's size, SHA-256 and offset. The result is written under a temporary name and renamed
 * into place.
 */
#include "installer_package.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <system_error>

#include "app/command_line.hpp"
#include "config/settings.hpp"
#include "core/semver.hpp"
#include "png_image.hpp"
#include "tray/tray_icon.hpp"
#include "updates/installer_digest.hpp"
#include "updates/signed_fields.hpp"

namespace vt::release {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t tar_block = 512;
// The archive starts on a block boundary, which keeps it easy to find with dd as well.
constexpr std::size_t payload_alignment = 512;

// An octal number filling `width` bytes: digits, zero-padded, then a NUL.
bool put_octal(char* field, std::size_t width, std::uint64_t value) {
    // Writes width - 1 digits from the lowest up. If any value is left over afterwards it did not
    // fit, and the field is left untouched. For width 8 the largest value is 2097151, and mode
    // 0755 becomes "0000755" followed by a NUL.
    std::string digits(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0; value >>= 3)
        digits[i] = static_cast<char>('0' + (value & 7));
    if (value != 0) return false;
    std::copy(digits.begin(), digits.end(), field);
    field[width - 1] = '\0';
    return true;
}

// Each member is one 512-byte ustar header followed by its bytes, padded to a whole block.
Result<std::string> tar_of(const std::vector<ArchiveMember>& members) {
    std::string tar;
    for (const auto& member : members) {
        // A name of exactly 100 bytes fills the name field with no NUL, which the format allows. A
        // slash is refused, so every member is a plain file name with no folder part.
        if (member.name.empty() || member.name.size() > 100 ||
            member.name.find('/') != std::string::npos)
            return fail("an archive member's name must be a plain file name of at most 100 bytes");
        std::array<char, tar_block> header{};
        std::copy(member.name.begin(), member.name.end(), header.data());
        // Fixed ustar offsets hold the mode, the owner and group ids (written as 0), the size and
        // the mtime. The 12-byte fields hold at most 11 octal digits, so the largest value is
        // 8589934591.
        bool fits = put_octal(header.data() + 100, 8, member.mode) &&
                    put_octal(header.data() + 108, 8, 0) && put_octal(header.data() + 116, 8, 0) &&
                    put_octal(header.data() + 124, 12, member.bytes.size()) &&
                    put_octal(header.data() + 136, 12, member.mtime);
        if (!fits) return fail(member.name + " is too large for the archive");
        header[156] = '0';  // a regular file
        std::copy_n("ustar", 6, header.data() + 257);
        std::copy_n("00", 2, header.data() + 263);
        // The checksum is taken with its own field read as blanks.
        std::fill_n(header.data() + 148, 8, ' ');
        unsigned sum = 0;
        for (char c : header) sum += static_cast<unsigned char>(c);
        // Six digits and a NUL fill offsets 148 to 154, then a space goes at 155, the usual layout
        // of the checksum field.
        put_octal(header.data() + 148, 7, sum);
        header[155] = ' ';
        tar.append(header.data(), header.size());
        tar += member.bytes;
        // Pads to the next block: 700 bytes get (512 - 188) % 512 = 324 zeros, and an exact
        // multiple of 512 gets none.
        tar.append((tar_block - member.bytes.size() % tar_block) % tar_block, '\0');
    }
    tar.append(2 * tar_block, '\0');  // the end of the archive
    return tar;
}

// Lowercase hex of the SHA-256 digest, or empty if the digest cannot be computed.
std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // expanded again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

Result<std::string> read_program(const fs::path& path, std::uint64_t& mtime) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(path.string() + " is not a program file");
    if (static_cast<std::uint64_t>(st.st_size) > installer_size_cap)
        return fail(path.string() + " is larger than the shell downloads");
    // A negative mtime is stored as 0, since the tar field holds only non-negative values.
    mtime = st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path.string());
    // Exactly the size stat reported is read; a file that has since become shorter makes the read
    // fail.
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        return fail("cannot read " + path.string());
    return bytes;
}

// The application icon: the tray icon as it looks while live, at twice its size, which the
// menus of desktops show without scaling it up themselves.
Result<std::string> application_icon() {
    const TrayImage icon = draw_tray_icon(DisplayedStatus::live, 0);
    // The tray image's bytes are copied as the straight RGBA pixels of a square image
    // tray_icon_size wide.
    const tools::RgbaImage image{tray_icon_size, tray_icon_size, {icon.begin(), icon.end()}};
    const auto png = tools::encode_png(tools::scaled(image, 2));
    if (!png) return fail("the icon could not be drawn");
    return std::string(png->begin(), png->end());
}

}  // namespace

Result<std::string> gzip_tar(const std::vector<ArchiveMember>& members) {
    const auto tar = tar_of(members);
    if (!tar) return fail(tar.error());
    z_stream stream{};
    // 15 window bits, +16 for a gzip header and trailer.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return fail("the archive could not be compressed");
    // deflateBound is the worst case for this input, so a single Z_FINISH call must end the
    // stream; any result other than Z_STREAM_END is a failure.
    std::string out(deflateBound(&stream, static_cast<uLong>(tar->size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(tar->data()));
    stream.avail_in = static_cast<uInt>(tar->size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&stream, Z_FINISH);
    // Cut to what was written, before deflateEnd frees the stream's state.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (done != Z_STREAM_END) return fail("the archive could not be compressed");
    return out;
}

Result<std::string> installer_script(std::string_view stub, const StubValues& values,
                                     std::string_view payload) {
    // The text placeholders and the values that replace them, each checked below before it is
    // used.
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"@PRODUCT_NAME@", &values.product_name},
        {"@IDENTIFIER@", &values.identifier},
        {"@VERSION@", &values.version},
        {"@PROGRAM@", &values.program},
    };
    std::string script(stub);
    for (const auto& [placeholder, value] : texts) {
        // The values stand between single quotes and in comments.
        if (value->empty() || value->find_first_of("'\\\n\r") != std::string::npos)
            return fail("the value for " + std::string(placeholder) +
                        " cannot be written into the script");
        replace_all(script, placeholder, *value);
    }
    // The size and digest are those of the compressed archive as it will follow the script.
    replace_all(script, "@PAYLOAD_SIZE@", std::to_string(payload.size()));
    replace_all(script, "@PAYLOAD_SHA256@", sha256_hex(payload));
    if (!script.ends_with("\nexit 0\n"))
        return fail(
            "the script must end with \"exit 0\", so that the shell never reads the archive");

    // The offset is written into the script it follows: grown a block at a time until the
    // script with its own offset in it fits.
    std::size_t offset = (script.size() / payload_alignment + 1) * payload_alignment;
    std::string filled;
    while (true) {
        // Each try starts from the unfilled script, so a longer number never replaces a shorter
        // one. The first offset is the block boundary after the script, so a script of exactly
        // 1024 bytes starts at 1536. A 1000-byte script whose 16-character placeholder becomes
        // "1024" shrinks to 988 bytes, which fits, so the offset stays 1024.
        filled = script;
        replace_all(filled, "@PAYLOAD_OFFSET@", std::to_string(offset));
        if (filled.size() <= offset) break;
        offset += payload_alignment;
    }
    // Checked after every fill, so any @NAME@ placeholder in the stub beyond the known ones is
    // refused rather than shipped.
    if (std::regex_search(filled, std::regex("@[A-Z0-9_]+@")))
        return fail("the script has a placeholder this tool does not fill");
    // Padding with newlines puts the archive exactly at offset; the newlines follow exit 0 and are
    // never run.
    filled.append(offset - filled.size(), '\n');
    return filled;
}

Result<fs::path> make_installer(const fs::path& program, std::string_view version,
                                const fs::path& out_folder) {
    const auto parsed = parse_version(version);
    // The version must be written exactly as to_string gives it back after parse_version, so each
    // version has one spelling in file names.
    if (!parsed || to_string(*parsed) != version)
        return fail("--version must be a semantic version such as 1.4.0");
    const std::string name = std::string(signed_file_prefix) + std::string(version) +
                             std::string(config::installer_file_suffix);
    // The built name must split back into the same version, or the file is refused as one the
    // release tool does not sign.
    const auto split = split_signed_file_name(name);
    if (!split || split->version != version)
        return fail(name + " is not a name the release tool signs");

    std::uint64_t mtime = 0;
    auto bytes = read_program(program, mtime);
    if (!bytes) return fail(bytes.error());
    auto icon = application_icon();
    if (!icon) return fail(icon.error());
    const std::string program_file(program_name);
    // The program is packed as executable and the icon as a plain readable file, both with the
    // program's mtime.
    const auto payload = gzip_tar({{program_file, 0755, mtime, std::move(*bytes)},
                                   {program_file + ".png", 0644, mtime, std::move(*icon)}});
    if (!payload) return fail(payload.error());
    const auto script =
        installer_script(installer_stub_template,
                         {std::string(config::product_name), std::string(config::identifier),
                          std::string(version), program_file},
                         *payload);
    if (!script) return fail(script.error());
    // The cap applies to the whole file, script and archive together.
    if (script->size() + payload->size() > installer_size_cap)
        return fail("the installer would be larger than the shell downloads");

    std::error_code error;
    fs::create_directories(out_folder, error);
    if (error) return fail("cannot create " + out_folder.string() + ": " + error.message());
    const fs::path out = out_folder / name;
    // Written under a .part name and renamed only once it is complete and executable, so the final
    // name never holds a partial file.
    fs::path part = out;
    part += ".part";
    {
        std::ofstream file(part, std::ios::binary | std::ios::trunc);
        file << *script << *payload;
        // Closing flushes the stream, so a failed write shows in the state checked next.
        file.close();
        if (!file) {
            fs::remove(part, error);
            return fail("cannot write " + part.string());
        }
    }
    // Executable, so that "./<file>" works as well as "sh <file>".
    fs::permissions(part,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    error);
    // The rename runs only if the permissions were set; either error removes the .part file.
    if (!error) fs::rename(part, out, error);
    if (error) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return fail("cannot write " + out.string() + ": " + error.message());
    }
    return out;
}

}  // namespace vt::release
