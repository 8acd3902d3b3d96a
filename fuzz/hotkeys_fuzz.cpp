// hotkeys.json is the user's file and may hold anything. Whatever it holds, the choice read
// from it passes the talk and pause rules, keeps each member that passes its rule as written
// (and the defaults for the rest), and what the shell writes back reads as the same choice.
// The input is read as the file's bytes, and again as the text of both keys in a file the
// shell might have written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "keys/hotkeys.hpp"
#include "keys/shortcut.hpp"

namespace {

using nlohmann::json;

void check(bool condition) {
    if (!condition) std::abort();
}

// The member's text when it is a string that passes `rule`, otherwise `fallback`.
template <class Rule>
std::string expected_text(const json& file, const char* key, Rule rule,
                          const std::string& fallback) {
    auto it = file.find(key);
    if (it == file.end() || !it->is_string()) return fallback;
    const auto& text = it->get_ref<const std::string&>();
    return rule(text) ? text : fallback;
}

void check_choice(std::string_view bytes) {
    const vt::HotkeyChoice defaults;
    const vt::HotkeyChoice choice = vt::load_hotkeys(bytes);
    check(vt::is_acceptable_talk_key(choice.talk));
    check(vt::is_acceptable_pause_key(choice.pause));

    auto file = vt::parse_json(bytes, vt::DuplicateKeys::allow);
    if (!file || !file->is_object()) {
        check(choice == defaults);
    } else {
        auto talk_rule = [](std::string_view t) { return vt::is_acceptable_talk_key(t); };
        auto pause_rule = [](std::string_view t) { return vt::is_acceptable_pause_key(t); };
        check(choice.talk == expected_text(*file, "talk", talk_rule, defaults.talk));
        check(choice.pause == expected_text(*file, "pause", pause_rule, defaults.pause));
        auto mode = file->find("mode");
        check(choice.toggle == (mode != file->end() && *mode == "toggle"));
    }

    // What the shell writes: exactly the three members, sorted, and the same choice again.
    const std::string written = vt::hotkeys_json(choice);
    auto written_file = vt::parse_json(written, vt::DuplicateKeys::refuse);
    check(written_file && written_file->is_object() && written_file->size() == 3);
    check(vt::to_compact_json(*written_file) == written);
    check(written_file->value("mode", "") == (choice.toggle ? "toggle" : "hold"));
    check(vt::load_hotkeys(std::string_view(written)) == choice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so that any read past the end is an ASan report.
    const std::string owned(reinterpret_cast<const char*>(data), size);
    check_choice(owned);

    // The input as the text of both keys; the writer keeps it valid UTF-8 whatever it holds.
    const bool toggle = size > 0 && (data[0] & 1) != 0;
    check_choice(vt::to_compact_json(
        json{{"mode", toggle ? "toggle" : "hold"}, {"pause", owned}, {"talk", owned}}));
    return 0;
}
