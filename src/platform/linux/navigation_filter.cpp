/*
 * Turns a navigation scope into a WebKit content-filter rule list that blocks every top-frame
 * document load except the URLs the scope names, and compiles that list in a filter store.
 * navigation_rules_json builds the JSON text, and compile hands it to the store asynchronously,
 * passing the compiled filter or an error to `done`. The store lives in the given folder or, when
 * none is given, in a temporary one that the destructor removes. stop_link_preconnects turns off
 * one WebKit feature in a settings object.
 */
#include "platform/linux/navigation_filter.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/linux/gobject_helpers.hpp"

namespace vt {
namespace {

// WebKit's URL filters are a small regular-expression language; everything but letters,
// digits and "-" is written escaped so that it stands for itself. Letters and digits never
// are: "\d" and "\1" mean something else.
std::string literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') out += '\\';
        out += c;
    }
    return out;
}

nlohmann::json top_frame_documents(std::string url_filter) {
    return {{"url-filter", std::move(url_filter)},
            // The scope's texts are exact: scheme and host as the URL writes them (lower
            // case, except an opaque host, which keeps its case and is compared as written).
            {"url-filter-is-case-sensitive", true},
            {"resource-type", {"document"}},
            {"load-context", {"top-frame"}}};
}

nlohmann::json rule(std::string url_filter, const char* action) {
    return {{"trigger", top_frame_documents(std::move(url_filter))},
            {"action", {{"type", action}}}};
}

}  // namespace

std::string navigation_rules_json(const NavigationScope& scope) {
    auto rules = nlohmann::json::array();
    // Blocks everything first, so only the rules after it decide what loads.
    rules.push_back(rule(".*", "block"));
    // Later rules win over earlier ones: each one lets its URLs through again.
    for (const auto& origin : scope.origins) {
        auto scheme_end = origin.find("://");
        // An origin without "://" is skipped, so it lets nothing through.
        if (scheme_end == std::string::npos) continue;
        std::string scheme = literal(origin.substr(0, scheme_end + 3));
        std::string authority = literal(origin.substr(scheme_end + 3));
        // User info ("name@") before the host does not change the origin.
        std::string prefix = scheme + "([^/?#@]*@)?" + authority;
        rules.push_back(rule("^" + prefix + "[/?#]", "ignore-previous-rules"));
        // Covers a URL that ends right after the authority, with no path.
        rules.push_back(rule("^" + prefix + "$", "ignore-previous-rules"));
        // Lets in blob URLs created by this origin, whose text is "blob:" followed by the origin.
        rules.push_back(rule("^blob:" + literal(origin) + "[/?#]", "ignore-previous-rules"));
    }
    // Exact entries match only the whole URL, anchored at both ends.
    for (const auto& exact : scope.exact)
        rules.push_back(rule("^" + literal(exact) + "$", "ignore-previous-rules"));
    return rules.dump();
}

void stop_link_preconnects(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    // If no feature has this identifier, the settings are left unchanged.
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (std::string_view(webkit_feature_get_identifier(feature)) == "LinkPreconnect")
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

NavigationFilters::NavigationFilters(std::optional<std::filesystem::path> folder) {
    // A folder that is given is kept afterwards, because temporary_ stays false.
    if (folder) {
        folder_ = std::move(*folder);
    } else {
        GError* raw_error = nullptr;
        gobj::OwnedString made(g_dir_make_tmp("vellumtide-filters-XXXXXX", &raw_error));
        gobj::OwnedError error(raw_error);
        if (made) {
            folder_ = made.get();
            temporary_ = true;
        } else {
            // Without a folder, store_ stays null and every compile reports failure.
            std::fprintf(stderr, "[webview] no folder for the navigation filter: %s\n",
                         error ? error->message : "unknown error");
        }
    }
    if (!folder_.empty()) store_ = webkit_user_content_filter_store_new(folder_.c_str());
}

NavigationFilters::~NavigationFilters() {
    if (store_ != nullptr) g_object_unref(store_);
    // Only the folder made here is removed, and a failed removal is ignored.
    if (temporary_) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

void NavigationFilters::compile(const std::string& name, const NavigationScope& scope, Done done) {
    if (store_ == nullptr) {
        done(fail("no folder for compiled rule lists"));
        return;
    }
    std::string rules = navigation_rules_json(scope);
    // g_bytes_new copies the text, so the local string may end when compile returns.
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(
        store_, name.c_str(), source, nullptr,
        +[](GObject* store, GAsyncResult* result, gpointer data) {
            // Takes ownership of the heap-allocated Done, so it is deleted on both the failure
            // path and the success path.
            std::unique_ptr<Done> finish(static_cast<Done*>(data));
            GError* raw_error = nullptr;
            WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
                gobj::as<WebKitUserContentFilterStore>(store), result, &raw_error);
            gobj::OwnedError error(raw_error);
            if (filter == nullptr) {
                (*finish)(fail(error ? error->message : "the rule list did not compile"));
                return;
            }
            (*finish)(filter);
        },
        new Done(std::move(done)));
    g_bytes_unref(source);
}

}  // namespace vt
