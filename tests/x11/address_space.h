// The game run with too little address space for its threads or its canvas,
// for the real-window tests on X11 and under Wayland: the limits, the
// command line that sets them, the one way the game may then end, and the
// sweep of every limit at which the start runs short of something.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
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
// under 13,600 KiB the dynamic loader cannot map the libraries; to 19,800
// the signal thread's stack of 8 MiB finds no room, from 19,900 to 28,900
// the window thread's (asked for before the text is opened); from 29,000
// the picture, and from 29,400 (Xvfb) or 29,800 (sway) the game plays. A
// stack of 1 GiB under a limit of 256 MiB leaves no room for any thread on
// any machine.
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

// ---- the sweep ----

// How the game ended under a limit: it played (its first printout came
// whole), the loader could not map its libraries (status 127, its line), or
// it said why it could not play (status 1, one line of its own; the lines
// that libraries print of their own where they run short may come before:
// fontconfig's about its configuration).
// Anything else is a fault.
struct run {
    long kib = 0;
    enum { played, not_loaded, said_why, fault } how = fault;
    std::string said;  // the game's line, or what was wrong
};

// Standard error without the libraries' own lines.
inline std::string without_library_lines(const std::string& said) {
    static const char* const theirs[] = {"Fontconfig "};
    std::string kept;
    for (std::size_t at = 0; at < said.size();) {
        std::size_t end = said.find('\n', at);
        end = end == std::string::npos ? said.size() : end + 1;
        const std::string line = said.substr(at, end - at);
        if (std::none_of(std::begin(theirs), std::end(theirs),
                         [&](const char* start) { return line.rfind(start, 0) == 0; }))
            kept += line;
        at = end;
    }
    return kept;
}

// The game (program, in the environment env) started under each of the
// limits at once, and each waited for in turn.
inline std::vector<run> runs(const std::string& program, const std::vector<long>& kibs,
                             const std::vector<xharness::env_change>& env,
                             std::chrono::milliseconds timeout) {
    std::vector<std::unique_ptr<xharness::process>> games;
    games.reserve(kibs.size());
    for (const long kib : kibs)
        games.push_back(std::make_unique<xharness::process>(limited(program, {"", kib}), env));
    std::vector<run> ran;
    ran.reserve(kibs.size());
    for (std::size_t i = 0; i < games.size(); ++i) {
        xharness::process& game = *games[i];
        run r;
        r.kib = kibs[i];
        const std::string first = board_view::next_printout(game, timeout);
        if (board_view::well_formed(first)) {
            r.how = run::played;
        } else if (const std::optional<int> status = game.wait(timeout); !status) {
            r.said = "neither printed a board nor ended";
        } else if (*status == 127 && not_loaded(game)) {
            r.how = run::not_loaded;
            r.said = game.stderr_text();
        } else if (const std::string line = without_library_lines(game.stderr_text());
                   *status == 1 && line.rfind("pexalin: ", 0) == 0 &&
                   line.find('\n') == line.size() - 1 && line.size() > sizeof "pexalin: " &&
                   board_view::whole_printouts(first + game.pending_stdout())) {
            r.how = run::said_why;
            r.said = line.substr(0, line.size() - 1);
        } else {
            r.said = "ended with status " + std::to_string(*status) + ", saying\n" +
                     game.stderr_text() + "after printing\n" + first + game.pending_stdout();
        }
        // A game that plays is ended now, its window with it.
        games[i].reset();
        ran.push_back(r);
    }
    return ran;
}

// The least multiple of step between low and high at which holds, which is
// false at low and true at high and changes once between them.
inline long first_where(long low, long high, long step, const std::function<bool(long)>& holds) {
    low = low / step * step;
    high = (high + step - 1) / step * step;
    while (high - low > step) {
        const long middle = (low + high) / 2 / step * step;
        (holds(middle) ? high : low) = middle;
    }
    return high;
}

// Every limit a multiple of step KiB from the least at which the loader
// starts the game to the first at which it plays, both measured here: the
// game run under each, in batches, and what each run came to.
struct sweep {
    long loaded_from = 0;  // KiB
    long plays_from = 0;
    std::vector<run> ran;
};
inline sweep sweep_limits(const std::string& program, const std::vector<xharness::env_change>& env,
                          long step, std::size_t batch, std::chrono::milliseconds timeout) {
    // Far below the libraries' size, and far above what the game holds.
    constexpr long nothing_loads = 4L * 1024, all_plays = 256L * 1024;
    auto one = [&](long kib) { return runs(program, {kib}, env, timeout).front(); };
    sweep s;
    const run least = one(nothing_loads), most = one(all_plays);
    if (least.how != run::not_loaded || most.how != run::played) {
        s.ran = {least, most};
        return s;
    }
    s.loaded_from = first_where(nothing_loads, all_plays, step,
                                [&](long kib) { return one(kib).how != run::not_loaded; });
    s.plays_from = first_where(s.loaded_from - step, all_plays, step,
                               [&](long kib) { return one(kib).how == run::played; });
    std::vector<long> limits;
    for (long kib = s.loaded_from; kib <= s.plays_from; kib += step) limits.push_back(kib);
    for (std::size_t at = 0; at < limits.size(); at += batch) {
        const std::vector<long> some(
            limits.begin() + static_cast<std::ptrdiff_t>(at),
            limits.begin() + static_cast<std::ptrdiff_t>(std::min(at + batch, limits.size())));
        for (const run& r : runs(program, some, env, timeout)) s.ran.push_back(r);
    }
    return s;
}

// Asserts of a sweep what each run must come to, and says what they came to:
// the range, and how many runs ended with each line.
inline void expect_every_run_ends_well(const sweep& s, const std::string& where) {
    ASSERT_GT(s.plays_from, s.loaded_from)
        << "no range measured " << where << ": at 4 MiB and 256 MiB the game "
        << (s.ran.size() == 2 ? s.ran[0].said + " / " + s.ran[1].said : std::string("?"));
    std::vector<std::pair<std::string, int>> lines;
    for (const run& r : s.ran) {
        EXPECT_NE(r.how, run::fault) << "at " << r.kib << " KiB " << where << ": " << r.said;
        const std::string what = r.how == run::played       ? "played"
                                 : r.how == run::not_loaded ? "not loaded"
                                                            : r.said;
        auto known = std::find_if(lines.begin(), lines.end(),
                                  [&](const auto& l) { return l.first == what; });
        if (known == lines.end())
            lines.emplace_back(what, 1);
        else
            ++known->second;
    }
    std::cout << "short of address space " << where << ": the loader starts the game from "
              << s.loaded_from << " KiB, it plays from " << s.plays_from << " KiB; " << s.ran.size()
              << " runs:\n";
    for (const auto& [what, count] : lines) std::cout << "  " << count << " x " << what << "\n";
}

}  // namespace address_space
