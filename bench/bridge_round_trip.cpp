// Page to shell to page: how long `window.qx.invoke` of a cheap command (`get_hotkeys`)
// takes for the web application, next to a bare WebKitGTK page whose script message handler
// answers at once with the message it got. Both pages run in this one process, in an X
// server of its own (Xvfb, with a private session bus), each in a WebKitWebView with a web
// context of its own, served by a local TLS server through a proxy. The shell side is the
// real webview adapter, page bridge and command dispatcher on the web application origin
// (the rest of the desktop is the in-memory one, which get_hotkeys does not touch). Each
// round times a batch of sequential calls in each page in turn, alternating which goes first;
// a sample is the page's own time for the batch divided by the number of calls.
//   bridge_round_trip [ROUNDS] [CALLS]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/web_urls.hpp"
#include "app/windows.hpp"
#include "core/worker_pool.hpp"
#include "integration/webview/tls_proxy_server.hpp"
#include "platform/linux/gobject_helpers.hpp"
#include "platform/linux/linux_webview.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/shell.hpp"
#include "support/dbus_test_bus.hpp"
#include "support/xvfb_server.hpp"

namespace {

using namespace vt;

constexpr std::chrono::seconds step_limit{120};

const char* bench_page = "<!doctype html><title>bridge round trip</title><p>bench</p>";

// The page's time for `calls` sequential calls, in milliseconds.
const char* shell_batch = R"JS(
const invoke = window.qx.invoke;
const start = performance.now();
for (let i = 0; i < calls; ++i) await invoke('get_hotkeys', {});
return performance.now() - start;
)JS";

const char* bare_batch = R"JS(
const echo = window.webkit.messageHandlers.echo;
const start = performance.now();
for (let i = 0; i < calls; ++i) await echo.postMessage({name: 'get_hotkeys', args: {}});
return performance.now() - start;
)JS";

int fail_with(const std::string& message) {
    std::fprintf(stderr, "bridge_round_trip: %s\n", message.c_str());
    return 1;
}

// Time spent in a message handler, from the call handed over to the answer handed back.
struct HandlerTime {
    std::chrono::nanoseconds total{0};
    long calls = 0;

    void add(std::chrono::steady_clock::time_point started) {
        total += std::chrono::steady_clock::now() - started;
        ++calls;
    }
    double micros_per_call() const {
        return std::chrono::duration<double, std::micro>(total).count() /
               static_cast<double>(std::max(calls, 1L));
    }
};

// The bare page's handler: the message goes straight back as the answer.
gboolean on_echo(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                 gpointer data) {
    auto started = std::chrono::steady_clock::now();
    webkit_script_message_reply_return_value(reply, message);
    static_cast<HandlerTime*>(data)->add(started);
    return TRUE;
}

// A WebKitWebView with nothing of the shell: its own web context (in memory, through the
// proxy, accepting the test certificate) and one script message handler with reply.
WebKitWebView* bare_view(const std::string& proxy_uri, const std::string& pem,
                         const std::string& host, HandlerTime& handler_time) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    auto* proxy = webkit_network_proxy_settings_new(proxy_uri.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                           proxy);
    webkit_network_proxy_settings_free(proxy);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    auto certificate = gobj::adopt(g_tls_certificate_new_from_pem(pem.c_str(), -1, nullptr));
    webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), host.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo",
                                                                           nullptr);
    gobj::connect(content, "script-message-with-reply-received::echo", on_echo, &handler_time);
    auto* view =
        static_cast<GtkWidget*>(g_object_new(webkit_web_view_get_type(), "web-context", context,
                                             "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(gobj::as<GtkContainer>(window), view);
    gtk_widget_show_all(window);
    return gobj::as<WebKitWebView>(view);
}

// Moves the view's window to `x` on the screen's top edge, 520 x 560 pixels.
void place(WebKitWebView* view, int x) {
    auto* window = gobj::as<GtkWindow>(gtk_widget_get_toplevel(gobj::as<GtkWidget>(view)));
    gtk_window_resize(window, 520, 560);
    gtk_window_move(window, x, 0);
}

// Runs `body` as an async function (with `calls` in scope when given) and waits for what it
// returns; null when it failed or did not end in time.
gobj::Ref<JSCValue> call_async(WebKitWebView* view, const std::string& body,
                               std::optional<int> calls = std::nullopt) {
    struct Outcome {
        bool done = false;
        gobj::Ref<JSCValue> value;
        std::string error;
    } outcome;
    GVariant* arguments = nullptr;
    if (calls) {
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "calls", "i", *calls);
        arguments = g_variant_dict_end(&dict);
    }
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, arguments, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            out->value = gobj::adopt(webkit_web_view_call_async_javascript_function_finish(
                gobj::as<WebKitWebView>(source), result, &error));
            if (error != nullptr) {
                out->error = error->message;
                g_error_free(error);
            }
            out->done = true;
        },
        &outcome);
    // The callback holds `outcome`: wait for it whatever happens.
    while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
    if (!outcome.error.empty())
        std::fprintf(stderr, "bridge_round_trip: script failed: %s\n", outcome.error.c_str());
    return std::move(outcome.value);
}

// The page's time for a batch of `calls`, in milliseconds.
std::optional<double> run_batch(WebKitWebView* view, const char* body, int calls) {
    auto value = call_async(view, body, calls);
    if (!value || !jsc_value_is_number(value.get())) return std::nullopt;
    return jsc_value_to_double(value.get());
}

bool page_ready(WebKitWebView* view, const char* check) {
    std::string body = std::string("return document.readyState === 'complete' && ") + check + ";";
    return vt::testing::wait_until(
        [&] {
            auto value = call_async(view, body);
            return value && jsc_value_to_boolean(value.get());
        },
        step_limit);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    int calls = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (rounds < 1 || calls < 1) return fail_with("usage: bridge_round_trip [ROUNDS] [CALLS]");

    vt::testing::XvfbServer xvfb("1600x1000x24");
    if (!xvfb.error().empty()) return fail_with(xvfb.error());
    vt::testing::PrivateBus bus;
    if (!bus.error().empty()) return fail_with(bus.error());
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) return fail_with("GTK could not open the display");

    auto origin = web_origin();
    if (!origin) return fail_with("no web origin");
    const std::string host = origin->hostname();
    const std::string page_url = origin->origin() + "/app/bench";
    vt::testing::TlsProxyServer server({host});
    if (!server.error().empty()) return fail_with(server.error());
    server.add_page(host, "/app/bench", {.body = bench_page});

    sim::SimPlatform sim;
    WorkerPool pool{2};
    LinuxWebviewOptions options;
    options.proxy_uri = server.proxy_uri();
    options.trusted_certificates.push_back({server.certificate_pem(), host});
    options.web_origin = origin->origin();
    LinuxWebview webview(std::move(options));
    Shell shell(sim.platform({.host = &webview, .webview = &webview}),
                std::span<const std::string_view>{}, pool);
    // As the program wires it (src/main.cpp), timed like the bare page's handler.
    HandlerTime shell_handler, bare_handler;
    webview.set_bridge_handler([&](std::string_view name, std::optional<std::string_view> args_json,
                                   WindowLabel label, std::string page, BridgeReply reply) {
        struct Timed {
            HandlerTime& time;
            std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
            ~Timed() { time.add(started); }
        } timed{shell_handler};
        shell.dispatcher().dispatch(
            name, args_json, Caller{label, std::move(page)},
            [reply = std::move(reply)](CommandOutcome outcome) {
                if (!outcome) return reply(fail(outcome.error()));
                reply(outcome->dump(-1, ' ', false,
                                    nlohmann::ordered_json::error_handler_t::replace));
            });
    });
    WindowSpec spec = main_window_spec(false);
    spec.url = page_url;
    if (!webview.create_window(spec, main_window_handlers(shell.context())))
        return fail_with("the shell's window could not be made");

    // Two bare pages: the second is the control, the spread between two identical pages
    // measured the same way on the same machine at the same time.
    HandlerTime control_handler;
    WebKitWebView* bare =
        bare_view(server.proxy_uri(), server.certificate_pem(), host, bare_handler);
    WebKitWebView* control =
        bare_view(server.proxy_uri(), server.certificate_pem(), host, control_handler);
    webkit_web_view_load_uri(bare, page_url.c_str());
    webkit_web_view_load_uri(control, page_url.c_str());
    WebKitWebView* shell_view = nullptr;
    {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            GtkWidget* child = gtk_bin_get_child(gobj::as<GtkBin>(item->data));
            auto* view = gobj::as<WebKitWebView>(child);
            if (gobj::is_a(child, webkit_web_view_get_type()) && view != bare && view != control)
                shell_view = view;
        }
        g_list_free(toplevels);
    }
    if (shell_view == nullptr) return fail_with("no shell view");
    // Side by side, none covering another: WebKit slows down a page it thinks hidden.
    place(shell_view, 0);
    place(bare, 540);
    place(control, 1080);
    if (!page_ready(shell_view, "typeof window.qx === 'object'"))
        return fail_with("the shell's page never got window.qx");
    if (!page_ready(bare, "true") || !page_ready(control, "true"))
        return fail_with("a bare page never loaded");

    struct Page {
        const char* name;
        WebKitWebView* view;
        const char* batch;
        std::vector<double> samples;  // microseconds per call
    };
    std::array<Page, 3> pages{Page{"bare", bare, bare_batch, {}},
                              Page{"shell", shell_view, shell_batch, {}},
                              Page{"control", control, bare_batch, {}}};
    // Warm every path up (code, caches, the web processes' JIT).
    for (auto& page : pages)
        if (!run_batch(page.view, page.batch, calls)) return fail_with("a warm-up batch failed");

    shell_handler = {};
    bare_handler = {};
    control_handler = {};
    std::printf("round  bare us/call  shell us/call  control us/call  shell/bare  control/bare\n");
    std::vector<double> shell_ratios, control_ratios;
    for (int round = 0; round < rounds; ++round) {
        // Each page goes first, second and third in turn.
        for (int i = 0; i < 3; ++i) {
            Page& page = pages[static_cast<std::size_t>((round + i) % 3)];
            auto ms = run_batch(page.view, page.batch, calls);
            if (!ms) return fail_with("round " + std::to_string(round + 1) + " failed");
            page.samples.push_back(*ms * 1000.0 / calls);
        }
        double bare_us = pages[0].samples.back();
        double shell_us = pages[1].samples.back();
        double control_us = pages[2].samples.back();
        shell_ratios.push_back(shell_us / bare_us);
        control_ratios.push_back(control_us / bare_us);
        std::printf("%5d  %11.1f  %13.1f  %15.1f  %10.3f  %12.3f\n", round + 1, bare_us, shell_us,
                    control_us, shell_us / bare_us, control_us / bare_us);
    }
    auto best = [](const std::vector<double>& values) {
        return *std::min_element(values.begin(), values.end());
    };
    std::printf("median %10.1f  %13.1f  %15.1f  %10.3f  %12.3f  (medians of the rounds' ratios)\n",
                median(pages[0].samples), median(pages[1].samples), median(pages[2].samples),
                median(shell_ratios), median(control_ratios));
    // On a busy machine a batch is often held up by other processes; the fastest round of
    // each page is closest to what its path itself costs.
    std::printf("best   %10.1f  %13.1f  %15.1f  %10.3f  %12.3f\n", best(pages[0].samples),
                best(pages[1].samples), best(pages[2].samples),
                best(pages[1].samples) / best(pages[0].samples),
                best(pages[2].samples) / best(pages[0].samples));
    std::printf(
        "in the UI process, from the call handed over to the answer handed back (us/call):\n"
        "  bare %.1f, shell %.1f, control %.1f\n",
        bare_handler.micros_per_call(), shell_handler.micros_per_call(),
        control_handler.micros_per_call());
    std::printf(
        "goal: shell/bare <= 1.20; control/bare shows how far two identical pages differ\n");
    return 0;
}
