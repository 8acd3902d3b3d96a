/*
 * Decides from the arguments after the program name whether the shell runs, prints help or the
 * version, or refuses. Every argument is first checked for unknown options, so a refusal beats any
 * help or version request. Only after that is "--help" looked for, then "--version". A line with
 * neither, or with no options at all, runs the shell.
 */
#include "app/command_line.hpp"

#include <algorithm>
#include <array>

namespace vt {
namespace {

constexpr std::array<std::string_view, 3> known_options{"--autostarted", "--help", "--version"};

template <class Range>
bool holds(const Range& range, std::string_view value) {
    return std::ranges::find(range, value) != std::ranges::end(range);
}

// "-" alone names standard input by custom and is no option.
bool is_option(std::string_view arg) {
    // Any argument of two or more characters that starts with a dash counts. So "-v" is an option
    // and, since it is not in known_options, gets refused. An empty argument is left alone.
    return arg.size() > 1 && arg.front() == '-';
}

std::string help_text(std::string_view product_name) {
    std::string text = "Usage: ";
    text += program_name;
    text += " [--autostarted]\n\n";
    text += product_name;
    text +=
        ": the desktop app for push-to-talk voice messages. It runs once per session, in the\n"
        "tray; starting it again shows the running app's window.\n\n"
        "Options:\n"
        "  --autostarted  start with the window hidden (used when starting at sign-in)\n"
        "  --help         show this help and exit\n"
        "  --version      show the version and exit\n";
    return text;
}

}  // namespace

CommandLineAnswer read_command_line(std::span<const std::string_view> args,
                                    std::string_view product_name, std::string_view version) {
    for (auto arg : args) {
        // Non-options and known options pass. The first unknown option ends the scan with the
        // refusal built below.
        if (!is_option(arg) || holds(known_options, arg)) continue;
        std::string text(program_name);
        text += ": unknown option '";
        text += arg;
        text += "'\nTry '";
        text += program_name;
        text += " --help' to see the options.\n";
        return {CommandLineAnswer::Kind::refuse, std::move(text), refused_status};
    }
    // holds compares whole strings, so an argument like "--help=x" was already refused as unknown
    // above and never reaches here.
    if (holds(args, "--help"))
        return {CommandLineAnswer::Kind::print, help_text(product_name), printed_status};
    if (holds(args, "--version")) {
        std::string text(product_name);
        text += " ";
        text += version;
        text += "\n";
        return {CommandLineAnswer::Kind::print, std::move(text), printed_status};
    }
    // The default answer: kind run, empty text, status 0.
    return {};
}

}  // namespace vt
