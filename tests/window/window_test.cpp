// The graphics layer in a real window: the probe program runs on a private
// Xvfb, and the tests look at, press and close its window as a person and
// a window manager would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "xharness.h"

namespace {

using namespace std::chrono_literals;
using xharness::env_change;
using xharness::process;

// For whatever a loaded machine may take (starting, drawing, reporting):
// a wait that ends as soon as its condition holds, bounded only so that a
// fault fails instead of hanging.
constexpr auto generous = 20s;

// The probe's yellow bar covers x 300..359, y 20..39; its text starts at
// (20, 200).
constexpr int bar_left = 300, bar_top = 20, bar_right = 360, bar_bottom = 40;
constexpr int text_left = 20, text_top = 200;
constexpr std::uint32_t yellow = 0xFFFF00, black = 0x000000;

// The 24-bit screen most tests run on.
constexpr const char* usual_screen = "640x480x24";

// A private X server for each kind of screen, started when first asked for
// and shared by the tests.
xharness::server& x_server(const std::string& screen = usual_screen) {
    static std::map<std::string, std::unique_ptr<xharness::server>> servers;
    std::unique_ptr<xharness::server>& server = servers[screen];
    if (!server) server = std::make_unique<xharness::server>(screen);
    return *server;
}

// The frame the window asks of a window manager in _MOTIF_WM_HINTS: flags
// (functions and decorations given), the functions move, minimize and
// close, the decorations border, title, menu and minimize button; no
// maximize and no resize, for a window of one size, whose picture would
// not fill a larger one.
const std::vector<long> fixed_frame{1 | 2, 4 | 8 | 32, 2 | 8 | 16 | 32, 0, 0};

// The probe's environment: the private display, and no second-long pause
// that ThreadSanitizer otherwise takes before a process may end.
std::vector<env_change> probe_env(const std::string& display) {
    const char* tsan = std::getenv("TSAN_OPTIONS");
    return {{"DISPLAY", display},
            {"TSAN_OPTIONS", std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0"}};
}

// Where got first differs from want, in words; empty where they are the
// same picture.
std::string first_difference(const xharness::image& got, const xharness::image& want) {
    if (got.width != want.width || got.height != want.height)
        return "the size " + std::to_string(got.width) + " x " + std::to_string(got.height);
    for (int py = 0; py < got.height; ++py)
        for (int px = 0; px < got.width; ++px)
            if (got.at(px, py) != want.at(px, py)) {
                char said[96];
                std::snprintf(said, sizeof said, "pixel %d, %d: %06X where %06X was wanted", px, py,
                              got.at(px, py), want.at(px, py));
                return said;
            }
    return "";
}

class ProbeWindow : public testing::Test {
protected:
    void SetUp() override { start({}); }

    // Whatever the test did, the layer had nothing to complain about (a
    // sanitizer build's reports land here too).
    void TearDown() override {
        if (!probe) return;
        probe->kill();
        EXPECT_EQ(probe->stderr_text(), "");
    }

    // The screen the probe's window is on.
    virtual std::string screen() const { return usual_screen; }

    void start(const std::vector<std::string>& args) {
        x = x_server(screen()).connection();
        std::vector<std::string> argv{PROBE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        probe = std::make_unique<process>(argv, probe_env(x_server(screen()).display()));
        ASSERT_EQ(probe->read_line(generous), "ready") << probe->stderr_text();
        window = xharness::find_window(x, probe->pid(), generous);
        ASSERT_NE(window, None) << "the probe's window never showed";
        // "ready" says the canvas is drawn; the window shows it a moment
        // later, and only then is there something to look at or press.
        ASSERT_TRUE(xharness::wait_until(
            [&] { return xharness::screenshot(x, window).at(bar_left, bar_top) == yellow; },
            generous))
            << "the window never showed the probe's picture";
    }

    Display* x = nullptr;
    std::unique_ptr<process> probe;
    Window window = None;
};

TEST_F(ProbeWindow, HasTheCaptionItWasOpenedWith) {
    EXPECT_EQ(xharness::caption(x, window), "Pexalin probe");
}

TEST_F(ProbeWindow, DrawingAreaIs390By250AtTheScreenOrigin) {
    const xharness::rect r = xharness::geometry(x, window);
    EXPECT_EQ(r.width, 390);
    EXPECT_EQ(r.height, 250);
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, 0);
}

TEST_F(ProbeWindow, CannotBeResized) {
    const xharness::size_limits s = xharness::size_hints(x, window);
    EXPECT_EQ(s.min_width, 390);
    EXPECT_EQ(s.min_height, 250);
    EXPECT_EQ(s.max_width, 390);
    EXPECT_EQ(s.max_height, 250);
}

TEST_F(ProbeWindow, AsksForAFrameWithoutMaximizeOrResize) {
    EXPECT_EQ(xharness::long_property(x, window, "_MOTIF_WM_HINTS"), fixed_frame);
}

TEST_F(ProbeWindow, ScreenshotShowsTheCanvasPixelForPixel) {
    const xharness::image shot = xharness::screenshot(x, window);
    ASSERT_EQ(shot.width, 390);
    ASSERT_EQ(shot.height, 250);
    // The bar's corners and the pixels just past them: any shift or scaling
    // between canvas and window moves one of them.
    EXPECT_EQ(shot.at(bar_left, bar_top), yellow);
    EXPECT_EQ(shot.at(bar_right - 1, bar_bottom - 1), yellow);
    EXPECT_EQ(shot.at(bar_left - 1, bar_top), black);
    EXPECT_EQ(shot.at(bar_right, bar_top), black);
    EXPECT_EQ(shot.at(bar_left, bar_bottom), black);
    EXPECT_EQ(shot.at(0, 0), black);
    EXPECT_EQ(shot.at(389, 249), black);

    int bright = 0;
    for (int py = text_top; py < text_top + 21; ++py)
        for (int px = text_left; px < text_left + 60; ++px)
            bright += (shot.at(px, py) & 0xFF) > 0xC0;
    EXPECT_GT(bright, 20) << "no white text where the probe wrote it";
}

TEST_F(ProbeWindow, RepaintsWhatAnotherWindowCovered) {
    // Xvfb keeps no backing store: what a window covered is gone until the
    // program repaints it on expose.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = WhitePixel(x, DefaultScreen(x));
    const Window cover =
        XCreateWindow(x, DefaultRootWindow(x), 0, 0, 390, 250, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(x, cover);
    XSync(x, False);
    XDestroyWindow(x, cover);
    XSync(x, False);
    EXPECT_TRUE(xharness::wait_until(
        [&] {
            const xharness::image shot = xharness::screenshot(x, window);
            return shot.at(bar_left, bar_top) == yellow && shot.at(0, 0) == black;
        },
        generous));
}

// A screen 30 bits deep has no plain software surface to offer; the
// picture must reach it all the same, each of its 10-bit channels the
// nearest to the canvas's 8 bits (the text's edges try every shade).
TEST_F(ProbeWindow, ShowsTheSamePixelsOnA30BitScreen) {
    xharness::server& deep = x_server("640x480x30");
    process deep_probe({PROBE_PATH}, probe_env(deep.display()));
    ASSERT_EQ(deep_probe.read_line(generous), "ready") << deep_probe.stderr_text();
    const Window deep_window = xharness::find_window(deep.connection(), deep_probe.pid(), generous);
    ASSERT_NE(deep_window, None) << "the probe's window never showed";

    // Both taken anew each time: either may still be showing its picture
    // in parts.
    std::string difference;
    xharness::wait_until(
        [&] {
            difference = first_difference(xharness::screenshot(deep.connection(), deep_window),
                                          xharness::screenshot(x, window));
            return difference.empty();
        },
        generous);
    EXPECT_EQ(difference, "");
    deep_probe.kill();
    EXPECT_EQ(deep_probe.stderr_text(), "");
}

// Presses on each kind of screen that the layer opens its window
// differently on: 24 bits deep, with SDL's plain software surface, and 30
// bits, where SDL has none and the layer starts SDL's video a second time
// for the texture-backed one (anything set for the first start must hold
// for the second too).
struct screen_case {
    const char* name;
    const char* screen;
};
void PrintTo(const screen_case& c, std::ostream* out) { *out << c.name; }

class PressesOnTheWindow : public ProbeWindow, public testing::WithParamInterface<screen_case> {
protected:
    std::string screen() const override { return GetParam().screen; }
};

TEST_P(PressesOnTheWindow, EachLeftPressIsReportedAtThePixelPressed) {
    // Corners catch an offset or an off-by-one at either edge; all are more
    // than 2 px apart, so none makes a double-click.
    const struct {
        int x, y;
    } presses[] = {{0, 0}, {389, 249}, {195, 125}, {389, 0}, {0, 249}, {bar_left, bar_top}};
    for (const auto& p : presses) {
        SCOPED_TRACE(testing::Message() << "press at " << p.x << ", " << p.y);
        xharness::press_left(x, window, p.x, p.y);
        EXPECT_EQ(probe->read_line(generous),
                  "press " + std::to_string(p.x) + " " + std::to_string(p.y));
    }
}

TEST_P(PressesOnTheWindow, PressThatFocusesTheWindowIsReported) {
    // What a click-to-focus window manager does with a click on a window
    // without focus: it moves the focus there, then lets the press through.
    XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(x, False);
    XSetInputFocus(x, window, RevertToPointerRoot, CurrentTime);
    xharness::press_left(x, window, 100, 100);
    EXPECT_EQ(probe->read_line(generous), "press 100 100");
}

INSTANTIATE_TEST_SUITE_P(, PressesOnTheWindow,
                         testing::Values(screen_case{"On24Bits", usual_screen},
                                         screen_case{"On30Bits", "640x480x30"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Closing, whatever the program is doing at the time.
struct close_case {
    const char* name;
    std::vector<std::string> args;
    // What the probe wrote after "ready": unflushed output must not be lost.
    std::string output_after_ready;
};
void PrintTo(const close_case& c, std::ostream* out) { *out << c.name; }

class ClosingTheWindow : public ProbeWindow, public testing::WithParamInterface<close_case> {
protected:
    void SetUp() override { start(GetParam().args); }
};

TEST_P(ClosingTheWindow, EndsTheProcessWithStatusZeroWithinASecond) {
    xharness::close_window(x, window);
    // The bound is the behaviour under test, so it is not generous.
    EXPECT_EQ(probe->wait(1s), std::optional<int>(0));
    probe->wait(generous);  // for the output below, if the bound was missed
    EXPECT_EQ(probe->pending_stdout(), GetParam().output_after_ready);
}

INSTANTIATE_TEST_SUITE_P(, ClosingTheWindow,
                         testing::Values(close_case{"WhileAskingForPresses", {}, ""},
                                         close_case{"WhileInDelay", {"sleep"}, "sleeping\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under a window manager, which makes _MOTIF_WM_HINTS before any window
// comes (SDL then writes one of its own, allowing everything), and on a
// server of its own, since it moves windows and frames them.
struct window_manager_case {
    const char* name;
    std::vector<std::string> argv;
    // mutter wants a session bus; it gets one of its own, so that none is
    // started for it through the X server (and left running) instead.
    bool own_bus;
    // Whether the manager says in _NET_WM_ALLOWED_ACTIONS what a window's
    // frame offers (i3 does not).
    bool lists_actions;
};
void PrintTo(const window_manager_case& c, std::ostream* out) { *out << c.name; }

class UnderAWindowManager : public testing::TestWithParam<window_manager_case> {
protected:
    void SetUp() override {
        Display* x = server.connection();
        std::vector<env_change> env{{"DISPLAY", server.display()}};
        if (GetParam().own_bus) {
            bus = std::make_unique<process>(std::vector<std::string>{
                "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"});
            const std::optional<std::string> address = bus->read_line(generous);
            ASSERT_TRUE(address) << "no session bus: " << bus->stderr_text();
            env.push_back({"DBUS_SESSION_BUS_ADDRESS", address});
        }
        manager = std::make_unique<process>(GetParam().argv, env);
        // Managing from here on: it has said so on the root window, and the
        // atom SDL looks for exists.
        ASSERT_TRUE(xharness::wait_until(
            [&] {
                return !xharness::long_property(x, DefaultRootWindow(x), "_NET_SUPPORTING_WM_CHECK")
                            .empty() &&
                       XInternAtom(x, "_MOTIF_WM_HINTS", True) != None;
            },
            generous))
            << GetParam().name << " did not start: " << manager->stderr_text();

        probe = std::make_unique<process>(std::vector<std::string>{PROBE_PATH},
                                          probe_env(server.display()));
        ASSERT_EQ(probe->read_line(generous), "ready") << probe->stderr_text();
        window = xharness::find_window(x, probe->pid(), generous);
        ASSERT_NE(window, None) << "the probe's window never showed";
        // Once the picture shows, the window is mapped and managed: whatever
        // SDL or the manager writes at the start has been written, but for
        // the frame's actions, which a manager may list a moment later.
        ASSERT_TRUE(xharness::wait_until(
            [&] { return xharness::screenshot(x, window).at(bar_left, bar_top) == yellow; },
            generous))
            << "the window never showed the probe's picture";
    }

    xharness::server server;
    std::unique_ptr<process> bus;
    std::unique_ptr<process> manager;
    std::unique_ptr<process> probe;
    Window window = None;
};

TEST_P(UnderAWindowManager, TheFrameStaysWithoutMaximizeOrResizeAndTheCloseEndsTheProgram) {
    Display* x = server.connection();
    EXPECT_EQ(xharness::long_property(x, window, "_MOTIF_WM_HINTS"), fixed_frame);
    // Neither tiled nor stretched: i3 floats the window at its own size.
    const xharness::rect r = xharness::geometry(x, window);
    EXPECT_EQ(r.width, 390);
    EXPECT_EQ(r.height, 250);
    if (GetParam().lists_actions) {
        std::vector<std::string> actions;
        ASSERT_TRUE(xharness::wait_until(
            [&] {
                actions = xharness::atom_names(x, window, "_NET_WM_ALLOWED_ACTIONS");
                return !actions.empty();
            },
            generous))
            << "no _NET_WM_ALLOWED_ACTIONS on the window";
        for (const char* maximize :
             {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"})
            EXPECT_EQ(std::count(actions.begin(), actions.end(), maximize), 0) << maximize;
    }

    // What the frame's close box, a taskbar or a pager does.
    xharness::close_through_manager(x, window);
    EXPECT_EQ(probe->wait(generous), std::optional<int>(0));
    EXPECT_EQ(probe->stderr_text(), "");
}

// What a taskbar, a window list or an Alt-Tab switcher shows: the icon in
// every size they ask for, each a whole square image (a size wrong by one
// would read the next image's size out of its pixels).
TEST_P(UnderAWindowManager, TheWindowCarriesItsIconAt16To64Pixels) {
    const std::vector<long> icons =
        xharness::long_property(server.connection(), window, "_NET_WM_ICON");
    std::vector<long> sizes;
    std::size_t at = 0;
    while (at + 2 <= icons.size()) {
        const long w = icons[at], h = icons[at + 1];
        ASSERT_TRUE(w > 0 && w == h && static_cast<std::size_t>(w * h) <= icons.size() - at - 2)
            << "an icon of " << w << " x " << h << " at item " << at << " of " << icons.size();
        const auto first = icons.begin() + static_cast<std::ptrdiff_t>(at + 2);
        EXPECT_TRUE(
            std::any_of(first, first + w * h, [](long argb) { return (argb >> 24 & 0xFF) != 0; }))
            << "the " << w << " px icon is blank";
        sizes.push_back(w);
        at += 2 + static_cast<std::size_t>(w * h);
    }
    EXPECT_EQ(at, icons.size()) << "the property ends inside an icon's header";
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<long>{16, 32, 48, 64}));
}

INSTANTIATE_TEST_SUITE_P(
    , UnderAWindowManager,
    testing::Values(window_manager_case{"Openbox", {"/usr/bin/openbox"}, false, true},
                    window_manager_case{"IceWM", {"/usr/bin/icewm"}, false, true},
                    window_manager_case{"I3", {"/usr/bin/i3", "-c", I3_CONFIG}, false, false},
                    window_manager_case{
                        "Mutter", {"/usr/bin/mutter", "--x11", "--replace"}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With no window or no face to be had, the program says why in one line
// and fails.
struct failed_start_case {
    const char* name;
    // private_8_bit: a server of 8-bit colour, where no window surface of
    // SDL's can show the picture. wayland_no_runtime_dir: a Wayland display
    // named, and no runtime directory to find its socket in.
    enum { unset, no_server, private_server, private_8_bit, wayland_no_runtime_dir } display;
    bool fonts;                      // false: fontconfig is given no font directory
    std::vector<std::string> names;  // what the line says failed, in any of these words
};
void PrintTo(const failed_start_case& c, std::ostream* out) { *out << c.name; }

class FailedStart : public testing::TestWithParam<failed_start_case> {};

TEST_P(FailedStart, ExitsWithStatusOneAndOneLineOnStandardError) {
    const failed_start_case& c = GetParam();
    std::vector<env_change> env{{"WAYLAND_DISPLAY", std::nullopt}, {"DISPLAY", std::nullopt}};
    if (c.display == failed_start_case::no_server) env.back().value = xharness::unused_display();
    if (c.display == failed_start_case::private_server) env.back().value = x_server().display();
    std::unique_ptr<xharness::server> shallow;
    if (c.display == failed_start_case::private_8_bit) {
        shallow = std::make_unique<xharness::server>("640x480x8");
        env.back().value = shallow->display();
    }
    if (c.display == failed_start_case::wayland_no_runtime_dir) {
        env.front().value = "wayland-0";
        env.push_back({"XDG_RUNTIME_DIR", std::nullopt});
    }
    if (!c.fonts) env.push_back({"FONTCONFIG_FILE", NO_FONTS_CONFIG});
    process probe({PROBE_PATH}, env);

    EXPECT_EQ(probe.wait(generous), std::optional<int>(1));
    EXPECT_EQ(probe.pending_stdout(), "");
    // One line: what failed, then why.
    const std::string& said = probe.stderr_text();
    EXPECT_EQ(said.rfind("pexalin: ", 0), 0u) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    EXPECT_TRUE(std::any_of(c.names.begin(), c.names.end(), [&](const std::string& n) {
        return said.find(n) != std::string::npos;
    })) << said;
    const std::size_t reason = said.rfind(": ");
    EXPECT_TRUE(reason != std::string::npos && reason + 3 < said.size()) << said;
}

INSTANTIATE_TEST_SUITE_P(
    , FailedStart,
    testing::Values(
        failed_start_case{"DisplayUnset", failed_start_case::unset, true, {"window"}},
        failed_start_case{"DisplayWithNoServer", failed_start_case::no_server, true, {"window"}},
        failed_start_case{"NoUsableFont", failed_start_case::private_server, false, {"font"}},
        failed_start_case{
            "EightBitScreen", failed_start_case::private_8_bit, true, {"window", "surface"}},
        failed_start_case{"WaylandWithNoRuntimeDirectory",
                          failed_start_case::wayland_no_runtime_dir,
                          true,
                          {"XDG_RUNTIME_DIR"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
