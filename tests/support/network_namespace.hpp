// Test support: a network namespace beside the test's own, with only its loopback up. A
// thread that enters it makes its sockets and starts its programs there (and so do the
// threads it starts), so a test can put a server where only a proxy whose threads it made
// there can reach it.
// The namespace lives as long as the object (and the programs started in it).
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace vt::testing {

class NetworkNamespace {
public:
    // Needs CAP_SYS_ADMIN; error() says why not otherwise.
    NetworkNamespace() {
        // A thread of its own: unshare moves only the calling thread.
        std::thread([this] {
            if (::unshare(CLONE_NEWNET) != 0) {
                error_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
                return;
            }
            if (!loopback_up()) {
                error_ = "cannot bring up lo in the new network namespace";
                return;
            }
            fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) error_ = std::string("/proc/thread-self/ns/net: ") + std::strerror(errno);
        }).join();
    }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;
    ~NetworkNamespace() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Empty when the namespace exists.
    const std::string& error() const { return error_; }

    // Runs `fn` on a thread of its own inside the namespace and waits for it. False when
    // the thread could not enter it (fn did not run).
    bool run_inside(const std::function<void()>& fn) const {
        bool entered = false;
        std::thread([&] {
            entered = fd_ >= 0 && ::setns(fd_, CLONE_NEWNET) == 0;
            if (entered) fn();
        }).join();
        return entered;
    }

private:
    static bool loopback_up() {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        ::close(fd);
        return up;
    }

    int fd_ = -1;
    std::string error_;
};

}  // namespace vt::testing
