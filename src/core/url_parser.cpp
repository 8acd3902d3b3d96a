// The parser state machine: from input text (and an optional base URL) to a URL record.
#include <cstddef>
#include <utility>

#include "core/url_internal.hpp"

namespace vt {
namespace url_detail {
namespace {

// Ill-formed UTF-8 becomes U+FFFD exactly as the Encoding Standard's UTF-8 decoder replaces it
// (one replacement per maximal ill-formed prefix), so that what we percent-encode is what a
// browser would have encoded after decoding the same bytes.
std::string replace_invalid_utf8(std::string_view in) {
    // The replacement character as its three UTF-8 bytes, appended once for each rejected byte or
    // broken sequence.
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        // ASCII bytes are always well-formed and are copied unchanged.
        if (b < 0x80) {
            out += in[i++];
            continue;
        }
        // needed counts the continuation bytes the lead byte asks for; low and high bound only the
        // first continuation byte. E0 and F0 raise the lower bound to reject overlong forms, ED
        // lowers the upper bound to reject surrogates, and F4 lowers it so nothing passes
        // U+10FFFF.
        int needed = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            needed = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            needed = 2;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            needed = 3;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int seen = 0;
        // After the first continuation byte the allowed range goes back to 80–BF. The scan stops
        // early at a byte outside the range or at the end of input.
        while (seen < needed && j < in.size()) {
            auto next = static_cast<unsigned char>(in[j]);
            if (next < low || next > high) break;
            low = 0x80;
            high = 0xBF;
            ++j;
            ++seen;
        }
        // Example: E2 82 41 needs two continuations, accepts 82 and rejects 41, so seen is 1. One
        // replacement covers E2 82, and i lands on 41, which the next pass copies as ASCII.
        if (seen == needed)
            out.append(in.substr(i, j - i));
        else
            out += replacement;  // the byte that broke the sequence is read again
        i = j;
    }
    return out;
}

// Covers every C0 control (00–1F) and the space. The unsigned cast keeps bytes of 80 and above
// from counting.
bool is_c0_control_or_space(char ch) {
    return static_cast<unsigned char>(ch) <= 0x20;
}
// Only these three are dropped from inside the input; other controls stay and are percent-encoded
// later.
bool is_tab_or_newline(char ch) {
    return ch == '\t' || ch == '\n' || ch == '\r';
}

// A "|" in second place is accepted here; only the normalized form requires ":".
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// Examples: "c|/x" and "C:" are true; "c:x" is false because the third byte is neither a separator
// nor "?" or "#".
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// The percent-encoded dot matches in either case, so "%2E" is a single-dot segment too.
bool is_single_dot_segment(std::string_view s) {
    return s == "." || ascii_iequals(s, "%2e");
}
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
           ascii_iequals(s, "%2e%2e");
}

// The state machine's code point is an int so that it can be the end of input; the ASCII
// classes take a char.
template <class CharClass>
bool code_point_is(int c, CharClass in_class) {
    // The eof check comes first, so -1 is never cast to the byte FF and tested.
    return c != eof && in_class(static_cast<char>(c));
}

}  // namespace

// URL Standard §4.4 URL parsing: the basic URL parser's state machine, run over input that
// parse_url() has already cleaned up. No state override: this parser only builds new records.
class UrlParser {
public:
    // base may be null. When given, it must outlive run(), which reads it through base_.
    UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

    // States that want the same code point read again under their new state step pointer_ back
    // first, and the increment here undoes that. The end of input goes to each state that steps
    // back on it, until one state takes it without stepping back. url_ is moved out, so a parser
    // runs only once.
    Result<Url> run() {
        for (;;) {
            if (auto step = run_state(at(pointer_)); !step) return std::unexpected(step.error());
            if (pointer_ >= size()) break;
            ++pointer_;
        }
        return std::move(url_);
    }

private:
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    // Signed so that pointer_ can sit at -1, one before the first byte, after a restart or a step
    // back.
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }
    // Returns the byte as 0–255, or eof for any index outside the input, including -1.
    int at(std::ptrdiff_t i) const {
        return i >= 0 && i < size()
                   ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
                   : eof;
    }
    // The input after the current code point.
    std::string_view remaining() const {
        // One-code-point lookahead, used to look for a second "/" or for a "?" or "#" after a
        // space.
        auto next = static_cast<std::size_t>(pointer_ + 1);
        return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
    }
    // The input from the current code point on.
    std::string_view rest() const {
        auto here = static_cast<std::size_t>(pointer_);
        return here < input_.size() ? std::string_view(input_).substr(here) : std::string_view();
    }
    // Recomputed from scheme_ on every call, so it follows the scheme the relative and file states
    // copy in.
    bool special() const { return is_special_scheme(url_.scheme_); }
    bool ends_segment(int c) const { return c == '/' || (special() && c == '\\'); }

    // A file URL whose only segment is a drive such as "C:" keeps it, so ".." cannot climb above
    // the drive.
    void shorten_path() {
        auto& path = url_.path_;
        if (url_.scheme_ == "file" && path.size() == 1 &&
            is_normalized_windows_drive_letter(path[0]))
            return;
        if (!path.empty()) path.pop_back();
    }

    // Copies only the authority fields; the callers decide about path and query.
    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }

    Status run_state(int c) {
        switch (state_) {
            // A first byte that is not a letter means there is no scheme. Stepping back lets
            // no_scheme see that same byte.
            case State::scheme_start:
                if (code_point_is(c, is_ascii_alpha)) {
                    buffer_ += ascii_lower(static_cast<char>(c));
                    state_ = State::scheme;
                } else {
                    state_ = State::no_scheme;
                    --pointer_;
                }
                return ok();

            // Scheme bytes are lowercased as they arrive, so a mixed-case scheme compares equal to
            // a lowercase name.
            case State::scheme:
                if (code_point_is(c, is_ascii_alphanumeric) || c == '+' || c == '-' || c == '.') {
                    buffer_ += ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    url_.scheme_ = std::exchange(buffer_, {});
                    if (url_.scheme_ == "file") {
                        state_ = State::file;
                    } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
                        state_ = State::special_relative_or_authority;
                    } else if (special()) {
                        state_ = State::special_authority_slashes;
                    } else if (remaining().starts_with('/')) {
                        state_ = State::path_or_authority;
                        ++pointer_;
                    } else {
                        // Everything after the colon becomes one opaque string rather than path
                        // segments.
                        url_.opaque_path_ = std::string();
                        state_ = State::opaque_path;
                    }
                } else {
                    // A byte that cannot be in a scheme (or the end of input before any ":") means
                    // the text was not a scheme. pointer_ = -1 plus run()'s increment restarts the
                    // scan at the first byte, now in no_scheme.
                    buffer_.clear();
                    state_ = State::no_scheme;
                    pointer_ = -1;
                }
                return ok();

            case State::no_scheme:
                // Relative input needs a base. A base with an opaque path accepts only input that
                // starts with "#".
                if (!base_ || (base_->has_opaque_path() && c != '#'))
                    return fail("invalid URL: relative URL without a usable base");
                // Against an opaque-path base, only the fragment can change.
                if (base_->has_opaque_path()) {
                    url_.scheme_ = base_->scheme_;
                    url_.opaque_path_ = base_->opaque_path_;
                    url_.query_ = base_->query_;
                    url_.fragment_ = std::string();
                    state_ = State::fragment;
                } else {
                    state_ = base_->scheme_ == "file" ? State::file : State::relative;
                    --pointer_;
                }
                return ok();

            // Two slashes mean a new authority; the second slash is skipped. Anything else
            // resolves against the same-scheme base.
            case State::special_relative_or_authority:
                if (c == '/' && remaining().starts_with('/')) {
                    state_ = State::special_authority_ignore_slashes;
                    ++pointer_;
                } else {
                    state_ = State::relative;
                    --pointer_;
                }
                return ok();

            case State::path_or_authority:
                if (c == '/') {
                    state_ = State::authority;
                } else {
                    state_ = State::path;
                    --pointer_;
                }
                return ok();

            // A slash starts a new authority or an absolute path. Otherwise the result starts as a
            // copy of the base. "?" replaces only the query, "#" keeps the base query, and any
            // other byte drops the query and the last base segment before the relative path is
            // added. At the end of input the result is the base without its fragment.
            case State::relative:
                url_.scheme_ = base_->scheme_;
                if (c == '/' || (special() && c == '\\')) {
                    state_ = State::relative_slash;
                } else {
                    copy_authority_from_base();
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = std::string();
                        state_ = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = std::string();
                        state_ = State::fragment;
                    } else if (c != eof) {
                        url_.query_.reset();
                        shorten_path();
                        state_ = State::path;
                        --pointer_;
                    }
                }
                return ok();

            // Without a second slash, the base authority is kept and the slash starts an absolute
            // path.
            case State::relative_slash:
                if (special() && (c == '/' || c == '\\')) {
                    state_ = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state_ = State::authority;
                } else {
                    copy_authority_from_base();
                    state_ = State::path;
                    --pointer_;
                }
                return ok();

            // Two slashes are skipped here. Otherwise the byte is read again, and ignore_slashes
            // then skips any run of slashes or backslashes, however many are present.
            case State::special_authority_slashes:
                state_ = State::special_authority_ignore_slashes;
                if (c == '/' && remaining().starts_with('/'))
                    ++pointer_;
                else
                    --pointer_;
                return ok();

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state_ = State::authority;
                    --pointer_;
                }
                return ok();

            // buffer_ holds the authority text since the last "@". A later "@" shows that the
            // earlier one was part of the userinfo, so "%40" is put back before the new chunk.
            // Only the first ":" across all chunks splits username from password. Example:
            // "a:b@c@h" gives username "a" and password "b%40c".
            case State::authority:
                if (c == '@') {
                    if (at_sign_seen_) buffer_.insert(0, "%40");
                    at_sign_seen_ = true;
                    for (char ch : buffer_) {
                        if (ch == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        append_encoded(password_token_seen_ ? url_.password_ : url_.username_, ch,
                                       in_userinfo_set);
                    }
                    buffer_.clear();
                } else if (c == eof || c == '/' || c == '?' || c == '#' ||
                           (special() && c == '\\')) {
                    if (at_sign_seen_ && buffer_.empty())
                        return fail("invalid URL: credentials without a host");
                    // Rewinds pointer_ by the buffer length plus one, so the host state re-reads
                    // from the first byte after the last "@". Example: at the "/" of "//ab/", the
                    // buffer "ab" moves the pointer back three, just before "a".
                    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                    buffer_.clear();
                    state_ = State::host;
                } else {
                    buffer_ += static_cast<char>(c);
                }
                return ok();

            // Inside "[...]", a ":" belongs to an IPv6 address rather than starting the port.
            case State::host:
                if (c == ':' && !inside_brackets_) {
                    if (buffer_.empty()) return fail("invalid URL: missing host");
                    auto host = parse_host(buffer_, !special());
                    if (!host) return std::unexpected(host.error());
                    url_.host_ = std::move(*host);
                    buffer_.clear();
                    state_ = State::port;
                } else if (c == eof || c == '/' || c == '?' || c == '#' ||
                           (special() && c == '\\')) {
                    // Stepping back lets path_start see the terminator. An empty host is accepted
                    // only for non-special schemes.
                    --pointer_;
                    if (special() && buffer_.empty()) return fail("invalid URL: missing host");
                    auto host = parse_host(buffer_, !special());
                    if (!host) return std::unexpected(host.error());
                    url_.host_ = std::move(*host);
                    buffer_.clear();
                    state_ = State::path_start;
                } else {
                    if (c == '[') inside_brackets_ = true;
                    if (c == ']') inside_brackets_ = false;
                    buffer_ += static_cast<char>(c);
                }
                return ok();

            // Digits build up in buffer_. The range is checked after every digit, so the value
            // never grows past 655359. Example: "65536" fails at its fifth digit, and "080"
            // becomes 80.
            case State::port:
                if (code_point_is(c, is_ascii_digit)) {
                    buffer_ += static_cast<char>(c);
                } else if (c == eof || c == '/' || c == '?' || c == '#' ||
                           (special() && c == '\\')) {
                    if (!buffer_.empty()) {
                        unsigned long port = 0;
                        for (char digit : buffer_) {
                            port = port * 10 + static_cast<unsigned long>(digit - '0');
                            if (port > 65535) return fail("invalid URL: port out of range");
                        }
                        auto value = static_cast<std::uint16_t>(port);
                        // A port equal to the scheme's default_port() is stored as no port. An
                        // empty buffer, as in "h:/", leaves port_ unset.
                        if (default_port(url_.scheme_) == value)
                            url_.port_.reset();
                        else
                            url_.port_ = value;
                        buffer_.clear();
                    }
                    state_ = State::path_start;
                    --pointer_;
                } else {
                    // Any byte other than a digit or a terminator, such as a letter, makes the
                    // port invalid.
                    return fail("invalid URL: invalid port");
                }
                return ok();

            // A file URL always gets a host, empty unless a base or the host state gives another.
            case State::file:
                url_.scheme_ = "file";
                url_.host_ = UrlHost{HostKind::empty, {}, 0, {}};
                if (c == '/' || c == '\\') {
                    state_ = State::file_slash;
                } else if (base_ && base_->scheme_ == "file") {
                    url_.host_ = base_->host_;
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = std::string();
                        state_ = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = std::string();
                        state_ = State::fragment;
                    } else if (c != eof) {
                        url_.query_.reset();
                        // rest() starts at the current byte, so this tests whether the input
                        // begins with a drive. Input like "C:/x" replaces the base path; other
                        // input drops only its last segment.
                        if (!starts_with_windows_drive_letter(rest()))
                            shorten_path();
                        else
                            url_.path_.clear();
                        state_ = State::path;
                        --pointer_;
                    }
                } else {
                    state_ = State::path;
                    --pointer_;
                }
                return ok();

            // A single slash keeps the base host. The base's drive is kept too, unless the input
            // names its own. Example: base segments "C:","a" and input "/x" give "C:","x".
            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state_ = State::file_host;
                } else {
                    if (base_ && base_->scheme_ == "file") {
                        url_.host_ = base_->host_;
                        if (!starts_with_windows_drive_letter(rest()) && !base_->path_.empty() &&
                            is_normalized_windows_drive_letter(base_->path_[0]))
                            url_.path_.push_back(base_->path_[0]);
                    }
                    state_ = State::path;
                    --pointer_;
                }
                return ok();

            // The file scheme is special, so a backslash always ends the host here.
            case State::file_host:
                if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer_;
                    if (is_windows_drive_letter(buffer_)) {
                        // "file://C:/" names a drive, not a host: the buffer is kept and
                        // becomes the first path segment.
                        state_ = State::path;
                    } else if (buffer_.empty()) {
                        url_.host_ = UrlHost{HostKind::empty, {}, 0, {}};
                        state_ = State::path_start;
                    } else {
                        auto host = parse_host(buffer_, !special());
                        if (!host) return std::unexpected(host.error());
                        // "localhost" as a file host becomes an empty host.
                        if (host->kind == HostKind::domain && host->text == "localhost")
                            host = UrlHost{HostKind::empty, {}, 0, {}};
                        url_.host_ = std::move(*host);
                        buffer_.clear();
                        state_ = State::path_start;
                    }
                } else {
                    buffer_ += static_cast<char>(c);
                }
                return ok();

            // For special schemes, a leading slash or backslash is taken here and a missing one is
            // not required. A non-special URL may instead go straight to its query or fragment, or
            // end with no path at all.
            case State::path_start:
                if (special()) {
                    state_ = State::path;
                    if (c != '/' && c != '\\') --pointer_;
                } else if (c == '?') {
                    url_.query_ = std::string();
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state_ = State::fragment;
                } else if (c != eof) {
                    state_ = State::path;
                    if (c != '/') --pointer_;
                }
                return ok();

            // Bytes arrive already encoded with the path set. "%" and "." are not in that set, so
            // the dot-segment checks still see "%2e" literally.
            case State::path:
                if (c == eof || ends_segment(c) || c == '?' || c == '#') {
                    // ".." removes the last segment. If the path ends right after it, an empty
                    // segment is added, so "/a/b/.." yields segments "a","" and prints as "/a/".
                    if (is_double_dot_segment(buffer_)) {
                        shorten_path();
                        if (!ends_segment(c)) url_.path_.emplace_back();
                    } else if (is_single_dot_segment(buffer_)) {
                        if (!ends_segment(c)) url_.path_.emplace_back();
                    } else {
                        // Only the first segment of a file path is a drive; "C|" is normalized
                        // there to "C:".
                        if (url_.scheme_ == "file" && url_.path_.empty() &&
                            is_windows_drive_letter(buffer_))
                            buffer_[1] = ':';
                        url_.path_.push_back(buffer_);
                    }
                    buffer_.clear();
                    if (c == '?') {
                        url_.query_ = std::string();
                        state_ = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = std::string();
                        state_ = State::fragment;
                    }
                } else {
                    append_encoded(buffer_, static_cast<char>(c), in_path_set);
                }
                return ok();

            case State::opaque_path:
                if (c == '?') {
                    url_.query_ = std::string();
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state_ = State::fragment;
                } else if (c == ' ') {
                    // A space right before the query or fragment is encoded so that it
                    // survives their later removal.
                    auto next = remaining();
                    *url_.opaque_path_ +=
                        next.starts_with('?') || next.starts_with('#') ? "%20" : " ";
                } else if (c != eof) {
                    // Opaque paths encode only controls and non-ASCII bytes; other ASCII is kept
                    // as written.
                    append_encoded(*url_.opaque_path_, static_cast<char>(c), in_c0_control_set);
                }
                return ok();

            // The query is gathered raw and encoded in one pass at its end. Special schemes also
            // encode "'".
            case State::query:
                if (c == '#' || c == eof) {
                    if (special())
                        *url_.query_ += encode_all(buffer_, in_special_query_set);
                    else
                        *url_.query_ += encode_all(buffer_, in_query_set);
                    buffer_.clear();
                    if (c == '#') {
                        url_.fragment_ = std::string();
                        state_ = State::fragment;
                    }
                } else {
                    buffer_ += static_cast<char>(c);
                }
                return ok();

            // Every remaining byte, "#" included, belongs to the fragment.
            case State::fragment:
                if (c != eof)
                    append_encoded(*url_.fragment_, static_cast<char>(c), in_fragment_set);
                return ok();
        }
        // Reached only if state_ holds a value outside the listed states.
        return ok();
    }

    // The cleaned input, owned by the parser, so the views from remaining() and rest() stay valid.
    std::string input_;
    // Borrowed and possibly null.
    const Url* base_;
    Url url_;
    State state_ = State::scheme_start;
    // Scratch text shared by the states. Most states clear it when they hand off, but file_host
    // leaves a drive letter in it for the path state.
    std::string buffer_;
    // These persist across "@"-separated chunks of one authority.
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    // Index of the current code point; -1 and size() are valid positions.
    std::ptrdiff_t pointer_ = 0;
};

}  // namespace url_detail

// URL Standard §4.4 URL parsing: the basic URL parser's clean-up of its input (leading and
// trailing C0 controls and spaces, then every tab and newline), then the state machine.
Result<Url> parse_url(std::string_view input, const Url* base) {
    using namespace url_detail;
    // Decode first: removing a tab must not join two stray bytes into a valid sequence.
    std::string decoded = replace_invalid_utf8(input);
    // Trimming runs on the decoded bytes; replacement bytes are above 20 and never trimmed.
    std::string_view text = decoded;
    while (!text.empty() && is_c0_control_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_control_or_space(text.back())) text.remove_suffix(1);
    // Tabs and newlines are removed everywhere, not only at the ends.
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char ch : text)
        if (!is_tab_or_newline(ch)) cleaned += ch;
    return UrlParser(std::move(cleaned), base).run();
}

}  // namespace vt
