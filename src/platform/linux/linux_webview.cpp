#include "platform/linux/linux_webview.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <utility>

#include "platform/linux/builtin_scheme.hpp"
#include "platform/linux/context_menu.hpp"
#include "platform/linux/gobject_helpers.hpp"
#include "platform/linux/layout_letters.hpp"
#include "platform/linux/linux_paths.hpp"
#include "platform/linux/navigation_filter.hpp"
#include "platform/linux/x11_window_id.hpp"

namespace vt {

// One key event as GDK reported it. WebKit hands a key event the page left alone back to
// the toplevel (for its accelerators): the same event arrives a second time, and the key
// handler must see each key event once.
struct KeyEventStamp {
    GdkEventType type = GDK_NOTHING;
    guint16 keycode = 0;
    guint32 time = 0;
    guint state = 0;
    bool operator==(const KeyEventStamp&) const = default;
};

struct LinuxWebview::Window {
    LinuxWebview* owner = nullptr;
    WindowLabel label = WindowLabel::main;
    WebviewHandlers handlers;
    GtkWidget* window = nullptr;    // owned by GTK's list of toplevels
    WebKitWebView* view = nullptr;  // owned by the window
    gobj::Ref<WebKitUserContentManager> content;
    std::unique_ptr<PageBridge> bridge;
    // The main-frame load in progress was stopped by the navigation policy or failed.
    bool load_refused = false;
    // WebKit's own URI moves to a navigation's target as soon as it is asked for, before
    // the policy has seen its response and long before the target shows; the bridge, the
    // permission rule and the core must see the URL of the document actually shown, so it
    // is tracked here. A load is in progress from the moment the shell asks for one (or
    // WebKit reports one started) until it commits or fails; meanwhile the old page shows.
    std::string shown_uri;
    bool provisional_load = false;
    // Key events the key handler passed on to the page, oldest first; WebKit may give
    // them back to the toplevel once the page is done with them.
    std::deque<KeyEventStamp> keys_passed_on;
    // While the navigation filter compiles nothing is loaded: the pages asked for wait, and
    // are then loaded in the order they were asked for, as if no wait had been.
    bool filter_pending = false;
    std::vector<std::string> held_loads;
    // Hears of the window's display scale (watch_scale).
    std::function<void(double)> scale_watcher;
    // Gone with the record; work that finishes later checks it first.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);

    GtkWindow* gtk_window() const { return gobj::as<GtkWindow>(window); }
};

namespace {

std::string view_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr ? uri : "";
}

int to_pixels(double logical) {
    return static_cast<int>(std::lround(logical));
}

// What WebKit's own policy would turn into a download: Content-Disposition "attachment",
// compared as WebKit compares it (the part before any ";", blanks trimmed, any case).
bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* value =
        headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    if (value == nullptr) return false;
    constexpr std::string_view blanks = " \t";
    constexpr std::string_view attachment = "attachment";
    std::string_view disposition(value);
    disposition = disposition.substr(0, disposition.find(';'));
    auto first = disposition.find_first_not_of(blanks);
    if (first == std::string_view::npos) return false;
    disposition = disposition.substr(first, disposition.find_last_not_of(blanks) - first + 1);
    return disposition.size() == attachment.size() &&
           g_ascii_strncasecmp(disposition.data(), attachment.data(), attachment.size()) == 0;
}

// Nothing is ever saved: no file appears in the user's folders, whatever the page, one of
// its frames or a menu asks for. Attachments are refused by the response policy already;
// this stops the rest (links with a download attribute, blobs) before a byte is written.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
}

// The page's own menu (contextmenu handled by the page) never gets here; WebKit's is cut
// down to what a desktop application offers.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer) {
    return trim_context_menu(menu, hit) ? FALSE : TRUE;  // TRUE: no menu at all
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<LinuxWebview::Window*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            // window.open and links with a target: nothing opens, here or outside.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // WebKit asks here for sub-frames too and does not say which frame is meant.
            // What a page shows in its own frames is the page's business. Top-level
            // navigations outside the window's scope were blocked before their request by
            // the navigation filter; the rule itself is applied again when a main-frame
            // response arrives.
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response_decision = gobj::as<WebKitResponsePolicyDecision>(decision);
            const bool main_frame =
                webkit_response_policy_decision_is_main_frame_main_resource(response_decision);
            // In any frame: WebKit's own handling would save it to the user's folders.
            if (is_attachment(webkit_response_policy_decision_get_response(response_decision))) {
                if (main_frame) window->load_refused = true;
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            if (!main_frame) return FALSE;
            auto* request = webkit_response_policy_decision_get_request(response_decision);
            const char* uri = webkit_uri_request_get_uri(request);
            const auto& allow = window->handlers.allow_navigation;
            if (allow && !allow(uri != nullptr ? uri : "")) {
                window->load_refused = true;
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;  // WebKit's own handling: show it, or refuse what it cannot show
        }
    }
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<LinuxWebview::Window*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            window->load_refused = false;
            window->provisional_load = true;
            return;
        case WEBKIT_LOAD_REDIRECTED:
            return;
        case WEBKIT_LOAD_COMMITTED:
            window->provisional_load = false;
            window->shown_uri = view_uri(view);
            return;
        case WEBKIT_LOAD_FINISHED: {
            window->provisional_load = false;
            // A load the policy stopped never showed a page, so nothing finished loading.
            if (std::exchange(window->load_refused, false)) return;
            if (window->handlers.page_loaded)
                window->handlers.page_loaded(window->label, window->shown_uri);
            return;
        }
    }
}

// Same-document navigations (history.pushState, fragments) change the URI without a load.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* window = static_cast<LinuxWebview::Window*>(data);
    if (!window->provisional_load) window->shown_uri = view_uri(view);
}

// A main-frame load that fails before its response (no connection, a certificate that is
// not trusted) never reaches the response policy. For a destination the rule refuses,
// WebKit's error page would replace the page that asked; the page stays instead.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, char* failing_uri, GError* error,
                        gpointer data) {
    auto* window = static_cast<LinuxWebview::Window*>(data);
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) return FALSE;
    // Nothing was shown, so nothing finished loading.
    window->load_refused = true;
    window->provisional_load = false;
    // Blocked by the navigation filter before any request: the page that asked stays. The
    // failing address WebKit names may be an earlier hop of a redirect chain, not the one
    // refused, so the rule is not asked.
    if (error != nullptr && error->domain == webkit_policy_error_quark() &&
        error->code == content_blocker_error_code)
        return TRUE;
    // Loads stopped by the policy or cancelled show no error page anyway, and a window
    // being torn down cancels its load: the rule is not asked for those.
    if (error != nullptr &&
        (error->domain == webkit_policy_error_quark() ||
         g_error_matches(error, webkit_network_error_quark(), WEBKIT_NETWORK_ERROR_CANCELLED)))
        return FALSE;
    const std::string_view uri = failing_uri != nullptr ? failing_uri : "";
    const auto& allow = window->handlers.allow_navigation;
    if (allow && !allow(uri)) return TRUE;
    const auto& unreachable = window->handlers.load_unreachable;
    return unreachable && unreachable(window->label, uri) ? TRUE : FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // window.open gives the page nothing
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* window = static_cast<LinuxWebview::Window*>(data);
    PermissionAsk ask;
    if (gobj::is_a(request, webkit_user_media_permission_request_get_type())) {
        auto* media = gobj::as<WebKitUserMediaPermissionRequest>(request);
        ask.user_media = true;
        ask.audio = webkit_user_media_permission_is_for_audio_device(media) != FALSE;
        ask.video = webkit_user_media_permission_is_for_video_device(media) != FALSE;
        ask.display = webkit_user_media_permission_is_for_display_device(media) != FALSE;
    }
    // WebKit tells which page asks only through the view: the page it shows now.
    const auto& allow = window->handlers.allow_permission;
    if (allow && allow(ask, window->shown_uri)) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;  // decided here; nobody is asked
}

// Windows reports a key as a system key (WM_SYSKEYDOWN) while Alt is held without Ctrl,
// and the Alt key itself the same way; AltGr, which Windows reports as Ctrl+Alt and X as a
// modifier of its own, stays an ordinary key.
KeyEventKind key_event_kind(const GdkEventKey* event, std::uint32_t virtual_key) {
    bool press = event->type == GDK_KEY_PRESS;
    bool control = (event->state & GDK_CONTROL_MASK) != 0;
    // The state is the one before the event, so a press of Alt does not hold Alt yet.
    bool alt = (event->state & GDK_MOD1_MASK) != 0 || (press && virtual_key == 0x12);
    bool system = alt && !control;
    if (press) return system ? KeyEventKind::system_key_down : KeyEventKind::key_down;
    return system ? KeyEventKind::system_key_up : KeyEventKind::key_up;
}

// Loads a page now, or once the navigation filter is in place. The shell's own pages
// (`own_scheme`) need not wait: they navigate nowhere but to themselves, and the first one
// is what the window shows meanwhile. Nothing overtakes a page already waiting.
void load_when_filtered(LinuxWebview::Window& window, const std::string& uri,
                        std::string_view own_scheme) {
    const bool own_page = !own_scheme.empty() && uri.starts_with(own_scheme) &&
                          uri.size() > own_scheme.size() && uri[own_scheme.size()] == ':';
    if (window.filter_pending && !(own_page && window.held_loads.empty())) {
        window.held_loads.push_back(uri);
        return;
    }
    webkit_web_view_load_uri(window.view, uri.c_str());
}

// Connected to the toplevel, which GTK gives key events before its focus widget (the
// view): returning TRUE keeps the event from the page.
gboolean on_key_event(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* window = static_cast<LinuxWebview::Window*>(data);
    KeyEventStamp stamp{event->type, event->hardware_keycode, event->time, event->state};
    auto& passed_on = window->keys_passed_on;
    if (auto again = std::find(passed_on.begin(), passed_on.end(), stamp);
        again != passed_on.end()) {
        passed_on.erase(again);
        return FALSE;  // given back by WebKit: it was decided already
    }
    // Keys without a virtual key still reach the handler, as 0, so that it can swallow
    // everything while it listens. Letters are named as the layout shows them.
    std::uint32_t virtual_key = layout_virtual_key(*event);
    HeldModifiers held{
        .ctrl = (event->state & GDK_CONTROL_MASK) != 0,
        .alt = (event->state & GDK_MOD1_MASK) != 0,
        .shift = (event->state & GDK_SHIFT_MASK) != 0,
        .super = (event->state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0,
        // X's third level (AltGr on layouts that have one) is the fifth modifier.
        .alt_graph = (event->state & GDK_MOD5_MASK) != 0,
    };
    if (window->handlers.key_event(key_event_kind(event, virtual_key), virtual_key, held))
        return TRUE;
    // Events the page handles are never given back; a few dozen cover what can be in flight.
    constexpr std::size_t remembered_keys = 64;
    passed_on.push_back(stamp);
    if (passed_on.size() > remembered_keys) passed_on.pop_front();
    return FALSE;
}

}  // namespace

// --- construction ---

LinuxWebview::LinuxWebview(LinuxWebviewOptions options)
    : options_(std::move(options)), bridge_handler_(std::make_shared<BridgeHandler>()) {
    // Cookies, storage, visited hosts: the user's alone. The folders are private before
    // WebKit writes a byte into them; where they cannot be, nothing is written at all.
    if (options_.data_folder) {
        for (const char* folder : {"webview", "webview-cache", "webview-filters"}) {
            if (auto made = make_private_folder(*options_.data_folder / folder); !made) {
                std::fprintf(stderr, "[webview] keeping website data in memory only: %s\n",
                             made.error().c_str());
                options_.data_folder.reset();
                break;
            }
        }
    }
    WebKitWebsiteDataManager* data = nullptr;
    if (options_.data_folder) {
        const auto base = *options_.data_folder / "webview";
        const auto cache = *options_.data_folder / "webview-cache";
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                               "base-cache-directory", cache.c_str(), nullptr);
        // Without a store of its own WebKit keeps cookies in memory: every start, and every
        // update, would sign the user out of the web application and the sign-in service.
        const auto cookies = base / "cookies.sqlite";
        webkit_cookie_manager_set_persistent_storage(
            webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
            WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    if (!options_.proxy_uri.empty()) {
        auto* proxy = webkit_network_proxy_settings_new(options_.proxy_uri.c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(
            data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
        webkit_network_proxy_settings_free(proxy);
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    for (const auto& trusted : options_.trusted_certificates) {
        GError* raw_error = nullptr;
        auto certificate =
            gobj::adopt(g_tls_certificate_new_from_pem(trusted.pem.c_str(), -1, &raw_error));
        gobj::OwnedError error(raw_error);
        if (!certificate) {
            std::fprintf(stderr, "[webview] certificate for %s not usable: %s\n",
                         trusted.host.c_str(), error ? error->message : "unknown error");
            continue;
        }
        webkit_web_context_allow_tls_certificate_for_host(context_, certificate.get(),
                                                          trusted.host.c_str());
    }
    if (!options_.builtin_pages.scheme.empty())
        register_builtin_scheme(context_, options_.builtin_pages);
    gobj::connect(context_, "download-started", on_download_started, nullptr);
}

LinuxWebview::~LinuxWebview() {
    main_.stop();
    if (exit_timer_ != 0) g_source_remove(exit_timer_);
    evaluations_->when_done = nullptr;
    // Destroying the windows reports them destroyed; nobody listens any more.
    event_handler_ = nullptr;
    while (!windows_.empty()) {
        GtkWidget* widget = windows_.begin()->second->window;
        gtk_widget_destroy(widget);  // "destroy" forgets the record
    }
    g_object_unref(context_);
    filters_.reset();
}

// --- windows ---

Status LinuxWebview::create_window(const WindowSpec& spec, WebviewHandlers handlers) {
    auto created = main_.call([&, handlers = std::move(handlers)]() mutable {
        return create_on_main(spec, std::move(handlers));
    });
    if (!created) return fail("the event loop has ended");
    return *created;
}

Status LinuxWebview::create_on_main(const WindowSpec& spec, WebviewHandlers handlers) {
    if (find(spec.label) != nullptr)
        return fail("a window labelled " + std::string(to_string(spec.label)) + " exists");

    auto record = std::make_unique<Window>();
    Window* window = record.get();
    window->owner = this;
    window->label = spec.label;
    window->handlers = std::move(handlers);
    window->content = gobj::adopt(webkit_user_content_manager_new());
    window->bridge = std::make_unique<PageBridge>(window->content.get(), options_.web_origin,
                                                  spec.label, main_, bridge_handler_);

    // Autoplay without a gesture is a website policy fixed when the view is made.
    auto policies = gobj::adopt(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    auto* view_widget = static_cast<GtkWidget*>(
        g_object_new(webkit_web_view_get_type(), "web-context", context_, "user-content-manager",
                     window->content.get(), "website-policies", policies.get(), nullptr));
    window->view = gobj::as<WebKitWebView>(view_widget);
    window->bridge->set_page_url([window] { return window->shown_uri; });

    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (options_.mock_capture_devices)
        webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    if (!window->handlers.navigation_scope.empty()) stop_link_preconnects(settings);

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = window->gtk_window();
    gtk_window_set_title(gtk_window, spec.title.c_str());
    gtk_window_set_default_size(gtk_window, to_pixels(spec.inner_size.width),
                                to_pixels(spec.inner_size.height));
    if (spec.min_inner_size) {
        GdkGeometry geometry{};
        geometry.min_width = to_pixels(spec.min_inner_size->width);
        geometry.min_height = to_pixels(spec.min_inner_size->height);
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(gtk_window, spec.decorations);
    gtk_window_set_keep_above(gtk_window, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(gtk_window, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(gtk_window, spec.skip_taskbar);
    gtk_window_set_resizable(gtk_window, spec.resizable);
    gtk_window_set_focus_on_map(gtk_window, spec.focused);
    gtk_window_set_accept_focus(gtk_window, spec.focusable);
    if (spec.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window->window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen); visual != nullptr)
            gtk_widget_set_visual(window->window, visual);
        gtk_widget_set_app_paintable(window->window, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(window->view, &clear);
    }
    if (options_.application != nullptr)
        gtk_window_set_application(gtk_window, options_.application);
    gtk_container_add(gobj::as<GtkContainer>(window->window), view_widget);

    gobj::connect(window->view, "decide-policy", on_decide_policy, window);
    gobj::connect(window->view, "load-changed", on_load_changed, window);
    gobj::connect(window->view, "load-failed", on_load_failed, window);
    gobj::connect(window->view, "notify::uri", on_uri_changed, window);
    gobj::connect(window->view, "create", on_create, window);
    gobj::connect(window->view, "permission-request", on_permission_request, window);
    gobj::connect(window->view, "context-menu", on_context_menu, window);
    if (window->handlers.key_event) {
        gobj::connect(window->window, "key-press-event", on_key_event, window);
        gobj::connect(window->window, "key-release-event", on_key_event, window);
    }
    gobj::connect(
        window->window, "delete-event",
        +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            auto* closing = static_cast<Window*>(data);
            return closing->owner->close_requested(closing) ? FALSE : TRUE;
        },
        window);
    gobj::connect(
        window->window, "destroy",
        +[](GtkWidget*, gpointer data) {
            auto* destroyed = static_cast<Window*>(data);
            destroyed->owner->forget(destroyed);
        },
        window);

    gtk_widget_show(view_widget);
    // Realised at once so that the native handle exists even while the window is hidden.
    gtk_widget_realize(window->window);
    windows_.emplace(spec.label, std::move(record));
    if (!window->handlers.navigation_scope.empty()) install_navigation_filter(*window);
    // Nothing shows until the first page commits (see navigate()).
    window->provisional_load = true;
    load_when_filtered(*window, spec.url, options_.builtin_pages.scheme);
    if (spec.visible) gtk_widget_show(window->window);
    return ok();
}

void LinuxWebview::install_navigation_filter(Window& window) {
    if (!filters_) {
        std::optional<std::filesystem::path> folder;
        if (options_.data_folder) folder = *options_.data_folder / "webview-filters";
        filters_ = std::make_unique<NavigationFilters>(std::move(folder));
    }
    window.filter_pending = true;
    std::weak_ptr<int> alive = window.lifetime;
    Window* target = &window;
    filters_->compile(
        "navigation-" + std::string(to_string(window.label)), window.handlers.navigation_scope,
        [alive, target](Result<WebKitUserContentFilter*> filter) {
            if (filter) {
                if (!alive.expired())
                    webkit_user_content_manager_add_filter(target->content.get(), *filter);
                webkit_user_content_filter_unref(*filter);
            } else {
                // The rule is still applied to every main-frame response.
                std::fprintf(stderr, "[webview] navigation filter not usable: %s\n",
                             filter.error().c_str());
            }
            if (alive.expired()) return;
            target->filter_pending = false;
            for (const auto& uri : std::exchange(target->held_loads, {}))
                webkit_web_view_load_uri(target->view, uri.c_str());
        });
}

bool LinuxWebview::close_requested(Window* window) {
    if (!event_handler_) return true;
    return event_handler_(window->label, WindowEvent::close_requested);
}

void LinuxWebview::forget(Window* window) {
    auto found = windows_.find(window->label);
    if (found == windows_.end() || found->second.get() != window) return;
    std::unique_ptr<Window> record = std::move(found->second);
    windows_.erase(found);
    // The view goes down with the window; it must not call into a freed record.
    g_signal_handlers_disconnect_matched(record->view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         record.get());
    if (event_handler_) event_handler_(record->label, WindowEvent::destroyed);
}

LinuxWebview::Window* LinuxWebview::find(WindowLabel label) {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.get();
}

template <class Fn>
Status LinuxWebview::with_window(WindowLabel label, Fn&& op) {
    auto done = main_.call([&]() -> Status {
        Window* window = find(label);
        if (window == nullptr) return fail("no window labelled " + std::string(to_string(label)));
        op(*window);
        return ok();
    });
    if (!done) return fail("the event loop has ended");
    return *done;
}

Status LinuxWebview::destroy_window(WindowLabel label) {
    return with_window(label, [](Window& window) { gtk_widget_destroy(window.window); });
}

bool LinuxWebview::has_window(WindowLabel label) {
    return main_.call([&] { return find(label) != nullptr; }).value_or(false);
}

Status LinuxWebview::show(WindowLabel label) {
    return with_window(label, [](Window& window) { gtk_widget_show(window.window); });
}

Status LinuxWebview::hide(WindowLabel label) {
    return with_window(label, [](Window& window) { gtk_widget_hide(window.window); });
}

Status LinuxWebview::unminimize(WindowLabel label) {
    return with_window(label, [](Window& window) { gtk_window_deiconify(window.gtk_window()); });
}

Status LinuxWebview::minimize(WindowLabel label) {
    return with_window(label, [](Window& window) { gtk_window_iconify(window.gtk_window()); });
}

Status LinuxWebview::focus(WindowLabel label) {
    return with_window(label, [](Window& window) {
        // Presenting a hidden window would show it; showing is not this call's business.
        if (!gtk_widget_get_visible(window.window)) return;
        gtk_window_present_with_time(window.gtk_window(), GDK_CURRENT_TIME);
        gtk_widget_grab_focus(gobj::as<GtkWidget>(window.view));
    });
}

Status LinuxWebview::set_title(WindowLabel label, std::string_view title) {
    std::string text(title);
    return with_window(
        label, [&](Window& window) { gtk_window_set_title(window.gtk_window(), text.c_str()); });
}

Status LinuxWebview::set_focusable(WindowLabel label, bool focusable) {
    return with_window(label, [&](Window& window) {
        if (bool(gtk_window_get_accept_focus(window.gtk_window())) != focusable)
            gtk_window_set_accept_focus(window.gtk_window(), focusable);
    });
}

Status LinuxWebview::watch_scale(WindowLabel label, std::function<void(double)> scale_changed) {
    return with_window(label, [&](Window& window) {
        window.scale_watcher = std::move(scale_changed);
        gobj::connect(
            window.window, "notify::scale-factor",
            +[](GObject*, GParamSpec*, gpointer data) {
                auto* watched = static_cast<Window*>(data);
                if (watched->scale_watcher)
                    watched->scale_watcher(gtk_widget_get_scale_factor(watched->window));
            },
            &window);
        window.scale_watcher(gtk_widget_get_scale_factor(window.window));
    });
}

std::uintptr_t LinuxWebview::native_handle(WindowLabel label) {
    return main_
        .call([&]() -> std::uintptr_t {
            Window* window = find(label);
            if (window == nullptr) return 0;
            if (auto xid = x11_window_id(gtk_widget_get_window(window->window)); xid != 0)
                return xid;
            // Not on X11: the record's address is stable for the window's whole life.
            return reinterpret_cast<std::uintptr_t>(window);
        })
        .value_or(0);
}

std::optional<std::string> LinuxWebview::current_url(WindowLabel label) {
    return main_
        .call([&]() -> std::optional<std::string> {
            Window* window = find(label);
            if (window == nullptr) return std::nullopt;
            return window->shown_uri;
        })
        .value_or(std::nullopt);
}

Status LinuxWebview::navigate(WindowLabel label, std::string_view url) {
    std::string target(url);
    return with_window(label, [&](Window& window) {
        // Marked before WebKit is asked (or the load waits for the navigation filter): WebKit
        // reports the target as its URI at once, while the old page still shows, may still
        // call and must get no event meant for the new.
        window.provisional_load = true;
        load_when_filtered(window, target, options_.builtin_pages.scheme);
    });
}

void LinuxWebview::evaluate_script(WindowLabel label, std::string script) {
    auto run = [this, label, script = std::move(script)] {
        Window* window = find(label);
        if (window == nullptr) return;
        // The result is not wanted, only the news that the script has run (or never will),
        // which exit() waits for.
        ++evaluations_->pending;
        webkit_web_view_evaluate_javascript(
            window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
            nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Evaluations>> held(
                    static_cast<std::shared_ptr<Evaluations>*>(data));
                GError* raw_error = nullptr;
                auto value = gobj::adopt(webkit_web_view_evaluate_javascript_finish(
                    gobj::as<WebKitWebView>(source), result, &raw_error));
                gobj::OwnedError error(raw_error);
                Evaluations& evaluations = **held;
                if (--evaluations.pending == 0 && evaluations.when_done)
                    std::exchange(evaluations.when_done, nullptr)();
            },
            new std::shared_ptr<Evaluations>(evaluations_));
    };
    if (main_.is_current()) {
        run();
    } else {
        main_.post(std::move(run));
    }
}

void LinuxWebview::evaluate_with_result(WindowLabel label, std::string script,
                                        std::function<void(Result<std::string>)> done) {
    main_.post([this, label, script = std::move(script), done = std::move(done)]() mutable {
        Window* window = find(label);
        if (window == nullptr) {
            done(fail("no window labelled " + std::string(to_string(label))));
            return;
        }
        auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
        webkit_web_view_evaluate_javascript(
            window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
            nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(Result<std::string>)>> finish(
                    static_cast<std::function<void(Result<std::string>)>*>(data));
                GError* raw_error = nullptr;
                auto value = gobj::adopt(webkit_web_view_evaluate_javascript_finish(
                    gobj::as<WebKitWebView>(source), result, &raw_error));
                gobj::OwnedError error(raw_error);
                if (!value) {
                    (*finish)(fail(error ? error->message : "evaluation failed"));
                    return;
                }
                gobj::OwnedString json(jsc_value_to_json(value.get(), 0));
                (*finish)(std::string(json ? json.get() : "null"));
            },
            callback);
    });
}

bool LinuxWebview::is_visible(WindowLabel label) {
    return main_
        .call([&] {
            Window* window = find(label);
            return window != nullptr && gtk_widget_get_visible(window->window) != FALSE;
        })
        .value_or(false);
}

bool LinuxWebview::is_focused(WindowLabel label) {
    return main_
        .call([&] {
            Window* window = find(label);
            return window != nullptr && gtk_widget_get_visible(window->window) != FALSE &&
                   gtk_window_is_active(window->gtk_window()) != FALSE;
        })
        .value_or(false);
}

bool LinuxWebview::is_minimized(WindowLabel label) {
    return main_
        .call([&] {
            Window* window = find(label);
            if (window == nullptr) return false;
            GdkWindow* surface = gtk_widget_get_window(window->window);
            return surface != nullptr &&
                   (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
        })
        .value_or(false);
}

std::optional<std::string> LinuxWebview::title(WindowLabel label) {
    return main_
        .call([&]() -> std::optional<std::string> {
            Window* window = find(label);
            if (window == nullptr) return std::nullopt;
            const char* text = gtk_window_get_title(window->gtk_window());
            return std::string(text != nullptr ? text : "");
        })
        .value_or(std::nullopt);
}

// --- events, exit, host ---

void LinuxWebview::set_window_event_handler(std::function<bool(WindowLabel, WindowEvent)> handler) {
    main_.call([&] {
        event_handler_ = std::move(handler);
        return true;
    });
}

void LinuxWebview::set_exit_handler(std::function<void()> handler) {
    main_.call([&] {
        exit_handler_ = std::move(handler);
        return true;
    });
}

void LinuxWebview::set_bridge_handler(BridgeHandler handler) {
    main_.call([&] {
        *bridge_handler_ = std::move(handler);
        return true;
    });
}

void LinuxWebview::exit(int status) {
    auto finish = [this, status] {
        {
            std::lock_guard<std::mutex> held(exit_mutex_);
            if (exit_status_) return;  // already exiting
            exit_status_ = status;
        }
        if (evaluations_->pending == 0) {
            end_loop(status);
            return;
        }
        // The pages' processes end with ours: give what was sent to them a moment to run.
        // The loop keeps running meanwhile, so their completions can arrive.
        evaluations_->when_done = [this, status] { end_loop(status); };
        exit_timer_ = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(exit_grace.count()),
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<LinuxWebview*>(data);
                self->exit_timer_ = 0;
                if (auto when_done = std::exchange(self->evaluations_->when_done, nullptr))
                    when_done();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    };
    if (main_.is_current()) {
        finish();
    } else {
        main_.post(std::move(finish));
    }
}

void LinuxWebview::end_loop(int status) {
    if (exit_timer_ != 0) {
        g_source_remove(exit_timer_);
        exit_timer_ = 0;
    }
    if (exit_handler_) exit_handler_();
    main_.stop();
    if (options_.end_loop) {
        options_.end_loop(status);
    } else {
        std::fflush(nullptr);
        std::_Exit(status);
    }
}

std::optional<int> LinuxWebview::exit_status() const {
    std::lock_guard<std::mutex> held(exit_mutex_);
    return exit_status_;
}

void LinuxWebview::post_to_main(std::function<void()> fn) {
    main_.post(std::move(fn));
}

bool LinuxWebview::try_post_to_main(std::function<void()> fn) {
    // Once the loop has ended nothing posted runs; a sender that waits or repeats stops.
    if (main_.stopped()) return false;
    main_.post(std::move(fn));
    return true;
}

}  // namespace vt
