// The updater over the sim desktop and real folders: a signing key the shell is told to
// trust, manifests and installers served by the simulated update host, and the page's
// main window on the web application so that page events are seen.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "files_fixture.hpp"
#include "test_signer.hpp"
#include "updates/update_channel.hpp"
#include "updates/update_check.hpp"

namespace vt::testing {

// Builds one scripted HTTP reply. announced_length is the body size the reply declares, with
// nullopt meaning none is declared, and chunks holds the body in pieces.
inline sim::SimHttpReply reply(int status, std::optional<std::uint64_t> announced_length,
                               std::vector<std::string> chunks) {
    sim::SimHttpReply answer;
    answer.status = status;
    answer.announced_length = announced_length;
    answer.chunks = std::move(chunks);
    return answer;
}

// One published build. The defaults describe a stable, non-security 1.4.0 release with a fixed
// signed timestamp.
struct Release {
    std::string version = "1.4.0";
    std::string installer = "#!/bin/sh\necho installing Vellumtide Talk\n";
    bool security = false;
    std::uint64_t timestamp = 1700000000;
    ReleaseRing ring = ReleaseRing::stable;
};

// The members depend on one another in declaration order: v1 feeds v1_text, which feeds keys,
// which feeds source. The update source therefore trusts exactly the key that signs every release
// here.
struct Updater : UpdaterFiles {
    TestKeyPair v1{1};
    std::string v1_text = v1.encoded_public_key();
    std::vector<UpdateKey> keys{{"v1", v1_text}};
    UpdateSource source{build_update_target(), config::update_host, keys};

    // The main window is opened at the web origin's /app path so that the scripts sent to the page
    // are recorded on it. A failed creation fails the test.
    Updater() {
        WindowSpec main;
        main.label = WindowLabel::main;
        main.url = std::string(config::web_origin) + "/app";
        EXPECT_TRUE(sim.webview.create_window(main, {}));
    }

    // Joins a fixed prefix, the version, the source's target, the ring and an optional "_security"
    // flag with underscores, then adds the installer suffix. The same name goes into both the URL
    // and the signed trusted comment.
    std::string signed_name(const Release& r) const {
        return "VellumtideTalk_" + r.version + "_" + std::string(to_string(source.target)) + "_" +
               std::string(to_string(r.ring)) + (r.security ? "_security" : "") +
               std::string(config::installer_file_suffix);
    }
    std::string installer_url(const Release& r) const {
        return "https://" + std::string(source.host) + ring_path(source.target, r.ring) +
               signed_name(r);
    }
    // Signs the installer bytes with a trusted comment of tab-separated timestamp, file and
    // version fields, in the format verify_installer reads.
    std::string signature(const Release& r) const {
        return v1
            .sign(r.installer, "timestamp:" + std::to_string(r.timestamp) +
                                   "\tfile:" + signed_name(r) + "\tversion:" + r.version)
            .encoded();
    }
    // The manifest gives the version and, under the build's platform key, the installer URL and
    // signature, serialized compactly.
    std::string manifest(const Release& r) const {
        nlohmann::json json{{"version", r.version},
                            {"platforms",
                             {{std::string(config::update_platform),
                               {{"url", installer_url(r)}, {"signature", signature(r)}}}}}};
        return to_compact_json(json);
    }
    // The update host serves the manifest, then the installer.
    void serve(const Release& r) {
        // The two replies are consumed in order: the check fetches the manifest first, then the
        // installer. Only the installer reply announces its exact length.
        sim.http.script(reply(200, std::nullopt, {manifest(r)}));
        sim.http.script(reply(200, r.installer.size(), {r.installer}));
    }

    // A default stop_token can never be asked to stop, so the check always runs to its end.
    CheckOutcome check() { return run_update_check(shell, source, std::stop_token{}, diagnostics); }
    // A missing main window yields no scripts instead of failing.
    std::vector<std::string> scripts() {
        auto main = sim.webview.window(WindowLabel::main);
        return main ? main->scripts : std::vector<std::string>{};
    }
    std::optional<std::string> status() { return shell.state.update_check.snapshot().update_check; }
    std::optional<StagedUpdate> staged() { return shell.state.staged_update.snapshot().staged; }
};

}  // namespace vt::testing
