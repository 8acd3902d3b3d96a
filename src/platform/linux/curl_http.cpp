#include "platform/linux/curl_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

namespace vt {

namespace {

struct EasyDelete {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDelete {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDelete {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDelete {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A redirect's own body is read and dropped; a server that sends an endless one is broken.
constexpr std::uint64_t redirect_body_limit = 64 * 1024;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::optional<std::uint64_t> parse_length(std::string_view value) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (value.empty() || error != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    return length;
}

// One GET as it goes: which response the headers belong to, and why it was stopped.
struct Transfer {
    const HttpGet& request;
    CURL* easy = nullptr;
    enum class Body : std::uint8_t { waiting, accepted, skipped } body = Body::waiting;
    std::optional<std::uint64_t> announced{};
    std::uint64_t delivered = 0;
    std::uint64_t skipped = 0;
    bool ended_at_headers = false;  // a status whose body is not read
    std::optional<HttpFailure> failure{};
};

// Decides, once a response's headers are complete, whether its body is read. Returning a
// count other than the line's length stops the transfer before any body byte.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        transfer.body = Transfer::Body::waiting;
        transfer.announced.reset();
        transfer.skipped = 0;
        return length;
    }
    if (starts_with_ignoring_case(line, "content-length:")) {
        auto announced = parse_length(line.substr(15));
        // An unreadable length is libcurl's to refuse; a readable one is ours to cap.
        if (announced) transfer.announced = std::max(transfer.announced.value_or(0), *announced);
        return length;
    }
    if (line != "\r\n" && line != "\n") return length;
    if (transfer.body != Transfer::Body::waiting) return length;  // trailers after a body

    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status <= 199) return length;  // interim: the real answer follows
    if (status >= 300 && status <= 399) {
        // Followed by libcurl, or (without a Location) the answer itself.
        transfer.body = Transfer::Body::skipped;
        return length;
    }
    if (status < 200 || status > 299 || status == 204) {
        transfer.ended_at_headers = true;
        return 0;
    }
    if (transfer.announced && *transfer.announced > transfer.request.body_cap) {
        transfer.failure = HttpFailure::too_large;
        return 0;
    }
    transfer.body = Transfer::Body::accepted;
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    switch (transfer.body) {
        case Transfer::Body::skipped:
            transfer.skipped += length;
            if (transfer.skipped <= redirect_body_limit) return length;
            transfer.failure = HttpFailure::unreachable;
            return 0;
        case Transfer::Body::waiting:
            transfer.failure = HttpFailure::unreachable;
            return 0;
        case Transfer::Body::accepted:
            break;
    }
    if (length > transfer.request.body_cap - transfer.delivered) {
        transfer.failure = HttpFailure::too_large;
        return 0;
    }
    std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(data), length);
    if (transfer.request.body_sink && !transfer.request.body_sink(chunk)) {
        transfer.failure = HttpFailure::sink_refused;
        return 0;
    }
    transfer.delivered += length;
    return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (!transfer.request.stop.stop_requested()) return 0;
    transfer.failure = HttpFailure::cancelled;
    return 1;
}

std::string host_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDelete> parsed(curl_url());
    char* host = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return {};
    std::string text(host);
    curl_free(host);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The system's trust store (libcurl's own bundle) followed by the development
// certificates for this host. A blob replaces libcurl's bundle file, so both go in it.
std::string trust_bundle(CURL* easy, const std::vector<std::string_view>& extra) {
    std::string bundle;
    char* system_file = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &system_file) == CURLE_OK &&
        system_file != nullptr) {
        std::FILE* in = std::fopen(system_file, "rb");
        if (in != nullptr) {
            char buffer[64 * 1024];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bundle.append(buffer, n);
            std::fclose(in);
        }
    }
    for (auto pem : extra) {
        bundle += '\n';
        bundle += pem;
    }
    return bundle;
}

bool scheme_allowed(const std::string& url, bool allow_plain_http) {
    std::unique_ptr<CURLU, UrlDelete> parsed(curl_url());
    char* scheme = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return false;
    const std::string_view text(scheme);
    const bool allowed = text == "https" || (allow_plain_http && text == "http");
    curl_free(scheme);
    return allowed;
}

// What one request to one address through one route came to.
struct Step {
    Step() = default;
    Step(std::expected<HttpAnswer, HttpFailure> ended) : outcome(std::move(ended)) {}
    std::expected<HttpAnswer, HttpFailure> outcome = std::unexpected(HttpFailure::unreachable);
    std::string location;            // a redirect's absolute target
    bool proxy_unreachable = false;  // the route's proxy itself could not be reached
};

Step fetch_once(const CurlHttpOptions& options, const HttpGet& request, const std::string& url,
                const std::string& proxy, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {std::unexpected(HttpFailure::timed_out)};
    std::unique_ptr<CURL, EasyDelete> easy(curl_easy_init());
    std::unique_ptr<curl_slist, ListDelete> headers(curl_slist_append(nullptr, "Accept: */*"));
    if (!easy || !headers) return {};
    Transfer transfer{request};
    transfer.easy = easy.get();

    CURL* e = easy.get();
    const long timeout_ms = static_cast<long>(left.count());
    const char* protocols = request.allow_plain_http ? "http,https" : "https";
    bool built = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                 // Always set, "" for a direct route: libcurl would otherwise read the
                 // environment's proxy variables by rules of its own.
                 curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
                 // The proxy's answer to CONNECT is not the server's: the header callback
                 // sees only the server's responses.
                 curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                 // https only (plain http too when asked); get() follows redirects.
                 curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;

    std::vector<std::string_view> extra;
    if (!options.trusted_certificates.empty()) {
        const std::string host = host_of(url);
        for (const auto& trusted : options.trusted_certificates)
            if (!host.empty() && trusted.host == host) extra.emplace_back(trusted.pem);
    }
    if (built && !extra.empty()) {
        std::string bundle = trust_bundle(e, extra);
        curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
        built = curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
    }
    std::unique_ptr<CURLM, MultiDelete> multi(curl_multi_init());
    if (!built || !multi || curl_multi_add_handle(multi.get(), e) != CURLM_OK) return {};

    // The multi interface rather than curl_easy_perform: a stop request wakes its poll at
    // once instead of waiting for the next progress call.
    bool broken = false;
    {
        std::stop_callback wake(request.stop, [m = multi.get()] { curl_multi_wakeup(m); });
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                broken = true;
                break;
            }
            if (running == 0) break;
            if (request.stop.stop_requested()) {
                transfer.failure = HttpFailure::cancelled;
                break;
            }
            if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
                broken = true;
                break;
            }
        }
    }
    std::optional<CURLcode> result;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
        if (message->msg == CURLMSG_DONE) result = message->data.result;
    curl_multi_remove_handle(multi.get(), e);

    if (transfer.failure) return {std::unexpected(*transfer.failure)};
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (transfer.ended_at_headers) return {HttpAnswer{static_cast<int>(status), 0}};
    if (broken || !result) return {};
    if (*result == CURLE_OPERATION_TIMEDOUT) return {std::unexpected(HttpFailure::timed_out)};
    if (*result != CURLE_OK) {
        Step failed;
        failed.proxy_unreachable = !proxy.empty() && (*result == CURLE_COULDNT_RESOLVE_PROXY ||
                                                      *result == CURLE_COULDNT_CONNECT);
        return failed;
    }
    Step done{HttpAnswer{static_cast<int>(status), transfer.delivered}};
    char* location = nullptr;
    // A redirect without a Location is the answer itself.
    if (status >= 300 && status <= 399 &&
        curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
        done.location = location;
    return done;
}

}  // namespace

void ensure_curl_ready() {
    // curl_global_init is not thread-safe in every libcurl this builds against.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHttp::CurlHttp(CurlHttpOptions options) : options_(std::move(options)) {
    ensure_curl_ready();
    if (!options_.proxies) options_.proxies = desktop_proxy_routes;
}

std::expected<HttpAnswer, HttpFailure> CurlHttp::get(const HttpGet& request) {
    ensure_curl_ready();
    if (request.stop.stop_requested()) return std::unexpected(HttpFailure::cancelled);
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    // Redirects are followed here rather than by libcurl, so that every address goes the way
    // the desktop sends it (a redirect may leave the domains its proxy serves, or enter
    // them) and is trusted for its own host.
    std::string url = request.url;
    for (long redirects = 0;; ++redirects) {
        if (request.stop.stop_requested()) return std::unexpected(HttpFailure::cancelled);
        if (!scheme_allowed(url, request.allow_plain_http))
            return std::unexpected(HttpFailure::unreachable);
        auto routes = options_.proxies(url);
        if (!routes || routes->empty()) return std::unexpected(HttpFailure::unreachable);
        Step step;
        // The desktop's routes in its order; the next one only when this one's proxy could
        // not be reached at all, so nothing was sent yet.
        for (const auto& route : *routes) {
            step = fetch_once(options_, request, url, route, deadline);
            if (!step.proxy_unreachable) break;
        }
        if (step.location.empty()) return step.outcome;
        if (redirects >= options_.max_redirects) return std::unexpected(HttpFailure::unreachable);
        url = std::move(step.location);
    }
}

}  // namespace vt
