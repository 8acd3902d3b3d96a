// Ducking as the web application meets it: the demo page plays a message and asks the real
// shell to lower the other sound on a real PulseAudio daemon of the test's own; the other
// players go to 30 % and come back, a volume the user moved meanwhile stays theirs, and
// quitting from the tray, or SIGTERM, while others are lowered puts them back.
#include <signal.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "e2e_session.hpp"
#include "support/pulse_daemon.hpp"

namespace vt::e2e {
namespace {

using nlohmann::json;
using testing::raw_pulse_volume;

// The daemon keeps volumes as cubic 16-bit steps; what comes back is within a step.
constexpr double within_a_step = 0.002;

class DuckingTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Before the shell: the daemon points this process's environment (which the shell
        // inherits) at its own socket.
        pulse_.emplace(session_->home() / "pulse");
        auto started = pulse_->start();
        if (pulse_->not_installed()) GTEST_SKIP() << started;
        ASSERT_EQ(started, "");
        first_ = pulse_->play_elsewhere();
        second_ = pulse_->play_elsewhere();
        ASSERT_TRUE(pulse_->playing({first_, second_}));
        ASSERT_TRUE(pulse_->set_volume(first_, std::to_string(raw_pulse_volume(0.8))));

        ASSERT_TRUE(session_->start_server());
        auto& shell = session_->start_shell();
        ASSERT_TRUE(shell.started()) << shell.error();
        ASSERT_TRUE(session_->wait_for_main_load()) << session_->output_tail();
    }

    void duck(bool on) {
        auto report = session_->run_action(
            {{"do", "invoke"}, {"name", "duck_audio"}, {"args", {{"on", on}}}});
        ASSERT_TRUE(report) << report.error();
        ASSERT_EQ(report->at("detail").value("ok", false), true) << report->dump();
    }

    std::optional<double> linear(pid_t player) {
        auto streams = pulse_->streams();
        auto stream = streams.find(player);
        if (stream == streams.end()) return std::nullopt;
        return stream->second.linear();
    }
    // The shell answers at once and sets the volumes from its queue: wait for them.
    bool reaches(pid_t player, double expected) {
        return eventually(
            [&] {
                auto now = linear(player);
                return now && std::abs(*now - expected) <= within_a_step;
            },
            step_limit);
    }

    std::optional<testing::PulseDaemon> pulse_;
    pid_t first_ = -1, second_ = -1;
};

TEST_F(DuckingTest, OthersAreLoweredAndComeBack) {
    duck(true);
    EXPECT_TRUE(reaches(first_, 0.24)) << linear(first_).value_or(-1);
    EXPECT_TRUE(reaches(second_, 0.3)) << linear(second_).value_or(-1);

    // The user turns the second player up while the message plays: theirs to keep.
    ASSERT_TRUE(pulse_->set_volume(second_, std::to_string(raw_pulse_volume(0.5))));
    duck(false);
    EXPECT_TRUE(reaches(first_, 0.8)) << linear(first_).value_or(-1);
    EXPECT_TRUE(reaches(second_, 0.5)) << linear(second_).value_or(-1);
}

TEST_F(DuckingTest, QuittingWhileLoweredPutsTheSoundBack) {
    duck(true);
    ASSERT_TRUE(reaches(first_, 0.24)) << linear(first_).value_or(-1);
    ASSERT_TRUE(reaches(second_, 0.3)) << linear(second_).value_or(-1);

    auto quit = session_->quit_item();
    ASSERT_TRUE(quit) << "no Quit entry in the tray menu";
    // The program may end before it answers; either way it must end, with status 0.
    (void)session_->click_menu_item(*quit);
    ASSERT_EQ(session_->shell().wait_exit(step_limit), 0) << session_->output_tail();
    EXPECT_NEAR(linear(first_).value_or(-1), 0.8, within_a_step);
    EXPECT_NEAR(linear(second_).value_or(-1), 1.0, within_a_step);
}

// `kill`, log-out or `systemctl --user stop`: the program ends as Quit ends it, so the others'
// sound is not left lowered for good (the sound server would remember it).
TEST_F(DuckingTest, SigtermWhileLoweredPutsTheSoundBack) {
    duck(true);
    ASSERT_TRUE(reaches(first_, 0.24)) << linear(first_).value_or(-1);
    ASSERT_TRUE(reaches(second_, 0.3)) << linear(second_).value_or(-1);

    ::kill(session_->shell().pid(), SIGTERM);
    ASSERT_EQ(session_->shell().wait_exit(step_limit), 0) << session_->output_tail();
    EXPECT_NEAR(linear(first_).value_or(-1), 0.8, within_a_step);
    EXPECT_NEAR(linear(second_).value_or(-1), 1.0, within_a_step);
}

}  // namespace
}  // namespace vt::e2e
