// The game run with too little address space for its threads or its canvas,
// for the real-window tests on X11 and under Wayland: the limits, the
// command line that sets them, and the one way the game may then end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "board_view.h"
#include "xharness.h"

namespace address_space {

// The sanitizer builds reserve terabytes of address space for their shadow
// memory: under a limit of megabytes they cannot start at all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// A limit on the game's address space (RLIMIT_AS), in KiB, and on each
// thread's stack, which glibc gives every new thread in full (RLIMIT_STACK;
// 0 leaves it as it is).
struct limit {
    const char* name;
    long kib;
    long stack_kib = 0;
};
inline void PrintTo(const limit& l, std::ostream* out) { *out << l.name; }

// Measured on Debian 12 with the game built here, on X11 and Wayland alike:
// under 14,000 KiB the dynamic loader cannot map the libraries; to about
// 19,000 the signal thread's stack of 8 MiB finds no room, from about
// 21,000 to 28,000 the window thread's; from 30,000 the game plays. A stack
// of 1 GiB under a limit of 256 MiB leaves no room for any thread on any
// machine.
inline const std::vector<limit> no_room_for_a_thread{
    {"SignalThreadAt15000KiB", 15000},
    {"SignalThreadAt17000KiB", 17000},
    {"WindowThreadAt23000KiB", 23000},
    {"WindowThreadAt27000KiB", 27000},
    {"EveryThreadsStackLargerThanTheAddressSpace", 256L * 1024, 1024L * 1024},
};

// program's command line run under l, through prlimit, which sets the
// limits on itself and executes program in its place.
inline std::vector<std::string> limited(const std::string& program, const limit& l) {
    std::vector<std::string> argv{PRLIMIT_PATH, "--as=" + std::to_string(l.kib * 1024)};
    if (l.stack_kib > 0) argv.push_back("--stack=" + std::to_string(l.stack_kib * 1024));
    argv.push_back("--");
    argv.push_back(program);
    return argv;
}

// Under the limit the dynamic loader could not even map the libraries:
// nothing of the game's ran.
inline bool not_loaded(const xharness::process& game) {
    return game.stderr_text().find("error while loading shared libraries") != std::string::npos;
}

// The game, ended, ended as a fault of its own should: status 1, not
// SIGABRT (134); one line on standard error, "pexalin: " and why; and on
// standard output nothing but the whole printouts it made before.
inline testing::AssertionResult ended_with_one_line(xharness::process& game,
                                                    std::chrono::milliseconds timeout) {
    const auto status = game.wait(timeout);
    const std::string& said = game.stderr_text();
    if (status != 1)
        return testing::AssertionFailure()
               << "ended with status " << (status ? std::to_string(*status) : "none, still running")
               << " and said\n"
               << said;
    if (said.rfind("pexalin: ", 0) != 0 || said.find('\n') != said.size() - 1 ||
        said.size() <= sizeof "pexalin: ")
        return testing::AssertionFailure() << "said, not in one line of its own:\n" << said;
    if (!board_view::whole_printouts(game.pending_stdout()))
        return testing::AssertionFailure() << "standard output ends in\n" << game.pending_stdout();
    return testing::AssertionSuccess() << said;
}

}  // namespace address_space
