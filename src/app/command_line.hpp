// App: the program's command line, read before anything of the desktop is touched.
// "--autostarted" (start at sign-in, see is_autostarted) is the one option the shell runs
// with; "--help" and "--version" only print; any other option is refused, so a mistyped
// option never starts a shell that ignores it. Arguments that are not options are left
// alone, as before.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vt {

inline constexpr std::string_view program_name = "vellumtide-talk";

// Exit statuses of a command line the shell does not run with.
inline constexpr int printed_status = 0;
inline constexpr int refused_status = 2;

struct CommandLineAnswer {
    enum class Kind {
        run,     // start the shell
        print,   // write `text` to standard output and end with `status`
        refuse,  // write `text` to standard error and end with `status`
    };
    Kind kind = Kind::run;
    std::string text;
    int status = 0;
};

// `args`: the arguments after the program's name. An unknown option anywhere refuses the
// whole line; otherwise "--help" wins over "--version".
CommandLineAnswer read_command_line(std::span<const std::string_view> args,
                                    std::string_view product_name, std::string_view version);

}  // namespace vt
