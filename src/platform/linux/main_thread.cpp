#include "platform/linux/main_thread.hpp"

#include <glib.h>

namespace vt {
namespace {

gboolean run_once(gpointer data) {
    (*static_cast<PostedFunction*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) {
    delete static_cast<PostedFunction*>(data);
}

}  // namespace

void MainThread::post(std::function<void()> fn) {
    // An idle source on the global default context, not g_main_context_invoke: invoke may
    // run the function on the calling thread when the loop is not iterating at that moment.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new PostedFunction(std::move(fn)),
                    delete_function);
}

}  // namespace vt
