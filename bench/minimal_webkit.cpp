// The smallest WebKitGTK program that shows a page: one GtkWindow with one WebKitWebView
// loading the URL it is given, accepting the given certificate for localhost. The
// start-up benchmark measures the shell against it.
//   minimal_webkit URL CERTIFICATE.pem
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

template <class To, class From>
To* as(From* object) {
    return reinterpret_cast<To*>(object);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: minimal_webkit URL CERTIFICATE.pem\n");
        return 2;
    }
    gtk_init(&argc, &argv);

    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(argv[2], &error);
    if (certificate == nullptr) {
        std::fprintf(stderr, "minimal_webkit: %s\n",
                     error != nullptr ? error->message : "no certificate");
        return 1;
    }
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, "localhost");
    g_object_unref(certificate);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(as<GtkWindow>(window), 1280, 820);
    gtk_window_set_title(as<GtkWindow>(window), "minimal_webkit");
    g_signal_connect_data(window, "destroy", reinterpret_cast<GCallback>(&gtk_main_quit), nullptr,
                          nullptr, static_cast<GConnectFlags>(0));
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(as<GtkContainer>(window), view);
    webkit_web_view_load_uri(as<WebKitWebView>(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
