// The game thread's wait for a press on Linux's real windows, asleep on the
// display server's connection beside the window thread: a press ends it
// whether the message that brought it woke the game thread or not, and
// however late the window thread hands it on; a message with no press in
// it does not end it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "graphics.h"
#include "internal.h"
#include "linux/backend.h"

namespace {

using namespace std::chrono_literals;

// Long enough for the game thread to be asleep, and for its look for a press
// to have run out.
constexpr auto settle = 20ms;
// A wait that has not ended in this time will not end by itself.
constexpr auto generous = 5s;

// The window thread's side of a message from the display server: it comes,
// and the window thread reads it and, where it was a press, hands it on.
struct step {
    bool message;
    bool press;
    // The window thread reads the message only this long after it came.
    std::chrono::milliseconds read_after;
};

struct sleep_case {
    const char* what;
    step first;
    // Whether the first step ends the wait: a message alone does not, and a
    // press then follows.
    bool first_ends;
};

void PrintTo(const sleep_case& c, std::ostream* out) { *out << c.what; }

// A connection to a server of the test's own: the game thread sleeps on
// connection[0], as the window thread reads it, and the server writes to
// connection[1].
int connection[2] = {-1, -1};

class DisplaySleep : public testing::TestWithParam<sleep_case> {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, connection), 0);
        gfx::sleep_on_display(connection[0]);
    }

    static void take(const step& s, int x) {
        if (s.message) {
            ASSERT_EQ(write(connection[1], "m", 1), 1);
            // The window thread wakes, as the game thread may have.
            gfx::display_spoke();
        }
        std::this_thread::sleep_for(s.read_after);
        if (s.message) {
            char message = 0;
            ASSERT_EQ(read(connection[0], &message, 1), 1);
        }
        // A press is handed on before the pass over what came ends.
        if (s.press) gfx::press_arrived(x, 10, 0);
        gfx::display_read();
    }
};

TEST_P(DisplaySleep, APressEndsTheWaitAndAMessageAloneDoesNot) {
    const sleep_case& c = GetParam();
    gfx::presses_reset();
    // The game thread, left to itself should the wait never end, so that
    // the test fails rather than hangs.
    const auto game = std::make_shared<std::promise<bool>>();
    std::future<bool> waited = game->get_future();
    std::thread([game] { game->set_value(gfx::press_wait(WM_LBUTTONDOWN, -1)); }).detach();
    std::this_thread::sleep_for(settle);
    ASSERT_EQ(waited.wait_for(0s), std::future_status::timeout) << "no press has come";

    take(c.first, 20);
    if (!c.first_ends) {
        EXPECT_EQ(waited.wait_for(settle), std::future_status::timeout)
            << "a message with no press ended the wait";
        take(step{true, true, 0ms}, 30);
    }
    ASSERT_EQ(waited.wait_for(generous), std::future_status::ready) << "the press was not taken";
    EXPECT_TRUE(waited.get());
    int x = 0, y = 0;
    getmouseclick(WM_LBUTTONDOWN, x, y);
    EXPECT_EQ(x, c.first_ends ? 20 : 30);
}

INSTANTIATE_TEST_SUITE_P(Steps, DisplaySleep,
                         testing::Values(
                             // The game thread wakes with the window thread and looks.
                             sleep_case{"PressReadAtOnce", {true, true, 0ms}, true},
                             // Its look runs out before the window thread reads the press.
                             sleep_case{"PressReadLate", {true, true, settle}, true},
                             // A press with no message of its own (the window thread read it
                             // with an earlier one).
                             sleep_case{"PressWithNoMessage", {false, true, 0ms}, true},
                             sleep_case{"MessageWithNoPress", {true, false, 0ms}, false}),
                         [](const testing::TestParamInfo<sleep_case>& info) {
                             return std::string(info.param.what);
                         });

}  // namespace
