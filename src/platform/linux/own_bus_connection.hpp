// Linux adapters: a session bus connection of the caller's own. The process's shared
// connection dispatches into whichever main context first asked for it, and an adapter with
// a thread or fixed object paths of its own needs its own.
#pragma once

#include <gio/gio.h>

#include <string>

#include "core/result.hpp"

namespace vt {

// The bus at `address`, or the user's session bus for an empty one. The caller owns the
// connection (g_object_unref).
Result<GDBusConnection*> open_own_session_connection(const std::string& address);

}  // namespace vt
