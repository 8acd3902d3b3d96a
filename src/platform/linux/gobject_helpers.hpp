// Linux adapters: the few GObject idioms the GTK and WebKit adapters need. GObject's cast
// and signal macros expand to C-style casts, which the strict warnings reject, so the same
// operations are written here once with C++ casts and owning pointers.
#pragma once

#include <glib-object.h>

#include <memory>

namespace vt::gobj {

// A GObject instance seen as another type in its hierarchy (what G_OBJECT(), GTK_WINDOW()
// and friends do, without their run-time check).
template <class To, class From>
To* as(From* instance) {
    return reinterpret_cast<To*>(instance);
}

// True when the instance is of `type` or a type derived from it.
template <class From>
bool is_a(From* instance, GType type) {
    return instance != nullptr &&
           g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(instance), type);
}

// Connects a signal handler of any signature; `handler` must match the signal's.
template <class Instance, class Fn>
gulong connect(Instance* instance, const char* signal, Fn* handler, void* data) {
    return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data,
                                 nullptr, static_cast<GConnectFlags>(0));
}

struct Unref {
    void operator()(void* object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
// Owns one reference of a GObject.
template <class T>
using Ref = std::unique_ptr<T, Unref>;

template <class T>
Ref<T> adopt(T* object) {
    return Ref<T>(object);
}

template <class T>
Ref<T> retain(T* object) {
    if (object != nullptr) g_object_ref(object);
    return Ref<T>(object);
}

struct Free {
    void operator()(void* memory) const { g_free(memory); }
};
// A string GLib allocated and the caller owns.
using OwnedString = std::unique_ptr<char, Free>;

struct ErrorFree {
    void operator()(GError* error) const {
        if (error != nullptr) g_error_free(error);
    }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;

}  // namespace vt::gobj
