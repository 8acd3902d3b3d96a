/*
 * Drives duck_audio through a fully started shell against the sim. The fixture starts a player in
 * another process at volume 0.8 and sends requests through the dispatcher, which answers at once
 * while the volume change is applied on the one-worker pool, so tests call settle() before
 * checking volumes. The tests cover ducking and restoring, answering while the device is blocked,
 * refusing the heads window, restoring on quit, and the watchdog thread that puts the sound back
 * when the page stops asking.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "app/lifecycle.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "platform/sim/sim_platform.hpp"
#include "presence/ducking.hpp"
#include "shell/shell.hpp"

using namespace std::chrono_literals;

namespace vt {
namespace {

// duck_audio through the assembled shell, and the exit restore it wires.
struct DuckingShell : ::testing::Test {
    sim::SimPlatform sim;
    std::unique_ptr<WorkerPool> pool = std::make_unique<WorkerPool>(1);
    std::vector<std::string_view> args{"vellumtide-talk"};
    std::unique_ptr<Shell> shell = std::make_unique<Shell>(sim.platform(), args, *pool);
    std::size_t player = 0;

    void SetUp() override {
        sim.processes.self = 100;
        // The shell runs as 100 and the player as 200, both children of 1, so the player is not a
        // child of the shell.
        sim.processes.parents = {{100, 1}, {200, 1}};
        player = sim.audio.play({.process_id = 200, .instance_id = "player", .volume = 0.8f});
        ASSERT_TRUE(shell->start());
        ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, page()));
    }
    // The requests' worker must not outlive the shell it works for.
    void TearDown() override {
        // Queued requests are drained first, then the shell is destroyed while the pool it posted
        // to still exists.
        settle();
        shell.reset();
    }
    static std::string page() { return std::string(config::web_origin) + "/app"; }

    // Returns "(not settled)" if the callback hasn't run by the time dispatch returns, so a "null"
    // result shows the answer came synchronously.
    std::string call(std::string_view args_json, WindowLabel from = WindowLabel::main) {
        std::string settled = "(not settled)";
        shell->dispatcher().dispatch(
            "duck_audio", args_json, Caller{from, page()}, [&](CommandOutcome outcome) {
                settled = outcome ? to_compact_json(*outcome) : "error: " + outcome.error();
            });
        return settled;
    }
    // Waits until every request made so far has been applied.
    void settle() {
        std::promise<void> done;
        // Relies on the single worker running this task after the requests posted before it.
        pool->post([&] { done.set_value(); });
        done.get_future().wait();
    }
};

TEST_F(DuckingShell, OnAndOffFromTheMainWindow) {
    EXPECT_EQ(call(R"({"on":true})"), "null");
    settle();
    // 0.24 is three tenths of the player's 0.8.
    EXPECT_FLOAT_EQ(sim.audio.volume(player), 0.24f);
    EXPECT_EQ(call(R"({"on":false})"), "null");
    settle();
    EXPECT_FLOAT_EQ(sim.audio.volume(player), 0.8f);
}

TEST_F(DuckingShell, AnswersAtOnceWhileTheDeviceIsSlow) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    // Blocks the worker inside the device open until the test releases it, after signalling that
    // it got there.
    sim.audio.on_open = [&] {
        std::unique_lock<std::mutex> held(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(held, [&] { return released; });
    };
    // The answer is already settled while the worker is held inside the device open.
    EXPECT_EQ(call(R"({"on":true})"), "null");
    {
        std::unique_lock<std::mutex> held(mutex);
        changed.wait(held, [&] { return entered; });
        released = true;
        changed.notify_all();
    }
    settle();
    EXPECT_FLOAT_EQ(sim.audio.volume(player), 0.24f);
}

TEST_F(DuckingShell, OnlyTheMainWindowDucks) {
    // The heads window is refused before the body runs, with the bridge's own message.
    auto refused = call(R"({"on":true})", WindowLabel::heads);
    EXPECT_EQ(refused.substr(0, 7), "error: ");
    // The error must not be the body's message, which shows the dispatcher refused the heads
    // window before the body ran.
    EXPECT_EQ(refused.find("only the main window plays messages"), std::string::npos);
    // A non-boolean "on" is refused at decoding.
    EXPECT_EQ(call(R"({"on":"yes"})").substr(0, 7), "error: ");
    // The body's own check, for a caller the table would let through.
    auto body = duck_audio(shell->context(), WindowLabel::heads, true);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), "only the main window plays messages");
    settle();
    // None of the calls above opened the audio device or changed the player.
    EXPECT_EQ(sim.audio.opened(), 0);
    EXPECT_FLOAT_EQ(sim.audio.volume(player), 0.8f);
}

TEST_F(DuckingShell, QuitPutsTheSoundBack) {
    EXPECT_EQ(call(R"({"on":true})"), "null");
    settle();
    ASSERT_FLOAT_EQ(sim.audio.volume(player), 0.24f);
    // quit exits with status 0 and, through the exit restore the shell wires, puts the volume
    // back.
    quit(shell->context());
    EXPECT_EQ(sim.webview.exit_status(), 0);
    EXPECT_FLOAT_EQ(sim.audio.volume(player), 0.8f);
}

TEST_F(DuckingShell, WatchdogThreadIsStartedFirstAndExpires) {
    ASSERT_FALSE(sim.threads.spawned().empty());
    EXPECT_EQ(sim.threads.spawned().front(), "ducking-watchdog");
    EXPECT_EQ(call(R"({"on":true})"), "null");
    settle();
    // Its loop sleeps on the sim clock; the page never asks again.
    const MonoTime at = sim.clock.monotonic();
    auto& cx = shell->context();
    // Runs the watchdog loop on the test thread, stopping once 30 s of sim time have passed; the
    // restored 0.8 shows the duck expired within that span.
    run_ducking_watchdog(cx.records.ducking, ducking_ports(cx), sim.threads,
                         [&] { return sim.clock.monotonic() - at < 30s; });
    EXPECT_FLOAT_EQ(sim.audio.volume(player), 0.8f);
}

}  // namespace
}  // namespace vt
