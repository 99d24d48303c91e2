// The graphics layer in a real window: the probe program runs on a private
// Xvfb, and the tests look at, press and close its window as a person and
// a window manager would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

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

// A kind of screen, as Xvfb makes it: its size and depth, and the options
// that change its visual or take an extension away.
struct screen_kind {
    const char* name;
    const char* screen;
    std::vector<std::string> options;
};
void PrintTo(const screen_kind& k, std::ostream* out) { *out << k.name; }

// The 24-bit screen most tests run on, and the others the window draws on
// differently: without shared memory (as over ssh -X), 10 bits a channel,
// 16 bits a pixel, and 8 bits a pixel with the colours in a colormap,
// allocated (PseudoColor) or fixed by the server (StaticColor).
const screen_kind usual{"On24Bits", "640x480x24", {}};
const screen_kind without_shm{
    "On24BitsWithoutSharedMemory", "640x480x24", {"-extension", "MIT-SHM"}};
const screen_kind deep{"On30Bits", "640x480x30", {}};
const screen_kind shallow{"On16Bits", "640x480x16", {}};
const screen_kind pseudo_colour{"On8BitsPseudoColor", "640x480x8", {}};
const screen_kind static_colour{"On8BitsStaticColor", "640x480x8", {"-cc", "2"}};

// A private X server for each kind of screen, started when first asked for
// and shared by the tests.
xharness::server& x_server(const screen_kind& kind = usual) {
    static std::map<std::string, std::unique_ptr<xharness::server>> servers;
    std::unique_ptr<xharness::server>& server = servers[kind.name];
    if (!server) server = std::make_unique<xharness::server>(kind.screen, kind.options);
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
    virtual const screen_kind& screen() const { return usual; }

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

// The picture a screen of the visual's masks shows for want: each channel
// the nearest of the values it holds, read back as the harness reads it.
// Kept apart from the layer's own conversion, which it checks.
xharness::image in_screen_colours(const xharness::image& want, const Visual& visual) {
    if (visual.c_class != TrueColor) return want;
    auto nearest = [](std::uint32_t v, unsigned long mask) {
        while (!(mask & 1)) mask >>= 1;
        const unsigned long held = (v * mask + 127) / 255;
        return static_cast<std::uint32_t>((held * 255 + mask / 2) / mask);
    };
    xharness::image got = want;
    for (std::uint32_t& p : got.pixels)
        p = nearest(p >> 16 & 0xFF, visual.red_mask) << 16 |
            nearest(p >> 8 & 0xFF, visual.green_mask) << 8 | nearest(p & 0xFF, visual.blue_mask);
    return got;
}

// The picture reaches every kind of screen: each pixel the nearest to the
// canvas's that the screen holds (the text's edges try many shades), and
// at 8 bits exactly the canvas's, allocated in the colormap.
class OnAnotherScreen : public ProbeWindow, public testing::WithParamInterface<screen_kind> {
protected:
    const screen_kind& screen() const override { return GetParam(); }
};

TEST_P(OnAnotherScreen, ShowsTheSamePixelsAsOn24Bits) {
    xharness::server& reference = x_server(usual);
    process usual_probe({PROBE_PATH}, probe_env(reference.display()));
    ASSERT_EQ(usual_probe.read_line(generous), "ready") << usual_probe.stderr_text();
    const Window usual_window =
        xharness::find_window(reference.connection(), usual_probe.pid(), generous);
    ASSERT_NE(usual_window, None) << "the probe's window never showed";

    const Visual& visual = *DefaultVisual(x, DefaultScreen(x));
    // Both taken anew each time: either may still be showing its picture
    // in parts.
    std::string difference;
    xharness::wait_until(
        [&] {
            difference = first_difference(
                xharness::screenshot(x, window),
                in_screen_colours(xharness::screenshot(reference.connection(), usual_window),
                                  visual));
            return difference.empty();
        },
        generous);
    EXPECT_EQ(difference, "");
    usual_probe.kill();
    EXPECT_EQ(usual_probe.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(, OnAnotherScreen,
                         testing::Values(without_shm, deep, shallow, pseudo_colour),
                         [](const auto& info) { return std::string(info.param.name); });

// Presses on each kind of screen that the layer opens its window
// differently on.
class PressesOnTheWindow : public ProbeWindow, public testing::WithParamInterface<screen_kind> {
protected:
    const screen_kind& screen() const override { return GetParam(); }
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
                         testing::Values(usual, without_shm, deep, shallow, pseudo_colour,
                                         static_colour),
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

// What the window tells a window manager and a launcher on the root
// window, read on a connection of the test's own that listens there as
// they do.
class RootListener {
public:
    explicit RootListener(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
        XSelectInput(x_, DefaultRootWindow(x_), PropertyChangeMask | SubstructureNotifyMask);
        XSync(x_, False);
    }
    ~RootListener() { XCloseDisplay(x_); }
    RootListener(const RootListener&) = delete;
    RootListener& operator=(const RootListener&) = delete;

    Display* connection() const { return x_; }

    // The next client message of type on the root within generous.
    std::optional<XClientMessageEvent> next(Atom type) {
        std::optional<XClientMessageEvent> found;
        xharness::wait_until(
            [&] {
                while (!found && XPending(x_) > 0) {
                    XEvent e;
                    XNextEvent(x_, &e);
                    if (e.type == ClientMessage && e.xclient.message_type == type)
                        found = e.xclient;
                }
                return found.has_value();
            },
            generous);
        return found;
    }

private:
    Display* x_;
};

// A launcher's startup notification: the window carries its ID, and once
// it shows, the launcher is told on the root that the start is over, in
// the messages of 20 bytes that the notification protocol uses. The ID
// holds a space and a quote, which the message must quote.
TEST(StartupNotification, TheWindowCarriesTheIdAndTheStartIsSaidToBeOver) {
    xharness::server& server = x_server();
    RootListener listener(server.display());
    Display* x = listener.connection();
    const std::string id = "pexalin-test 1 \"2\"_TIME0";
    std::vector<env_change> env = probe_env(server.display());
    env.push_back({"DESKTOP_STARTUP_ID", id});
    process probe({PROBE_PATH}, env);
    ASSERT_EQ(probe.read_line(generous), "ready") << probe.stderr_text();

    std::optional<XClientMessageEvent> piece =
        listener.next(XInternAtom(x, "_NET_STARTUP_INFO_BEGIN", False));
    ASSERT_TRUE(piece) << "no startup message";
    std::string message;
    for (;;) {
        ASSERT_EQ(piece->format, 8);
        const std::string bytes(piece->data.b, sizeof piece->data.b);
        message += bytes.substr(0, bytes.find('\0'));
        if (bytes.find('\0') != std::string::npos) break;
        piece = listener.next(XInternAtom(x, "_NET_STARTUP_INFO", False));
        ASSERT_TRUE(piece) << "the message ends early: " << message;
    }
    EXPECT_EQ(message, "remove: ID=\"pexalin-test 1 \\\"2\\\"_TIME0\"");

    const Window window = xharness::find_window(server.connection(), probe.pid(), generous);
    ASSERT_NE(window, None);
    const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(x, window, XInternAtom(x, "_NET_STARTUP_ID", False), 0, 1024,
                                 False, utf8, &type, &format, &count, &after, &data),
              Success);
    EXPECT_EQ(type, utf8);
    EXPECT_EQ(data ? std::string(reinterpret_cast<char*>(data), count) : "", id);
    if (data) XFree(data);
    probe.kill();
    EXPECT_EQ(probe.stderr_text(), "");
}

// A window manager's ping, answered on the root whatever the program does:
// waiting for presses, or inside a long delay, as during the game's win
// message.
class AnswersAPing : public ProbeWindow, public testing::WithParamInterface<close_case> {
protected:
    void SetUp() override { start(GetParam().args); }
};

TEST_P(AnswersAPing, OnTheRootWindow) {
    RootListener listener(x_server().display());
    Display* wm = listener.connection();
    const Atom protocols = XInternAtom(wm, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(wm, "_NET_WM_PING", False);
    for (long stamp : {1234L, 5678L}) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = window;
        e.xclient.message_type = protocols;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(ping);
        e.xclient.data.l[1] = stamp;
        e.xclient.data.l[2] = static_cast<long>(window);
        XSendEvent(wm, window, False, NoEventMask, &e);
        XSync(wm, False);
        const std::optional<XClientMessageEvent> reply = listener.next(protocols);
        ASSERT_TRUE(reply) << "no answer to the ping";
        EXPECT_EQ(reply->window, DefaultRootWindow(wm));
        EXPECT_EQ(reply->data.l[0], static_cast<long>(ping));
        EXPECT_EQ(reply->data.l[1], stamp);
        EXPECT_EQ(reply->data.l[2], static_cast<long>(window));
    }
}

INSTANTIATE_TEST_SUITE_P(, AnswersAPing,
                         testing::Values(close_case{"WhileAskingForPresses", {}, ""},
                                         close_case{"WhileInDelay", {"sleep"}, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under a window manager, which reads _MOTIF_WM_HINTS and may write
// properties of its own on the window, and on a server of its own, since
// it moves windows and frames them.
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
        manager_env = env;
        ASSERT_NO_FATAL_FAILURE(start_manager());

        probe = std::make_unique<process>(std::vector<std::string>{PROBE_PATH},
                                          probe_env(server.display()));
        ASSERT_EQ(probe->read_line(generous), "ready") << probe->stderr_text();
        window = xharness::find_window(x, probe->pid(), generous);
        ASSERT_NE(window, None) << "the probe's window never showed";
        // Once the picture shows, the window is mapped and managed: whatever
        // the window or the manager writes at the start has been written,
        // but for the frame's actions, which a manager may list a moment
        // later.
        ASSERT_TRUE(shows_the_picture()) << "the window never showed the probe's picture";
    }

    void start_manager() {
        Display* x = server.connection();
        manager = std::make_unique<process>(GetParam().argv, manager_env);
        // Managing from here on: it has said so on the root window, and it
        // has taken a window of the harness's own. openbox says so before
        // its start is over, and a window asked to be mapped then stays
        // unmapped for ever; the harness's asks again until one is taken.
        ASSERT_TRUE(xharness::wait_until(
            [&] {
                return !xharness::long_property(x, DefaultRootWindow(x), "_NET_SUPPORTING_WM_CHECK")
                            .empty();
            },
            generous))
            << GetParam().name << " did not start: " << manager->stderr_text();
        const Window first = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 10, 10, 0, 0, 0);
        ASSERT_TRUE(xharness::wait_until(
            [&] {
                XMapWindow(x, first);
                XSync(x, False);
                return xharness::wait_until(
                    [&] { return !xharness::long_property(x, first, "WM_STATE").empty(); }, 200ms);
            },
            generous))
            << GetParam().name << " manages no window: " << manager->stderr_text();
        XDestroyWindow(x, first);
        XSync(x, False);
    }

    bool shows_the_picture() {
        return xharness::wait_until(
            [&] {
                return xharness::screenshot(server.connection(), window).at(bar_left, bar_top) ==
                       yellow;
            },
            generous);
    }

    // The window's parent: the root, or a manager's frame.
    Window parent() {
        Window root = None, up = None, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(server.connection(), window, &root, &up, &children, &count)) return None;
        if (children) XFree(children);
        return up;
    }

    xharness::server server;
    std::vector<env_change> manager_env;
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

// A window manager that ends (it crashed, or a session replaced it) gives
// its windows back to the root, where the server maps them; the next one
// takes them up. The window lives through both, shows its picture and
// closes through the new manager.
TEST_P(UnderAWindowManager, TheWindowOutlivesItsManagerAndIsTakenUpByTheNext) {
    Display* x = server.connection();
    const Window root = DefaultRootWindow(x);
    manager->kill();
    ASSERT_TRUE(xharness::wait_until([&] { return parent() == root; }, generous))
        << "the window was not given back to the root";
    EXPECT_FALSE(probe->wait(200ms)) << probe->stderr_text();
    EXPECT_TRUE(shows_the_picture()) << "the window shows nothing without a manager";

    ASSERT_NO_FATAL_FAILURE(start_manager());
    ASSERT_TRUE(xharness::wait_until([&] { return parent() != root; }, generous))
        << "the next manager did not take the window up";
    EXPECT_TRUE(shows_the_picture()) << "the window shows nothing in its new frame";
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
    // wayland_no_runtime_dir: a Wayland display named, and no runtime
    // directory to find its socket in.
    enum { unset, no_server, private_server, wayland_no_runtime_dir } display;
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
        failed_start_case{"WaylandWithNoRuntimeDirectory",
                          failed_start_case::wayland_no_runtime_dir,
                          true,
                          {"XDG_RUNTIME_DIR"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
