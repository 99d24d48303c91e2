// The game built for Windows, from end to end under Wine: pexalin.exe on a
// virtual desktop of a private Xvfb, played through XTest presses, watched
// through its printouts and its pixels, its window read as Windows sees it
// (winprobe), and closed with the system's close command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_view.h"
#include "clearing.h"
#include "winharness.h"
#include "xharness.h"

namespace {

using namespace std::chrono_literals;
using xharness::image;
using xharness::process;
using namespace board_view;

// For whatever a loaded machine may take, Wine's starts above all: a wait
// that ends as soon as its condition holds, bounded only so that a fault
// fails instead of hanging.
constexpr auto generous = 30s;
constexpr auto win_message = 6s;
constexpr char caption[] = "Pexalin Game by Quorvel";

// Window styles and class styles, as Windows defines them.
constexpr unsigned long ws_caption = 0x00C00000, ws_sysmenu = 0x00080000,
                        ws_minimizebox = 0x00020000, ws_maximizebox = 0x00010000,
                        ws_thickframe = 0x00040000, cs_dblclks = 0x0008;

struct pair_of_ints {
    int a = 0, b = 0;
};
pair_of_ints two(const std::string& text) {
    pair_of_ints p;
    std::istringstream(text) >> p.a >> p.b;
    return p;
}

// The game's window as Windows sees it.
struct facts {
    std::map<std::string, std::string> keys;
    unsigned long style = 0, class_style = 0;
    pair_of_ints client, client_origin;
    int system_dpi = 0;
    // At one drawing pixel, in 120ths: the client area's width against the
    // drawing's.
    int scale120() const { return client.a * 120 / 390; }
};

facts read_facts(const std::string& look) {
    facts f;
    f.keys = winharness::parse_keys(look);
    f.style = std::strtoul(f.keys["style"].c_str(), nullptr, 16);
    f.class_style = std::strtoul(f.keys["class_style"].c_str(), nullptr, 16);
    f.client = two(f.keys["client"]);
    f.client_origin = two(f.keys["client_origin"]);
    f.system_dpi = std::atoi(f.keys["system_dpi"].c_str());
    return f;
}

// The sizes of the icons Wine gives the X window of a Windows window, from
// those the program set (WM_SETICON): _NET_WM_ICON's width, height and
// pixels, one icon after another.
std::set<std::pair<long, long>> x_icon_sizes(Display* x, Window w) {
    const std::vector<long> icons = xharness::long_property(x, w, "_NET_WM_ICON");
    std::set<std::pair<long, long>> sizes;
    for (std::size_t at = 0; at + 2 <= icons.size();) {
        const long width = icons[at], height = icons[at + 1];
        if (width <= 0 || height <= 0) break;
        sizes.emplace(width, height);
        at += 2 + static_cast<std::size_t>(width * height);
    }
    return sizes;
}

// The counter box and the pixel row below it, which the digits may reach,
// at one pixel a drawing pixel.
std::vector<std::uint32_t> counter(const image& drawing) {
    std::vector<std::uint32_t> box;
    for (int y = 140; y <= 160; ++y)
        for (int x = 250; x < 390; ++x) box.push_back(drawing.at(x, y));
    return box;
}

// Pixels bright enough to be a text's ink, in the box x0 <= x < x1,
// y0 <= y < y1, moved so that the ink's top-left is at (0, 0).
std::set<std::pair<int, int>> ink(const image& shot, int x0, int y0, int x1, int y1) {
    std::vector<std::pair<int, int>> at;
    int left = x1, top = y1;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t p = shot.at(x, y);
            const std::uint32_t brightest = std::max({p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF});
            if (brightest > 0x80) {
                at.emplace_back(x, y);
                left = std::min(left, x);
                top = std::min(top, y);
            }
        }
    std::set<std::pair<int, int>> moved;
    for (auto [x, y] : at) moved.emplace(x - left, y - top);
    return moved;
}

// winprobe ink's pictures, one for each width it drew at.
std::vector<std::set<std::pair<int, int>>> probe_ink(const std::string& out, std::string& face) {
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);
    face = line.substr(line.find('=') + 1);
    std::vector<std::set<std::pair<int, int>>> pictures;
    while (std::getline(in, line) && line.rfind("width=", 0) == 0) {
        std::getline(in, line);
        image picture;
        std::istringstream(line) >> picture.width >> picture.height;
        for (int y = 0; y < picture.height && std::getline(in, line); ++y)
            for (int x = 0; x < picture.width; ++x)
                picture.pixels.push_back(x < static_cast<int>(line.size()) &&
                                                 line[static_cast<std::size_t>(x)] == '#'
                                             ? 0xFFFFFF
                                             : 0);
        picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
        pictures.push_back(ink(picture, 0, 0, picture.width, picture.height));
    }
    return pictures;
}

// How many pixels are ink in one and have no ink of the other within a
// pixel of them: strokes placed a pixel apart, or shaded otherwise, count
// as the same; a serif, or a stroke of another shape, does not.
std::size_t difference(const std::set<std::pair<int, int>>& a,
                       const std::set<std::pair<int, int>>& b) {
    auto unmatched = [](const std::set<std::pair<int, int>>& from,
                        const std::set<std::pair<int, int>>& in) {
        std::size_t n = 0;
        for (auto [x, y] : from) {
            bool near = false;
            for (int dy = -1; dy <= 1 && !near; ++dy)
                for (int dx = -1; dx <= 1 && !near; ++dx) near = in.count({x + dx, y + dy}) > 0;
            n += !near;
        }
        return n;
    };
    return unmatched(a, b) + unmatched(b, a);
}

class WineGame : public testing::Test {
protected:
    // The game started on the desktop at dpi, with the standard streams
    // closed named, its window found and read.
    void start(int dpi = 96, const std::vector<int>& closed = {}) {
        if (dpi != 96) wine.set_dpi(dpi);
        game = std::make_unique<process>(wine.command({PEXALIN_EXE}), wine.environment(), closed);
        window = read_facts(wine.probe({"look", caption}));
        frame = xharness::find_window(wine.connection(), caption, generous);
        ASSERT_NE(frame, None) << "no X window for the game's\n" << game->stderr_text();
        const xharness::rect at = xharness::geometry(wine.connection(), frame);
        inset = {window.client_origin.a - at.x, window.client_origin.b - at.y};
    }

    // The client area's pixels, device pixels as the window has them.
    image client() const {
        const image whole = xharness::screenshot(wine.connection(), frame);
        image area;
        area.width = window.client.a;
        area.height = window.client.b;
        for (int y = 0; y < area.height; ++y)
            for (int x = 0; x < area.width; ++x) {
                const int fx = inset.a + x, fy = inset.b + y;
                area.pixels.push_back(fx < whole.width && fy < whole.height ? whole.at(fx, fy) : 0);
            }
        return area;
    }

    // The client area at one pixel a drawing pixel.
    image drawing() const { return one_per_block120(client(), window.scale120()); }

    // A left press at the client area's device pixel (x, y).
    void press_device(int x, int y) const {
        xharness::press_left(wine.connection(), frame, inset.a + x, inset.b + y);
    }
    // A left press at drawing pixel (x, y), in the middle of its block.
    void press(int x, int y) const {
        const int s = window.scale120();
        press_device((block_start(x, s) + block_start(x + 1, s) - 1) / 2,
                     (block_start(y, s) + block_start(y + 1, s) - 1) / 2);
    }

    // Polls the drawing until want holds of it; the last one in shot.
    bool see(image& shot, const std::function<bool(const image&)>& want) const {
        return board_view::see([this] { return drawing(); }, shot, want, generous);
    }

    // The drawing once two looks a fifth of a second apart agree, after
    // the window showed board b.
    image settled(const board& b) const {
        return board_view::settled([this] { return drawing(); }, b, 200ms, generous);
    }

    // Sends the system's close command; the game's status.
    std::optional<int> close() {
        wine.probe({"close", caption});
        return game->wait(generous);
    }

    winharness::desktop wine;
    std::unique_ptr<process> game;
    facts window;
    Window frame = None;
    pair_of_ints inset;
};

TEST_F(WineGame, OpensItsWindowAndAnswersEachZone) {
    start();
    ASSERT_FALSE(HasFatalFailure());

    // The window: a title bar, a window menu and a minimize box, no
    // maximize box or sizing frame; double-clicks reported as such; at the
    // screen's top-left, with the drawing area's size; the icon's sizes in
    // the program, and the two the title bar and the taskbar show set.
    EXPECT_EQ(window.style & (ws_caption | ws_sysmenu | ws_minimizebox),
              ws_caption | ws_sysmenu | ws_minimizebox)
        << window.keys["style"];
    EXPECT_EQ(window.style & (ws_maximizebox | ws_thickframe), 0u) << window.keys["style"];
    EXPECT_TRUE(window.class_style & cs_dblclks) << window.keys["class_style"];
    EXPECT_EQ(window.keys["frame"].substr(0, 4), "0 0 ") << window.keys["frame"];
    EXPECT_EQ(window.keys["client"], "390 250");
    EXPECT_EQ(winharness::parse_keys(wine.probe({"icons", PEXALIN_EXE}))["icon_sizes"],
              "16 24 32 48 256");
    EXPECT_EQ(x_icon_sizes(wine.connection(), frame),
              (std::set<std::pair<long, long>>{{16, 16}, {32, 32}}));

    // The start: one of the four patterns, in 31 bytes, a line feed alone
    // ending each line; then the picture of it.
    const std::string first = next_printout(*game, generous);
    ASSERT_TRUE(well_formed(first)) << "\"" << first << "\"\n" << game->stderr_text();
    EXPECT_TRUE(start_patterns().count(first)) << first;
    board now = parse(first);
    image shot = settled(now);
    ASSERT_TRUE(shows(shot, now)) << "the window never showed the first board\n" << first;
    const auto zero = counter(shot);
    auto last_count = zero;

    // Each zone and the edges of the cells' hit ranges, in an order in
    // which no press lands near the one before, so that none is the second
    // of a double-click.
    struct step {
        int x, y;
        bool counted;
        std::optional<std::pair<int, int>> flips;
    };
    for (const step& s : {step{250, 10, false, {}},             // between the board and RESET
                          step{50, 25, true, {}},               // a grid line: a move, no cell
                          step{25, 0, true, {}},                // the top row of pixels: no cell
                          step{49, 25, true, std::pair{0, 0}},  // the cell's own line
                          step{251, 30, false, {}},             // just below RESET
                          step{249, 249, true, std::pair{4, 4}}, step{1, 1, true, std::pair{0, 0}},
                          step{120, 180, true, std::pair{3, 2}}}) {
        SCOPED_TRACE("press at (" + std::to_string(s.x) + ", " + std::to_string(s.y) + ")");
        press(s.x, s.y);
        if (s.flips) now = pressed(now, s.flips->first, s.flips->second);
        const std::string printout = next_printout(*game, generous);
        ASSERT_EQ(printout, text(now));
        shot = settled(now);
        ASSERT_TRUE(shows(shot, now));
        if (s.counted)
            EXPECT_NE(counter(shot), last_count) << "not counted";
        else
            EXPECT_EQ(counter(shot), last_count) << "counted";
        last_count = counter(shot);
    }

    // A double-click on a cell: two presses 60 ms apart at one pixel, of
    // which Windows reports the second as a double-click. One move, one
    // flip, one printout.
    press(125, 125);
    std::this_thread::sleep_for(60ms);
    press(125, 125);
    now = pressed(now, 2, 2);
    EXPECT_EQ(next_printout(*game, generous), text(now)) << "the first press of the two";
    shot = settled(now);
    EXPECT_NE(counter(shot), last_count);
    const auto after_double = counter(shot);
    // A press elsewhere shows whether the second press came in between.
    press(25, 225);
    now = pressed(now, 4, 0);
    EXPECT_EQ(next_printout(*game, generous), text(now)) << "the double-click's second press";
    shot = settled(now);
    EXPECT_NE(counter(shot), after_double);

    // RESET: a new game, the counter at 0 alone; no move counted.
    press(320, 15);
    const std::string reset = next_printout(*game, generous);
    ASSERT_TRUE(start_patterns().count(reset)) << reset;
    now = parse(reset);
    shot = settled(now);
    EXPECT_EQ(counter(shot), zero) << "the counter after RESET";

    // The system's close command: status 0, nothing printed but whole
    // boards, nothing on standard error.
    EXPECT_EQ(close(), std::optional<int>(0));
    EXPECT_TRUE(whole_printouts(game->pending_stdout())) << game->pending_stdout();
    EXPECT_EQ(game->stderr_text(), "");
}

// The board the drawing shows, where it shows one whole and the same in
// two looks a fifth of a second apart: the first board, read off the
// screen where there are no printouts.
std::optional<board> board_on_screen(const std::function<image()>& look) {
    std::optional<std::string> last;
    std::optional<board> seen;
    xharness::wait_until(
        [&] {
            const image d = look();
            board b;
            for (int r = 0; r < 5; ++r)
                for (int c = 0; c < 5; ++c) b.tab[r][c] = d.at(25 + 50 * c, 25 + 50 * r) == yellow;
            const std::optional<std::string> now =
                shows(d, b) ? std::optional<std::string>(text(b)) : std::nullopt;
            const bool settled = now && now == last;
            last = now;
            if (settled) seen = b;
            if (!settled) std::this_thread::sleep_for(200ms);
            return settled;
        },
        generous);
    return seen;
}

// Standard output and error closed at the start, as a careless parent
// leaves them: the game plays on. (With all three closed, Wine itself ends
// a program at its first printf, with status 0, whatever the program.)
TEST_F(WineGame, PlaysOnWithItsOutputAndErrorClosed) {
    start(96, {1, 2});
    ASSERT_FALSE(HasFatalFailure());
    std::optional<board> now = board_on_screen([&] { return drawing(); });
    ASSERT_TRUE(now) << "the window never showed a board";
    const auto count = counter(drawing());
    press(50 * 3 + 25, 50 * 1 + 25);
    *now = pressed(*now, 1, 3);
    image shot;
    EXPECT_TRUE(see(shot, [&](const image& d) { return shows(d, *now) && counter(d) != count; }))
        << "the press on (1, 3) did not show";
    EXPECT_EQ(close(), std::optional<int>(0));
    EXPECT_EQ(game->pending_stdout(), "");
}

// No window to be had (no X display for Wine's driver): one line with the
// system's words for it, status 1, nothing printed.
TEST_F(WineGame, WithoutADisplayEndsWithOneLineAndStatusOne) {
    process no_window(wine.command({PEXALIN_EXE}),
                      xharness::game_environment(wine.environment(), {{"DISPLAY", std::nullopt}}));
    EXPECT_EQ(no_window.wait(generous), std::optional<int>(1));
    const std::string said = no_window.stderr_text();
    EXPECT_EQ(said.rfind("pexalin: cannot open the window: ", 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.back(), '\n');
    EXPECT_EQ(no_window.pending_stdout(), "");
}

TEST_F(WineGame, AtOneAndAHalfTimesTheDpiIsThatManyTimesTheDrawingAndCrisp) {
    start(144);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(window.system_dpi, 144) << "the desktop did not take the DPI";
    EXPECT_EQ(window.keys["client"], "585 375");
    EXPECT_EQ(window.keys["frame"].substr(0, 4), "0 0 ") << window.keys["frame"];
    // The icons at the sizes the system draws them at this DPI.
    EXPECT_EQ(x_icon_sizes(wine.connection(), frame),
              (std::set<std::pair<long, long>>{{24, 24}, {48, 48}}));

    const std::string first = next_printout(*game, generous);
    ASSERT_TRUE(well_formed(first)) << first << game->stderr_text();
    board now = parse(first);
    image shot = settled(now);
    ASSERT_TRUE(shows(shot, now)) << "no board at one pixel a drawing pixel\n" << first;
    // Every drawing pixel of the board a block of one colour: drawn at its
    // device pixels, not enlarged and smoothed.
    EXPECT_EQ(mixed_blocks120(client(), 180, 0, 0, 250, 250), 0);
    const auto counter_before = counter(shot);

    // A press lands on the drawing pixel under it.
    press(99, 149);  // the grid line right of cell (2, 1), which is the cell's
    now = pressed(now, 2, 1);
    EXPECT_EQ(next_printout(*game, generous), text(now));
    shot = settled(now);
    EXPECT_NE(counter(shot), counter_before);
    press(150, 60);  // the grid line left of cell (1, 3): no cell
    EXPECT_EQ(next_printout(*game, generous), text(now));

    EXPECT_EQ(close(), std::optional<int>(0));
    EXPECT_EQ(game->stderr_text(), "");
}

TEST_F(WineGame, DrawsItsTextInASerifFaceWhereTimesNewRomanIsMissing) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    // Wine has no Times New Roman: asked for it by name, GDI gives a sans
    // face. The serif face the font mapper gives for the roman family is
    // the one a serif text here can be drawn in.
    std::string sans_face, serif_face;
    const auto sans =
        probe_ink(wine.probe({"ink", "Times New Roman", "dontcare", "MOVES:"}), sans_face);
    const auto serif = probe_ink(wine.probe({"ink", "", "roman", "MOVES:"}), serif_face);
    if (sans_face.find("(roman)") != std::string::npos)
        GTEST_SKIP() << "this Wine has a serif face by that name: " << sans_face;
    ASSERT_FALSE(sans.empty() || serif.empty());

    const std::string first = next_printout(*game, generous);
    ASSERT_TRUE(well_formed(first)) << first << game->stderr_text();
    const image shot = settled(parse(first));
    const auto label = ink(shot, 255, 112, 390, 140);
    ASSERT_FALSE(label.empty()) << "no \"MOVES:\" on the screen";
    // Each face at the width whose picture comes nearest the game's: the
    // game stretches its face to its own measure of the average width,
    // which GDI's differs from by the face.
    auto nearest = [&](const std::vector<std::set<std::pair<int, int>>>& pictures) {
        std::size_t best = SIZE_MAX;
        for (const auto& p : pictures) best = std::min(best, difference(label, p));
        return best;
    };
    const std::size_t to_serif = nearest(serif), to_sans = nearest(sans);
    // Here the serif face's picture differs from the game's in some 50 of
    // 440 pixels, the sans face's in some 140.
    EXPECT_LT(2 * to_serif, to_sans)
        << "\"MOVES:\" is not much closer to " << serif_face << " (" << to_serif
        << " pixels differ) than to " << sans_face << " (" << to_sans << ")";
    EXPECT_LT(to_serif, label.size() / 6) << "\"MOVES:\" is unlike " << serif_face << ": "
                                          << to_serif << " of " << label.size() << " pixels differ";
    EXPECT_EQ(close(), std::optional<int>(0));
}

TEST_F(WineGame, WinsAndTakesTheLastPressMadeDuringTheMessageIntoTheNextGame) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    std::string printout = next_printout(*game, generous);
    ASSERT_TRUE(well_formed(printout)) << printout << game->stderr_text();
    board now = parse(printout);
    settled(now);

    const auto presses = clearing(now.tab);
    ASSERT_TRUE(presses && !presses->empty()) << text(now);
    int last = -1;
    for (int cell : *presses) {
        // A press right after one on the same cell would be a double-click.
        if (cell == last) std::this_thread::sleep_for(700ms);
        last = cell;
        press(50 * (cell % 5) + 25, 50 * (cell / 5) + 25);
        now = pressed(now, cell / 5, cell % 5);
        ASSERT_EQ(next_printout(*game, generous), text(now));
    }
    const auto won = std::chrono::steady_clock::now();
    image shot;
    ASSERT_TRUE(see(shot, [](const image& d) { return shows_win(d); }))
        << "no \"YOU WIN!\" on the screen";

    // Two presses during the message, far apart in time and place: only
    // the second is taken, as the new game's first.
    std::this_thread::sleep_for(500ms);
    press(25, 25);
    std::this_thread::sleep_for(700ms);
    press(225, 175);
    ASSERT_LT(std::chrono::steady_clock::now() - won, win_message)
        << "the machine was too slow to press during the message";
    const std::string next = next_printout(*game, win_message + generous);
    EXPECT_GE(std::chrono::steady_clock::now() - won, win_message);
    ASSERT_TRUE(start_patterns().count(next)) << "no new game after the win\n" << next;
    now = pressed(parse(next), 3, 4);
    EXPECT_EQ(next_printout(*game, generous), text(now)) << "not the last press of the two";
    EXPECT_TRUE(shows(settled(now), now));

    // A click on the window's close box, as a player ends the game.
    const pair_of_ints box =
        two(winharness::parse_keys(wine.probe({"closebox", caption}))["close_box"]);
    const xharness::rect at = xharness::geometry(wine.connection(), frame);
    xharness::press_left(wine.connection(), frame, box.a - at.x, box.b - at.y);
    EXPECT_EQ(game->wait(generous), std::optional<int>(0));
    EXPECT_EQ(game->pending_stdout(), "") << "printed more than the two boards";
    EXPECT_EQ(game->stderr_text(), "");
}

}  // namespace
