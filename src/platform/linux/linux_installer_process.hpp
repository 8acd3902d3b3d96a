// Linux adapter: starting a sealed installer copy so that it is held before its first
// instruction, its identity can be confirmed, and only then it runs.
//
// The copy is a memfd, started through its descriptor, never through a path. An ELF
// program is executed from the memfd itself (execveat with AT_EMPTY_PATH), so the new
// process's /proc/<pid>/exe is the memfd. The product's installers are /bin/sh scripts
// (a stub and its payload), and a script cannot be executed that way: the kernel would run
// the interpreter, which must then open the script by a /dev/fd name that a close-on-exec
// descriptor no longer has. So a script is started the way the kernel would start it, but
// explicitly: /bin/sh (a root-owned regular file nobody else may write, executed through
// the descriptor that was checked) with the memfd inherited as descriptor 3 and named
// "/dev/fd/3" as its script. Then /proc/<pid>/exe is that shell and /proc/<pid>/fd/3 the
// memfd; both are confirmed.
//
// Held stopped: the child arranges its descriptors and then waits for a byte on a socket. We
// take it under ptrace (PTRACE_SEIZE with PTRACE_O_EXITKILL, so it dies with us while held,
// and PTRACE_O_TRACEEXEC) and only then send the byte; it execs and stops right after the
// exec, before the new program's first instruction. Should we die before the byte is sent,
// the socket reads as closed and the child ends without executing anything. Detaching lets it
// run. Where ptrace is not allowed the start fails: nothing is started unconfirmed.
//
// All of it runs on one thread: ptrace answers only the thread that took the child.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/staged_installer.hpp"

namespace vt {

enum class InstallerProgram : std::uint8_t { elf, shell_script };

// How the bytes are to be started: an ELF program, or a script whose first line names
// /bin/sh alone ("#!/bin/sh", blanks allowed around the name). None for anything else.
std::optional<InstallerProgram> installer_program(std::span<const std::uint8_t> bytes);

// Starts the sealed copy open at `sealed_fd` (holding `bytes`) with `arguments` after the
// program, stopped just after the exec.
Result<std::unique_ptr<StoppedInstaller>> start_sealed_installer(
    int sealed_fd, std::span<const std::uint8_t> bytes, std::span<const std::string> arguments);

}  // namespace vt
