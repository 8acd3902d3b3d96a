/*
 * Starts detached threads that name themselves before running their body, and sleeps the calling
 * thread; a thread that cannot be started comes back as a failed Status instead of an exception.
 */
#include "platform/linux/linux_threads.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

namespace vt {

Status LinuxThreads::spawn(std::string name, std::function<void()> body) {
    try {
        std::thread thread([name = std::move(name), body = std::move(body)] {
            // The kernel keeps at most 15 bytes of a thread's name.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body();
        });
        // The std::thread is destroyed on return, and destroying one still joinable would call
        // std::terminate.
        thread.detach();
        return ok();
    } catch (const std::system_error& error) {
        return fail(std::string("thread could not be started: ") + error.what());
    }
}

void LinuxThreads::sleep_for(std::chrono::nanoseconds duration) {
    std::this_thread::sleep_for(duration);
}

}  // namespace vt
