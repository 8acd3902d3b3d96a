/*
 * Tests one update check and the task that repeats it, using the Updater fixture's simulated HTTP,
 * clock, threads and folders. check() asks for the ring's manifest and then the installer it
 * names. apply_check_outcome turns the result into a status string, a failure count, page scripts
 * and queued update events. The tests also cover staging and its folder layout, the signed floor
 * that refuses replays, and the backoff and jitter of check_delay. The last part drives
 * start_update_check_task: a helper thread named "update-check-wait" sleeps the delay and then
 * posts the next check.
 */
#include "updates/update_check.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/page_events.hpp"
#include "updater_fixture.hpp"
#include "updates/signed_floor.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using testing::Release;
using testing::Updater;

using UpdateCheck = Updater;

// Every way one check can end, applied: the status, the failure count, and what reached
// the page and the events queue.
TEST_F(UpdateCheck, OutcomesAndWhatTheyReport) {
    // Its version is 1.4.0, as the expected "class@version" strings below show.
    const Release release;
    // Appending 65536 spaces puts the manifest past 64 KiB whatever the length of its own text.
    std::string oversized_manifest = manifest(release) + std::string(65536, ' ');
    Release tampered = release;
    struct Case {
        std::string name;
        std::function<void()> serve;
        std::string status;
        // Each case starts from 1. Up to date and verified end at 0, while unreachable and every
        // refusal end at 2.
        std::uint32_t failures;  // after one failure before the check
        std::string event;       // "class@version" of the queued event, or ""
    };
    // Only refusals queue an event. 204, an answer that is not newer, and unreachable hosts report
    // nothing. The oversized manifest's event has no version, because the manifest was never read.
    const std::vector<Case> cases{
        {"204", [&] { sim.http.script(testing::reply(204, std::nullopt, {})); }, "up-to-date", 0,
         ""},
        {"not newer",
         [&] {
             Release same = release;
             // A release with the build's own version counts as up to date, not as a refusal.
             same.version = std::string(config::build_version());
             sim.http.script(testing::reply(200, std::nullopt, {manifest(same)}));
         },
         "up-to-date", 0, ""},
        {"404", [&] { sim.http.script(testing::reply(404, std::nullopt, {})); }, "unreachable", 2,
         ""},
        {"manifest over 64 KiB",
         [&] { sim.http.script(testing::reply(200, std::nullopt, {oversized_manifest})); },
         "bad-manifest", 2, "bad-manifest@"},
        {"installer host answers 500",
         [&] {
             sim.http.script(testing::reply(200, std::nullopt, {manifest(release)}));
             // The second scripted reply answers the installer request, so a 500 there counts as
             // unreachable.
             sim.http.script(testing::reply(500, std::nullopt, {}));
         },
         "unreachable", 2, ""},
        {"installer announced past 200 MiB",
         [&] {
             sim.http.script(testing::reply(200, std::nullopt, {manifest(release)}));
             // The announced length 209715201 is 200 × 1048576 + 1, one byte past 200 MiB.
             sim.http.script(testing::reply(200, 209715201, {}));
         },
         "too-large", 2, "too-large@1.4.0"},
        {"installer changed after signing",
         [&] {
             sim.http.script(testing::reply(200, std::nullopt, {manifest(release)}));
             // One appended byte makes the downloaded bytes differ from the ones that were signed.
             sim.http.script(testing::reply(200, std::nullopt, {release.installer + "x"}));
         },
         "bad-signature", 2, "bad-signature@1.4.0"},
        {"verified and staged", [&] { serve(release); }, "verified-not-installed", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Events and page scripts pile up across cases, so each case clears the queue and counts
        // only the scripts sent after scripts_before.
        shell.state.update_events.with([](UpdateEventsSection& s) { s.events.clear(); });
        const std::size_t scripts_before = scripts().size();
        c.serve();
        std::uint32_t failures = 1;
        apply_check_outcome(shell, check(), failures);
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(failures, c.failures);
        auto events = shell.state.update_events.snapshot().events;
        auto page = scripts();
        std::vector<std::string> sent(page.begin() + static_cast<std::ptrdiff_t>(scripts_before),
                                      page.end());
        if (c.event.empty()) {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(sent.empty());
            continue;
        }
        // A refusal queues exactly one "check-refused" event. The page gets the failed script
        // first and then the report-pending script.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, "check-refused");
        EXPECT_EQ(events[0].event_class + "@" + events[0].version.value_or(""), c.event);
        EXPECT_EQ(sent, (std::vector<std::string>{update_failed_script(c.status),
                                                  update_report_pending_script()}));
    }
}

TEST_F(UpdateCheck, AsksTheRingsManifestThenTheSignedAddress) {
    const Release release;
    serve(release);
    check();
    auto requests = sim.http.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The manifest request uses a 30-second timeout. The installer request goes to the signed
    // installer_url with a 600-second timeout and the build's own version in its user agent.
    EXPECT_EQ(requests[0].url, manifest_url(source.target, ReleaseRing::stable, source.host));
    EXPECT_EQ(requests[0].timeout, std::chrono::seconds(30));
    EXPECT_EQ(requests[1].url, installer_url(release));
    EXPECT_EQ(requests[1].timeout, std::chrono::seconds(600));
    EXPECT_EQ(requests[1].user_agent,
              "VellumtideTalk-desktop/" + std::string(config::build_version()));

    // A ring chosen since is the one the next check follows.
    shell.state.ring.with([](RingSection& r) { r.ring = ReleaseRing::beta; });
    // Answering 204 ends the second check after the manifest request, so the last request shows
    // which ring was used.
    sim.http.script(testing::reply(204, std::nullopt, {}));
    check();
    EXPECT_EQ(sim.http.requests().back().url,
              manifest_url(source.target, ReleaseRing::beta, source.host));
}

TEST_F(UpdateCheck, AVerifiedInstallerIsStagedWithItsRecordAndRaisesTheFloor) {
    Release release;
    release.security = true;
    serve(release);
    // An earlier update's state must not carry over to the new one.
    shell.state.staged_update.with([](StagedUpdateSection& s) {
        s.state = InstallState::installing;
        s.clicked = true;
        s.launch_attempted = true;
        s.idle_timer_started = true;
        s.security_timer_started = true;
    });
    // Advancing the clock lets staged_at_ms show that it takes the time of the check.
    sim.clock.advance(std::chrono::milliseconds(1234));
    auto outcome = check();
    EXPECT_EQ(outcome.result, CheckResult::verified);
    EXPECT_TRUE(outcome.staged);

    auto section = shell.state.staged_update.snapshot();
    ASSERT_TRUE(section.staged);
    // The installer is staged at local/updates/<version>/VellumtideTalk_<version><suffix>.
    const fs::path installer =
        local / "updates" / "1.4.0" /
        ("VellumtideTalk_1.4.0" + std::string(config::installer_file_suffix));
    EXPECT_EQ(section.staged->version, "1.4.0");
    EXPECT_EQ(section.staged->installer_path, installer);
    EXPECT_EQ(section.staged->key_label, "v1");
    // The floor read back below equals this signed timestamp, so verifying a release raises its
    // ring's floor to that value.
    EXPECT_EQ(section.staged->signed_timestamp, 1700000000u);
    EXPECT_TRUE(section.staged->security);
    EXPECT_EQ(section.staged->staged_at_ms, shell_monotonic_ms(sim.clock.monotonic()));
    EXPECT_EQ(section.state, InstallState::fresh);
    EXPECT_FALSE(section.clicked || section.launch_attempted || section.idle_timer_started ||
                 section.security_timer_started);
    EXPECT_EQ(testing::file_bytes(installer), release.installer);
    EXPECT_EQ(read_floor(paths(), source.target, ReleaseRing::stable), 1700000000u);
}

// A link planted at the staging folder's own name: a verified update is staged in a real
// folder made in the link's place, and the folder the link pointed to, with the folders and
// files in it, is left exactly as it was (commit removes every other folder it finds where
// it stages, and must never do that through a link).
TEST_F(UpdateCheck, ALinkAtTheStagingFolderIsReplacedAndWhatItPointsToIsUntouched) {
    const fs::path elsewhere = temp / "elsewhere";
    fs::create_directories(elsewhere / "photos" / "2024");
    fs::create_directories(elsewhere / "1.3.0");
    testing::write_bytes(elsewhere / "photos" / "2024" / "beach.jpg", "jpeg");
    testing::write_bytes(elsewhere / "notes.txt", "notes");
    // The staging folder's own name, local/updates, is the link.
    fs::create_directory_symlink(elsewhere, local / "updates");

    Release release;
    serve(release);
    auto outcome = check();
    EXPECT_EQ(outcome.result, CheckResult::verified);
    EXPECT_TRUE(outcome.staged);

    std::set<std::string> left;
    // Relative paths are collected so that any removal, or any new entry under the link's target,
    // shows up.
    for (const auto& entry : fs::recursive_directory_iterator(elsewhere))
        left.insert(fs::relative(entry.path(), elsewhere).string());
    EXPECT_EQ(left, (std::set<std::string>{"photos", "photos/2024", "photos/2024/beach.jpg",
                                           "1.3.0", "notes.txt"}));
    EXPECT_EQ(testing::file_bytes(elsewhere / "photos" / "2024" / "beach.jpg"), "jpeg");

    const fs::path staging = local / "updates";
    EXPECT_FALSE(fs::is_symlink(staging));
    EXPECT_TRUE(fs::is_directory(staging));
    const fs::path installer =
        staging / "1.4.0" / ("VellumtideTalk_1.4.0" + std::string(config::installer_file_suffix));
    EXPECT_EQ(testing::file_bytes(installer), release.installer);
    ASSERT_TRUE(staged());
    EXPECT_EQ(staged()->installer_path, installer);
}

// Without a local data folder the installer is still downloaded and verified, and the
// floor still rises; nothing is staged, and a staged update from before stays.
TEST_F(UpdateCheck, VerifiedButNotStagedWithoutALocalFolder) {
    // The fields follow the order of the checks above: version, installer path, key label, signed
    // timestamp, security and staged_at_ms.
    StagedUpdate earlier{"1.3.0", "/old/installer", "v1", 1, false, 5};
    shell.state.staged_update.with([&](StagedUpdateSection& s) { s.staged = earlier; });
    sim.paths.local_ = std::nullopt;
    serve(Release{});
    auto outcome = check();
    EXPECT_EQ(outcome.result, CheckResult::verified);
    EXPECT_FALSE(outcome.staged);
    EXPECT_EQ(staged()->version, "1.3.0");
    EXPECT_EQ(read_floor(paths(), source.target, ReleaseRing::stable), 1700000000u);
    // Verified without staging still counts as success and resets the failures from 3 to 0.
    std::uint32_t failures = 3;
    apply_check_outcome(shell, outcome, failures);
    EXPECT_EQ(status(), "verified-not-installed");
    EXPECT_EQ(failures, 0u);
}

TEST_F(UpdateCheck, AReplayedOlderReleaseIsStaleAndLeavesNothing) {
    // The floor file is keyed "target/ring". Its value here is above the release's signed
    // timestamp, so the release is refused as stale and the file is left byte for byte as it was.
    put_settings_file("signed-floor.json", R"({"production/stable":1800000000})");
    serve(Release{});
    auto outcome = check();
    ASSERT_EQ(outcome.result, CheckResult::refused);
    EXPECT_EQ(outcome.refusal->code, RefusalCode::stale_signature);
    EXPECT_FALSE(staged());
    EXPECT_FALSE(fs::exists(local / "updates" / "1.4.0"));
    EXPECT_EQ(settings_file("signed-floor.json"), R"({"production/stable":1800000000})");
}

// The same refusal twice: the page hears of it each time, the queue holds it once.
TEST_F(UpdateCheck, ARepeatedRefusalSendsThePageEventAgainButQueuesOneEvent) {
    Release release;
    std::uint32_t failures = 0;
    for (int round = 0; round < 2; ++round) {
        // Each round serves the real manifest and then installer bytes that do not match its
        // signature.
        sim.http.script(testing::reply(200, std::nullopt, {manifest(release)}));
        sim.http.script(testing::reply(200, std::nullopt, {"not the signed installer"}));
        apply_check_outcome(shell, check(), failures);
    }
    EXPECT_EQ(failures, 2u);
    auto events = shell.state.update_events.snapshot().events;
    ASSERT_EQ(events.size(), 1u);
    // Id 1 shows that the second refusal added no event. The scripts show report-pending sent only
    // after the first refusal.
    EXPECT_EQ(events[0].id, 1u);
    EXPECT_EQ(scripts(), (std::vector<std::string>{update_failed_script("bad-signature"),
                                                   update_report_pending_script(),
                                                   update_failed_script("bad-signature")}));
}

TEST(CheckDelay, DoublesFromSixHoursUpToTwoDaysWithTenPercentJitter) {
    struct Case {
        std::uint32_t failures;
        double base;
    };
    // The base is 21600 s (6 h) and doubles with each failure: 1 → 12 h, 2 → 24 h, 3 → 48 h. From
    // 3 on it stays at 48 h, and UINT32_MAX must not overflow.
    const std::vector<Case> cases{{0, 21600},  {1, 43200},  {2, 86400},  {3, 172800},
                                  {4, 172800}, {5, 172800}, {6, 172800}, {UINT32_MAX, 172800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        // The draw sets the factor linearly as 0.9 + draw/10000: 0 gives 0.9, 1000 gives 1.0, 1500
        // gives 1.05 and 2000 gives 1.1.
        EXPECT_DOUBLE_EQ(check_delay(c.failures, 1000).count(), c.base);
        EXPECT_DOUBLE_EQ(check_delay(c.failures, 0).count(), c.base * 0.9);
        EXPECT_DOUBLE_EQ(check_delay(c.failures, 2000).count(), c.base * 1.1);
        EXPECT_DOUBLE_EQ(check_delay(c.failures, 1500).count(), c.base * 1.05);
    }
    auto draw = random_jitter();
    // Real draws must stay within jitter_draw_max so the delay never passes +10%.
    for (int i = 0; i < 1000; ++i) EXPECT_LE(draw(), jitter_draw_max);
}

// The task over a manual runtime: the first check at once, then a helper thread that
// sleeps the delay and hands the next check back; a stop ends it.
struct CheckTaskLoop : Updater {
    // Posted tasks queue here instead of on a UI thread; the poster accepts each one by returning
    // true.
    std::deque<std::function<void()>> posted;
    std::stop_source stop;
    // A draw of 1000 gives a factor of exactly 1.0, so each wait is an exact number of hours.
    std::uint32_t r = 1000;

    Status start() {
        return start_update_check_task(
            shell, source, stop.get_token(),
            [this](std::function<void()> task) {
                posted.push_back(std::move(task));
                return true;
            },
            [this] { return r; }, diagnostics);
    }
    bool run_posted() {
        if (posted.empty()) return false;
        auto task = std::move(posted.front());
        posted.pop_front();
        task();
        return true;
    }
};

TEST_F(CheckTaskLoop, ChecksAtOnceThenAfterEachDelay) {
    ASSERT_TRUE(start());
    const auto started_at = sim.clock.monotonic();
    // The helper's first pass posts the first check without moving the clock.
    ASSERT_TRUE(sim.threads.run("update-check-wait"));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(sim.clock.monotonic(), started_at);  // no initial delay
    // Four 503 answers and then two 204 answers, one for each check run by the loop below.
    for (int i = 0; i < 4; ++i) sim.http.script(testing::reply(503, std::nullopt, {}));
    sim.http.script(testing::reply(204, std::nullopt, {}));
    sim.http.script(testing::reply(204, std::nullopt, {}));

    // Unreachable four times: waits of 12, 24, 48, 48 hours; then up to date: 6 hours.
    const std::vector<double> hours{12, 24, 48, 48, 6, 6};
    for (double expected : hours) {
        // Each pass runs the posted check; the helper then sleeps the delay and posts the next
        // check.
        ASSERT_TRUE(run_posted());
        auto before = sim.clock.monotonic();
        ASSERT_TRUE(sim.threads.run("update-check-wait"));
        EXPECT_DOUBLE_EQ(std::chrono::duration<double>(sim.clock.monotonic() - before).count(),
                         expected * 3600);
        EXPECT_EQ(posted.size(), 1u);
    }
    EXPECT_EQ(status(), "up-to-date");
}

TEST_F(CheckTaskLoop, AStopCancelsTheTransferAndStartsNoFurtherCheck) {
    // A thread that cannot be spawned makes start fail.
    sim.threads.fail_spawn = true;
    EXPECT_FALSE(start());
    sim.threads.fail_spawn = false;
    ASSERT_TRUE(start());
    ASSERT_TRUE(sim.threads.run("update-check-wait"));
    sim.http.script(testing::reply(204, std::nullopt, {}));
    ASSERT_TRUE(run_posted());
    // Stopped while waiting: the helper wakes and posts nothing.
    stop.request_stop();
    ASSERT_TRUE(sim.threads.run("update-check-wait"));
    EXPECT_TRUE(posted.empty());

    // Stopped once the installer is asked for: the transfer ends as cancelled, the partial
    // file goes, and nothing is reported.
    struct StopAtInstaller final : Http {
        sim::SimHttp& update_host;
        std::stop_source during;
        int requests = 0;
        explicit StopAtInstaller(sim::SimHttp& served_by) : update_host(served_by) {}
        std::expected<HttpAnswer, HttpFailure> get(const HttpGet& request) override {
            if (++requests == 2) during.request_stop();
            return update_host.get(request);
        }
    } stopping(sim.http);
    // A separate context whose platform routes HTTP through the stopping wrapper.
    ShellContext stopping_shell{sim.platform({.http = &stopping}), {}, {}, *pool, false, {}};
    serve(Release{});
    auto outcome =
        run_update_check(stopping_shell, source, stopping.during.get_token(), diagnostics);
    EXPECT_EQ(outcome.result, CheckResult::cancelled);
    EXPECT_EQ(stopping.requests, 2);
    EXPECT_FALSE(stopping_shell.state.staged_update.snapshot().staged);
    EXPECT_FALSE(fs::exists(local / "updates" / "1.4.0"));
}

}  // namespace
}  // namespace vt
