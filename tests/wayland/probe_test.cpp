// The graphics layer under a real Wayland compositor: the probe program in
// a private headless sway, its picture taken by grim and its presses made
// through wayvnc's pointer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "wharness.h"
#include "xharness.h"

namespace {

using namespace std::chrono_literals;
using xharness::process;

// For whatever a loaded machine may take: a wait that ends as soon as its
// condition holds, bounded only so that a fault fails instead of hanging.
constexpr auto generous = 20s;

// The probe's yellow bar covers x 300..359, y 20..39.
constexpr int bar_left = 300, bar_top = 20, bar_right = 360, bar_bottom = 40;
constexpr std::uint32_t yellow = 0xFFFF00, black = 0x000000;

class ProbeUnderSway : public testing::Test {
protected:
    void SetUp() override {
        std::vector<xharness::env_change> env = sway.client_env();
        const char* tsan = std::getenv("TSAN_OPTIONS");
        env.push_back({"TSAN_OPTIONS", std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0"});
        probe = std::make_unique<process>(std::vector<std::string>{PROBE_PATH}, env);
        ASSERT_EQ(probe->read_line(generous), "ready") << probe->stderr_text();
        const auto found = sway.wait_view(probe->pid(), generous);
        ASSERT_TRUE(found) << "the probe's window never showed\n" << probe->stderr_text();
        window = *found;
        // Only once the picture shows does the window take presses.
        ASSERT_TRUE(xharness::wait_until(
            [&] {
                shot = sway.screenshot({window.surface.x, window.surface.y, 390, 250});
                return shot.at(bar_left, bar_top) == yellow;
            },
            generous))
            << "the window never showed the probe's picture";
    }

    void TearDown() override {
        if (!probe) return;
        probe->kill();
        EXPECT_EQ(probe->stderr_text(), "");
    }

    wharness::compositor sway;
    std::unique_ptr<process> probe;
    wharness::view window;
    xharness::image shot;
};

TEST_F(ProbeUnderSway, HasTheTitleItWasOpenedWith) { EXPECT_EQ(window.title, "Pexalin probe"); }

TEST_F(ProbeUnderSway, ShowsTheCanvasPixelForPixel) {
    // The bar's corners and the pixels just past them: any shift or scaling
    // between canvas and output moves one of them.
    EXPECT_EQ(shot.at(bar_left, bar_top), yellow);
    EXPECT_EQ(shot.at(bar_right - 1, bar_bottom - 1), yellow);
    EXPECT_EQ(shot.at(bar_left - 1, bar_top), black);
    EXPECT_EQ(shot.at(bar_right, bar_top), black);
    EXPECT_EQ(shot.at(bar_left, bar_bottom), black);
    EXPECT_EQ(shot.at(0, 0), black);
    EXPECT_EQ(shot.at(389, 249), black);
}

TEST_F(ProbeUnderSway, ReportsEachPressAtTheCanvasPixelPressed) {
    // The drawing's corners and points between: the output's pixel under
    // the pointer is the canvas pixel the layer reports, with no offset or
    // scale. Each far from the one before, so that none makes a
    // double-click.
    for (auto [x, y] : {std::pair{0, 0}, {389, 249}, {389, 0}, {0, 249}, {301, 21}, {17, 123}}) {
        sway.press_left(window.surface.x + x, window.surface.y + y);
        EXPECT_EQ(probe->read_line(generous),
                  "press " + std::to_string(x) + " " + std::to_string(y));
    }
}

// A request the compositor refuses ends the program with one line that
// names the interface and the error, also where the layer's flush found the
// connection closed before it had read why.
TEST(RefusedRequest, EndsWithOneLineNamingTheInterfaceAndTheError) {
    wharness::compositor sway;
    std::vector<xharness::env_change> env = sway.client_env();
    const char* tsan = std::getenv("TSAN_OPTIONS");
    env.push_back({"TSAN_OPTIONS", std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0"});
    process probe({REFUSED_PROBE_PATH}, env);
    ASSERT_EQ(probe.read_line(generous), "ready") << probe.stderr_text();
    EXPECT_EQ(probe.wait(generous), std::optional<int>(1));
    // The compositor's own words on it may follow, in the same line.
    const std::string said = probe.stderr_text();
    const std::string start = "pexalin: the Wayland display " + sway.display() +
                              " refused a request of the window (wl_surface error 0";
    EXPECT_EQ(said.rfind(start, 0), 0u) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    EXPECT_EQ(said.substr(said.size() - 2), ")\n") << said;
    EXPECT_EQ(probe.pending_stdout(), "");
}

}  // namespace
