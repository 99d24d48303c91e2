// The left-button press slots: one per kind, each holding only the newest
// press not yet taken. The window thread fills them and the game thread
// empties them; this is the one place where the two threads meet.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>

#include "graphics.h"
#include "internal.h"

namespace gfx {

namespace {

// A press this soon after the previous left press, and this near it in both
// x and y, is the second press of a double-click.
constexpr std::uint32_t double_click_ms = 500;
constexpr int double_click_px = 2;

// How long ismouseclick waits for a press before it answers false: short
// enough that a game which draws between asks (an animation) keeps its
// pace. While the game does nothing but ask, each fruitless ask waits twice
// as long as the one before, up to idle_ask_wait_ms, so that an idle game
// wakes less than once a second: every wake-up costs tens of microseconds
// of processor time and, on a laptop, keeps a processor from its deeper
// sleep states. A press of either kind ends any wait the moment it arrives,
// so waiting longer costs the player nothing; the wait only bounds how late
// a program that asks and does something else without drawing gets its
// false answer.
constexpr int ask_wait_ms = 10;
constexpr int idle_ask_wait_ms = 1280;  // ask_wait_ms doubled seven times

struct slot {
    bool full = false;
    int x = -1;
    int y = -1;
};

std::mutex lock;
std::condition_variable arrived;
slot down;     // WM_LBUTTONDOWN
slot doubled;  // WM_LBUTTONDBLCLK
// Counts presses, so that a wait for one kind ends when a press of the
// other kind arrives: the game may be about to ask for that one.
std::uint64_t arrivals = 0;

// The wait of the next ask that finds no press.
std::atomic<int> next_ask_wait_ms{ask_wait_ms};

// The previous press, for the double-click rule; none after a double-click.
bool have_previous = false;
int previous_x = 0;
int previous_y = 0;
std::uint32_t previous_time = 0;

slot* slot_of(int kind) {
    if (kind == WM_LBUTTONDOWN) return &down;
    if (kind == WM_LBUTTONDBLCLK) return &doubled;
    return nullptr;
}

}  // namespace

void press_arrived(int x, int y, std::uint32_t time_ms) {
    {
        std::lock_guard<std::mutex> hold(lock);
        const bool is_double = have_previous && time_ms - previous_time <= double_click_ms &&
                               std::abs(x - previous_x) <= double_click_px &&
                               std::abs(y - previous_y) <= double_click_px;
        slot& target = is_double ? doubled : down;
        target = slot{true, x, y};
        have_previous = !is_double;
        previous_x = x;
        previous_y = y;
        previous_time = time_ms;
        ++arrivals;
    }
    arrived.notify_all();
}

void presses_reset() {
    std::lock_guard<std::mutex> hold(lock);
    down = slot{};
    doubled = slot{};
    have_previous = false;
    next_ask_wait_ms = ask_wait_ms;
}

void game_busy() { next_ask_wait_ms.store(ask_wait_ms, std::memory_order_relaxed); }

bool press_wait(int kind, int timeout_ms) {
    std::unique_lock<std::mutex> hold(lock);
    slot* s = slot_of(kind);
    if (!s) return false;
    if (s->full || timeout_ms <= 0) return s->full;
    const std::uint64_t arrivals_before = arrivals;
    hold.unlock();
    wait_begins();
    hold.lock();
    arrived.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                     [s, arrivals_before] { return s->full || arrivals != arrivals_before; });
    const bool full = s->full;
    hold.unlock();
    wait_ends();
    return full;
}

}  // namespace gfx

bool ismouseclick(int kind) {
    const int wait_ms = gfx::next_ask_wait_ms.load(std::memory_order_relaxed);
    const bool waiting = gfx::press_wait(kind, wait_ms);
    gfx::next_ask_wait_ms.store(
        waiting ? gfx::ask_wait_ms : std::min(2 * wait_ms, gfx::idle_ask_wait_ms),
        std::memory_order_relaxed);
    return waiting;
}

void getmouseclick(int kind, int& x, int& y) {
    std::lock_guard<std::mutex> hold(gfx::lock);
    gfx::slot* s = gfx::slot_of(kind);
    if (!s || !s->full) {
        x = -1;
        y = -1;
        return;
    }
    x = s->x;
    y = s->y;
    *s = gfx::slot{};
}
