// Shortcut texts come from hotkeys.json (hand-edited or not) and from the page's set_hotkey.
// A text that parses names one shortcut however it is spelt: its canonical text parses back
// to the same shortcut, and so do other cases and blanks around the names. The talk and pause
// rules judge the combination, not its spelling: every spelling of a parsed combination is
// refused alike, an accepted pause key always holds Ctrl or Alt and never the Windows key,
// whatever is a fine pause key is a fine talk key, and nothing longer than the limit passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ascii.hpp"
#include "keys/shortcut.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Modifiers in a fixed order, then the key's code.
std::string canonical_text(const vt::Shortcut& shortcut) {
    std::string out;
    auto add = [&out](std::string_view name) {
        if (!out.empty()) out.push_back('+');
        out.append(name);
    };
    if ((shortcut.modifiers & vt::mod_ctrl) != 0) add("Ctrl");
    if ((shortcut.modifiers & vt::mod_alt) != 0) add("Alt");
    if ((shortcut.modifiers & vt::mod_shift) != 0) add("Shift");
    if ((shortcut.modifiers & vt::mod_super) != 0) add("Super");
    if (shortcut.has_key()) add(shortcut.key);
    return out;
}

std::string with_case(std::string_view text, bool upper) {
    std::string out(text);
    for (char& c : out) c = upper ? vt::ascii_upper(c) : vt::ascii_lower(c);
    return out;
}

std::string spaced_out(std::string_view text) {
    std::string out = " ";
    for (char c : text) {
        if (c == '+')
            out.append(" + ");
        else
            out.push_back(c);
    }
    out.push_back(' ');
    return out;
}

void check_same_parse(const vt::Result<vt::Shortcut>& a, const vt::Result<vt::Shortcut>& b) {
    check(a.has_value() == b.has_value());
    if (a) check(*a == *b);
}

void check_rules(std::string_view text) {
    const bool talk = vt::is_acceptable_talk_key(text);
    const bool pause = vt::is_acceptable_pause_key(text);
    if (pause) check(talk);
    if (text.size() > vt::max_shortcut_bytes) check(!talk && !pause);
    // The rules read names without regard to case.
    check(vt::is_refused_combination(text) == vt::is_refused_combination(with_case(text, true)));
    check(vt::is_refused_combination(text) == vt::is_refused_combination(with_case(text, false)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so that any read past the end is an ASan report.
    const std::string owned(reinterpret_cast<const char*>(data), size);
    const std::string_view text(owned);

    const auto parsed = vt::parse_shortcut(text);
    check_same_parse(parsed, vt::parse_shortcut(with_case(text, true)));
    check_same_parse(parsed, vt::parse_shortcut(with_case(text, false)));
    check_same_parse(parsed, vt::parse_shortcut(spaced_out(text)));
    check_rules(text);

    if (parsed) {
        check(parsed->modifiers != 0 || parsed->has_key());
        check((parsed->modifiers & ~(vt::mod_ctrl | vt::mod_alt | vt::mod_shift | vt::mod_super)) ==
              0);
        const std::string canonical = canonical_text(*parsed);
        check(canonical.size() <= vt::max_shortcut_bytes);
        auto again = vt::parse_shortcut(canonical);
        check(again && *again == *parsed);
        check_rules(canonical);

        if (parsed->has_key()) {
            // The key's code is itself a name of that key.
            auto key_alone = vt::parse_shortcut(parsed->key);
            check(key_alone && key_alone->modifiers == 0 && key_alone->key == parsed->key);

            const bool refused = vt::is_refused_combination(text);
            check(refused == vt::is_refused_combination(canonical));
            if (!refused) {
                check((parsed->modifiers & (vt::mod_ctrl | vt::mod_alt)) != 0);
                check((parsed->modifiers & vt::mod_super) == 0);
            }
            check(vt::is_acceptable_pause_key(canonical) == !refused);
        }
    }

    // Every name the shell writes for a captured key parses as that key alone.
    std::uint32_t virtual_key = 0;
    for (std::size_t i = 0; i < size && i < 4; ++i)
        virtual_key = virtual_key << 8 | static_cast<std::uint32_t>(data[i]);
    for (std::uint32_t vk : {virtual_key, virtual_key & 0xFF}) {
        if (auto name = vt::canonical_key_name(vk)) {
            auto alone = vt::parse_shortcut(*name);
            check(alone && alone->modifiers == 0 && alone->has_key());
            auto combined = vt::parse_shortcut("Ctrl+Alt+" + std::string(*name));
            check(combined && combined->key == alone->key &&
                  combined->modifiers == (vt::mod_ctrl | vt::mod_alt));
        }
    }
    return 0;
}
