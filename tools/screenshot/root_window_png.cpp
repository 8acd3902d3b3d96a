// vellumtide-screenshot FILE.png: saves the whole X screen of $DISPLAY as a PNG. Used by
// scripts/run to show what the shell looks like on a display nobody is watching (Xvfb).
#include <gdk/gdk.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vellumtide-screenshot FILE.png\n");
        return 2;
    }
    if (!gdk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "vellumtide-screenshot: cannot open the display\n");
        return 1;
    }
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* image = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                  gdk_window_get_height(root));
    if (image == nullptr) {
        std::fprintf(stderr, "vellumtide-screenshot: could not read the screen\n");
        return 1;
    }
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(image, argv[1], "png", &error, nullptr);
    g_object_unref(image);
    if (!saved) {
        std::fprintf(stderr, "vellumtide-screenshot: %s\n", error != nullptr ? error->message : "");
        g_clear_error(&error);
        return 1;
    }
    return 0;
}
