// The game from end to end under a real Wayland compositor: pexalin in a
// private headless sway, pressed through wayvnc's pointer, watched through
// its printouts, grim's pictures and sway's tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "address_space.h"
#include "board_view.h"
#include "clearing.h"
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

// The pixels of the box x0 <= x < x1, y0 <= y < y1.
std::vector<std::uint32_t> box(const image& shot, int x0, int y0, int x1, int y1) {
    std::vector<std::uint32_t> pixels;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) pixels.push_back(shot.at(x, y));
    return pixels;
}

// The counter box and the pixel row below it, which the digits may reach.
std::vector<std::uint32_t> counter(const image& shot) { return box(shot, 250, 140, 390, 161); }
// The same in a picture at scale, at its device pixels.
std::vector<std::uint32_t> counter_at(const image& shot, int scale) {
    return box(shot, 250 * scale, 140 * scale, 390 * scale, 161 * scale);
}

// Everything right of the board: the labels and the counter.
std::vector<std::uint32_t> panel(const image& shot) { return box(shot, 250, 0, width, height); }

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

// RESET in red, MOVES: in white and the counter's 0, at one pixel a
// drawing pixel. About half the strong pixels each has (some 200, 190 and
// 60): a label cut short, or drawn in another colour, falls below.
bool labels_drawn(const image& shot) {
    return count_of(box(shot, 275, 10, 336, 31), bright_red) > 100 &&
           count_of(box(shot, 262, 120, 335, 141), bright_white) > 100 &&
           count_of(box(shot, 300, 140, 320, 161), bright_white) > 30;
}

// Between the labels the panel is black: nothing drawn twice, shifted or
// scaled.
long drawn_between_the_labels(const image& shot) {
    return count_of(box(shot, 252, 40, width, 110), [](std::uint32_t p) { return p != black; });
}

// The libraries of SDL, EGL, OpenGL and Mesa's drivers and buffer manager
// that process pid has mapped, by file name.
std::set<std::string> gl_libraries(pid_t pid) {
    std::set<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t path = line.find('/');
        if (path == std::string::npos) continue;
        const std::string name = std::filesystem::path(line.substr(path)).filename();
        auto starts = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
        const std::size_t dri = name.find("_dri.so");
        // libGL covers libGLX, libGLdispatch and libGLESv2 too.
        if (starts("libSDL2") || starts("libEGL") || starts("libGL") || starts("libLLVM") ||
            starts("libglapi") || starts("libgbm") ||
            (dri != std::string::npos && dri + 7 == name.size()))
            found.insert(name);
    }
    return found;
}

// The game's environment: the compositor's socket and no X display, then
// more, which replaces what it names.
std::vector<xharness::env_change> game_env(const wharness::compositor& sway,
                                           const std::vector<xharness::env_change>& more = {}) {
    return xharness::game_environment(sway.client_env(), more);
}

std::string lost_line(const wharness::compositor& sway) {
    return "pexalin: lost the connection to the Wayland display " + sway.display() + "\n";
}

// The game in its own sway, its window mapped and its first board printed.
class GameUnderSway : public testing::Test {
protected:
    void SetUp() override { start(); }

    // A new sway with its output at scale, and the game in it with more in
    // its environment. A game started before is ended first.
    void start(int scale = 1, const std::vector<xharness::env_change>& more = {}) {
        game.reset();
        sway.reset();
        sway.emplace(scale);
        game = std::make_unique<process>(std::vector<std::string>{PEXALIN_PATH},
                                         game_env(*sway, more));
        // A game that has ended will show no window: no use waiting.
        std::optional<wharness::view> found;
        xharness::wait_until(
            [&] {
                found = sway->find_view(game->pid());
                return found || game->wait(0ms);
            },
            generous);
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
    // last picture stays in shot, in the output's device pixels.
    bool see(const std::function<bool()>& want) {
        return xharness::wait_until(
            [&] {
                shot = sway->screenshot({window.surface.x, window.surface.y, width, height});
                return want();
            },
            generous);
    }

    // The last picture at one pixel a drawing pixel, whatever the scale.
    image drawing() const { return one_per_block(shot, sway->scale()); }

    // Waits for the first picture: a press earlier than that may come
    // before the window takes presses.
    void see_first_board() {
        ASSERT_TRUE(see([&] { return shows(drawing(), now) && !blank(counter(drawing())); }))
            << "the window never showed the first board\n"
            << first;
        zero = counter(drawing());
    }

    // Presses the drawing's pixel (x, y): at the top-left device pixel of
    // its block.
    void press(int x, int y) {
        const xharness::rect on_output = sway->device_pixels(window.surface);
        sway->press_left(on_output.x + x * sway->scale(), on_output.y + y * sway->scale());
    }

    // Presses the centre of cell (r, c) and checks the printout, the board
    // and the counter on the screen against the move rule.
    testing::AssertionResult play(int r, int c) {
        const auto count_before = counter(drawing());
        press(50 * c + 25, 50 * r + 25);
        now = pressed(now, r, c);
        const std::string printout = next_printout(*game, generous);
        if (printout != text(now))
            return testing::AssertionFailure()
                   << "after a press on (" << r << ", " << c << ") printed\n"
                   << printout << "not\n"
                   << text(now);
        if (!see([&] {
                const image d = drawing();
                return shows(d, now) && counter(d) != count_before;
            }))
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

    // Destroyed after the game, which is killed before its compositor.
    std::optional<wharness::compositor> sway;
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
    EXPECT_TRUE(see([&] { return labels_drawn(shot); }))
        << "RESET in red, MOVES: in white and the counter's 0 are not all there";
    EXPECT_EQ(drawn_between_the_labels(shot), 0);
}

// The window is the layer's own, in shared-memory buffers, and its text
// FreeType's: no SDL, EGL, OpenGL or Mesa driver (with llvmpipe's LLVM, tens
// of megabytes) in the process.
TEST_F(GameUnderSway, MapsNoLibraryOfSdlEglGlOrMesa) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    const std::set<std::string> mapped = gl_libraries(game->pid());
    std::string names;
    for (const std::string& name : mapped) names += " " + name;
    EXPECT_TRUE(mapped.empty()) << "the game has mapped" << names;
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
    sway->double_click(window.surface.x + 125, window.surface.y + 125);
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
    sway->swaymsg({"[pid=" + std::to_string(game->pid()) + "]", "kill"});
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
    sway->kill(GetParam());
    EXPECT_EQ(game->wait(generous), std::optional<int>(1));
    EXPECT_EQ(game->stderr_text(), lost_line(*sway));
    expect_whole_printouts();
    game.reset();  // stderr is checked above, not as a clean ending's
}

// The game sleeps through the win message in the layer; the window must
// notice the loss meanwhile, and the game end there, without a next game.
TEST_P(CompositorGone, DuringTheWinMessageEndsTheGameThere) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    const auto presses = clearing(now.tab);
    ASSERT_TRUE(presses && !presses->empty()) << "no way to clear\n" << text(now);
    for (std::size_t i = 0; i + 1 < presses->size(); ++i)
        ASSERT_TRUE(play((*presses)[i] / 5, (*presses)[i] % 5));
    const int last = presses->back();
    press(50 * (last % 5) + 25, 50 * (last / 5) + 25);
    ASSERT_EQ(next_printout(*game, generous), text(board{})) << "the last press did not win";
    ASSERT_TRUE(see([&] { return shows_win(drawing()); })) << "no \"YOU WIN!\" on the screen";
    sway->kill(GetParam());
    EXPECT_EQ(game->wait(generous), std::optional<int>(1));
    EXPECT_EQ(game->stderr_text(), lost_line(*sway));
    EXPECT_EQ(game->pending_stdout(), "") << "the game went on after its compositor had gone";
    game.reset();
}

INSTANTIATE_TEST_SUITE_P(Signals, CompositorGone, testing::Values(SIGTERM, SIGKILL),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "Ended" : "Killed");
                         });

// The compositor killed as a press's answer is under way: before the press
// has reached the game, while the game handles it, or as its picture is
// sent (the printout comes just before). Each moment is tried on a few
// games, to land at different points.
struct in_flight_case {
    const char* name;
    bool from_the_printout;  // false: from the press
    int delay_ms;
};
void PrintTo(const in_flight_case& c, std::ostream* out) { *out << c.name; }

class KilledWithAPictureInFlight : public GameUnderSway,
                                   public testing::WithParamInterface<in_flight_case> {};

TEST_P(KilledWithAPictureInFlight, EndsWithOneLineAndWholePrintouts) {
    const in_flight_case& when = GetParam();
    const std::pair<int, int> cells[] = {{2, 2}, {0, 4}, {4, 1}};
    for (std::size_t round = 0; round < std::size(cells); ++round) {
        // The first game is SetUp's; each next one has a sway of its own.
        if (round > 0) start();
        ASSERT_FALSE(HasFatalFailure());
        see_first_board();
        ASSERT_FALSE(HasFatalFailure());
        const auto [r, c] = cells[round];
        press(50 * c + 25, 50 * r + 25);
        std::string answer;
        if (when.from_the_printout) answer = next_printout(*game, generous);
        std::this_thread::sleep_for(std::chrono::milliseconds(when.delay_ms));
        sway->kill(SIGKILL);
        EXPECT_EQ(game->wait(generous), std::optional<int>(1)) << "the press on " << r << ", " << c;
        EXPECT_EQ(game->stderr_text(), lost_line(*sway));
        // The press was lost with the compositor, or answered in whole.
        const std::string out = answer + game->pending_stdout();
        EXPECT_TRUE(out == text(pressed(now, r, c)) || (out.empty() && !when.from_the_printout))
            << "after the press on " << r << ", " << c << " standard output ends in\n"
            << out;
        game.reset();  // its ending is checked above
        if (HasFailure()) return;
    }
}

// A press takes some 25 ms from wayvnc to the game's printout here.
INSTANTIATE_TEST_SUITE_P(, KilledWithAPictureInFlight,
                         testing::Values(in_flight_case{"RightAfterThePress", false, 0},
                                         in_flight_case{"AsThePressArrives", false, 25},
                                         in_flight_case{"AsTheAnswerIsPrinted", true, 0},
                                         in_flight_case{"OneMsAfterTheAnswer", true, 1},
                                         in_flight_case{"FiveMsAfterTheAnswer", true, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// The window is the layer's own, on shared memory: where EGL cannot start,
// or a setting of SDL's would refuse what SDL's window needs, it plays all
// the same.
struct unused_setting_case {
    const char* name;
    const char* variable;
    const char* value;  // nullptr: an empty folder
};
void PrintTo(const unused_setting_case& c, std::ostream* out) { *out << c.name; }

class UnusedGraphicsSetting : public GameUnderSway,
                              public testing::WithParamInterface<unused_setting_case> {
protected:
    void SetUp() override {
        std::string folder =
            (std::filesystem::temp_directory_path() / "pexalin-empty-XXXXXX").string();
        ASSERT_TRUE(mkdtemp(folder.data()));
        empty_folder = folder;
        const char* value = GetParam().value;
        start(1, {{GetParam().variable, value ? std::string(value) : empty_folder}});
    }
    void TearDown() override {
        GameUnderSway::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(empty_folder, ignored);
    }
    std::string empty_folder;
};

TEST_P(UnusedGraphicsSetting, TheGameStillPlays) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(play(2, 2));
}

INSTANTIATE_TEST_SUITE_P(
    , UnusedGraphicsSetting,
    testing::Values(
        // libglvnd finds no vendor library: EGL cannot start.
        unused_setting_case{"NoEglVendor", "__EGL_VENDOR_LIBRARY_DIRS", nullptr},
        // SDL's own EGL library, named where none is.
        unused_setting_case{"NoEgl", "SDL_VIDEO_EGL_DRIVER", "/nonexistent/libEGL.so.1"},
        // SDL's window surface refused its texture, which SDL's Wayland
        // driver cannot do without.
        unused_setting_case{"TextureSurfaceRefused", "SDL_FRAMEBUFFER_ACCELERATION", "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the display named cannot be reached, the game says which in one
// line and ends before it prints anything.
struct unreachable_case {
    const char* name;
    bool stale;  // false: no socket of that name; true: a socket its compositor left behind
};
void PrintTo(const unreachable_case& c, std::ostream* out) { *out << c.name; }

class UnreachableDisplay : public testing::TestWithParam<unreachable_case> {};

TEST_P(UnreachableDisplay, SaysSoInOneLineAndEnds) {
    wharness::compositor sway;
    std::string name = "wayland-absent";
    if (GetParam().stale) {
        // sway killed leaves its socket: nothing listens there any more.
        sway.kill(SIGKILL);
        name = sway.display();
    }
    ASSERT_EQ(std::filesystem::exists(sway.runtime_dir() + "/" + name), GetParam().stale);
    process game({PEXALIN_PATH}, game_env(sway, {{"WAYLAND_DISPLAY", name}}));
    ASSERT_EQ(game.wait(generous), std::optional<int>(1));
    const std::string said = game.stderr_text();
    const std::string start =
        "pexalin: cannot open the window on the Wayland display " + name + ": ";
    EXPECT_EQ(said.rfind(start, 0), 0u) << said;
    EXPECT_GT(said.size(), start.size() + 1) << "no reason given: " << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    EXPECT_EQ(game.pending_stdout(), "");
}

INSTANTIATE_TEST_SUITE_P(GameUnderSwayStart, UnreachableDisplay,
                         testing::Values(unreachable_case{"NoSocket", false},
                                         unreachable_case{"StaleSocket", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- short of address space ----

// One sway for the games that end before they open a window.
wharness::compositor& shared_sway() {
    static wharness::compositor sway;
    return sway;
}

// Where a thread of the layer's cannot start, the game says so in one line
// and ends with status 1, before its first printout: never by SIGABRT, with
// libstdc++'s two lines, out of std::terminate.
class ShortOfAddressSpaceUnderSway : public testing::TestWithParam<address_space::limit> {};

TEST_P(ShortOfAddressSpaceUnderSway, EndsWithOneLineWhereAThreadCannotStart) {
    if (address_space::sanitized) GTEST_SKIP() << "a sanitizer build starts under no such limit";
    process game(address_space::limited(PEXALIN_PATH, GetParam()), game_env(shared_sway()));
    if (game.read_line(generous)) GTEST_SKIP() << "the game plays under this limit here";
    game.wait(generous);
    if (address_space::not_loaded(game)) GTEST_SKIP() << game.stderr_text();
    EXPECT_TRUE(address_space::ended_with_one_line(game, generous));
    EXPECT_NE(game.stderr_text().find("thread"), std::string::npos) << game.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(, ShortOfAddressSpaceUnderSway,
                         testing::ValuesIn(address_space::no_room_for_a_thread),
                         [](const auto& info) { return std::string(info.param.name); });

// Every 100 KiB from the least limit at which the loader starts the game to
// the first at which it plays, all of the start is short of something in
// turn (the threads' stacks, fontconfig, FreeType, the connection, the
// buffers): the game plays, or says why not in one line with status 1,
// never ends by a signal. In batches, for the sweep's hundred-odd runs.
TEST(StartShortOfAddressSpaceUnderSway, EveryLimitPlaysOrEndsWithOneLine) {
    if (address_space::sanitized) GTEST_SKIP() << "a sanitizer build starts under no such limit";
    const address_space::sweep s =
        address_space::sweep_limits(PEXALIN_PATH, game_env(shared_sway()), 100, 16, generous);
    address_space::expect_every_run_ends_well(s, "under sway");
}

// The output going to a scale of 4 mid-game, the window thread draws the
// canvas again 16 times as large. Under 52,000 to 56,000 KiB (measured on
// Debian 12) there is room for the game at 1 but not for that canvas: the
// game ends there, its printout so far whole.
TEST(ShortOfAddressSpaceUnderSwayAtScaleFour, EndsWithOneLineAfterWholePrintouts) {
    if (address_space::sanitized) GTEST_SKIP() << "a sanitizer build starts under no such limit";
    wharness::compositor sway;
    process game(address_space::limited(PEXALIN_PATH, {"", 54000}), game_env(sway));
    const std::string first = next_printout(game, generous);
    if (first.empty() && game.wait(generous) && address_space::not_loaded(game))
        GTEST_SKIP() << game.stderr_text();
    ASSERT_TRUE(well_formed(first)) << first << game.stderr_text();
    ASSERT_TRUE(sway.wait_view(game.pid(), generous)) << "the game's window never showed";
    sway.set_scale(4);
    if (!game.wait(generous)) GTEST_SKIP() << "the game plays on at 4 under this limit here";
    EXPECT_TRUE(address_space::ended_with_one_line(game, generous));
    EXPECT_NE(game.stderr_text().find("memory"), std::string::npos) << game.stderr_text();
}

// The game on an output of scale 2 from the start, before its window first
// shows: 780 x 500 device pixels for its 390 x 250.
class GameAtScaleTwo : public GameUnderSway {
protected:
    void SetUp() override { start(2); }
};

// At scale 2 the window draws at the output's pixels from its first
// picture: the text at twice its size in pixels of its own, not the text
// of one pixel a drawing pixel enlarged, and the board's cells and lines
// each in whole 2 x 2 blocks, as at scale 1 but doubled.
TEST_F(GameAtScaleTwo, DrawsTextAtDevicePixelsAndTheBoardInWholeBlocks) {
    // The first picture that shows the board is the one looked at.
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(shot.width, 2 * width);
    ASSERT_EQ(shot.height, 2 * height);
    EXPECT_EQ(mixed_blocks(shot, 2, 0, 0, 250, 250), 0) << "the board is not in whole blocks";
    EXPECT_TRUE(labels_drawn(drawing()));
    // A glyph's edges, smoothed at the device pixels, fall inside blocks.
    EXPECT_GT(mixed_blocks(shot, 2, 275, 10, 336, 31), 20)
        << "RESET is the text of one pixel a drawing pixel, enlarged";
    EXPECT_EQ(drawn_between_the_labels(drawing()), 0);
}

// The pointer's device pixels halved are the drawing's pixels: a press
// lands on the cell under it, up to the last device pixel of the cell's
// last drawing pixel.
TEST_F(GameAtScaleTwo, APressFlipsTheCellUnderThePointer) {
    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    for (auto [r, c] : {std::pair{2, 2}, {0, 0}, {4, 3}}) ASSERT_TRUE(play(r, c));
    // The first drawing pixel that counts in cell (1, 3) and the last of
    // cell (4, 3), at their blocks' top-left and bottom-right device pixels:
    // a half pixel rounded up instead of down leaves the second one outside.
    const xharness::rect on_output = sway->device_pixels(window.surface);
    sway->press_left(on_output.x + 2 * 151, on_output.y + 2 * 51);
    now = pressed(now, 1, 3);
    EXPECT_EQ(next_printout(*game, generous), text(now));
    sway->press_left(on_output.x + 2 * 199 + 1, on_output.y + 2 * 249 + 1);
    now = pressed(now, 4, 3);
    EXPECT_EQ(next_printout(*game, generous), text(now));
}

// Back at scale 1, the window draws one pixel a drawing pixel again: the
// very picture an output of scale 1 from the start shows. A window that
// kept its picture of scale 2, for the compositor to shrink, would show the
// board right (its blocks are whole) but not the text.
TEST_F(GameAtScaleTwo, BackAtScaleOneShowsThePicturePixelForPixel) {
    // The panel of a game on an output of scale 1 from the start: its board
    // is another, but its labels and its counter at 0 are these.
    std::vector<std::uint32_t> reference;
    {
        wharness::compositor at_one;
        process other({PEXALIN_PATH}, game_env(at_one));
        const auto seen = at_one.wait_view(other.pid(), generous);
        ASSERT_TRUE(seen) << "the other game's window never showed\n" << other.stderr_text();
        ASSERT_TRUE(xharness::wait_until(
            [&] {
                const image s =
                    at_one.screenshot({seen->surface.x, seen->surface.y, width, height});
                reference = panel(s);
                return labels_drawn(s);
            },
            generous))
            << "the other game never showed its labels";
        other.kill();
        EXPECT_EQ(other.stderr_text(), "");
    }

    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    sway->set_scale(1);
    const auto found = sway->find_view(game->pid());
    ASSERT_TRUE(found) << "the window is gone from sway's tree";
    window = *found;
    const bool same = see([&] {
        return shot.width == width && shot.height == height && shows(shot, now) &&
               panel(shot) == reference;
    });
    const bool sized = shot.width == width && shot.height == height;
    EXPECT_TRUE(same) << "at scale 1 again the picture is " << shot.width << " x " << shot.height
                      << (sized && !shows(shot, now) ? ", its board not the printout's" : "")
                      << (sized && panel(shot) != reference ? ", its panel not as at scale 1" : "");
    ASSERT_TRUE(play(3, 3));
}

// The output's scale goes from 1 to 2 in the middle of a game: the window
// draws its picture again at the device pixels, crisp, as a game on an
// output of scale 2 from the start draws it. The game sees nothing of it:
// no new game and no press, so no printout and no move counted; the next
// press goes on from where the game was.
TEST_F(GameUnderSway, FromScaleOneToTwoMidGameDrawsAgainAndPlaysOn) {
    // The counter after two moves and after three, drawn at scale 2 from
    // the start.
    std::vector<std::uint32_t> two_moves, three_moves;
    {
        wharness::compositor at_two(2);
        process other({PEXALIN_PATH}, game_env(at_two));
        const auto seen = at_two.wait_view(other.pid(), generous);
        ASSERT_TRUE(seen) << "the other game's window never showed\n" << other.stderr_text();
        const std::string other_first = next_printout(other, generous);
        ASSERT_TRUE(well_formed(other_first)) << other_first << other.stderr_text();
        board other_now = parse(other_first);
        image other_shot;
        auto other_see = [&](const std::function<bool()>& want) {
            return xharness::wait_until(
                [&] {
                    other_shot =
                        at_two.screenshot({seen->surface.x, seen->surface.y, width, height});
                    return want();
                },
                generous);
        };
        ASSERT_TRUE(other_see([&] {
            return shows(one_per_block(other_shot, 2), other_now) &&
                   !blank(counter_at(other_shot, 2));
        })) << "the other game never showed its first board";
        const xharness::rect on_output = at_two.device_pixels(seen->surface);
        int moves = 0;
        for (auto [r, c] : {std::pair{2, 2}, {0, 4}, {4, 1}}) {
            const auto before = counter_at(other_shot, 2);
            at_two.press_left(on_output.x + 2 * (50 * c + 25), on_output.y + 2 * (50 * r + 25));
            other_now = pressed(other_now, r, c);
            ASSERT_EQ(next_printout(other, generous), text(other_now));
            ASSERT_TRUE(other_see([&] {
                return shows(one_per_block(other_shot, 2), other_now) &&
                       counter_at(other_shot, 2) != before;
            })) << "the other game's counter did not follow the press on ("
                << r << ", " << c << ")";
            if (++moves == 2) two_moves = counter_at(other_shot, 2);
            if (moves == 3) three_moves = counter_at(other_shot, 2);
        }
        other.kill();
        EXPECT_EQ(other.stderr_text(), "");
    }

    see_first_board();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(play(2, 2));
    ASSERT_TRUE(play(0, 4));
    sway->set_scale(2);
    const auto found = sway->find_view(game->pid());
    ASSERT_TRUE(found) << "the window is gone from sway's tree";
    window = *found;
    auto sized = [&] { return shot.width == 2 * width && shot.height == 2 * height; };
    const bool redrawn = see([&] {
        return sized() && mixed_blocks(shot, 2, 0, 0, 250, 250) == 0 && shows(drawing(), now) &&
               counter_at(shot, 2) == two_moves;
    });
    ASSERT_TRUE(redrawn)
        << "at scale 2 the picture is " << shot.width << " x " << shot.height
        << (sized() && mixed_blocks(shot, 2, 0, 0, 250, 250) != 0
                ? ", its board not in whole blocks"
                : "")
        << (sized() && !shows(drawing(), now) ? ", its board not the printout's" : "")
        << (sized() && counter_at(shot, 2) != two_moves ? ", its counter not at 2 moves" : "")
        << "\n"
        << text(now);
    EXPECT_GT(mixed_blocks(shot, 2, 275, 10, 336, 31), 20)
        << "RESET is the text of one pixel a drawing pixel, enlarged";
    EXPECT_TRUE(labels_drawn(drawing()));
    EXPECT_EQ(drawn_between_the_labels(drawing()), 0);

    // Its printout follows the last one before the change, with nothing
    // between them, and the counter counts on.
    ASSERT_TRUE(play(4, 1));
    EXPECT_EQ(counter_at(shot, 2), three_moves) << "the counter did not go from 2 to 3 moves";
}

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
