// The game from end to end under KDE's KWin: pexalin in a private headless
// kwin_wayland at whole and fractional scales, pressed and touched through
// KWin's fake input, watched through its printouts, KWin's pictures and
// KWin's own list of windows; and on Xwayland as a Plasma session starts
// it, at the X resources' scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_view.h"
#include "clearing.h"
#include "kharness.h"
#include "wharness.h"
#include "xharness.h"

namespace {

using namespace std::chrono_literals;
using xharness::image;
using xharness::process;
using namespace board_view;

// For whatever a loaded machine may take: a wait that ends as soon as its
// condition holds, bounded only so that a fault fails instead of hanging.
constexpr auto generous = 30s;

constexpr int width = 390, height = 250;
constexpr const char* caption = "Pexalin Game by Quorvel";
constexpr const char* app_id = "io.github.pexalin.pexalin";

// A scale in 120ths, the unit of Wayland's fractional scales and of the
// game's canvas.
struct scale_case {
    const char* name;
    int n;  // the scale times 120
    double factor() const { return n / 120.0; }
};
void PrintTo(const scale_case& c, std::ostream* out) { *out << c.name; }
const scale_case scales[] = {{"At1", 120}, {"At1_25", 150}, {"At1_5", 180}, {"At2", 240}};
std::string name_of(const testing::TestParamInfo<scale_case>& info) { return info.param.name; }

// The cell a press at drawing pixel v (across or down) lands in, kept
// apart from the game's rule: cell i takes 50i + 1 to 50i + 49, the grid
// line on its right included; 0, 50, 100, 150 and 200 are in none.
int cell_of(int v) {
    for (int i = 0; i < 5; ++i)
        if (50 * i < v && v <= 50 * i + 49) return i;
    return -1;
}

// Where KWin puts a window's buffer on the output's device pixels: its
// logical position times the scale, rounded with halves up, as the game
// rounds its own edges (board_view::block_start).
int device_of(double x, int n) { return static_cast<int>(std::floor(x * n / 120.0 + 0.5)); }

// Where the drawing's pixel (0, 0) lies on a picture, and at what scale.
struct placement {
    int x = 0;  // device pixels
    int y = 0;
    int n = 120;
};

// The drawing's device pixels, as far as the picture holds them.
image drawing_in(const image& shot, const placement& at) {
    image part;
    part.width = std::max(0, std::min(block_start(width, at.n), shot.width - at.x));
    part.height = std::max(0, std::min(block_start(height, at.n), shot.height - at.y));
    for (int y = 0; y < part.height; ++y)
        for (int x = 0; x < part.width; ++x) part.pixels.push_back(shot.at(at.x + x, at.y + y));
    return part;
}

// Every device pixel of the board area is the colour of the drawing pixel
// whose block holds it, and those are the board's.
bool shows_at(const image& shot, const placement& at, const board& b) {
    const image part = drawing_in(shot, at);
    const int side = block_start(250, at.n);
    return part.width >= side && part.height >= side &&
           mixed_blocks120(part, at.n, 0, 0, 250, 250) == 0 &&
           shows(one_per_block120(part, at.n), b);
}

// How many device pixels of the board area are none of its three
// colours: a picture drawn at another scale and filtered to this one
// blends its edges.
long blended_pixels(const image& shot, const placement& at) {
    const image part = drawing_in(shot, at);
    const int side = block_start(250, at.n);
    long blended = 0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            if (x >= part.width || y >= part.height) return blended + 1;
            const std::uint32_t p = part.at(x, y);
            blended += p != black && p != yellow && p != grey;
        }
    return blended;
}

// The game's environment: the compositor's, then more, which replaces what
// it names.
std::vector<xharness::env_change> game_env(const kharness::compositor& kwin,
                                           const std::vector<xharness::env_change>& more = {}) {
    return xharness::game_environment(kwin.client_env(), more);
}

// The game in its own KWin, its window mapped and its first board printed.
class GameUnderKwin : public testing::Test {
protected:
    // A new KWin as with says, and the game in it (see open).
    void start(const kharness::settings& with, bool wayland_debug = false,
               const std::vector<xharness::env_change>& more = {}) {
        game.reset();
        kwin.reset();
        kwin.emplace(with);
        open(wayland_debug, more);
    }

    // The game in the KWin there is, with more in its environment; with a
    // log of its Wayland requests on standard error where wayland_debug.
    void open(bool wayland_debug, const std::vector<xharness::env_change>& more = {}) {
        debug = wayland_debug;
        std::vector<xharness::env_change> env = more;
        if (debug) env.push_back({"WAYLAND_DEBUG", "1"});
        game =
            std::make_unique<process>(std::vector<std::string>{PEXALIN_PATH}, game_env(*kwin, env));
        // A game that has ended will show no window: no use waiting.
        std::optional<kharness::window> found;
        xharness::wait_until(
            [&] {
                found = kwin->find_window(game->pid());
                return found || game->wait(0ms);
            },
            generous);
        ASSERT_TRUE(found) << "the game's window never showed\n" << game->stderr_text();
        window = *found;
        first = next_printout(*game, generous);
        ASSERT_TRUE(well_formed(first)) << first << game->stderr_text();
        now = parse(first);
        place();
    }

    // Where KWin shows the drawing on its pictures: a Wayland window's
    // surface at the output's scale, its position rounded to device pixels
    // as KWin rounds it.
    virtual void place() {
        const int n = static_cast<int>(std::lround(kwin->scale() * 120));
        at = {device_of(window.buffer.x, n), device_of(window.buffer.y, n), n};
    }

    // Every ending here is one without an error: the game had nothing to
    // say (a sanitizer build's reports land here too).
    void TearDown() override {
        if (!game) return;
        game->kill();
        if (!debug) {
            EXPECT_EQ(game->stderr_text(), "");
        }
    }

    // Polls KWin's pictures until want says yes; the last one stays in shot.
    bool see(const std::function<bool()>& want) {
        return xharness::wait_until(
            [&] {
                shot = kwin->screenshot();
                return want();
            },
            generous);
    }

    // Waits for the first picture: a press earlier than that may come
    // before the window takes presses.
    void see_first_board() {
        ASSERT_TRUE(see([&] { return shows_at(shot, at, now); }))
            << "the window never showed the first board at (" << at.x << ", " << at.y << "), scale "
            << at.n << "/120: " << blended_pixels(shot, at) << " blended pixels on the board\n"
            << first;
    }

    // Where on the desktop, in KWin's logical pixels, the drawing's pixel
    // (x, y) is. KWin puts its pointer on whole logical pixels (it rounds
    // what fake input asks), so a Wayland window sees whole ones too.
    virtual std::pair<double, double> on_desktop(int x, int y) const {
        return {window.buffer.x + x, window.buffer.y + y};
    }

    // Presses as near the drawing's pixel (x, y) as KWin's pointer goes:
    // the drawing pixel the game should take it for.
    virtual std::pair<int, int> press(int x, int y) {
        const auto [dx, dy] = on_desktop(x, y);
        kwin->press_left(dx, dy);
        return {x, y};
    }

    // Presses the drawing's pixel (x, y) and checks the printout and the
    // board on the screen against the move rule: the pixel's cell and its
    // neighbours flip, or nothing where the pixel lies in no cell.
    testing::AssertionResult play_at(int x, int y) {
        const auto [px, py] = press(x, y);
        const int r = cell_of(py), c = cell_of(px);
        if (r >= 0 && c >= 0) now = pressed(now, r, c);
        const std::string printout = next_printout(*game, generous);
        if (printout != text(now))
            return testing::AssertionFailure() << "after a press at (" << px << ", " << py
                                               << "), in cell (" << r << ", " << c << "), printed\n"
                                               << printout << "not\n"
                                               << text(now);
        if (!see([&] { return shows_at(shot, at, now); }))
            return testing::AssertionFailure()
                   << "the board did not follow the press at (" << px << ", " << py << ")";
        return testing::AssertionSuccess();
    }
    testing::AssertionResult play(int r, int c) { return play_at(50 * c + 25, 50 * r + 25); }

    // The game's WAYLAND_DEBUG log read as far as want needs: the log
    // comes on a pipe, read while the harness waits on the game.
    kharness::surface_log logged(const std::function<bool(const kharness::surface_log&)>& want) {
        kharness::surface_log said;
        xharness::wait_until(
            [&] {
                game->wait(10ms);
                said = kharness::read_surface_log(game->stderr_text());
                return want(said);
            },
            generous);
        return said;
    }

    // After an ending: what the test had not read of standard output is
    // whole printouts, or nothing.
    void expect_whole_printouts() {
        const std::string rest = game->pending_stdout();
        EXPECT_TRUE(whole_printouts(rest)) << "standard output ends in\n" << rest;
    }

    // Destroyed after the game, which is killed before its compositor.
    std::optional<kharness::compositor> kwin;
    std::unique_ptr<process> game;
    bool debug = false;
    kharness::window window;
    placement at;
    std::string first;
    board now;
    image shot;
};

// ---- on Wayland, at each scale ----

class GameAtScale : public GameUnderKwin, public testing::WithParamInterface<scale_case> {
protected:
    void SetUp() override { start(settings(), wants_log()); }
    kharness::settings settings() const {
        kharness::settings with;
        with.scale = GetParam().factor();
        return with;
    }
    virtual bool wants_log() const { return false; }
};

TEST_P(GameAtScale, HasItsCaptionAppIdAndKwinsTitleBar) {
    EXPECT_EQ(window.caption, caption);
    EXPECT_EQ(window.desktop_file_name, app_id);
    EXPECT_EQ(window.buffer.width, width);
    EXPECT_EQ(window.buffer.height, height);
    // KWin's own title bar above the surface: the window asked for none of
    // its own.
    EXPECT_GT(window.frame.height, window.buffer.height) << "no server-side title bar";
    EXPECT_LT(window.frame.y, window.buffer.y);
}

TEST_P(GameAtScale, ShowsTheBoardOfItsPrintoutWithNoBlendedPixel) {
    see_first_board();
    EXPECT_EQ(blended_pixels(shot, at), 0);
}

TEST_P(GameAtScale, APressFlipsTheCellAndItsNeighbours) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    // The middle, a corner and an edge: five, three and four cells flip.
    for (auto [r, c] : {std::pair{2, 2}, {0, 0}, {4, 2}, {1, 4}}) ASSERT_TRUE(play(r, c));
    // The first drawing pixel that counts in cell (1, 3) and the last in
    // cell (3, 1): a press taken a pixel up or left of the first, or down
    // or right of the last, lands in no cell.
    ASSERT_TRUE(play_at(151, 51));
    ASSERT_TRUE(play_at(99, 199));
}

TEST_P(GameAtScale, ClosedByKwinEndsWithStatusZero) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(play(1, 1));
    kwin->close_window(game->pid());
    EXPECT_EQ(game->wait(generous), std::optional<int>(0));
    expect_whole_printouts();
}

INSTANTIATE_TEST_SUITE_P(, GameAtScale, testing::ValuesIn(scales), name_of);

// What the game asks of KWin, read from its WAYLAND_DEBUG log.
class GameAtScaleLogged : public GameAtScale {
protected:
    bool wants_log() const override { return true; }
};

// Drawn at the output's own scale, fractional ones too: buffers of
// round(390 f) x round(250 f) device pixels, shown at 390 x 250 logical
// ones through the surface's viewport, the buffer scale left at 1. A
// buffer at the whole scale above (2 at 1.25 or 1.5), shrunk by KWin,
// blends every edge of the board.
TEST_P(GameAtScaleLogged, DrawsBuffersOfTheOutputsDevicePixels) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    const int n = GetParam().n;
    // The picture seen was attached: its request is in the log already.
    const kharness::surface_log said =
        logged([](const kharness::surface_log& s) { return !s.attached.empty(); });
    ASSERT_FALSE(said.attached.empty()) << "no buffer attached to the window's surface";
    for (const kharness::surface_log::size& s : said.attached) {
        EXPECT_EQ(s.width, block_start(width, n));
        EXPECT_EQ(s.height, block_start(height, n));
    }
    ASSERT_FALSE(said.viewport_destinations.empty()) << "no viewport's destination set";
    for (const kharness::surface_log::size& s : said.viewport_destinations) {
        EXPECT_EQ(s.width, width);
        EXPECT_EQ(s.height, height);
    }
    for (int s : said.buffer_scales) EXPECT_EQ(s, 1) << "a buffer scale of " << s;
}

// KWin draws the frame: the window asked for the server-side mode and KWin
// configured it so; the window made no bar of its own, and nothing of a
// decoration library, nor of the drawing and text libraries a plugin of one
// brings, is in the process.
TEST_P(GameAtScaleLogged, LeavesTheFrameToKwinAndMapsNoDecorationLibrary) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    game->wait(10ms);  // reads what is waiting on the pipes
    bool asked = false, configured = false;
    for (const wharness::message& m : wharness::protocol_log(game->stderr_text())) {
        if (m.request && m.interface == "zxdg_toplevel_decoration_v1" && m.name == "set_mode")
            asked = m.args == std::vector<std::string>{"2"};
        if (!m.request && m.interface == "zxdg_toplevel_decoration_v1" && m.name == "configure")
            configured = m.args == std::vector<std::string>{"2"};
        EXPECT_FALSE(m.request && m.interface == "wl_subcompositor" && m.name == "get_subsurface")
            << "a bar of its own";
    }
    EXPECT_TRUE(asked) << "the window asked for no server-side frame";
    EXPECT_TRUE(configured) << "KWin did not configure the frame server-side";
    std::string names;
    for (const std::string& name :
         wharness::libraries_mapped(game->pid(), wharness::decoration_libraries))
        names += " " + name;
    EXPECT_EQ(names, "") << "the game has mapped";
}

INSTANTIATE_TEST_SUITE_P(, GameAtScaleLogged, testing::ValuesIn(scales), name_of);

// ---- KWin without frames: the window's own title bar ----

// KWin with no decoration plugin draws no frames and answers the decoration
// protocol client-side: the window draws its own bar, here at a fractional
// scale, and KWin's fake input taps it.
class GameWithItsOwnBarUnderKwin : public GameUnderKwin {
protected:
    void SetUp() override {
        kharness::settings with;
        with.scale = 1.5;
        with.no_frames = true;
        start(with, true);
    }

    std::vector<wharness::message> log() {
        game->wait(10ms);  // reads what is waiting on the pipes
        return wharness::protocol_log(game->stderr_text());
    }
    bool asked(const char* interface, const char* name) {
        return xharness::wait_until(
            [&] {
                for (const wharness::message& m : log())
                    if (m.request && m.interface == interface && m.name == name) return true;
                return false;
            },
            generous);
    }
    // A tap at the bar's logical (x, y).
    void tap_bar(double x, double y) {
        kwin->touch_down(1, window.buffer.x + x, window.buffer.y - 32 + y);
        kwin->touch_frame();
        kwin->touch_up(1);
        kwin->touch_frame();
    }
};

// Told client-side, the window draws its bar above the drawing area, in
// whole device pixels at 1.5: 48 rows of the bar's colours right above the
// board's first row, its border the last of them, a buffer of 585 x 48
// shown at 390 x 32 through a viewport; the board below as crisp as ever,
// and played. A tap on the close button ends the game as the close does:
// status 0, its printouts whole.
TEST_F(GameWithItsOwnBarUnderKwin, DrawsItsBarInWholeDevicePixelsAndPlays) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    bool client_side = false, bar_buffer = false, bar_viewport = false;
    for (const wharness::message& m : log()) {
        if (!m.request && m.interface == "zxdg_toplevel_decoration_v1" && m.name == "configure")
            client_side = m.args == std::vector<std::string>{"1"};
        if (m.request && m.interface == "wl_shm_pool" && m.name == "create_buffer" &&
            m.args.size() == 6 && m.args[2] == "585" && m.args[3] == "48")
            bar_buffer = true;
        if (m.request && m.interface == "wp_viewport" && m.name == "set_destination" &&
            m.args == std::vector<std::string>{"390", "32"})
            bar_viewport = true;
    }
    EXPECT_TRUE(client_side) << "KWin did not answer client-side";
    EXPECT_TRUE(bar_buffer) << "no bar of 585 x 48 device pixels";
    EXPECT_TRUE(bar_viewport) << "the bar is not shown at 390 x 32";
    // The window, as KWin counts it, is the bar and the drawing area.
    EXPECT_EQ(window.frame.width, width);
    EXPECT_EQ(window.frame.height, height + 32);
    EXPECT_EQ(window.buffer.y - window.frame.y, 32);
    // Active, the bar's face is #ebebeb; its border row #d6d6d6.
    ASSERT_GE(at.y, 48);
    const int x = at.x + 30;
    for (int row = at.y - 48; row < at.y - 1; ++row)
        EXPECT_EQ(shot.at(x, row) & 0xFFFFFF, 0xEBEBEBu) << "row " << row - at.y;
    EXPECT_EQ(shot.at(x, at.y - 1) & 0xFFFFFF, 0xD6D6D6u);
    EXPECT_EQ(blended_pixels(shot, at), 0);
    ASSERT_TRUE(play(2, 2));
    ASSERT_TRUE(play(0, 0));
    tap_bar(390 - 16, 16);
    EXPECT_EQ(game->wait(generous), std::optional<int>(0));
    expect_whole_printouts();
}

// A touch dragged along the bar moves the window; a tap on the minimize
// button asks to minimize it, and the game plays on.
TEST_F(GameWithItsOwnBarUnderKwin, IsDraggedAndMinimizedByTouch) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    kwin->touch_down(1, window.buffer.x + 60, window.buffer.y - 16);
    kwin->touch_frame();
    for (int step = 1; step <= 5; ++step) {
        kwin->touch_motion(1, window.buffer.x + 60 + 4 * step, window.buffer.y - 16 + 2 * step);
        kwin->touch_frame();
    }
    kwin->touch_up(1);
    kwin->touch_frame();
    EXPECT_TRUE(asked("xdg_toplevel", "move"));
    window = *kwin->find_window(game->pid());
    tap_bar(390 - 48, 16);
    EXPECT_TRUE(asked("xdg_toplevel", "set_minimized"));
    EXPECT_FALSE(game->wait(100ms)) << "the game ended";
}

// ---- the output's scale changed while the game runs ----

class GameUnderKwinRescaled : public GameUnderKwin {
protected:
    void SetUp() override {
        kharness::settings with;
        with.scale = 1.5;
        start(with);
    }
};

// From 1.5 to 1, then to 1.25: the window draws its picture anew at each,
// crisp, at the output's device pixels. The game sees nothing of it: no
// new game and no press, so no printout; the next press goes on from where
// the game was.
TEST_F(GameUnderKwinRescaled, DrawsAnewAtEachScaleWithoutAPrintout) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(play(2, 2));
    const std::pair<int, int> next_cells[] = {{0, 4}, {4, 1}};
    int round = 0;
    for (double s : {1.0, 1.25}) {
        kwin->set_scale(s);
        // KWin may move the window to keep it on the output: where it
        // lies is read again with each picture.
        const bool redrawn = see([&] {
            const auto found = kwin->find_window(game->pid());
            if (!found) return false;
            window = *found;
            place();
            return shows_at(shot, at, now);
        });
        ASSERT_TRUE(redrawn) << "at scale " << s << " the board is not drawn anew, "
                             << blended_pixels(shot, at) << " pixels blended\n"
                             << text(now);
        EXPECT_EQ(blended_pixels(shot, at), 0);
        // Had the change started a new game or counted a press, its
        // printout would come before this press's.
        const auto [r, c] = next_cells[round++];
        ASSERT_TRUE(play(r, c)) << "at scale " << s;
    }
}

// Two presses right after the output's scale changes, the second 30 ms
// after the first on a far cell. The window is at work then (its picture
// drawn anew, the arrow made again at the new size from the cursor theme)
// and may read both presses in one go; the game was waiting all along, so
// both are its. Going from 1 to 1.5 the arrow's images double in size.
class PressedAsTheScaleChanges : public GameUnderKwin {
protected:
    void SetUp() override {
        kharness::settings with;
        // Room for the window at both scales, so that KWin need not move it.
        with.width = 1200;
        with.height = 900;
        start(with);
        see_first_board();
        ASSERT_FALSE(HasFatalFailure());
        // Where the window lies at each scale, learnt once: a press right
        // after a change has no time to ask KWin.
        for (double s : {1.5, 1.0}) {
            kwin->set_scale(s);
            const auto found = kwin->wait_window(game->pid(), generous);
            ASSERT_TRUE(found);
            (s == 1.0 ? at_1 : at_1_5) = *found;
        }
        window = at_1;
        place();
    }

    // The output at scale s, then the two presses at once.
    void change_and_press(double s, std::pair<int, int> first, std::pair<int, int> second) {
        kwin->set_scale(s);
        window = s == 1.0 ? at_1 : at_1_5;
        place();
        for (auto [r, c] : {first, second}) {
            const auto [x, y] = on_desktop(50 * c + 25, 50 * r + 25);
            kwin->press_left(x, y);
            std::this_thread::sleep_for(30ms);
        }
    }

    kharness::window at_1;
    kharness::window at_1_5;
};

TEST_F(PressedAsTheScaleChanges, EveryPressIsHandled) {
    const std::pair<int, int> pairs[][2] = {
        {{0, 0}, {4, 4}}, {{4, 0}, {0, 4}}, {{2, 2}, {0, 0}}, {{0, 4}, {4, 1}}, {{3, 3}, {1, 0}}};
    for (int round = 0; round < 5; ++round)
        for (double s : {1.5, 1.0}) {
            const auto& presses = pairs[round];
            change_and_press(s, presses[0], presses[1]);
            for (auto [r, c] : presses) {
                now = pressed(now, r, c);
                ASSERT_EQ(next_printout(*game, generous), text(now))
                    << "round " << round + 1 << ", at scale " << s << ": the press on (" << r
                    << ", " << c << ") was not handled";
            }
        }
    ASSERT_TRUE(see([&] { return shows_at(shot, at, now); }));
}

// The same two presses during the win message: the game is busy, and only
// the last is handled, as the first press of the next game.
TEST_F(PressedAsTheScaleChanges, DuringTheWinMessageOnlyTheLastIsHandled) {
    const auto presses = clearing(now.tab);
    ASSERT_TRUE(presses && !presses->empty()) << "no way to clear\n" << text(now);
    for (std::size_t i = 0; i + 1 < presses->size(); ++i)
        ASSERT_TRUE(play((*presses)[i] / 5, (*presses)[i] % 5));
    const int last = presses->back();
    press(50 * (last % 5) + 25, 50 * (last / 5) + 25);
    ASSERT_EQ(next_printout(*game, generous), text(board{})) << "the last press did not win";
    change_and_press(1.5, {0, 0}, {4, 4});
    const std::string next = next_printout(*game, generous);
    ASSERT_TRUE(well_formed(next)) << "no new game after the win\n" << next;
    now = pressed(parse(next), 4, 4);
    ASSERT_EQ(next_printout(*game, generous), text(now)) << "the last press was not handled";
    // Had the first press been handled too, its printout would come before
    // this press's.
    ASSERT_TRUE(play(2, 2));
}

// ---- touch ----

class GameTouchedUnderKwin : public GameUnderKwin, public testing::WithParamInterface<scale_case> {
protected:
    // The harness's fake-input client is connected before the game starts,
    // so that the seat has touch when the game binds it.
    void SetUp() override {
        kharness::settings with;
        with.scale = GetParam().factor();
        start(with);
    }
};

// A tap (down, frame, up, frame) on cell (2, 2) flips its cross, as a
// press does.
TEST_P(GameTouchedUnderKwin, ATapFlipsTheCellAndItsNeighbours) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    const auto [x, y] = on_desktop(125, 125);
    kwin->touch_down(0, x, y);
    kwin->touch_frame();
    kwin->touch_up(0);
    kwin->touch_frame();
    now = pressed(now, 2, 2);
    ASSERT_EQ(next_printout(*game, generous), text(now)) << "the tap did not press (2, 2)";
    EXPECT_TRUE(see([&] { return shows_at(shot, at, now); }));
}

// The first finger presses; a second one put down on another cell while
// the first is still down presses nothing.
TEST_P(GameTouchedUnderKwin, ASecondTouchPointPressesNothing) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    const auto [x1, y1] = on_desktop(75, 175);  // cell (3, 1)
    const auto [x2, y2] = on_desktop(225, 25);  // cell (0, 4)
    kwin->touch_down(0, x1, y1);
    kwin->touch_frame();
    kwin->touch_down(1, x2, y2);
    kwin->touch_frame();
    kwin->touch_motion(1, x2 + 1, y2 + 1);
    kwin->touch_frame();
    kwin->touch_up(1);
    kwin->touch_frame();
    kwin->touch_up(0);
    kwin->touch_frame();
    now = pressed(now, 3, 1);
    ASSERT_EQ(next_printout(*game, generous), text(now)) << "the first finger did not press (3, 1)";
    // Had the second finger pressed, its printout would come before this
    // press's.
    ASSERT_TRUE(play(2, 2));
}

INSTANTIATE_TEST_SUITE_P(, GameTouchedUnderKwin,
                         testing::Values(scale_case{"At1", 120}, scale_case{"At1_5", 180}),
                         name_of);

// ---- activation ----

// Started from a launcher, the game is handed an activation token in
// XDG_ACTIVATION_TOKEN: it asks KWin to activate its window with it, and
// takes the variable out of its environment, so that no program it might
// start takes the token for its own.
class GameActivatedUnderKwin : public GameUnderKwin {
protected:
    void SetUp() override {
        kwin.emplace();
        token = kwin->activation_token();
        ASSERT_FALSE(token.empty());
        open(true, {{"XDG_ACTIVATION_TOKEN", token}});
    }
    std::string token;
};

TEST_F(GameActivatedUnderKwin, HandsTheTokenToKwin) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    const kharness::surface_log said =
        logged([](const kharness::surface_log& s) { return !s.activation_tokens.empty(); });
    ASSERT_EQ(said.activation_tokens.size(), 1u) << "xdg_activation_v1.activate was not sent once";
    EXPECT_EQ(said.activation_tokens[0], token);
}

// The environment a process was started with stays in /proc/PID/environ
// whatever it unsets later, so a program on the graphics layer says what
// getenv finds once its window is open.
TEST(GameActivatedUnderKwinStart, TheTokenIsGoneFromTheEnvironment) {
    kharness::compositor kwin;
    const std::string token = kwin.activation_token();
    process probe({ENVIRONMENT_PROBE_PATH}, game_env(kwin, {{"XDG_ACTIVATION_TOKEN", token}}));
    const auto said = probe.read_line(generous);
    EXPECT_EQ(said, std::optional<std::string>("no XDG_ACTIVATION_TOKEN")) << probe.stderr_text();
    probe.kill();
    EXPECT_EQ(probe.stderr_text(), "");
}

// ---- on Xwayland, as a Plasma session starts the game ----

// Plasma's default: Xwayland drawn at the desktop's scale ([Xwayland]
// Scale in kwinrc) with Xft.dpi at 96 times it in the X resources. The
// game, given both DISPLAY and WAYLAND_DISPLAY, takes X and draws at 1.5:
// 585 x 375 of Xwayland's pixels, which are the output's device pixels,
// 390 x 250 logical ones.
class GameOnXwayland : public GameUnderKwin {
protected:
    void SetUp() override {
        kharness::settings with;
        with.scale = 1.5;
        with.xwayland = true;
        with.xwayland_scale = 1.5;
        start_x(with);
    }

    void start_x(const kharness::settings& with) {
        kwin.emplace(with);
        kwin->merge_x_resources("Xft.dpi: 144\n");
        game = std::make_unique<process>(std::vector<std::string>{PEXALIN_PATH}, game_env(*kwin));
        Display* x = kwin->x_connection();
        on_x = xharness::find_window(x, game->pid(), generous);
        ASSERT_NE(on_x, None) << "no window on Xwayland\n" << game->stderr_text();
        // The window lies where it will stay once KWin has put it in its
        // frame, below the title bar.
        ASSERT_TRUE(xharness::wait_until(
            [&] {
                Window root = None, parent = None, *children = nullptr;
                unsigned int count = 0;
                if (XQueryTree(x, on_x, &root, &parent, &children, &count) && children)
                    XFree(children);
                return parent != None && parent != root;
            },
            generous))
            << "KWin never framed the game's window";
        const auto found = kwin->wait_window(game->pid(), generous);
        ASSERT_TRUE(found) << "KWin does not list the game's window";
        window = *found;
        first = next_printout(*game, generous);
        ASSERT_TRUE(well_formed(first)) << first << game->stderr_text();
        now = parse(first);
        place();
    }

    void place() override {
        const xharness::rect r = xharness::geometry(kwin->x_connection(), on_x);
        at = {r.x, r.y, 180};
    }

    // KWin moves X's pointer by whole logical pixels, which are 1.5 of
    // Xwayland's: the pointer goes to the logical pixel nearest the middle
    // of the drawing pixel's block, and where Xwayland puts it says which
    // drawing pixel the game should take the press for.
    std::pair<int, int> press(int x, int y) override {
        auto middle = [&](int origin, int v) {
            return std::round((origin + (block_start(v, at.n) + block_start(v + 1, at.n)) / 2.0) /
                              1.5);
        };
        kwin->press_left(middle(at.x, x), middle(at.y, y));
        Window root = None, child = None;
        int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
        unsigned int buttons = 0;
        XQueryPointer(kwin->x_connection(), on_x, &root, &child, &root_x, &root_y, &window_x,
                      &window_y, &buttons);
        return {drawing_size(window_x, at.n), drawing_size(window_y, at.n)};
    }

    Window on_x = None;
};

TEST_F(GameOnXwayland, TakesXAndShowsTheBoardAtTheDesktopsScale) {
    EXPECT_EQ(window.caption, caption);
    // 390 logical pixels wide on KWin's desktop, its title bar's width.
    EXPECT_EQ(window.buffer.width, width);
    const xharness::rect r = xharness::geometry(kwin->x_connection(), on_x);
    EXPECT_EQ(r.width, 585);
    // Framed, the window is a pixel taller than it asked (376): KWin rounds
    // the frame's logical height of 37⅓ + 250 up.
    EXPECT_TRUE(r.height == 375 || r.height == 376) << "the window is " << r.height << " high";
    see_first_board();
    EXPECT_EQ(blended_pixels(shot, at), 0);
}

TEST_F(GameOnXwayland, APressFlipsTheCellUnderThePointer) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    for (auto [r, c] : {std::pair{2, 2}, {0, 0}, {4, 3}}) ASSERT_TRUE(play(r, c));
    // Next to the grid lines, where Xwayland's pixels of one drawing pixel
    // and the next meet.
    for (auto [x, y] : {std::pair{151, 51}, {99, 199}, {150, 50}, {200, 100}})
        ASSERT_TRUE(play_at(x, y));
}

}  // namespace
