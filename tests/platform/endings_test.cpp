// How the real windows' layer ends on a fault that no window reports: an
// exception out of a thread of the layer's, memory that runs out in a
// drawing call on the game thread, std::terminate for another fault, a
// thread that cannot start. Each is injected in a child of the test (a death
// test) on the endings of the real layer, with no window: the program must
// end with status 1 and one line of its own, with the printouts it made
// whole on standard output, never by SIGABRT out of std::terminate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "endings.h"
#include "full_heap.h"
#include "graphics.h"
#include "internal.h"
#include "window.h"

namespace {

using namespace std::chrono_literals;

// A printout of the game's: a board of five rows and an empty line.
constexpr const char* printout_start = "10101\n01010\n10101\n";
constexpr const char* printout_end = "01010\n10101\n\n";

// The sanitizer builds reserve terabytes of address space for their shadow
// memory: under a limit near what the process holds they cannot run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// A fault, and where it comes: on the game thread, just after a printout
// that the game has not flushed yet; or on a thread of the layer's own,
// while the game is halfway through a printout.
struct fault_case {
    const char* name;
    bool on_game_thread;
    std::function<void()> fault;
    const char* line;  // what the program then says on standard error
};
void PrintTo(const fault_case& c, std::ostream* out) { *out << c.name; }

class FaultWithNoWindowToReportIt : public testing::TestWithParam<fault_case> {
protected:
    void SetUp() override {
        out_path_ = testing::TempDir() + "pexalin-endings-" + std::to_string(getpid());
    }
    void TearDown() override { std::remove(out_path_.c_str()); }

    // The child: standard output into a file the test reads after, the
    // endings started, the game at work; then the fault.
    [[noreturn]] void play_until_the_fault() const {
        const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        close(out);
        std::string error;
        gfx::endings_start();
        if (!gfx::text_open(error)) gfx::fail(error);
        gfx::canvas_open(390, 250);
        gfx::game_runs();
        const fault_case& c = GetParam();
        std::cout << printout_start << std::flush;
        if (c.on_game_thread) {
            std::cout << printout_end;
            // As out of main: nothing above catches it.
            [&]() noexcept { c.fault(); }();
        } else {
            gfx::start_thread(c.fault);
            // Time for the fault to come while the printout is half out.
            std::this_thread::sleep_for(100ms);
            std::cout << printout_end << std::flush;
        }
        // A wait in the layer, where an ending may stop the game.
        gfx::game_pauses();
        for (;;) pause();
    }

    std::string printed() const {
        std::ifstream in(out_path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    std::string out_path_;
};

TEST_P(FaultWithNoWindowToReportIt, EndsWithOneLineAndThePrintoutWhole) {
    EXPECT_EXIT(play_until_the_fault(), testing::ExitedWithCode(1),
                std::string("^pexalin: ") + GetParam().line + "\n$");
    EXPECT_EQ(printed(), std::string(printout_start) + printout_end);
}

INSTANTIATE_TEST_SUITE_P(
    , FaultWithNoWindowToReportIt,
    testing::Values(fault_case{"AnExceptionOutOfALayerThread", false,
                               [] { throw std::runtime_error("the test's fault"); },
                               "stopped by an unexpected error: the test's fault"},
                    fault_case{"NoMemoryOnALayerThread", false, [] { throw std::bad_alloc(); },
                               "out of memory"},
                    fault_case{"NoMemoryForTextOnTheGameThread", true,
                               [] {
                                   fill_heap();
                                   setcolor(WHITE);
                                   outtextxy(20, 200, "MOVES:");
                               },
                               "out of memory"},
                    fault_case{"AThreadObjectDestroyedWhileItsThreadRuns", true,
                               [] {
                                   const std::thread left_running([] {
                                       for (;;) pause();
                                   });
                               },
                               "stopped by an internal error"}),
    [](const auto& info) { return std::string(info.param.name); });

// The address space limited to what the process holds now and 1 MiB more:
// no room for a thread's stack of 8 MiB. Put back as it was on destruction.
class no_room_for_a_stack {
public:
    no_room_for_a_stack() {
        getrlimit(RLIMIT_AS, &was_);
        std::ifstream status("/proc/self/status");
        long held_kib = 0;
        for (std::string field; status >> field;)
            if (field == "VmSize:") status >> held_kib;
        rlimit tight = was_;
        tight.rlim_cur = static_cast<rlim_t>(held_kib + 1024) * 1024;
        setrlimit(RLIMIT_AS, &tight);
    }
    ~no_room_for_a_stack() { setrlimit(RLIMIT_AS, &was_); }
    no_room_for_a_stack(const no_room_for_a_stack&) = delete;
    no_room_for_a_stack& operator=(const no_room_for_a_stack&) = delete;

private:
    rlimit was_{};
};

TEST(ThreadThatCannotStart, TheSignalThreadEndsTheProgramWithOneLine) {
    if (sanitized) GTEST_SKIP() << "a sanitizer build runs under no such limit";
    EXPECT_EXIT(
        {
            const no_room_for_a_stack tight;
            gfx::endings_start();
        },
        testing::ExitedWithCode(1),
        "^pexalin: cannot start the signal thread: Resource temporarily unavailable\n$");
}

// Before the text is opened, the start asks whether a thread's stack would
// find room, and gives the room back at once: under a limit just above what
// the process holds there is none, and once the limit is lifted there is
// again, nothing of it kept.
TEST(ThreadThatCannotStart, NoRoomForItsStackIsSeenBeforeItStarts) {
    if (sanitized) GTEST_SKIP() << "a sanitizer build runs under no such limit";
    std::string before, tight_said, after;
    before = gfx::room_for_a_thread();
    {
        const no_room_for_a_stack tight;
        tight_said = gfx::room_for_a_thread();
    }
    after = gfx::room_for_a_thread();
    EXPECT_EQ(before, "");
    EXPECT_EQ(tight_said, "no room for its stack");
    EXPECT_EQ(after, "");
}

TEST(ThreadThatCannotStart, TheWindowSaysWhyItHasNone) {
    if (sanitized) GTEST_SKIP() << "a sanitizer build runs under no such limit";
    // A window that would open at once, had its thread room to start.
    const gfx::window_system opens_at_once{
        [](int, int, const std::string&, int, int, std::string&) { return true; }, [] {},
        [] { return true; }};
    std::string said;
    {
        const no_room_for_a_stack tight;
        said = gfx::open_on_own_thread(opens_at_once, 390, 250, "", 0, 0);
    }
    EXPECT_EQ(said, "cannot start the window's thread: Resource temporarily unavailable");
}

}  // namespace
