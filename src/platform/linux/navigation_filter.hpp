// Linux adapter: a window's navigation scope as a WebKit content rule list. WebKit checks
// the list before it sends the request of a document, on every redirect hop as well, so a
// top-level navigation outside the scope never reaches its host: no connection, no cookie,
// no form body. Documents inside frames of a page are left alone; which frames a page shows
// is the page's business.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/webview.hpp"

typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitUserContentFilter WebKitUserContentFilter;
typedef struct _WebKitUserContentFilterStore WebKitUserContentFilterStore;

namespace vt {

// The code WebKit's load-failed error carries (in the policy error domain) for a load the
// rule list blocked.
inline constexpr int content_blocker_error_code = 104;

// The rule list: every top-frame document is blocked, except the scope's origins (with or
// without user info, and wrapped in "blob:") and its exact URLs.
std::string navigation_rules_json(const NavigationScope& scope);

// A click on a link makes WebKit connect to the link's host at once, to save time, before
// the rule list has looked at the navigation: a refused host would still be contacted.
// Turns that off in the view's settings (and with it <link rel="preconnect">).
void stop_link_preconnects(WebKitSettings* settings);

// Compiles rule lists into WebKit filters. The compiled lists live in `folder`, or, without
// one, in a private temporary folder removed when this ends.
class NavigationFilters {
public:
    explicit NavigationFilters(std::optional<std::filesystem::path> folder);
    ~NavigationFilters();
    NavigationFilters(const NavigationFilters&) = delete;
    NavigationFilters& operator=(const NavigationFilters&) = delete;

    // Hands `done` the compiled filter (a reference it owns) or why there is none, later on
    // the main context's thread. `name` names the compiled list within the folder.
    using Done = std::function<void(Result<WebKitUserContentFilter*>)>;
    void compile(const std::string& name, const NavigationScope& scope, Done done);

private:
    std::filesystem::path folder_;
    bool temporary_ = false;
    WebKitUserContentFilterStore* store_ = nullptr;
};

}  // namespace vt
