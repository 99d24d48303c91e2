// How the program ends, whichever window it has: every ending (the close,
// a display lost, a signal or a console's event) stops the game between two
// pieces of its work, so that standard output holds whole printouts, and
// ends the process with the status that tells what happened. What comes
// from the system (POSIX signals, Windows' console events) is each one's
// file of its own: linux/endings.cpp, windows/endings.cpp.
#include "endings.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace gfx {

namespace {

// The game thread holds run_lock except while it waits inside the layer;
// every ending takes it, so the process never ends halfway through the
// game's work (a printout of the board above all).
std::timed_mutex run_lock;
// The game's work between two waits takes microseconds; a game still busy
// after this long is stuck, most likely writing to a pipe nobody reads, and
// must not keep the program from ending.
constexpr std::chrono::seconds close_patience{2};
// Touched by the game thread only: game_runs has been called; the game
// holds run_lock now, that is outside its waits in the layer.
bool game_running = false;
bool game_holds_run_lock = false;
// Set by endings_start before the layer starts any thread.
std::thread::id game_thread;
// Taken by the first ending; any later one leaves the end to it.
std::atomic<bool> ending{false};

// fail's work, with nothing to allocate: the line may be for memory that
// ran out.
[[noreturn]] void fail_with(const char* what, const char* why) {
    stop_the_game();
    say_on_standard_error(what, why);
    end_process(1);
}

// The exception being handled (in a catch, or the one nothing caught that
// brought std::terminate) ends the program as a fault, with a line of its
// own in place of libstdc++'s two and SIGABRT. Without one, std::terminate
// came for another fault of the program's (a pure virtual call, a thread
// object destroyed while its thread runs).
[[noreturn]] void fail_for_exception() noexcept {
    const std::exception_ptr current = std::current_exception();
    if (!current) fail_with("stopped by an internal error", "");
    try {
        std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
        fail_with("out of memory", "");
    } catch (const std::exception& e) {
        fail_with("stopped by an unexpected error: ", e.what());
    } catch (...) {
        fail_with("stopped by an unexpected error", "");
    }
}

}  // namespace

void endings_start() {
    // First: from here on nothing ends in std::terminate's abort, and the
    // signal thread below may not start.
    std::set_terminate(fail_for_exception);
    game_thread = std::this_thread::get_id();
    take_over_system_endings();
}

std::string start_thread(std::function<void()> body) {
    try {
        std::thread([body = std::move(body)] {
            try {
                body();
            } catch (...) {
                fail_for_exception();
            }
        }).detach();
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::system_error& e) {
        return e.what();
    }
    return "";
}

void game_runs() {
    run_lock.lock();
    game_running = true;
    game_holds_run_lock = true;
}

void game_pauses() {
    if (!game_running) return;
    game_holds_run_lock = false;
    run_lock.unlock();
}

void game_resumes() {
    if (!game_running) return;
    run_lock.lock();
    game_holds_run_lock = true;
}

void stop_the_game() {
    const bool on_game_thread = std::this_thread::get_id() == game_thread;
    if (ending.exchange(true)) {
        if (on_game_thread && game_holds_run_lock) run_lock.unlock();
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    // The game thread itself comes here from its wake-ups of the window
    // thread (the display lost under them), made from a drawing call or as
    // a wait begins, or from an exception nothing caught: never inside a
    // printout.
    const bool stopped =
        (on_game_thread && game_holds_run_lock) || run_lock.try_lock_for(close_patience);
    // A stuck game is left as it is: flushing would block on the same full
    // pipe.
    if (stopped) {
        std::cout.flush();
        std::fflush(stdout);
    }
}

void close_now() {
    stop_the_game();
    end_process(0);
}

void fail(const std::string& what) { fail_with(what.c_str(), ""); }

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace gfx
