// The game's window among the rest of a Wayland desktop, in a private
// headless sway: the pointer's image over it, a seat that comes while it
// runs, the token its launcher gives it. Read from the game's own protocol
// log (WAYLAND_DEBUG=1, on its standard error) and from grim's pictures,
// which show the cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "board_view.h"
#include "wharness.h"
#include "xharness.h"

namespace {

using namespace std::chrono_literals;
using wharness::message;
using wharness::object_id;
using xharness::image;
using xharness::process;

// For whatever a loaded machine may take: a wait that ends as soon as its
// condition holds, bounded only so that a fault fails instead of hanging.
constexpr auto generous = 20s;

constexpr int width = 390, height = 250;

bool is(const message& m, bool request, const char* interface, const char* name) {
    return m.request == request && m.interface == interface && m.name == name;
}

// The window's own surface: the one its toplevel is made of.
std::uint32_t window_surface(const std::vector<message>& log) {
    for (const message& m : log)
        if (is(m, true, "xdg_wm_base", "get_xdg_surface") && m.args.size() == 2)
            return object_id(m.args[1]);
    return 0;
}

// What a surface shows after a commit: the size of its buffer, in the
// buffer's pixels, and the buffer's scale.
struct surface_state {
    int width = 0;
    int height = 0;
    int scale = 1;
};

// Each surface's state as its last commit in the log left it.
std::map<std::uint32_t, surface_state> committed(const std::vector<message>& log) {
    std::map<std::uint32_t, std::pair<int, int>> buffers;  // each buffer's size
    std::map<std::uint32_t, surface_state> pending, shown;
    for (const message& m : log) {
        if (is(m, true, "wl_shm_pool", "create_buffer") && m.args.size() == 6) {
            buffers[object_id(m.args[0])] = {std::stoi(m.args[2]), std::stoi(m.args[3])};
        } else if (m.request && m.interface == "wl_surface") {
            if (!pending.count(m.id)) pending[m.id] = shown[m.id];
            surface_state& next = pending[m.id];
            if (m.name == "attach" && !m.args.empty()) {
                const auto size = buffers.find(object_id(m.args[0]));
                next.width = size == buffers.end() ? 0 : size->second.first;
                next.height = size == buffers.end() ? 0 : size->second.second;
            } else if (m.name == "set_buffer_scale" && m.args.size() == 1) {
                next.scale = std::stoi(m.args[0]);
            } else if (m.name == "commit") {
                shown[m.id] = next;
                pending.erase(m.id);
            }
        }
    }
    return shown;
}

// A pointer's enter on the window's surface, and the cursor that answered
// it: the request that set it, or none.
struct enter {
    std::string serial;
    std::optional<message> set_cursor;
};
std::vector<enter> enters_on_the_window(const std::vector<message>& log) {
    const std::uint32_t surface = window_surface(log);
    std::vector<enter> enters;
    std::set<std::string> serials;
    for (auto m = log.begin(); m != log.end(); ++m) {
        // Were the game to hold more than one pointer of the seat, each
        // would take the same enter, with the same serial.
        if (!is(*m, false, "wl_pointer", "enter") || m->args.size() != 4 ||
            object_id(m->args[1]) != surface || !serials.insert(m->args[0]).second)
            continue;
        enter e{m->args[0], std::nullopt};
        for (auto answer = m + 1; answer != log.end(); ++answer)
            if (is(*answer, true, "wl_pointer", "set_cursor") && answer->args.size() == 4 &&
                answer->args[0] == e.serial)
                e.set_cursor = *answer;
        enters.push_back(e);
    }
    return enters;
}

// What is wrong with the cursors of the enters on the window: one line for
// each enter that no cursor answered, or whose cursor surface shows no
// picture or one of another size than want (0: any size) in device pixels.
std::string cursor_faults(const std::vector<message>& log, int want = 0) {
    const auto shown = committed(log);
    std::string faults;
    for (const enter& e : enters_on_the_window(log)) {
        if (!e.set_cursor) {
            faults += "the enter of serial " + e.serial + " set no cursor\n";
            continue;
        }
        const std::uint32_t cursor = object_id(e.set_cursor->args[1]);
        const auto state = shown.find(cursor);
        if (cursor == 0 || state == shown.end() || state->second.width <= 0 ||
            state->second.height <= 0) {
            faults += "the enter of serial " + e.serial + " set a cursor that shows nothing\n";
        } else if (want > 0 && (state->second.width != want || state->second.height != want)) {
            faults += "the enter of serial " + e.serial + " set a cursor of " +
                      std::to_string(state->second.width) + " x " +
                      std::to_string(state->second.height) + ", not " + std::to_string(want) + "\n";
        }
    }
    return faults;
}

// The game in its own sway with its protocol log on standard error, its
// window mapped and its first board printed.
class GameOnTheDesktop : public testing::Test {
protected:
    void start(int scale = 1, const std::vector<xharness::env_change>& more = {}) {
        sway.emplace(scale);
        std::vector<xharness::env_change> env{{"WAYLAND_DEBUG", "1"}};
        env.insert(env.end(), more.begin(), more.end());
        game = std::make_unique<process>(std::vector<std::string>{PEXALIN_PATH},
                                         xharness::game_environment(sway->client_env(), env));
        std::optional<wharness::view> found;
        xharness::wait_until(
            [&] {
                found = sway->find_view(game->pid());
                return found || game->wait(0ms);
            },
            generous);
        ASSERT_TRUE(found) << "the game's window never showed\n" << game->stderr_text();
        window = *found;
        const std::string first = board_view::next_printout(*game, generous);
        ASSERT_TRUE(board_view::well_formed(first)) << first;
        now = board_view::parse(first);
    }

    // Its standard error holds the protocol log alone: no line of the
    // game's own, no sanitizer's report.
    void TearDown() override {
        if (!game) return;
        game->kill();
        std::istringstream lines(game->stderr_text());
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.rfind('[', 0), 0u) << "on standard error: " << line;
    }

    // The log so far.
    std::vector<message> log() {
        game->wait(10ms);  // reads what is waiting on the pipes
        return wharness::protocol_log(game->stderr_text());
    }

    // Waits until what the log says is what want says.
    bool log_shows(const std::function<bool(const std::vector<message>&)>& want) {
        return xharness::wait_until([&] { return want(log()); }, generous);
    }

    // The drawing's pixel (x, y) on the output, in device pixels.
    std::pair<int, int> on_output(int x, int y) const {
        const xharness::rect r = sway->device_pixels(window.surface);
        return {r.x + x * sway->scale(), r.y + y * sway->scale()};
    }

    // Moves seat's pointer off the window, onto the drawing's pixel (x, y)
    // and off again, times times, each time staying until the window has
    // set the cursor for that enter, as long as it does: the window reads
    // the cursor theme in its own time, and a pointer gone by then needs
    // no cursor.
    void in_and_out(int x, int y, int times, const std::string& seat = "seat0") {
        sway->pointer_event(0, 0, 0, seat);
        for (int i = 0; i < times; ++i) {
            const std::size_t before = enters_on_the_window(log()).size();
            const auto [px, py] = on_output(x, y);
            sway->pointer_event(0, px, py, seat);
            const bool answered = log_shows([&](const std::vector<message>& l) {
                const auto enters = enters_on_the_window(l);
                return enters.size() > before && enters.back().set_cursor;
            });
            sway->pointer_event(0, 0, 0, seat);
            if (!answered) return;
        }
    }

    std::optional<wharness::compositor> sway;
    std::unique_ptr<process> game;
    wharness::view window;
    board_view::board now;
};

// Where the cursor's images come from, and the size they must be in the
// buffer (0: any).
struct theme_case {
    const char* name;
    std::vector<xharness::env_change> env;
    int size;
};
void PrintTo(const theme_case& c, std::ostream* out) { *out << c.name; }

class CursorTheme : public GameOnTheDesktop, public testing::WithParamInterface<theme_case> {
protected:
    void SetUp() override { start(1, GetParam().env); }
};

// A compositor shows what it likes over a window until the window sets the
// pointer's image itself, at each enter: sway kept what it showed before.
TEST_P(CursorTheme, EveryEnterOnTheWindowSetsTheArrow) {
    in_and_out(125, 125, 3);
    const bool answered = log_shows([&](const std::vector<message>& l) {
        return enters_on_the_window(l).size() >= 3 && cursor_faults(l, GetParam().size).empty();
    });
    const auto l = log();
    EXPECT_TRUE(answered) << enters_on_the_window(l).size() << " enters on the window\n"
                          << cursor_faults(l, GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(
    , CursorTheme,
    testing::Values(
        // /usr/share/icons/default, Adwaita here, at 24.
        theme_case{"TheDesktopsOwn", {}, 24},
        theme_case{
            "OneNamedAtTheSizeAsked", {{"XCURSOR_THEME", "DMZ-White"}, {"XCURSOR_SIZE", "32"}}, 32},
        theme_case{"ASizeThatIsNoNumberCountsAsTheUsualOne", {{"XCURSOR_SIZE", "large"}}, 24},
        // libwayland-cursor's own images, where the theme is nowhere.
        theme_case{"NoneInstalledTheBuiltInOne", {{"XCURSOR_THEME", "pexalin-no-such-theme"}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class CursorAtScale : public GameOnTheDesktop {
protected:
    void SetUp() override { start(1); }
};

// The output goes from scale 1 to 2 with the pointer on the window: its
// arrow is drawn again at the device pixels, 48 pixels at a buffer scale
// of 2, its tip where it was.
TEST_F(CursorAtScale, FollowsTheOutputFromOneToTwo) {
    const auto [px, py] = on_output(125, 125);
    sway->pointer_event(0, px, py);
    ASSERT_TRUE(log_shows([&](const std::vector<message>& l) {
        const auto enters = enters_on_the_window(l);
        return !enters.empty() && enters.back().set_cursor;
    })) << "the pointer's enter set no cursor";
    const message before = *enters_on_the_window(log()).back().set_cursor;
    const std::uint32_t cursor = object_id(before.args[1]);

    sway->set_scale(2);
    // The last cursor set, on whichever surface, at the new scale.
    auto last_cursor = [](const std::vector<message>& l) -> std::optional<message> {
        for (auto m = l.rbegin(); m != l.rend(); ++m)
            if (is(*m, true, "wl_pointer", "set_cursor") && m->args.size() == 4) return *m;
        return std::nullopt;
    };
    const bool at_two = log_shows([&](const std::vector<message>& l) {
        const auto last = last_cursor(l);
        if (!last) return false;
        const surface_state s = committed(l)[object_id(last->args[1])];
        return s.scale == 2 && s.width == 48 && s.height == 48;
    });
    const auto l = log();
    const auto last = last_cursor(l);
    ASSERT_TRUE(last);
    const surface_state s = committed(l)[object_id(last->args[1])];
    EXPECT_TRUE(at_two) << "the cursor shows " << s.width << " x " << s.height
                        << " at a buffer scale of " << s.scale;
    EXPECT_EQ(object_id(last->args[1]), cursor) << "the cursor moved to another surface";
    EXPECT_NEAR(std::stoi(last->args[2]), std::stoi(before.args[2]), 1) << "the tip moved";
    EXPECT_NEAR(std::stoi(last->args[3]), std::stoi(before.args[3]), 1) << "the tip moved";
}

// The pointer over a cell shows the game's arrow, as its theme draws it at
// the size it asks for: twice sway's own, so that a cursor of sway's (its
// arrow, or the resize arrow of a border crossed) is not taken for it.
struct crossing_case {
    const char* name;
    bool border;  // the pointer comes in across the window's border
};
void PrintTo(const crossing_case& c, std::ostream* out) { *out << c.name; }

class CursorOnScreen : public GameOnTheDesktop, public testing::WithParamInterface<crossing_case> {
protected:
    void SetUp() override { start(1, {{"XCURSOR_SIZE", "48"}}); }
};

TEST_P(CursorOnScreen, IsTheGamesArrowOverACell) {
    if (GetParam().border) {
        sway->swaymsg({"[pid=" + std::to_string(game->pid()) + "]", "border", "pixel", "10"});
        const auto found = sway->find_view(game->pid());
        ASSERT_TRUE(found);
        window = *found;
    }
    const xharness::rect area = window.surface;
    // Without the pointer: what differs with it is the cursor.
    const image bare = sway->screenshot(area);

    // Over the middle cell, from the left of the window: across its border
    // where it has one, a step at a time.
    const int x = 125, y = 125;
    if (GetParam().border) {
        for (int step : {-30, -5, 20, 60}) {
            const auto [px, py] = on_output(step, y);
            sway->pointer_event(0, px, py);
            std::this_thread::sleep_for(100ms);
        }
    }
    const auto [px, py] = on_output(x, y);
    sway->pointer_event(0, px, py);

    // The cursor's pixels: their box, in the shot.
    int x0 = area.width, y0 = area.height, x1 = -1, y1 = -1;
    image shot;
    const bool arrow = xharness::wait_until(
        [&] {
            shot = sway->screenshot_with_pointers(area);
            x0 = area.width, y0 = area.height, x1 = -1, y1 = -1;
            for (int sy = 0; sy < shot.height; ++sy)
                for (int sx = 0; sx < shot.width; ++sx)
                    if (shot.at(sx, sy) != bare.at(sx, sy)) {
                        x0 = std::min(x0, sx), y0 = std::min(y0, sy);
                        x1 = std::max(x1, sx), y1 = std::max(y1, sy);
                    }
            // An arrow that points at (x, y) from below and to the right,
            // taller than any cursor of sway's 24 pixels.
            return x1 >= 0 && x0 >= x - 10 && y0 >= y - 10 && x0 <= x + 2 && y0 <= y + 2 &&
                   y1 - y0 + 1 > 24;
        },
        generous);
    EXPECT_TRUE(arrow) << "the cursor's pixels lie in " << x0 << ".." << x1 << " x " << y0 << ".."
                       << y1 << ", the pointer at " << x << ", " << y;
}

INSTANTIATE_TEST_SUITE_P(, CursorOnScreen,
                         testing::Values(crossing_case{"FromTheDesktop", false},
                                         crossing_case{"AcrossTheBorder", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class SecondSeat : public GameOnTheDesktop {
protected:
    void SetUp() override { start(1); }
};

// A seat that appears while the game runs (a second person's pointer) is
// the game's too: its press plays, its pointer shows the arrow, and the
// first seat's press plays still.
TEST_F(SecondSeat, ThatComesLaterPressesAndShowsTheArrow) {
    sway->add_seat("seat1");
    // The game's registry is the first object it makes after the display.
    // The new seat, bound there, and its pointer.
    auto took_its_pointer = [](const std::vector<message>& l) {
        std::set<std::uint32_t> seats;
        for (const message& m : l)
            if (is(m, true, "wl_registry", "bind") && m.id == 2 && m.args.size() == 4 &&
                m.args[1] == "\"wl_seat\"")
                seats.insert(object_id(m.args[3]));
        int pointers = 0;
        for (const message& m : l)
            if (is(m, true, "wl_seat", "get_pointer") && seats.count(m.id)) ++pointers;
        return pointers >= 2;
    };
    ASSERT_TRUE(log_shows(took_its_pointer)) << "the game took no pointer of the second seat";

    const auto [px, py] = on_output(25, 25);
    sway->press_left(px, py, "seat1");
    now = board_view::pressed(now, 0, 0);
    EXPECT_EQ(board_view::next_printout(*game, generous), board_view::text(now))
        << "the second seat's press did not play";
    const auto [qx, qy] = on_output(225, 225);
    sway->press_left(qx, qy, "seat0");
    now = board_view::pressed(now, 4, 4);
    EXPECT_EQ(board_view::next_printout(*game, generous), board_view::text(now))
        << "the first seat's press did not play";

    // The second seat's press came with its pointer's enter: the arrow is
    // set through the game's pointers of both seats.
    auto pointers_with_a_cursor = [](const std::vector<message>& l) {
        std::set<std::uint32_t> pointers;
        for (const message& m : l)
            if (is(m, true, "wl_pointer", "set_cursor")) pointers.insert(m.id);
        return pointers.size();
    };
    const bool answered = log_shows([&](const std::vector<message>& l) {
        return pointers_with_a_cursor(l) >= 2 && cursor_faults(l).empty();
    });
    const auto l = log();
    EXPECT_TRUE(answered) << pointers_with_a_cursor(l) << " pointers set a cursor\n"
                          << cursor_faults(l);
}

class FrameUnderSway : public GameOnTheDesktop {
protected:
    void SetUp() override { start(1); }
};

// sway draws the frame: the window asked for the server-side mode, sway
// configured it so, and the window made no bar of its own; nothing of a
// decoration library, nor of the drawing and text libraries a plugin of one
// brings, is in the process.
TEST_F(FrameUnderSway, IsSwaysAndNoDecorationLibraryIsMapped) {
    const auto l = log();
    bool asked = false, configured = false;
    for (const message& m : l) {
        if (is(m, true, "zxdg_toplevel_decoration_v1", "set_mode"))
            asked = m.args == std::vector<std::string>{"2"};
        if (is(m, false, "zxdg_toplevel_decoration_v1", "configure"))
            configured = m.args == std::vector<std::string>{"2"};
        EXPECT_FALSE(is(m, true, "wl_subcompositor", "get_subsurface")) << "a bar of its own";
    }
    EXPECT_TRUE(asked) << "the window asked for no server-side frame";
    EXPECT_TRUE(configured) << "sway did not configure the frame server-side";
    std::string names;
    for (const std::string& name :
         wharness::libraries_mapped(game->pid(), wharness::decoration_libraries))
        names += " " + name;
    EXPECT_EQ(names, "") << "the game has mapped";
}

class LaunchedWithAToken : public GameOnTheDesktop {
protected:
    void SetUp() override { start(1, {{"XDG_ACTIVATION_TOKEN", "pexalin-launcher-token"}}); }
};

// The launcher's token goes to the compositor with the window's surface,
// once the window is mapped: after the commit of its first picture.
TEST_F(LaunchedWithAToken, HandsItOverOnceMapped) {
    auto activated = [](const std::vector<message>& l) {
        const std::uint32_t surface = window_surface(l);
        bool mapped = false, attached = false;
        for (const message& m : l) {
            if (m.request && m.interface == "wl_surface" && m.id == surface) {
                if (m.name == "attach") attached = true;
                if (m.name == "commit" && attached) mapped = true;
            }
            if (is(m, true, "xdg_activation_v1", "activate") && m.args.size() == 2)
                return mapped && m.args[0] == "\"pexalin-launcher-token\"" &&
                       object_id(m.args[1]) == surface;
        }
        return false;
    };
    EXPECT_TRUE(log_shows(activated)) << "no activation of the mapped window with the token";
}

}  // namespace
