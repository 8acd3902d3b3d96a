// Every end-to-end test program runs in a network namespace of its own.
#include "e2e_session.hpp"

namespace {

[[maybe_unused]] const bool network_registered = (vt::e2e::register_private_network(), true);

}  // namespace
