// The game's page from end to end in a real headless Chromium, opened from
// file://: played through the DevTools protocol's mouse and touch input,
// watched through its console (its standard output) and its pixels, and
// its picture compared with the one the memory backend draws. One browser
// for each group of tests, the page opened afresh for each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_view.h"
#include "clearing.h"
#include "game.h"
#include "graphics.h"
#include "memory.h"
#include "screen.h"
#include "webharness.h"

namespace {

using namespace std::chrono_literals;
using namespace board_view;
using webharness::chromium;
using xharness::image;

// Waits that end as soon as their condition holds, bounded so that a fault
// fails instead of hanging.
constexpr auto generous = 20s;
constexpr auto start_limit = 5s;
constexpr auto win_message = 6s;
constexpr char caption[] = "Pexalin Game by Quorvel";

// Where the panel's text lies, in drawing pixels (the labels and the
// counter): the browser's own text, drawn there, is compared by its ink.
struct box {
    int x0, y0, x1, y1;
    bool holds(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};
constexpr box reset_label{250, 10, 390, 31}, moves_label{250, 112, 390, 139},
    counter_box{250, 139, 390, 162}, win_text{0, 112, 250, 140};

// The picture the memory backend draws of board b with moves counted, at
// scale120 / 120, in device pixels, with the win message over it where
// won: what the page should show.
image model(const board& b, int moves, int scale120, bool won = false) {
    std::cout.setstate(std::ios::badbit);  // the model's printouts are not the test's
    memory::reset();
    memory::setscale(scale120 / 120.0);
    initwindow(390, 250, "model");
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) tab[r][c] = b.tab[r][c];
    move = moves;
    drawpanel();
    drawgrid();
    drawboard();
    if (moves) showmoves();
    if (won) showwin();
    image m{memory::width(), memory::height(), memory::pixels()};
    memory::reset();
    std::cout.clear();
    return m;
}

// The ink's box: the pixels of a box brighter than the background.
struct ink_box {
    int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
    int pixels = 0;
};
ink_box ink(const image& drawing, const box& in) {
    ink_box k;
    for (int y = in.y0; y < in.y1; ++y)
        for (int x = in.x0; x < in.x1; ++x) {
            const std::uint32_t p = drawing.at(x, y);
            if (std::max({p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF}) <= 0x80) continue;
            ++k.pixels;
            k.left = std::min(k.left, x);
            k.top = std::min(k.top, y);
            k.right = std::max(k.right, x);
            k.bottom = std::max(k.bottom, y);
        }
    return k;
}

// Every device pixel of the drawing pixels outside the text boxes as the
// model has it, at scale120 / 120; the first few that are not, as failures.
void expect_model_outside(const image& device, const image& want, int scale120,
                          const std::vector<box>& text) {
    ASSERT_EQ(device.width, want.width);
    ASSERT_EQ(device.height, want.height);
    int wrong = 0;
    for (int y = 0; y < 250; ++y)
        for (int x = 0; x < 390; ++x) {
            if (std::any_of(text.begin(), text.end(), [&](const box& b) { return b.holds(x, y); }))
                continue;
            for (int dy = block_start(y, scale120); dy < block_start(y + 1, scale120); ++dy)
                for (int dx = block_start(x, scale120); dx < block_start(x + 1, scale120); ++dx)
                    if (device.at(dx, dy) != want.at(dx, dy) && ++wrong <= 3)
                        ADD_FAILURE() << "device pixel (" << dx << ", " << dy << ") is " << std::hex
                                      << device.at(dx, dy) << ", the model's " << want.at(dx, dy);
        }
}

// The text's ink in box b in device pixels, where its thin strokes are
// whole, against the model's: its box and amount, and its colour.
void expect_model_text(const image& device, const image& want, int scale120, const box& b,
                       std::uint32_t colour) {
    SCOPED_TRACE("text at (" + std::to_string(b.x0) + ", " + std::to_string(b.y0) + ")");
    const box in_device{block_start(b.x0, scale120), block_start(b.y0, scale120),
                        block_start(b.x1, scale120), block_start(b.y1, scale120)};
    const ink_box got = ink(device, in_device), expected = ink(want, in_device);
    ASSERT_GT(got.pixels, 0) << "no text drawn";
    // The browser's rasterizer may shade an edge pixel to either side of
    // FreeType's.
    EXPECT_NEAR(got.left, expected.left, 2);
    EXPECT_NEAR(got.top, expected.top, 2);
    EXPECT_NEAR(got.right, expected.right, 2);
    EXPECT_NEAR(got.bottom, expected.bottom, 2);
    EXPECT_NEAR(got.pixels, expected.pixels, expected.pixels / 8.0 + 4);
    std::uint32_t brightest = 0;
    for (int y = in_device.y0; y < in_device.y1; ++y)
        for (int x = in_device.x0; x < in_device.x1; ++x)
            if ((device.at(x, y) & 0xFF00FF) > (brightest & 0xFF00FF)) brightest = device.at(x, y);
    EXPECT_EQ(brightest, colour) << std::hex << brightest;
}

// The counter box, which the digits may reach, at one pixel a drawing
// pixel.
std::vector<std::uint32_t> counter(const image& drawing) {
    std::vector<std::uint32_t> pixels;
    for (int y = counter_box.y0; y < counter_box.y1; ++y)
        for (int x = counter_box.x0; x < counter_box.x1; ++x) pixels.push_back(drawing.at(x, y));
    return pixels;
}

int scale120_of(double scale) { return static_cast<int>(std::lround(scale * 120)); }

// One browser for every test of a group; each test opens the page anew at
// its scale and checks, at its end, that the page fetched nothing but
// itself and reported no error.
class WebGame : public testing::Test {
protected:
    static void SetUpTestSuite() { browser = std::make_unique<chromium>(); }
    static void TearDownTestSuite() { browser.reset(); }

    void TearDown() override {
        if (!browser) return;
        for (const std::string& url : browser->requests())
            EXPECT_TRUE(url == page_url() || url.rfind("data:", 0) == 0)
                << "the page fetched " << url;
        const std::vector<std::string> errors = browser->errors();
        for (const std::string& error : errors) ADD_FAILURE() << "the page reported " << error;
    }

    static std::string page_url() { return webharness::file_url(PEXALIN_PAGE); }

    // The page opened at scale, and its first board, which must come
    // within five seconds of the load.
    board start(double scale = 1) {
        browser->set_scale(scale);
        const auto opened = std::chrono::steady_clock::now();
        browser->open(page_url());
        const std::string first = next_printout(*browser, start_limit);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - opened);
        EXPECT_LT(took, start_limit) << "the first board came after " << took.count() << " ms";
        EXPECT_TRUE(well_formed(first)) << "\"" << first << "\"";
        EXPECT_TRUE(start_patterns().count(first)) << first;
        return parse(first);
    }

    int scale120() const { return scale120_of(browser->scale()); }

    // The canvas's device pixels.
    image canvas() const { return browser->screenshot(0, 0, 390, 250); }
    // The canvas at one pixel a drawing pixel.
    image drawing() const { return one_per_block120(canvas(), scale120()); }

    // A primary press at drawing pixel (x, y), in the middle of its block
    // of device pixels; clicks 2 for a double-click's second press.
    void press(int x, int y, int clicks = 1) const {
        const auto [cx, cy] = css(x, y);
        browser->click(cx, cy, clicks);
    }
    void tap(int x, int y) const {
        const auto [cx, cy] = css(x, y);
        browser->tap(cx, cy);
    }
    std::pair<double, double> css(int x, int y) const {
        const int s = scale120();
        const double dx = (block_start(x, s) + block_start(x + 1, s)) / 2.0;
        const double dy = (block_start(y, s) + block_start(y + 1, s)) / 2.0;
        return {dx / browser->scale(), dy / browser->scale()};
    }

    // Polls the drawing until want holds of it; the last one in shot.
    bool see(image& shot, const std::function<bool(const image&)>& want) const {
        return board_view::see([this] { return drawing(); }, shot, want, generous);
    }
    image settled(const board& b) const {
        return board_view::settled([this] { return drawing(); }, b, 50ms, generous);
    }

    // No printout within a while: what a press that is no move, or a
    // rescale, must not give.
    void expect_no_printout(const char* after) const {
        const auto line = browser->read_line(500ms);
        EXPECT_FALSE(line) << "a printout after " << after << ": " << line.value_or("");
    }

    static std::unique_ptr<chromium> browser;
};
std::unique_ptr<chromium> WebGame::browser;

using WebPage = WebGame;

TEST_F(WebPage, StartsFromAFileWithAPatternAndTheCaptionAsItsTitle) {
    start();
    EXPECT_EQ(browser->evaluate("document.title"), caption);
}

// The page is the window: one canvas of 390 x 250 CSS pixels at the
// top-left, its backing store the device pixels, and nothing else drawn;
// its head fits a phone and gives the game's icon; a tap or a long press
// on the canvas is no scroll, zoom or menu.
TEST_F(WebPage, IsOneCanvasAtTheTopLeftAndNothingElse) {
    start();
    const webharness::json facts = browser->evaluate(R"js((() => {
        const canvases = document.querySelectorAll('canvas');
        const c = canvases[0];
        const r = c.getBoundingClientRect();
        const icon = document.querySelector('link[rel~="icon"]');
        const viewport = document.querySelector('meta[name="viewport"]');
        const menu = new MouseEvent('contextmenu', {bubbles: true, cancelable: true});
        c.dispatchEvent(menu);
        return {canvases: canvases.length, left: r.left, top: r.top, width: r.width,
                height: r.height, store: [c.width, c.height],
                touch: getComputedStyle(c).touchAction,
                icon: icon ? icon.href.slice(0, 15) : '',
                viewport: viewport ? viewport.content : '',
                menu: menu.defaultPrevented,
                text: document.body.innerText.trim(), face: c.dataset.face || '',
                scrolls: [document.documentElement.scrollWidth,
                          document.documentElement.scrollHeight]};
    })())js");
    EXPECT_EQ(facts["canvases"], 1);
    EXPECT_EQ(facts["left"], 0);
    EXPECT_EQ(facts["top"], 0);
    EXPECT_EQ(facts["width"], 390);
    EXPECT_EQ(facts["height"], 250);
    EXPECT_EQ(facts["store"], webharness::json::array({390, 250}));
    EXPECT_EQ(facts["touch"], "none");
    EXPECT_EQ(facts["icon"], "data:image/png;") << "the favicon is not inside the file";
    EXPECT_NE(facts["viewport"].get<std::string>().find("width=device-width"), std::string::npos)
        << facts["viewport"];
    EXPECT_TRUE(facts["menu"]) << "a context menu on the canvas";
    EXPECT_EQ(facts["text"], "") << "text on the page beside the canvas";
    // The face the layer chose by its metrics: Times New Roman's, which
    // Liberation Serif shares here, never a sans one.
    const std::string face = facts["face"].get<std::string>();
    EXPECT_NE(face.find("Times New Roman"), std::string::npos) << "the text is drawn in " << face;
    // The whole viewport: the page's one background everywhere outside the
    // canvas, no scroll bar, border or line.
    const image whole = browser->screenshot(0, 0, 600, 400);
    const std::uint32_t background = whole.at(599, 399);
    long other = 0;
    for (int y = 0; y < whole.height; ++y)
        for (int x = 0; x < whole.width; ++x)
            other += (x >= 390 || y >= 250) && whole.at(x, y) != background;
    EXPECT_EQ(other, 0) << "pixels outside the canvas unlike the page's background";
}

// Each zone and the edges of the cells' hit ranges, in an order in which no
// press lands near the one before, so that none is a double-click's second.
TEST_F(WebPage, AnswersEachZoneAndHitRange) {
    board now = start();
    image shot = settled(now);
    ASSERT_TRUE(shows(shot, now)) << "the canvas never showed the first board\n" << text(now);
    const auto zero = counter(shot);
    auto last_count = zero;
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
                          step{389, 249, false, {}},            // the panel's far corner
                          step{249, 249, true, std::pair{4, 4}}, step{1, 1, true, std::pair{0, 0}},
                          step{120, 180, true, std::pair{3, 2}}}) {
        SCOPED_TRACE("press at (" + std::to_string(s.x) + ", " + std::to_string(s.y) + ")");
        press(s.x, s.y);
        if (s.flips) now = pressed(now, s.flips->first, s.flips->second);
        ASSERT_EQ(next_printout(*browser, generous), text(now));
        shot = settled(now);
        ASSERT_TRUE(shows(shot, now));
        if (s.counted)
            EXPECT_NE(counter(shot), last_count) << "not counted";
        else
            EXPECT_EQ(counter(shot), last_count) << "counted";
        last_count = counter(shot);
    }
    // Outside the canvas: not the game's; nor a press of another button.
    browser->click(450, 100);
    browser->click(100, 300);
    expect_no_printout("a press outside the canvas");
    browser->click(175.5, 75.5, 1, "right");
    browser->click(75.5, 175.5, 1, "middle");
    expect_no_printout("a right or middle press");

    // RESET: a new game with the counter at 0.
    press(320, 15);
    const std::string reset = next_printout(*browser, generous);
    ASSERT_TRUE(start_patterns().count(reset)) << reset;
    EXPECT_EQ(counter(settled(parse(reset))), zero) << "the counter after RESET";
}

// A double-click on a cell: its second press, which the browser reports
// with detail 2, is no move. A press elsewhere shows it was not kept.
TEST_F(WebPage, CountsADoubleClickOnce) {
    board now = start();
    const auto zero = counter(settled(now));
    press(125, 125, 1);
    press(125, 125, 2);
    now = pressed(now, 2, 2);
    EXPECT_EQ(next_printout(*browser, generous), text(now)) << "the first press of the two";
    image shot = settled(now);
    const auto one = counter(shot);
    EXPECT_NE(one, zero);
    press(25, 225);
    now = pressed(now, 4, 0);
    EXPECT_EQ(next_printout(*browser, generous), text(now)) << "the double-click's second press";
    shot = settled(now);
    EXPECT_NE(counter(shot), one);
    expect_no_printout("the last press");
}

// A tap is a press where it lands, and of two fingers put down at once
// the first alone; a pen's contact is a press too. The page is not
// scrolled by any of them.
TEST_F(WebPage, TakesATapTheFirstFingerAndAPenAsPresses) {
    board now = start();
    const auto zero = counter(settled(now));
    tap(175, 75);
    now = pressed(now, 1, 3);
    EXPECT_EQ(next_printout(*browser, generous), text(now));
    EXPECT_NE(counter(settled(now)), zero);
    expect_no_printout("a tap, as if it were two presses");
    const auto [first_x, first_y] = css(25, 225);
    const auto [second_x, second_y] = css(225, 25);
    browser->tap({{first_x, first_y}, {second_x, second_y}});
    now = pressed(now, 4, 0);
    EXPECT_EQ(next_printout(*browser, generous), text(now)) << "two fingers";
    expect_no_printout("the second finger");
    const auto [pen_x, pen_y] = css(125, 175);
    browser->click(pen_x, pen_y, 1, "left", "pen");
    now = pressed(now, 3, 2);
    EXPECT_EQ(next_printout(*browser, generous), text(now)) << "a pen";
    EXPECT_EQ(browser->evaluate("[scrollX, scrollY]"), webharness::json::array({0, 0}));
}

// The picture at a device scale: the canvas's backing store of the device
// pixels, every pixel outside the text the memory backend's own at that
// scale, the board of whole blocks, and the text's ink where the model's
// is, in its colour.
class WebPicture : public WebGame, public testing::WithParamInterface<double> {};

TEST_P(WebPicture, IsTheModelsAtTheDevicePixels) {
    const double scale = GetParam();
    const int s = scale120_of(scale);
    board now = start(scale);
    // A move, so that the counter's digits show too.
    press(75, 125);
    now = pressed(now, 2, 1);
    ASSERT_EQ(next_printout(*browser, generous), text(now));
    const image shot = settled(now);
    ASSERT_TRUE(shows(shot, now));
    const image device = canvas();
    ASSERT_EQ(device.width, block_start(390, s));
    ASSERT_EQ(device.height, block_start(250, s));
    EXPECT_EQ(browser->evaluate("[document.querySelector('canvas').width, "
                                "document.querySelector('canvas').height]"),
              webharness::json::array({device.width, device.height}));
    EXPECT_EQ(mixed_blocks120(device, s, 0, 0, 250, 250), 0);

    const image want = model(now, 1, s);
    expect_model_outside(device, want, s, {reset_label, moves_label, counter_box});
    expect_model_text(device, want, s, reset_label, 0xFF0000);
    expect_model_text(device, want, s, moves_label, 0xFFFFFF);
    expect_model_text(device, want, s, counter_box, 0xFFFFFF);

    // A press on either side of a cell's edge lands on the drawing pixel
    // whose block holds it.
    press(99, 149);  // the grid line right of cell (2, 1), which is the cell's
    now = pressed(now, 2, 1);
    EXPECT_EQ(next_printout(*browser, generous), text(now));
    press(150, 60);  // the grid line left of cell (1, 3): a move on no cell
    EXPECT_EQ(next_printout(*browser, generous), text(now));
}

INSTANTIATE_TEST_SUITE_P(Scales, WebPicture, testing::Values(1.0, 1.5, 2.0),
                         [](const testing::TestParamInfo<double>& p) {
                             return std::to_string(scale120_of(p.param)) + "ths";
                         });

// The scale changed from 1 to 2 as a player zooms the page: the picture
// drawn anew at the device pixels, crisp, with no printout and no move.
using WebScale = WebGame;

TEST_F(WebScale, FollowsTheScaleChangedFromOneToTwoWhileItRuns) {
    board now = start(1);
    image shot = settled(now);
    browser->set_scale(2);
    image device;
    EXPECT_TRUE(xharness::wait_until(
        [&] {
            device = canvas();
            return device.width == 780 && shows(one_per_block120(device, 240), now) &&
                   mixed_blocks120(device, 240, 0, 0, 250, 250) == 0;
        },
        generous))
        << "the canvas at scale 2 is " << device.width << " x " << device.height;
    EXPECT_EQ(browser->evaluate("document.querySelector('canvas').width"), 780);
    expect_no_printout("the scale changed");
    shot = settled(now);
    const auto counter_after = counter(shot);
    const ink_box digits_after = ink(shot, counter_box);
    press(225, 25);
    now = pressed(now, 0, 4);
    EXPECT_EQ(next_printout(*browser, generous), text(now));
    EXPECT_NE(counter(settled(now)), counter_after);
    // The counter's digits as the rescale left them are those a game started
    // at scale 2 shows: no move was counted. (Their edges' shades may differ
    // as the text is drawn into a canvas resized or new.)
    const ink_box fresh = ink(settled(now = start(2)), counter_box);
    EXPECT_TRUE(std::abs(fresh.left - digits_after.left) <= 1 &&
                std::abs(fresh.right - digits_after.right) <= 1 &&
                std::abs(fresh.pixels - digits_after.pixels) <= fresh.pixels / 10 + 2)
        << "the rescale counted as a move: the counter's ink from " << digits_after.left << " to "
        << digits_after.right << ", " << digits_after.pixels << " pixels; at a start from "
        << fresh.left << " to " << fresh.right << ", " << fresh.pixels;
}

// The win, at a device scale of 1.5: "YOU WIN!" for six seconds, drawn as
// the model draws it, and of the presses made meanwhile only the last
// taken, as the new game's first.
TEST_F(WebGame, WinsAndTakesTheLastPressMadeDuringTheMessage) {
    const int s = 180;
    board now = start(1.5);
    settled(now);
    const auto presses = clearing(now.tab);
    ASSERT_TRUE(presses && !presses->empty()) << text(now);
    for (int cell : *presses) {
        press(50 * (cell % 5) + 20 + cell % 3 * 5, 50 * (cell / 5) + 25);
        now = pressed(now, cell / 5, cell % 5);
        ASSERT_EQ(next_printout(*browser, generous), text(now));
    }
    const auto won = std::chrono::steady_clock::now();
    image shot;
    ASSERT_TRUE(see(shot, [](const image& d) { return shows_win(d); }))
        << "no \"YOU WIN!\" on the canvas";
    const image device = canvas(), want = model(now, static_cast<int>(presses->size()), s, true);
    expect_model_outside(device, want, s, {reset_label, moves_label, counter_box, win_text});
    expect_model_text(device, want, s, win_text, 0xFFFFFF);
    std::this_thread::sleep_for(300ms);
    press(25, 25);
    std::this_thread::sleep_for(700ms);
    press(225, 175);
    ASSERT_LT(std::chrono::steady_clock::now() - won, win_message)
        << "the machine was too slow to press during the message";
    const std::string next = next_printout(*browser, win_message + generous);
    EXPECT_GE(std::chrono::steady_clock::now() - won, win_message - 100ms)
        << "the message was shorter than six seconds";
    ASSERT_TRUE(start_patterns().count(next)) << "no new game after the win\n" << next;
    now = pressed(parse(next), 3, 4);
    EXPECT_EQ(next_printout(*browser, generous), text(now)) << "not the last press of the two";
    EXPECT_TRUE(shows(settled(now), now));
}

// An idle page runs nothing: no timer, no polling, no animation frames.
// The main thread's busy time over ten seconds of a player thinking.
TEST_F(WebGame, RunsNothingWhileIdle) {
    board now = start();
    settled(now);
    press(125, 25);
    ASSERT_EQ(next_printout(*browser, generous), text(pressed(now, 0, 2)));
    std::this_thread::sleep_for(1s);  // what the press left behind is not idle time
    const double before = browser->task_seconds();
    std::this_thread::sleep_for(10s);
    const double busy = browser->task_seconds() - before;
    EXPECT_LE(busy / 10, 0.005) << "the main thread was busy " << busy * 1000 << " ms of 10 s";
}

}  // namespace

// A browser without what the game needs: the page shows one line in the
// canvas's place, the console gives it as an error, and nothing is
// printed; never a blank page. The browser is made so by a script that runs
// before the page's own.
class WebEndings : public WebGame, public testing::WithParamInterface<const char*> {
protected:
    // Only what was fetched is checked after these: the error is the point.
    void TearDown() override {
        for (const std::string& url : browser->requests())
            EXPECT_TRUE(url == page_url() || url.rfind("data:", 0) == 0)
                << "the page fetched " << url;
    }
};

TEST_P(WebEndings, ShowOneLineAndGiveItAsAnError) {
    const webharness::json added =
        browser->call("Page.addScriptToEvaluateOnNewDocument", {{"source", GetParam()}});
    browser->open(page_url());
    const webharness::json page = browser->evaluate(
        "({canvases: document.querySelectorAll('canvas').length,"
        "  text: document.body.innerText.trim()})");
    browser->call("Page.removeScriptToEvaluateOnNewDocument",
                  {{"identifier", added["identifier"]}});
    const std::string line = page["text"].get<std::string>();
    EXPECT_EQ(line.rfind("pexalin: ", 0), 0u) << "the page says \"" << line << "\"";
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(page["canvases"], 0) << "the canvas is still there, blank";
    EXPECT_EQ(browser->errors(), std::vector<std::string>{line});
    const auto printed = browser->read_line(500ms);
    EXPECT_FALSE(printed) << "printed " << *printed;
}

INSTANTIATE_TEST_SUITE_P(
    Missing, WebEndings,
    testing::Values("delete window.WebAssembly;",
                    "HTMLCanvasElement.prototype.getContext = function() { return null; };"),
    [](const testing::TestParamInfo<const char*>& p) {
        return p.index == 0 ? std::string("WebAssembly") : std::string("Canvas2D");
    });
