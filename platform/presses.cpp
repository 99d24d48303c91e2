// The left-button press slots: one per kind, each holding only the newest
// press not yet taken. The window thread fills them and the game thread
// empties them; this is the one place where the two threads meet.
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
// enough for the game to stay responsive, long enough that its asking loop
// costs next to nothing.
constexpr int ask_wait_ms = 10;

struct slot {
    bool full = false;
    int x = -1;
    int y = -1;
};

std::mutex lock;
std::condition_variable arrived;
slot down;     // WM_LBUTTONDOWN
slot doubled;  // WM_LBUTTONDBLCLK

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
    }
    arrived.notify_all();
}

void presses_reset() {
    std::lock_guard<std::mutex> hold(lock);
    down = slot{};
    doubled = slot{};
    have_previous = false;
}

bool press_wait(int kind, int timeout_ms) {
    std::unique_lock<std::mutex> hold(lock);
    slot* s = slot_of(kind);
    if (!s) return false;
    if (s->full || timeout_ms <= 0) return s->full;
    hold.unlock();
    wait_begins();
    hold.lock();
    arrived.wait_for(hold, std::chrono::milliseconds(timeout_ms), [s] { return s->full; });
    const bool full = s->full;
    hold.unlock();
    wait_ends();
    return full;
}

}  // namespace gfx

bool ismouseclick(int kind) { return gfx::press_wait(kind, gfx::ask_wait_ms); }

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
