// The desktop's scale, in 120ths, as the layer reads it from a real X
// display (a private Xvfb for each test): X resources set by xrdb or written
// whole, a settings manager played by the test or Debian's own, and
// GDK_SCALE; and the watch that tells the program of each change.
// Google Test first: Xlib's macros (None, Bool) would spoil its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "linux/x11/scale.h"
#include "xharness.h"

namespace {

using namespace std::chrono_literals;

constexpr auto generous = 20s;

// ---- an XSETTINGS property, byte by byte ----

// The bytes a settings manager writes in _XSETTINGS_SETTINGS: the header,
// then one record a setting, names and strings padded to 32 bits.
class settings_property {
public:
    explicit settings_property(bool msb_first = false) : msb_first_(msb_first) {
        bytes_ += static_cast<char>(msb_first ? MSBFirst : LSBFirst);
        bytes_.append(3, '\0');
        card32(7);  // the manager's serial
        card32(0);  // the count, kept up as records are added
    }
    settings_property& integer(const std::string& name, std::int32_t value) {
        record(0, name);
        card32(static_cast<std::uint32_t>(value));
        return *this;
    }
    settings_property& string(const std::string& name, const std::string& value) {
        record(1, name);
        card32(static_cast<std::uint32_t>(value.size()));
        bytes_ += value;
        pad();
        return *this;
    }
    settings_property& colour(const std::string& name) {
        record(2, name);
        for (int i = 0; i < 4; ++i) card16(0xFFFF);
        return *this;
    }
    operator std::string() const { return bytes_; }

private:
    void record(std::uint8_t type, const std::string& name) {
        bytes_ += static_cast<char>(type);
        bytes_ += '\0';
        card16(static_cast<std::uint16_t>(name.size()));
        bytes_ += name;
        pad();
        card32(1);  // the serial of its last change
        ++count_;
        const std::string count = in_order(count_, 4);
        bytes_.replace(8, 4, count);
    }
    std::string in_order(std::uint32_t value, int bytes) const {
        std::string out;
        for (int i = 0; i < bytes; ++i) {
            const int shift = 8 * (msb_first_ ? bytes - 1 - i : i);
            out += static_cast<char>(value >> shift & 0xFF);
        }
        return out;
    }
    void card16(std::uint16_t value) { bytes_ += in_order(value, 2); }
    void card32(std::uint32_t value) { bytes_ += in_order(value, 4); }
    void pad() {
        while (bytes_.size() % 4) bytes_ += '\0';
    }

    bool msb_first_;
    std::string bytes_;
    std::uint32_t count_ = 0;
};

// A property spoilt as a faulty or hostile manager could write it: its end
// cut off, or the bytes at offset overwritten.
std::string cut(const std::string& bytes, std::size_t dropped) {
    return bytes.substr(0, bytes.size() - dropped);
}
std::string overwritten(std::string bytes, std::size_t offset, const std::string& with) {
    return bytes.replace(offset, with.size(), with);
}

const std::string factor = "Gdk/WindowScalingFactor";
const std::string dpi = "Xft/DPI";

// ---- the display, the desktop's settings on it, and the program ----

// The X errors raised on any connection of the test: reading the scale
// must make no request fail (the layer's own handler ends the game on one).
int x_errors = 0;
int count_x_error(Display*, XErrorEvent*) {
    ++x_errors;
    return 0;
}

// A settings manager of screen 0 as a settings daemon is one: a window of
// its own that owns _XSETTINGS_S0 and holds the settings in its
// _XSETTINGS_SETTINGS property.
class settings_manager {
public:
    settings_manager(Display* x, const std::string& property) : x_(x) {
        window_ = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
        set(property);
        XSetSelectionOwner(x, XInternAtom(x, "_XSETTINGS_S0", False), window_, CurrentTime);
        XSync(x, False);
    }
    ~settings_manager() {
        XDestroyWindow(x_, window_);
        XSync(x_, False);
    }
    settings_manager(const settings_manager&) = delete;
    settings_manager& operator=(const settings_manager&) = delete;

    void set(const std::string& property) {
        const Atom settings = XInternAtom(x_, "_XSETTINGS_SETTINGS", False);
        XChangeProperty(x_, window_, settings, settings, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(property.data()),
                        static_cast<int>(property.size()));
        XSync(x_, False);
    }

    // Tells the clients that a manager has come, as a manager does once it
    // owns the selection: the MANAGER message, sent to the root to those
    // that select StructureNotifyMask there.
    void announce() { announce_manager(x_, window_); }

    Window window() const { return window_; }

    static void announce_manager(Display* x, Window owner,
                                 const std::string& selection = "_XSETTINGS_S0") {
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = DefaultRootWindow(x);
        message.xclient.message_type = XInternAtom(x, "MANAGER", False);
        message.xclient.format = 32;
        message.xclient.data.l[0] = CurrentTime;
        message.xclient.data.l[1] = static_cast<long>(XInternAtom(x, selection.c_str(), False));
        message.xclient.data.l[2] = static_cast<long>(owner);
        XSendEvent(x, DefaultRootWindow(x), False, StructureNotifyMask, &message);
        XSync(x, False);
    }

private:
    Display* x_;
    Window window_ = None;
};

// A fresh X server for each test; the program's connection, opened before
// the desktop sets anything, as the game's is; the desktop's own
// connection for what it sets; and no GDK_SCALE but the one a test sets.
class DesktopScale : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("GDK_SCALE");
        program = XOpenDisplay(server.display().c_str());
        desktop = XOpenDisplay(server.display().c_str());
        ASSERT_NE(program, nullptr);
        ASSERT_NE(desktop, nullptr);
        x_errors = 0;
        earlier_handler = XSetErrorHandler(count_x_error);
    }

    void TearDown() override {
        manager.reset();
        if (program) XSync(program, False);
        EXPECT_EQ(x_errors, 0) << "an X request failed";
        XSetErrorHandler(earlier_handler);
        if (program) XCloseDisplay(program);
        if (desktop) XCloseDisplay(desktop);
        unsetenv("GDK_SCALE");
    }

    // Merges the resource lines into the display's, as a desktop's login
    // scripts do with ~/.Xresources.
    void xrdb(const std::string& option, const std::string& lines = "") {
        char path[] = "/tmp/x11-scale-resources-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        // Removed however the test leaves, a throw from the harness included.
        const std::unique_ptr<char, int (*)(const char*)> remove_file(path, unlink);
        std::ofstream(path) << lines;
        xharness::process run({XRDB_PATH, "-nocpp", option, path}, {{"DISPLAY", server.display()}});
        const std::optional<int> status = run.wait(generous);
        ASSERT_EQ(status, 0) << run.stderr_text();
        ASSERT_EQ(run.stderr_text(), "");
    }

    // Writes the root window's RESOURCE_MANAGER as it is given, whatever
    // xrdb would have made of it.
    void write_resource_manager(const std::string& text) {
        XChangeProperty(desktop, DefaultRootWindow(desktop), XA_RESOURCE_MANAGER, XA_STRING, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        XSync(desktop, False);
    }

    void start_manager(const std::string& property) {
        manager = std::make_unique<settings_manager>(desktop, property);
    }

    // What the program has been sent so far: every event the desktop's
    // finished requests gave it (a round trip brings them all in), and how
    // many of them the watch took for a change of the scale.
    struct events_read {
        int events = 0;
        int changes = 0;
    };
    events_read read_events(gfx::x11_scale_watch& watch) {
        XSync(program, False);
        events_read read;
        while (XEventsQueued(program, QueuedAlready) > 0) {
            XEvent event;
            XNextEvent(program, &event);
            ++read.events;
            if (watch.changed(event)) ++read.changes;
        }
        return read;
    }
    int changes(gfx::x11_scale_watch& watch) { return read_events(watch).changes; }

    xharness::server server;
    Display* program = nullptr;
    Display* desktop = nullptr;
    std::unique_ptr<settings_manager> manager;
    XErrorHandler earlier_handler = nullptr;
};

// What the desktop has set, and the scale in 120ths that must be read from
// it (180 is 1.5). The sources a case leaves out are not set at all.
struct desktop_case {
    const char* name;
    std::optional<std::string> xrdb;              // merged by xrdb
    std::optional<std::string> resource_manager;  // written whole
    std::optional<std::string> xsettings;         // the manager's property
    std::optional<std::string> gdk_scale;
    int scale120;
};

std::ostream& operator<<(std::ostream& out, const desktop_case& c) { return out << c.name; }

class DesktopSettings : public DesktopScale, public testing::WithParamInterface<desktop_case> {};

TEST_P(DesktopSettings, GiveTheScale) {
    const desktop_case& c = GetParam();
    if (c.xrdb) {
        ASSERT_NO_FATAL_FAILURE(xrdb("-merge", *c.xrdb));
    }
    if (c.resource_manager) write_resource_manager(*c.resource_manager);
    if (c.xsettings) start_manager(*c.xsettings);
    if (c.gdk_scale) setenv("GDK_SCALE", c.gdk_scale->c_str(), 1);
    EXPECT_EQ(gfx::x11_desktop_scale120(program), c.scale120);
}

const std::nullopt_t none = std::nullopt;

// What xrdb writes, each source alone, and which one wins. A dpi gives the
// nearest 120th, fractions included; a whole-number factor gives a whole
// scale.
INSTANTIATE_TEST_SUITE_P(
    Sources, DesktopSettings,
    testing::Values(desktop_case{"Nothing", none, none, none, none, 120},
                    desktop_case{"Xrdb96", "Xft.dpi: 96\n", none, none, none, 120},
                    desktop_case{"Xrdb120", "Xft.dpi: 120\n", none, none, none, 150},
                    desktop_case{"Xrdb144", "Xft.dpi: 144\n", none, none, none, 180},
                    desktop_case{"Xrdb168", "Xft.dpi: 168\n", none, none, none, 210},
                    desktop_case{"Xrdb192", "Xft.dpi: 192\n", none, none, none, 240},
                    desktop_case{"Xrdb288", "Xft.dpi: 288\n", none, none, none, 360},
                    desktop_case{"XrdbOtherResources",
                                 "Xft.antialias: 1\nXft.hintstyle: hintslight\n", none, none, none,
                                 120},
                    desktop_case{"GdkScale", none, none, none, "2", 240},
                    desktop_case{"XftDpiBeatsGdkScale", "Xft.dpi: 96\n", none, none, "2", 120},
                    desktop_case{"XftDpiBeatsXsettings", "Xft.dpi: 96\n", none,
                                 settings_property().integer(factor, 2), none, 120},
                    desktop_case{"XsettingsFactor", none, none,
                                 settings_property().integer(factor, 2), none, 240},
                    desktop_case{"XsettingsFactorBigEndian", none, none,
                                 settings_property(true).integer(factor, 2), none, 240},
                    desktop_case{"XsettingsDpi", none, none,
                                 settings_property().integer(dpi, 192 * 1024), none, 240},
                    desktop_case{"XsettingsDpiBigEndian", none, none,
                                 settings_property(true).integer(dpi, 288 * 1024), none, 360},
                    desktop_case{"XsettingsDpi120", none, none,
                                 settings_property().integer(dpi, 120 * 1024), none, 150},
                    desktop_case{"XsettingsDpi144", none, none,
                                 settings_property().integer(dpi, 144 * 1024), none, 180},
                    desktop_case{"XsettingsDpi168", none, none,
                                 settings_property().integer(dpi, 168 * 1024), none, 210},
                    // 98 dpi is 122.5 120ths: a half, which goes up; one
                    // 1024th less is below the half.
                    desktop_case{"XsettingsDpiAtAHalf", none, none,
                                 settings_property().integer(dpi, 98 * 1024), none, 123},
                    desktop_case{"XsettingsDpiJustBelowAHalf", none, none,
                                 settings_property().integer(dpi, 98 * 1024 - 1), none, 122},
                    desktop_case{"XsettingsBeatGdkScale", none, none,
                                 settings_property().integer(factor, 2), "3", 240}),
    [](const testing::TestParamInfo<desktop_case>& info) { return info.param.name; });

// How the resource string is read: what counts as Xft.dpi, and what as
// its value. Written whole, as a settings daemon or a script may write it.
INSTANTIATE_TEST_SUITE_P(
    ResourceString, DesktopSettings,
    testing::Values(
        desktop_case{"AsXrdbWritesIt", none, "Xft.antialias:\t1\nXft.dpi:\t192\nXft.rgba:\trgb\n",
                     none, none, 240},
        desktop_case{"BlanksAroundNameAndValue", none, "Xft.rgba:\trgb\n \tXft.dpi \t: \t192 \t\n",
                     none, none, 240},
        desktop_case{"NoNewlineAtTheEnd", none, "Xft.rgba:\trgb\nXft.dpi:\t192", none, none, 240},
        desktop_case{"PointInTheValue", none, "Xft.dpi:\t192.0\n", none, none, 240},
        desktop_case{"FractionOfADpi", none, "Xft.dpi:\t144.5\n", none, none, 181},
        desktop_case{"LaterEntryReplacesEarlier", none, "Xft.dpi:\t96\nXft.dpi:\t192\n", none, none,
                     240},
        desktop_case{"OnlyTheNameItself", none,
                     "Xft.dpi2:\t192\nMyXft.dpi:\t192\n*Xft.dpi:\t192\nXft*dpi:\t192\n"
                     "*dpi:\t192\nxft.dpi:\t192\n",
                     none, "3", 360},
        desktop_case{"CommentedOut", none, "! Xft.dpi:\t192\n!Xft.dpi:\t192\n", none, "3", 360},
        desktop_case{"InsideALineThatGoesOn", none,
                     "*VT100.translations:\t#override \\n\\\nXft.dpi:\t192\n", none, "3", 360},
        desktop_case{"AfterABackslashThatEndsAValue", none, "*path:\tC:\\\\\nXft.dpi:\t192\n", none,
                     none, 240},
        desktop_case{"ValueNotANumber", none, "Xft.dpi:\t192px\n", none, "3", 360},
        desktop_case{"ValueEmpty", none, "Xft.dpi:\n", none, "3", 360},
        desktop_case{"ValueZero", none, "Xft.dpi:\t0\n", none, "3", 360},
        desktop_case{"UnusableLaterEntryReplacesEarlier", none, "Xft.dpi:\t192\nXft.dpi:\tnone\n",
                     none, "3", 360}),
    [](const testing::TestParamInfo<desktop_case>& info) { return info.param.name; });

// The settings manager's records: which settings count and how, and that a
// malformed property says nothing and is never read past its end.
const std::string factor_2 = settings_property().integer(factor, 2);
INSTANTIATE_TEST_SUITE_P(
    Xsettings, DesktopSettings,
    testing::Values(
        desktop_case{"AmongRecordsOfEveryType", none, none,
                     settings_property()
                         .string("Net/ThemeName", "Adwaita")
                         .colour("Gtk/Colour")
                         .integer("Gtk/CursorBlinkTime", 1200)
                         .integer(factor, 3)
                         .string("Gtk/FontName", "Cantarell 11"),
                     none, 360},
        desktop_case{"FactorBeforeDpi", none, none,
                     settings_property().integer(dpi, 288 * 1024).integer(factor, 1), none, 120},
        desktop_case{"FactorZeroLeavesItToDpi", none, none,
                     settings_property().integer(factor, 0).integer(dpi, 288 * 1024), none, 360},
        desktop_case{"FactorAboveFourKeptAtFour", none, none,
                     settings_property().integer(factor, 8), none, 480},
        desktop_case{"FactorOfAnotherType", none, none, settings_property().string(factor, "2"),
                     "3", 360},
        desktop_case{"NamesThatOnlyBeginAlike", none, none,
                     settings_property().integer(factor + "X", 2).integer("Xft/DP", 192 * 1024),
                     "3", 360},
        desktop_case{"DpiUnset", none, none, settings_property().integer(dpi, -1), "3", 360},
        desktop_case{"Empty", none, none, "", "3", 360},
        desktop_case{"CutInTheHeader", none, none, factor_2.substr(0, 8), "3", 360},
        desktop_case{"CutInTheValue", none, none, cut(factor_2, 2), "3", 360},
        desktop_case{"CutInTheName", none, none, factor_2.substr(0, 20), "3", 360},
        desktop_case{"CutAfterAGoodRecord", none, none,
                     cut(settings_property().integer(factor, 2).integer(dpi, 192 * 1024), 1), "3",
                     360},
        desktop_case{"CountBeyondTheRecords", none, none,
                     overwritten(factor_2, 8, std::string("\x02\0\0\0", 4)), "3", 360},
        desktop_case{"NameLengthBeyondTheEnd", none, none, overwritten(factor_2, 14, "\xFF\xFF"),
                     "3", 360},
        desktop_case{
            "StringLengthBeyondTheEnd", none, none,
            overwritten(settings_property().string("Net/ThemeName", "Adwaita").integer(factor, 2),
                        36, "\xFD\xFF\xFF\xFF"),
            "3", 360},
        desktop_case{"UnknownByteOrder", none, none, overwritten(factor_2, 0, "\x02"), "3", 360},
        desktop_case{"UnknownType", none, none, overwritten(factor_2, 12, "\x03"), "3", 360},
        desktop_case{"FactorGivenTwice", none, none,
                     settings_property().integer(factor, 2).integer(factor, 2), "3", 360}),
    [](const testing::TestParamInfo<desktop_case>& info) { return info.param.name; });

// GDK_SCALE alone: a whole number, kept within 1 to 4; anything else is
// not a scale.
INSTANTIATE_TEST_SUITE_P(
    GdkScale, DesktopSettings,
    testing::Values(desktop_case{"Three", none, none, none, "3", 360},
                    desktop_case{"AboveFour", none, none, none, "9", 480},
                    desktop_case{"TooLongForAnyInteger", none, none, none,
                                 "184467440737095516170000", 480},
                    desktop_case{"Zero", none, none, none, "0", 120},
                    desktop_case{"Negative", none, none, none, "-2", 120},
                    desktop_case{"Fraction", none, none, none, "1.5", 120},
                    desktop_case{"TrailingLetters", none, none, none, "2x", 120},
                    desktop_case{"Empty", none, none, none, "", 120}),
    [](const testing::TestParamInfo<desktop_case>& info) { return info.param.name; });

// The desktop changes its settings while the program runs: each call sees
// the display as it is now, on the connection the program opened before.
TEST_F(DesktopScale, SeesEachChangeOnTheSameConnection) {
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 120);

    start_manager(settings_property().integer(factor, 2));
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 240);
    manager->set(settings_property().integer(factor, 3));
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 360);

    ASSERT_NO_FATAL_FAILURE(xrdb("-merge", "Xft.dpi: 96\n"));
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 120);
    ASSERT_NO_FATAL_FAILURE(xrdb("-merge", "Xft.dpi: 192\n"));
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 240);
    ASSERT_NO_FATAL_FAILURE(xrdb("-merge", "Xft.dpi: 144\n"));
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 180);

    ASSERT_NO_FATAL_FAILURE(xrdb("-remove"));
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 360);
    manager.reset();
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 120);
}

// ---- the scale followed while the program runs ----

const std::string xsettings_dpi_96 = settings_property().integer(dpi, 96 * 1024);
const std::string xsettings_dpi_144 = settings_property().integer(dpi, 144 * 1024);

// As a settings panel goes from 100 % to 150 %, 200 % and back, through the
// X resources: each change comes as an event the watch takes, after which
// the scale reads anew.
TEST_F(DesktopScale, WatchSeesEachResourceChange) {
    ASSERT_NO_FATAL_FAILURE(xrdb("-merge", "Xft.dpi: 96\n"));
    gfx::x11_scale_watch watch(program);
    EXPECT_EQ(changes(watch), 0);
    for (const auto& [dpi, scale120] : {std::pair{144, 180}, {192, 240}, {96, 120}}) {
        ASSERT_NO_FATAL_FAILURE(xrdb("-merge", "Xft.dpi: " + std::to_string(dpi) + "\n"));
        EXPECT_GE(changes(watch), 1) << dpi << " dpi";
        EXPECT_EQ(gfx::x11_desktop_scale120(program), scale120) << dpi << " dpi";
    }
    ASSERT_NO_FATAL_FAILURE(xrdb("-remove"));
    EXPECT_GE(changes(watch), 1) << "the resources removed";
}

// A manager that runs when the watch starts, then changes Xft/DPI, then
// goes: both are changes, and with it gone the scale is 1 again.
TEST_F(DesktopScale, WatchSeesTheManagersChangesAndItsGoing) {
    start_manager(xsettings_dpi_96);
    gfx::x11_scale_watch watch(program);
    manager->set(xsettings_dpi_144);
    EXPECT_EQ(changes(watch), 1);
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 180);
    manager.reset();
    EXPECT_EQ(changes(watch), 1);
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 120);
}

// A manager that comes after the watch has started is a change, and its
// own changes are then followed; so are those of the one that follows it
// once it has gone.
TEST_F(DesktopScale, WatchFollowsAManagerThatComesLater) {
    gfx::x11_scale_watch watch(program);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the first manager" : "its successor");
        start_manager(xsettings_dpi_144);
        manager->announce();
        EXPECT_EQ(changes(watch), 1);
        EXPECT_EQ(gfx::x11_desktop_scale120(program), 180);
        manager->set(xsettings_dpi_96);
        EXPECT_EQ(changes(watch), 1);
        EXPECT_EQ(gfx::x11_desktop_scale120(program), 120);
        manager.reset();
        EXPECT_EQ(changes(watch), 1);
    }
}

// A manager that took the selection and went again before the program read
// its MANAGER message: the window the message names is gone. Watching it
// must make no request fail, for the window's error handler ends the game
// on any; the next manager is followed all the same.
TEST_F(DesktopScale, WatchOutlivesAManagerGoneBeforeItsMessageIsRead) {
    gfx::x11_scale_watch watch(program);
    start_manager(xsettings_dpi_144);
    const Window gone = manager->window();
    manager->announce();
    manager.reset();
    EXPECT_EQ(changes(watch), 1);
    XSync(program, False);
    EXPECT_EQ(x_errors, 0) << "watching the manager that went failed a request";
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 120);

    // Its message read only once its successor owns the selection: the
    // successor is the one watched.
    start_manager(xsettings_dpi_96);
    settings_manager::announce_manager(desktop, gone);
    EXPECT_GE(changes(watch), 1);
    manager->set(xsettings_dpi_144);
    EXPECT_EQ(changes(watch), 1);
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 180);
}

// What a desktop does all the time that says nothing of the scale: other
// properties of the root and of the manager's window, another screen's
// manager, other messages. A settings daemon writing many properties costs
// the program no reading of the scale.
TEST_F(DesktopScale, WatchTakesNothingElseForAChange) {
    start_manager(xsettings_dpi_96);
    gfx::x11_scale_watch watch(program);
    const auto set_property = [&](Window w, const char* name) {
        const unsigned char value[] = {1};
        XChangeProperty(desktop, w, XInternAtom(desktop, name, False), XA_STRING, 8,
                        PropModeReplace, value, 1);
    };
    for (int i = 0; i < 20; ++i) {
        set_property(DefaultRootWindow(desktop), "_NET_ACTIVE_WINDOW");
        set_property(DefaultRootWindow(desktop), "SCREEN_RESOURCES");
        set_property(manager->window(), "_XSETTINGS_OTHER");
    }
    XSync(desktop, False);
    settings_manager::announce_manager(desktop, manager->window(), "_XSETTINGS_S1");
    settings_manager::announce_manager(desktop, manager->window(), "_NET_SYSTEM_TRAY_S0");
    const events_read unrelated = read_events(watch);
    EXPECT_EQ(unrelated.events, 62);
    EXPECT_EQ(unrelated.changes, 0);

    write_resource_manager("Xft.dpi:\t144\n");
    EXPECT_EQ(changes(watch), 1);
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 180);
}

// Debian's settings daemon as a desktop runs it: it comes, it reads its
// file again on SIGHUP, it is killed.
TEST_F(DesktopScale, WatchFollowsXsettingsd) {
    gfx::x11_scale_watch watch(program);
    char path[] = "/tmp/x11-scale-xsettingsd-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::unique_ptr<char, int (*)(const char*)> remove_file(path, unlink);
    std::ofstream(path) << "Xft/DPI " << 96 * 1024 << "\n";
    xharness::process daemon({XSETTINGSD_PATH, "-c", path}, {{"DISPLAY", server.display()}});

    const auto change_seen = [&] {
        return xharness::wait_until([&] { return changes(watch) > 0; }, generous);
    };
    ASSERT_TRUE(change_seen()) << "no MANAGER message: " << daemon.stderr_text();
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 120);

    std::ofstream(path) << "Xft/DPI " << 144 * 1024 << "\n";
    ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
    ASSERT_TRUE(change_seen()) << "no new settings";
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 180);

    daemon.kill();
    ASSERT_TRUE(change_seen()) << "its going unseen";
    EXPECT_EQ(gfx::x11_desktop_scale120(program), 120);
}

// ---- dpi to scale, without a display ----

struct dpi_case {
    double dpi;
    int scale120;
};

std::ostream& operator<<(std::ostream& out, const dpi_case& c) { return out << c.dpi; }

class ScaleFromDpi : public testing::TestWithParam<dpi_case> {};

TEST_P(ScaleFromDpi, RoundsToTheNearest120thHalvesUpWithinOneToFour) {
    EXPECT_EQ(gfx::scale120_from_dpi(GetParam().dpi), GetParam().scale120);
}

INSTANTIATE_TEST_SUITE_P(Dpis, ScaleFromDpi,
                         testing::Values(
                             // What desktops offer: 100, 125, 150, 175, 200 and 300 %.
                             dpi_case{96, 120}, dpi_case{120, 150}, dpi_case{144, 180},
                             dpi_case{168, 210}, dpi_case{192, 240}, dpi_case{288, 360},
                             // Between 120ths: 121.25, 122.5 (a half, up), 123.75, 179.875.
                             dpi_case{97, 121}, dpi_case{98, 123}, dpi_case{99, 124},
                             dpi_case{143.9, 180},
                             // Near and beyond the greatest: 479.375, 479.5 (up), 480.625.
                             dpi_case{383.5, 479}, dpi_case{383.6, 480}, dpi_case{384.5, 480},
                             dpi_case{960, 480}, dpi_case{std::numeric_limits<double>::max(), 480},
                             // Small, but a dpi all the same: the least scale.
                             dpi_case{30, 120}, dpi_case{95, 120},
                             // Values that say nothing.
                             dpi_case{0, 120}, dpi_case{-192, 120},
                             dpi_case{std::numeric_limits<double>::infinity(), 120},
                             dpi_case{std::numeric_limits<double>::quiet_NaN(), 120}));

}  // namespace
