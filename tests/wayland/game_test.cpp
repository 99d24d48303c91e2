// The game from end to end under a real Wayland compositor: pexalin in a
// private headless sway, pressed through wayvnc's pointer, watched through
// its printouts, grim's pictures and sway's tree.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "board_view.h"
#include "wharness.h"
#include "xharness.h"

namespace {

using namespace std::chrono_literals;
using xharness::image;
using xharness::process;
using namespace board_view;

// For whatever a loaded machine may take: a wait that ends as soon as its
// condition holds, bounded only so that a fault fails instead of hanging.
constexpr auto generous = 20s;

// The drawing's size, and the RESET label's box, where a press starts a
// new game.
constexpr int width = 390, height = 250;
constexpr int reset_x = 320, reset_y = 15;

// Nothing but whole printouts, or nothing at all.
bool whole_printouts(const std::string& out) {
    if (out.size() % 31 != 0) return false;
    for (std::size_t at = 0; at < out.size(); at += 31)
        if (!well_formed(out.substr(at, 31))) return false;
    return true;
}

// The pixels of the box x0 <= x < x1, y0 <= y < y1.
std::vector<std::uint32_t> box(const image& shot, int x0, int y0, int x1, int y1) {
    std::vector<std::uint32_t> pixels;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) pixels.push_back(shot.at(x, y));
    return pixels;
}

// The counter box and the pixel row below it, which the digits may reach.
std::vector<std::uint32_t> counter(const image& shot) { return box(shot, 250, 140, 390, 161); }

bool blank(const std::vector<std::uint32_t>& pixels) {
    return std::all_of(pixels.begin(), pixels.end(), [](std::uint32_t p) { return p == black; });
}

bool bright_white(std::uint32_t p) {
    return (p >> 16 & 0xFF) > 0xC0 && (p >> 8 & 0xFF) > 0xC0 && (p & 0xFF) > 0xC0;
}
bool bright_red(std::uint32_t p) {
    return (p >> 16 & 0xFF) > 0xC0 && (p >> 8 & 0xFF) < 0x40 && (p & 0xFF) < 0x40;
}

template <typename Pixels, typename Test>
long count_of(const Pixels& pixels, Test test) {
    return std::count_if(pixels.begin(), pixels.end(), test);
}

// The game's environment: the compositor's socket and no X display, and no
// second-long pause that ThreadSanitizer otherwise takes before a process
// may end.
std::vector<xharness::env_change> game_env(const wharness::compositor& sway,
                                           std::vector<xharness::env_change> more = {}) {
    std::vector<xharness::env_change> env = sway.client_env();
    const char* tsan = std::getenv("TSAN_OPTIONS");
    env.push_back({"TSAN_OPTIONS", std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0"});
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// The game in its own sway, its window mapped and its first board printed.
class GameUnderSway : public testing::Test {
protected:
    void SetUp() override {
        game = std::make_unique<process>(std::vector<std::string>{PEXALIN_PATH}, game_env(sway));
        const auto found = sway.wait_view(game->pid(), generous);
        ASSERT_TRUE(found) << "the game's window never showed\n" << game->stderr_text();
        window = *found;
        first = next_printout(*game, generous);
        ASSERT_TRUE(well_formed(first)) << first << game->stderr_text();
        now = parse(first);
    }

    // Every ending here is one without an error: the game had nothing to
    // say (a sanitizer build's reports land here too).
    void TearDown() override {
        if (!game) return;
        game->kill();
        EXPECT_EQ(game->stderr_text(), "");
    }

    // Polls the window until it shows what want says of the picture; the
    // last picture stays in shot.
    bool see(const std::function<bool()>& want) {
        return xharness::wait_until(
            [&] {
                shot = sway.screenshot({window.surface.x, window.surface.y, width, height});
                return want();
            },
            generous);
    }

    // Waits for the first picture: a press earlier than that may come
    // before the window takes presses.
    void see_first_board() {
        ASSERT_TRUE(see([&] { return shows(shot, now) && !blank(counter(shot)); }))
            << "the window never showed the first board\n"
            << first;
        zero = counter(shot);
    }

    // Presses the drawing's pixel (x, y).
    void press(int x, int y) { sway.press_left(window.surface.x + x, window.surface.y + y); }

    // Presses the centre of cell (r, c) and checks the printout, the board
    // and the counter on the screen against the move rule.
    testing::AssertionResult play(int r, int c) {
        const auto count_before = counter(shot);
        press(50 * c + 25, 50 * r + 25);
        now = pressed(now, r, c);
        const std::string printout = next_printout(*game, generous);
        if (printout != text(now))
            return testing::AssertionFailure()
                   << "after a press on (" << r << ", " << c << ") printed\n"
                   << printout << "not\n"
                   << text(now);
        if (!see([&] { return shows(shot, now) && counter(shot) != count_before; }))
            return testing::AssertionFailure() << "the board or the counter did not follow the "
                                                  "press on ("
                                               << r << ", " << c << ")";
        return testing::AssertionSuccess();
    }

    // After an ending: what the test had not read of standard output is
    // whole printouts, or nothing.
    void expect_whole_printouts() {
        const std::string rest = game->pending_stdout();
        EXPECT_TRUE(whole_printouts(rest)) << "standard output ends in\n" << rest;
    }

    wharness::compositor sway;
    std::unique_ptr<process> game;
    wharness::view window;
    std::string first;
    board now;
    image shot;
    std::vector<std::uint32_t> zero;  // the counter at 0
};

TEST_F(GameUnderSway, ShowsTheBoardOfItsFirstPrintout) { see_first_board(); }

TEST_F(GameUnderSway, DrawsTheLabelsAndTheCounter) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(see([&] {
        // About half the strong pixels each has (some 200, 190 and 60): a
        // label cut short, or drawn in another colour, falls below.
        return count_of(box(shot, 275, 10, 336, 31), bright_red) > 100 &&
               count_of(box(shot, 262, 120, 335, 141), bright_white) > 100 &&
               count_of(box(shot, 300, 140, 320, 161), bright_white) > 30;
    })) << "RESET in red, MOVES: in white and the counter's 0 are not all there";
    // Between the labels the panel is black: nothing drawn twice, shifted or
    // scaled.
    const auto between = box(shot, 252, 40, width, 110);
    EXPECT_EQ(count_of(between, [](std::uint32_t p) { return p != black; }), 0);
}

TEST_F(GameUnderSway, IsTitledAndFloatsAtItsSize) {
    EXPECT_EQ(window.title, "Pexalin Game by Quorvel");
    EXPECT_EQ(window.app_id, "io.github.pexalin.pexalin");
    EXPECT_EQ(window.type, "floating_con") << "sway tiled the window";
    EXPECT_EQ(window.surface.width, width);
    EXPECT_EQ(window.surface.height, height);
    EXPECT_EQ(window.content_width, width);
    EXPECT_EQ(window.content_height, height);
}

TEST_F(GameUnderSway, APressFlipsTheCellAndItsNeighboursAndCounts) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    // The middle, a corner and an edge: five, three and four cells flip.
    for (auto [r, c] : {std::pair{2, 2}, {0, 0}, {4, 2}, {1, 4}}) ASSERT_TRUE(play(r, c));
}

TEST_F(GameUnderSway, ADoubleClickCountsOnce) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    sway.double_click(window.surface.x + 125, window.surface.y + 125);
    now = pressed(now, 2, 2);
    ASSERT_EQ(next_printout(*game, generous), text(now));
    ASSERT_TRUE(see([&] { return shows(shot, now) && counter(shot) != zero; }));
    const auto after_double_click = counter(shot);
    // Had the second press of the pair counted, its printout would come
    // before this press's, with the cell flipped back.
    ASSERT_TRUE(play(0, 0));

    // The counter after one press of a new game: what a double-click must
    // have shown.
    press(reset_x, reset_y);
    now = parse(next_printout(*game, generous));
    ASSERT_TRUE(see([&] { return counter(shot) == zero; }));
    ASSERT_TRUE(play(4, 4));
    EXPECT_EQ(counter(shot), after_double_click)
        << "the counter did not show 1 after a double-click";
}

TEST_F(GameUnderSway, ResetStartsANewGameWithTheCounterAtZero) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(play(2, 2));
    ASSERT_TRUE(play(0, 4));
    press(reset_x, reset_y);
    const std::string after_reset = next_printout(*game, generous);
    ASSERT_TRUE(well_formed(after_reset)) << after_reset;
    now = parse(after_reset);
    EXPECT_TRUE(see([&] { return shows(shot, now) && counter(shot) == zero; }))
        << "RESET did not show the new board with the counter at 0\n"
        << after_reset;
}

TEST_F(GameUnderSway, ClosedByTheCompositorEndsWithStatusZero) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(play(1, 1));
    sway.swaymsg({"[pid=" + std::to_string(game->pid()) + "]", "kill"});
    EXPECT_EQ(game->wait(generous), std::optional<int>(0));
    expect_whole_printouts();
}

TEST_F(GameUnderSway, EndsBySigterm) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(play(3, 1));
    ::kill(game->pid(), SIGTERM);
    EXPECT_EQ(game->wait(generous), std::optional<int>(128 + SIGTERM));
    expect_whole_printouts();
}

// However the compositor goes (ended as a session ends, or killed), the game
// says so in one line that names the display, and ends with status 1.
class CompositorGone : public GameUnderSway, public testing::WithParamInterface<int> {};

TEST_P(CompositorGone, EndsWithOneLineNamingTheDisplay) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(play(2, 3));
    sway.kill(GetParam());
    EXPECT_EQ(game->wait(generous), std::optional<int>(1));
    EXPECT_EQ(game->stderr_text(),
              "pexalin: lost the connection to the Wayland display " + sway.display() + "\n");
    expect_whole_printouts();
    game.reset();  // stderr is checked above, not as a clean ending's
}

INSTANTIATE_TEST_SUITE_P(Signals, CompositorGone, testing::Values(SIGTERM, SIGKILL),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "Ended" : "Killed");
                         });

// Where no surface can be had, the game must end, not play on in a window
// that shows nothing.
struct no_surface_case {
    const char* name;
    xharness::env_change setting;
};
void PrintTo(const no_surface_case& c, std::ostream* out) { *out << c.name; }

class WithoutASurface : public testing::TestWithParam<no_surface_case> {};

TEST_P(WithoutASurface, SaysSoInOneLineAndEnds) {
    wharness::compositor sway;
    process game({PEXALIN_PATH}, game_env(sway, {GetParam().setting}));
    ASSERT_EQ(game.wait(generous), std::optional<int>(1))
        << "the game went on without a surface to draw on";
    const std::string said = game.stderr_text();
    EXPECT_EQ(said.rfind("pexalin: ", 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.back(), '\n') << said;
    EXPECT_TRUE(said.find("surface") != std::string::npos ||
                said.find("window") != std::string::npos)
        << said;
    EXPECT_EQ(game.pending_stdout(), "");
}

INSTANTIATE_TEST_SUITE_P(
    GameUnderSwayStart, WithoutASurface,
    testing::Values(
        // SDL draws a Wayland window through EGL; without it there is no
        // surface to draw on.
        no_surface_case{"NoEgl", {"SDL_VIDEO_EGL_DRIVER", "/nonexistent/libEGL.so.1"}},
        // The player's own setting outweighs the layer's: SDL's Wayland
        // driver has no plain software surface to give instead.
        no_surface_case{"TextureSurfaceRefused", {"SDL_FRAMEBUFFER_ACCELERATION", "0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GameUnderSwayStart, WithAnXDisplayAsWellOpensOnX) {
    wharness::compositor sway;
    xharness::server x_server;
    process game({PEXALIN_PATH}, game_env(sway, {{"DISPLAY", x_server.display()}}));
    const Window on_x = xharness::find_window(x_server.connection(), game.pid(), generous);
    ASSERT_NE(on_x, None) << "no window on X\n" << game.stderr_text();
    // The first printout comes once the window is open: by then a window
    // under sway would be there too.
    ASSERT_TRUE(well_formed(next_printout(game, generous))) << game.stderr_text();
    EXPECT_FALSE(sway.find_view(game.pid())) << "the game opened a window under sway";
    xharness::close_window(x_server.connection(), on_x);
    EXPECT_EQ(game.wait(generous), std::optional<int>(0));
    EXPECT_EQ(game.stderr_text(), "");
}

}  // namespace
