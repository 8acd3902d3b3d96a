// Linux adapters: an XCB connection owned by one adapter object, and the connection checks
// and reply ownership the XCB-based adapters (keyboard, foreground window) share. XCB itself
// is only declared here, so headers that hold a connection do not bring it in.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "core/result.hpp"

struct xcb_connection_t;

namespace vt {

struct XcbDisconnect {
    void operator()(xcb_connection_t* connection) const;
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// For the adapters' sources; a namespace of their own keeps names such as Reply apart from
// the rest of the shell's.
namespace xcb {

// Connects to the display (empty: $DISPLAY); a failed connection is still an object that
// xcb_disconnect must free, so it is returned either way and checked with usable().
XcbConnection connect_to(const std::string& display_name);
bool usable(const XcbConnection& connection);
[[nodiscard]] Status connection_status(const XcbConnection& connection);

// A reply, error or event XCB allocated for the caller to free.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

}  // namespace xcb
}  // namespace vt
