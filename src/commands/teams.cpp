/*
 * Builds and opens a Microsoft Teams chat invitation. The address is trimmed, lower-cased and
 * checked against a local-part and domain rule, and the message is stripped of controls, cut to a
 * length and trimmed. Both are then percent-encoded into prefix, users, "&message=" and text.
 * teams_chat_link runs these steps in order and checks the finished link with is_teams_chat_link,
 * and open_teams_chat admits only the main window and hands the link to the platform's URL opener.
 */
#include <cstddef>

#include "commands/integrations.hpp"
#include "core/ascii.hpp"
#include "core/text.hpp"

namespace vt {
namespace {

// The address and message byte limits apply to the raw input, the character limit counts code
// points of the cleaned message, and the link limit caps the finished link.
constexpr std::size_t max_address_bytes = 254;
constexpr std::size_t max_message_bytes = 2000;
constexpr std::size_t max_message_characters = 500;
constexpr std::size_t max_local_part = 64;
constexpr std::size_t max_domain_label = 63;
constexpr std::size_t max_link_bytes = 4096;
constexpr std::string_view message_key = "message=";

bool is_unreserved(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// What an encoded value may hold: unreserved characters and the "%" of an escape.
bool is_encoded_value(std::string_view value) {
    // Every byte percent_encode emits is either unreserved or part of a %XX escape whose digits
    // are unreserved, so any value it built passes.
    for (char c : value) {
        if (!is_unreserved(c) && c != '%') return false;
    }
    return true;
}

bool is_local_part(std::string_view local) {
    // A local part is 1 to 64 bytes of letters, digits and . _ % + ' -; for example,
    // "o'brien+team" passes and "a b" fails.
    if (local.empty() || local.size() > max_local_part) return false;
    for (char c : local) {
        const bool allowed = is_ascii_alpha(c) || is_ascii_digit(c) || c == '.' || c == '_' ||
                             c == '%' || c == '+' || c == '\'' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

bool is_domain_label(std::string_view label) {
    if (label.empty() || label.size() > max_domain_label) return false;
    // A hyphen may appear only inside a label: "a-b" passes, and "-ab" and "ab-" fail.
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-') return false;
    }
    return true;
}

bool is_domain(std::string_view domain) {
    std::size_t labels = 0;
    std::string_view last;
    // Splits the domain on each dot, so an empty label from "a..b", or from a leading or trailing
    // dot, fails the label check.
    for (std::size_t start = 0;;) {
        const std::size_t dot = domain.find('.', start);
        const std::string_view label = domain.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!is_domain_label(label)) return false;
        ++labels;
        last = label;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A domain needs at least two labels and a top label of two or more letters: "contoso.com"
    // passes, while "localhost" and "host.c1" fail.
    if (labels < 2 || last.size() < 2) return false;
    for (char c : last) {
        if (!is_ascii_alpha(c)) return false;
    }
    return true;
}

}  // namespace

std::string percent_encode(std::string_view bytes) {
    // For example, '@' (0x40) becomes "%40", a space becomes "%20", and the UTF-8 bytes of "é"
    // (0xC3 0xA9) become "%C3%A9".
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char c : bytes) {
        if (is_unreserved(c)) {
            out.push_back(c);
            continue;
        }
        // The cast to unsigned char keeps bytes above 0x7F from turning negative before the shift
        // and mask index the table.
        const auto byte = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0F]);
    }
    return out;
}

Result<std::string> normalize_work_address(std::string_view address) {
    // The same trim as the message's: a blank pasted around an address, whether an ASCII
    // space or a no-break space, is not part of it.
    std::string lowered = ascii_lower(trim_unicode_whitespace(address));
    // The 254-byte limit is measured after trimming and lower-casing.
    if (lowered.empty() || lowered.size() > max_address_bytes) return fail("not a work address");
    const std::size_t at = lowered.find('@');
    // Exactly one '@' is allowed; zero, or a second one, fails.
    if (at == std::string::npos || lowered.find('@', at + 1) != std::string::npos) {
        return fail("not a work address");
    }
    const std::string_view text(lowered);
    if (!is_local_part(text.substr(0, at)) || !is_domain(text.substr(at + 1))) {
        return fail("not a work address");
    }
    return lowered;
}

std::string clean_teams_message(std::string_view message) {
    // Controls are removed first so they do not count toward the 500 code points, and the trim
    // comes after the cut so that blanks left at the cut's end are dropped.
    const std::string visible = remove_controls(message);
    const std::string_view cut = first_code_points(visible, max_message_characters);
    const std::string_view trimmed = trim_unicode_whitespace(cut);
    if (trimmed.empty()) return std::string(teams_default_message);
    return std::string(trimmed);
}

bool is_teams_chat_link(std::string_view link) {
    if (link.size() > max_link_bytes || !link.starts_with(teams_link_prefix)) return false;
    const std::string_view rest = link.substr(teams_link_prefix.size());
    const std::size_t amp = rest.find('&');
    // percent_encode escapes every '&' in the address and the message, so a built link has exactly
    // one unescaped '&'.
    if (amp == std::string_view::npos || rest.find('&', amp + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view users = rest.substr(0, amp);
    const std::string_view second = rest.substr(amp + 1);
    if (users.empty() || second.size() < message_key.size() || !second.starts_with(message_key)) {
        return false;
    }
    return is_encoded_value(users) && is_encoded_value(second.substr(message_key.size()));
}

Result<std::string> teams_chat_link(std::string_view address, std::string_view message) {
    // These limits test the untrimmed input, so a 300-byte address is refused as "too long" even
    // when its trimmed form would fit.
    if (address.size() > max_address_bytes || message.size() > max_message_bytes) {
        return fail("too long");
    }
    auto work_address = normalize_work_address(address);
    if (!work_address) return fail(std::move(work_address.error()));
    std::string link(teams_link_prefix);
    link += percent_encode(*work_address);
    link += '&';
    link += message_key;
    link += percent_encode(clean_teams_message(message));
    // The finished link is checked against the built shape before it can be opened.
    if (!is_teams_chat_link(link)) return fail("not a Teams chat link");
    return link;
}

CommandOutcome open_teams_chat(ShellContext& shell, WindowLabel caller, std::string_view address,
                               std::string_view message) {
    if (caller != WindowLabel::main) return fail("only the main window invites");
    auto link = teams_chat_link(address, message);
    if (!link) return fail(std::move(link.error()));
    // Handed over without waiting: whether Teams is installed is the desktop's answer.
    if (auto opened = shell.platform.url_opener.open_url(*link); !opened) {
        return fail("Teams did not open");
    }
    return nullptr;
}

}  // namespace vt
