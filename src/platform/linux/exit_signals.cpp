#include "platform/linux/exit_signals.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace vt {
namespace {

constexpr int exit_signals[] = {SIGTERM, SIGHUP, SIGINT};

static_assert(std::atomic<int>::is_always_lock_free, "read and written in a signal handler");
std::atomic<int> first_signal{0};
std::atomic<pid_t> installed_in{0};
// Written by the handler, read by the main loop: the only thing a handler may do that
// wakes it.
int wake_read = -1;
int wake_write = -1;

void end_as_the_signal_would(int signal) {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(signal, &plain, nullptr);
    // Blocked while its handler runs: it ends the process as soon as the handler returns.
    ::raise(signal);
}

// Async-signal-safe only: atomics, getpid, write, sigaction, raise.
extern "C" void on_exit_signal(int signal) {
    const int saved_errno = errno;
    // A child forked for an installer has not exec'd yet and shares the pipe: it must not
    // wake its parent's loop, nor outlive the signal.
    if (::getpid() != installed_in.load()) {
        end_as_the_signal_would(signal);
        errno = saved_errno;
        return;
    }
    int none = 0;
    if (first_signal.compare_exchange_strong(none, signal)) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        (void)!::write(wake_write, &byte, 1);
    } else {
        // The exit work of the first is not waited for any more.
        end_as_the_signal_would(signal);
    }
    errno = saved_errno;
}

struct Watch {
    std::function<void(int)> on_signal;
};

gboolean on_wake(gint fd, GIOCondition, gpointer data) {
    unsigned char bytes[16];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
    auto* watch = static_cast<Watch*>(data);
    // Once: later signals never reach the loop (see on_exit_signal).
    if (auto on_signal = std::exchange(watch->on_signal, nullptr)) on_signal(first_signal.load());
    return G_SOURCE_REMOVE;
}

}  // namespace

Status install_exit_signals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(std::string("cannot make the signal pipe: ") + std::strerror(errno));
    wake_read = fds[0];
    wake_write = fds[1];
    installed_in.store(::getpid());

    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    action.sa_flags = SA_RESTART;
    // One handler at a time: a second signal is judged after the first was counted.
    sigemptyset(&action.sa_mask);
    for (int signal : exit_signals) sigaddset(&action.sa_mask, signal);
    for (int signal : exit_signals) {
        if (::sigaction(signal, &action, nullptr) != 0)
            return fail("cannot take signal " + std::to_string(signal) + ": " +
                        std::strerror(errno));
    }
    return ok();
}

void watch_exit_signals(std::function<void(int signal)> on_signal) {
    if (wake_read < 0) return;
    // The watch lives as long as the process: the source is removed after its one call.
    auto* watch = new Watch{std::move(on_signal)};
    g_unix_fd_add_full(
        G_PRIORITY_HIGH, wake_read, G_IO_IN, on_wake, watch,
        +[](gpointer data) { delete static_cast<Watch*>(data); });
}

int first_exit_signal() {
    return first_signal.load();
}

}  // namespace vt
