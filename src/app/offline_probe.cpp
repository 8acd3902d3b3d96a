#include "app/offline_probe.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <utility>

#include "app/web_urls.hpp"

namespace vt {

ProbeState probe_target(const Url& app) {
    ProbeState state;
    // The resolver takes an IPv6 literal without the brackets the URL writes around it.
    state.host = app.hostname();
    if (app.host_kind() == HostKind::ipv6 && state.host.size() >= 2)
        state.host = state.host.substr(1, state.host.size() - 2);
    // The URL parser drops a port equal to the scheme's default, so "explicit port, else
    // the default" is the port the web application is actually served on.
    if (auto port = app.port_number())
        state.port = *port;
    else
        state.port = default_port(app.scheme()).value_or(443);
    return state;
}

Result<ProbeState> probe_target() {
    auto url = app_url();
    if (!url) return fail(url.error());
    auto state = probe_target(*url);
    if (state.host.empty()) return fail("the web application address has no host");
    return state;
}

std::string offline_hook_script(int delay_s) {
    return "window.qxOffline && window.qxOffline(" + std::to_string(delay_s) + ");";
}

void reload_heads_page(WebviewShell& webview) {
    auto url = heads_url();
    if (!url) return;
    (void)webview.navigate(WindowLabel::heads, url->href());
}

bool offline_probe_attempt(ShellContext& cx, ProbeState& state, const RefreshTray& refresh) {
    auto& webview = cx.platform.webview;
    if (!cx.platform.network.try_connect(state.host, state.port, offline_connect_timeout)) {
        cx.state.tray.with([](TraySection& tray) { tray.status = DisplayedStatus::offline; });
        if (refresh) refresh();
        // Not a page event: the built-in page is the one listening, so no origin guard.
        if (webview.has_window(WindowLabel::main))
            webview.evaluate_script(WindowLabel::main, offline_hook_script(state.delay_s));
        return false;
    }
    if (auto url = app_url()) (void)webview.navigate(WindowLabel::main, url->href());
    if (state.was_offline && webview.has_window(WindowLabel::heads)) reload_heads_page(webview);
    // Only our own offline mark is taken back; a status the page set meanwhile stands.
    cx.state.tray.with([](TraySection& tray) {
        if (tray.status == DisplayedStatus::offline) tray.status = DisplayedStatus::checking;
    });
    if (refresh) refresh();
    return true;
}

RetryWait wait_for_retry(RetrySignal& signal, std::chrono::milliseconds delay) {
    const auto deadline = std::chrono::steady_clock::now() + delay;
    std::unique_lock<std::mutex> held(signal.mutex);
    const bool raised = signal.wake.wait_until(held, deadline, [&] { return signal.retry_now; });
    signal.retry_now = false;
    return raised ? RetryWait::signalled : RetryWait::timed_out;
}

void after_retry_wait(ProbeState& state, RetryWait how) {
    if (how == RetryWait::timed_out)
        state.delay_s = std::min(state.delay_s * 2, offline_delay_cap_s);
    state.was_offline = true;
}

void run_offline_probe(ShellContext& cx, const RefreshTray& refresh, const RetryWaiter& wait) {
    auto target = probe_target();
    if (!target) {
        std::cerr << "[offline] probe not started: " << target.error() << '\n';
        return;
    }
    ProbeState state = std::move(*target);
    bool after_failed_load = false;
    {
        auto& signal = cx.records.offline_retry;
        std::lock_guard<std::mutex> held(signal.mutex);
        after_failed_load = std::exchange(signal.after_failed_load, false);
    }
    if (after_failed_load)
        after_retry_wait(state,
                         wait(cx.records.offline_retry, std::chrono::seconds(state.delay_s)));
    while (!offline_probe_attempt(cx, state, refresh)) {
        after_retry_wait(state,
                         wait(cx.records.offline_retry, std::chrono::seconds(state.delay_s)));
    }
}

Status start_offline_probe(ShellContext& cx, RefreshTray refresh) {
    auto& signal = cx.records.offline_retry;
    {
        std::lock_guard<std::mutex> held(signal.mutex);
        if (signal.probing) return ok();
        signal.probing = true;
        // The run's first attempt answers any earlier request to try now.
        signal.retry_now = false;
    }
    auto started = cx.platform.threads.spawn("offline-probe", [&cx, refresh = std::move(refresh)] {
        run_offline_probe(cx, refresh);
        auto& ended = cx.records.offline_retry;
        std::lock_guard<std::mutex> held(ended.mutex);
        ended.probing = false;
    });
    if (!started) {
        std::lock_guard<std::mutex> held(signal.mutex);
        signal.probing = false;
        return fail(started.error());
    }
    return ok();
}

bool on_web_application_unreachable(ShellContext& cx, std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed || !is_web_origin(*parsed)) return false;
    {
        auto& signal = cx.records.offline_retry;
        std::lock_guard<std::mutex> held(signal.mutex);
        signal.after_failed_load = true;
    }
    // Not from inside the engine's report of the failure.
    cx.platform.host.post_to_main(
        [&cx] { (void)cx.platform.webview.navigate(WindowLabel::main, builtin_index_url()); });
    return true;
}

void on_builtin_page_loaded(ShellContext& cx) {
    bool after_failed_load = false;
    {
        auto& signal = cx.records.offline_retry;
        std::lock_guard<std::mutex> held(signal.mutex);
        after_failed_load = signal.after_failed_load;
    }
    // The page was put up for a failed load: its probe waits first rather than at once.
    if (!after_failed_load) cx.records.offline_retry.raise();
    if (cx.hooks.start_offline_probe) cx.hooks.start_offline_probe();
}

}  // namespace vt
