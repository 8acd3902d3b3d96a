#!/usr/bin/env python3
"""Checks the page command table and writes it out as a C++ header.

  generate_commands.py --check COMMANDS.json      exit 1 with a message on stderr if invalid
  generate_commands.py COMMANDS.json OUT.hpp      check, then write the header
"""
import json
import re
import sys

from generator_main import Invalid, run

NAME_RE = re.compile(r"[a-z][a-z0-9]*(?:_[a-z0-9]+)*")
KEY_RE = re.compile(r"[a-z][A-Za-z0-9]*")
WINDOWS = {"main": "window_main", "heads": "window_heads"}
TYPES = {
    "boolean": "boolean",
    "string": "string",
    "u32": "u32",
    "u64": "u64",
    "array": "array",
    "arrayOfStrings": "array_of_strings",
    "object": "object",
    "objectOrArray": "object_or_array",
}
THREADS = {"main", "task"}
DUPLICATE_KEYS = {"allow", "refuse"}
COMMAND_FIELDS = {"name", "windows", "args", "thread", "duplicateKeys"}
ARG_FIELDS = {"key", "type", "optional"}


def refuse_repeated_keys(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise Invalid(f'key "{key}" appears twice in one object')
        seen[key] = value
    return seen


def check_arg(command, arg):
    if not isinstance(arg, dict):
        raise Invalid(f'{command}: each argument must be an object')
    unknown = set(arg) - ARG_FIELDS
    if unknown:
        raise Invalid(f'{command}: unknown argument field(s) {sorted(unknown)}')
    key = arg.get("key")
    if not isinstance(key, str) or not KEY_RE.fullmatch(key):
        raise Invalid(f'{command}: argument key {key!r} must be camelCase ASCII')
    if arg.get("type") not in TYPES:
        raise Invalid(f'{command}: argument "{key}" has type {arg.get("type")!r}; '
                      f'known types are {", ".join(TYPES)}')
    if not isinstance(arg.get("optional", False), bool):
        raise Invalid(f'{command}: "optional" of argument "{key}" must be true or false')


def check_command(command):
    if not isinstance(command, dict):
        raise Invalid("each command must be an object")
    name = command.get("name")
    if not isinstance(name, str) or not NAME_RE.fullmatch(name):
        raise Invalid(f'command name {name!r} must be snake_case ASCII')
    unknown = set(command) - COMMAND_FIELDS
    if unknown:
        raise Invalid(f'{name}: unknown field(s) {sorted(unknown)}')
    windows = command.get("windows")
    if (not isinstance(windows, list) or not windows
            or not all(isinstance(w, str) and w in WINDOWS for w in windows)
            or len(set(windows)) != len(windows)):
        raise Invalid(f'{name}: "windows" must list one or more of {", ".join(WINDOWS)}, '
                      f'each once')
    args = command.get("args")
    if not isinstance(args, list):
        raise Invalid(f'{name}: "args" must be a list (empty when the command takes none)')
    for arg in args:
        check_arg(name, arg)
    keys = [a["key"] for a in args]
    if len(set(keys)) != len(keys):
        raise Invalid(f'{name}: an argument key is listed twice')
    if command.get("thread", "main") not in THREADS:
        raise Invalid(f'{name}: "thread" must be "main" or "task"')
    if command.get("duplicateKeys", "allow") not in DUPLICATE_KEYS:
        raise Invalid(f'{name}: "duplicateKeys" must be "allow" or "refuse"')


def check(document):
    if not isinstance(document, dict) or not isinstance(document.get("commands"), list):
        raise Invalid('the command table must be an object with a "commands" list')
    commands = document["commands"]
    for command in commands:
        check_command(command)
    names = [c["name"] for c in commands]
    if len(set(names)) != len(names):
        raise Invalid("a command name is listed twice")
    # The lookup is a binary search over the names.
    if names != sorted(names):
        raise Invalid("commands must be listed in alphabetical order of their names")


def cpp_string(value):
    # Names and keys are checked to be plain ASCII identifiers above.
    return '"' + value + '"'


def header(document):
    commands = document["commands"]
    arg_arrays = []
    for c in commands:
        items = ", ".join(
            f'ArgSpec{{{cpp_string(a["key"])}, ArgType::{TYPES[a["type"]]}, '
            f'{"true" if a.get("optional", False) else "false"}}}'
            for a in c["args"])
        arg_arrays.append(f'inline constexpr std::array<ArgSpec, {len(c["args"])}> '
                          f'{c["name"]}{{{{{items}}}}};')
    rows = []
    for c in commands:
        windows = " | ".join(WINDOWS[w] for w in c["windows"])
        thread = "CommandThread::" + c.get("thread", "main")
        refuse = "true" if c.get("duplicateKeys", "allow") == "refuse" else "false"
        rows.append(f'    CommandSpec{{{cpp_string(c["name"])}, {windows}, command_args::{c["name"]}, '
                    f'{thread}, {refuse}}}')
    arg_lines = "\n".join(arg_arrays)
    row_lines = ",\n".join(rows)
    return f"""// Generated from the page command table; do not edit.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vt::config {{

// The JSON type an argument must have. u32/u64: a JSON integer (no fraction or exponent)
// in the unsigned range. object_or_array: a record the page may send either way.
enum class ArgType : std::uint8_t {{
    boolean,
    string,
    u32,
    u64,
    array,
    array_of_strings,
    object,
    object_or_array,
}};

// Window labels admitted, as bits of CommandSpec::windows.
inline constexpr std::uint8_t window_main = 1u << 0;
inline constexpr std::uint8_t window_heads = 1u << 1;

// main: runs to completion while the call is handled; task: runs on the worker pool.
enum class CommandThread : std::uint8_t {{ main, task }};

struct ArgSpec {{
    std::string_view key;
    ArgType type;
    bool optional;  // missing or null means none
}};

struct CommandSpec {{
    std::string_view name;
    std::uint8_t windows;
    std::span<const ArgSpec> args;
    CommandThread thread;
    bool refuse_duplicate_keys;  // a repeated key anywhere in the arguments is an error
}};

namespace command_args {{
{arg_lines}
}}  // namespace command_args

// In ascending byte order of the names.
inline constexpr std::array<CommandSpec, {len(commands)}> commands{{{{
{row_lines}}}}};

// The entry whose name equals `name` byte for byte, or nullptr.
constexpr const CommandSpec* find_command(std::string_view name) {{
    const auto* found = std::lower_bound(
        commands.begin(), commands.end(), name,
        [](const CommandSpec& spec, std::string_view wanted) {{ return spec.name < wanted; }});
    if (found == commands.end() || found->name != name) return nullptr;
    return found;
}}

}}  // namespace vt::config
"""


def main(argv):
    return run(argv, __doc__, check, header, object_pairs_hook=refuse_repeated_keys)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
