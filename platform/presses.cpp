// The left-button press slots, one per kind: every press that comes while
// the game waits for one is kept, in order; those that come while it is
// busy collapse into the last. The window thread fills them and the game
// thread empties them; this is the one place where the two threads meet.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "graphics.h"
#include "internal.h"

namespace gfx {

namespace {

// A press this soon after the previous left press, and this near it in both
// x and y, is the second press of a double-click.
constexpr std::uint32_t double_click_ms = 500;
constexpr int double_click_px = 2;

// How long ismouseclick waits for a press before it answers false, right
// after the game has drawn or slept: short enough that a game which draws
// between asks (an animation) keeps its pace. An ask that follows a
// fruitless one with nothing done in between (the game does nothing but
// ask) waits as long as idle_ask_wait_ms says, which the real windows make
// no bound at all: the game thread then sleeps until a press comes or the
// program ends, and an idle game wakes no processor. A press of either kind
// ends any wait the moment it arrives, so the wait costs the player
// nothing; the price is that a program which asks and then does something
// other than drawing or sleeping before it asks again would stay in its
// second ask until the next press, which this game never does.
constexpr int ask_wait_ms = 10;

// Presses a slot keeps at most. Presses queue only while the window thread
// or the game thread is held up (the window reading the cursor theme, a
// configure, a redraw at a new scale; the game thread not yet scheduled),
// a quarter of a second at the very most, in which a player presses two or
// three times; several seats together a few more. A program that floods
// presses costs no more than this: once it is full, a new press takes the
// place of the newest.
constexpr std::size_t queue_bound = 16;

// A press that reaches the layer this much later than the presses before
// it did, by its own timestamp against the layer's clock, was made while
// the process could not read it: stopped (SIGSTOP, a debugger) or starved.
// The game was not waiting for it then, whatever it was doing when it
// stopped, so it collapses as a busy one does. A window held up by its own
// work delays a press by a tenth of a second at most.
constexpr std::uint32_t stalled_ms = 1000;

// How long the game thread, woken with the window thread by a message from
// the display server, looks for a press among it before it sleeps again:
// the window thread reads and hands on a press in a few microseconds. One
// held up longer (at other work, or without a processor) hands it on with a
// wake-up, as where the game thread sleeps on the press slots alone.
constexpr auto look_for = std::chrono::microseconds(100);

struct press {
    int x = -1;
    int y = -1;
    // Came while the game waited for a press of its kind, in good time:
    // never replaced by a later one.
    bool waited = false;
};

struct slot {
    std::array<press, queue_bound> queue{};
    std::size_t count = 0;
    // The game has asked for a press of this kind since it last took a
    // press, drew or slept: it is waiting for one. Written by the game
    // thread, read by the window thread as a press arrives.
    std::atomic<bool> asked{false};
};

std::mutex lock;
std::condition_variable arrived;
slot down;     // WM_LBUTTONDOWN
slot doubled;  // WM_LBUTTONDBLCLK
// Counts presses, so that a wait for one kind ends when a press of the
// other kind arrives: the game may be about to ask for that one.
std::uint64_t arrivals = 0;
// The same, for the game thread to look at without the lock while it looks
// for a press the window thread is reading: set once the lock is let go, so
// that the game thread, seeing it, takes the lock without having to wait.
std::atomic<std::uint64_t> arrivals_seen{0};
// The window thread's passes over what the display server sent: a look
// ends once one has ended since the game thread woke.
std::atomic<std::uint64_t> reads{0};
// The game thread sleeps, or is about to, on the display server's
// connection, where a press must wake it.
std::atomic<bool> asleep_on_display{false};

// The wait of the next ask that finds no press.
std::atomic<int> next_ask_wait_ms{ask_wait_ms};

// The previous press, for the double-click rule; none after a double-click.
bool have_previous = false;
int previous_x = 0;
int previous_y = 0;
std::uint32_t previous_time = 0;

// The least lag seen between a press's timestamp and its arrival on the
// layer's clock: the two clocks' difference plus the quickest delivery.
// Both are in milliseconds and wrap together.
bool have_least_lag = false;
std::uint32_t least_lag = 0;

slot* slot_of(int kind) {
    if (kind == WM_LBUTTONDOWN) return &down;
    if (kind == WM_LBUTTONDBLCLK) return &doubled;
    return nullptr;
}

// Whether a press made at time_ms arrives stalled; caller holds the lock.
// A display server whose timestamps do not follow a steady clock can only
// make presses look stalled, and they then collapse as they always did.
bool stalled(std::uint32_t time_ms) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    const std::uint32_t lag = static_cast<std::uint32_t>(now.count()) - time_ms;
    if (!have_least_lag || static_cast<std::int32_t>(lag - least_lag) < 0) {
        have_least_lag = true;
        least_lag = lag;
    }
    return lag - least_lag > stalled_ms;
}

// The game starts on work of its own: presses from now on come while it is
// busy.
void stop_asking() {
    for (slot* s : {&down, &doubled})
        if (s->asked.load(std::memory_order_relaxed))
            s->asked.store(false, std::memory_order_relaxed);
}

// Puts a press in target's queue: behind the presses there where the game
// is waiting for one, else in place of the newest that came while it was
// busy; caller holds the lock.
void queue_press(slot& target, int x, int y, std::uint32_t time_ms) {
    // Every press teaches the clocks' difference, also a busy one.
    const bool late = stalled(time_ms);
    const bool waited = target.asked.load(std::memory_order_relaxed) && !late;
    const bool replaces_newest =
        target.count == queue_bound ||
        (target.count > 0 && !waited && !target.queue[target.count - 1].waited);
    if (!replaces_newest) ++target.count;
    target.queue[target.count - 1] = press{x, y, waited};
    ++arrivals;
}

// A game thread asleep on the display server's connection wakes.
void wake_a_sleeper() {
    if (asleep_on_display.exchange(false)) system_wakes_display_sleeper();
}

// After a press came, the presses' lock let go: the press is shown to a game
// thread that looks for one, and a game thread asleep on the display
// server's connection is woken, for the message that brought the press may
// have woken it long before the window thread read it, and it stopped
// looking.
void tell_the_game(std::uint64_t arrivals_now) {
    arrivals_seen = arrivals_now;
    arrived.notify_all();
    wake_a_sleeper();
}

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    std::this_thread::yield();
}

// The wait without bound of a game thread that can sleep on the display
// server's connection: until a press arrives, or the server has sent
// something and the window thread has read it, or the look for a press
// among it ran out; false at once, nothing waited, where the system gives
// no such sleep. The presses' lock is not held. A wake-up by a press that
// has come already ends the look at once.
bool sleep_with_the_window(std::uint64_t arrivals_before) {
    asleep_on_display = true;
    // A press that came since the caller looked finds the flag set, and
    // wakes the sleep below, or this sees it.
    if (arrivals_seen != arrivals_before) {
        asleep_on_display = false;
        return true;
    }
    const bool slept = system_sleeps_on_display();
    asleep_on_display = false;
    if (!slept) return false;
    const std::uint64_t reads_at_wake = reads;
    const auto until = std::chrono::steady_clock::now() + look_for;
    while (arrivals_seen == arrivals_before && reads == reads_at_wake &&
           std::chrono::steady_clock::now() < until)
        pause_briefly();
    return true;
}

}  // namespace

void press_arrived(int x, int y, std::uint32_t time_ms) {
    std::uint64_t arrivals_now = 0;
    {
        std::lock_guard<std::mutex> hold(lock);
        const bool is_double = have_previous && time_ms - previous_time <= double_click_ms &&
                               std::abs(x - previous_x) <= double_click_px &&
                               std::abs(y - previous_y) <= double_click_px;
        queue_press(is_double ? doubled : down, x, y, time_ms);
        have_previous = !is_double;
        previous_x = x;
        previous_y = y;
        previous_time = time_ms;
        arrivals_now = arrivals;
    }
    tell_the_game(arrivals_now);
}

void press_arrived_as(int kind, int x, int y, std::uint32_t time_ms) {
    std::uint64_t arrivals_now = 0;
    {
        std::lock_guard<std::mutex> hold(lock);
        slot* target = slot_of(kind);
        if (!target) return;
        queue_press(*target, x, y, time_ms);
        arrivals_now = arrivals;
    }
    tell_the_game(arrivals_now);
}

void display_spoke() { wake_a_sleeper(); }

void display_read() { ++reads; }

void presses_reset() {
    std::lock_guard<std::mutex> hold(lock);
    for (slot* s : {&down, &doubled}) {
        s->count = 0;
        s->asked = false;
    }
    have_previous = false;
    have_least_lag = false;
    next_ask_wait_ms = ask_wait_ms;
}

void game_busy() {
    next_ask_wait_ms.store(ask_wait_ms, std::memory_order_relaxed);
    stop_asking();
}

bool press_wait(int kind, int timeout_ms) {
    std::unique_lock<std::mutex> hold(lock);
    slot* s = slot_of(kind);
    if (!s) return false;
    s->asked.store(true, std::memory_order_relaxed);
    if (s->count > 0 || timeout_ms == 0) return s->count > 0;
    const std::uint64_t arrivals_before = arrivals;
    hold.unlock();
    wait_begins();
    const bool awaited = system_awaits_press(timeout_ms);
    hold.lock();
    if (!awaited) {
        const auto ends = [s, arrivals_before] {
            return s->count > 0 || arrivals != arrivals_before;
        };
        if (timeout_ms < 0) {
            while (!ends()) {
                hold.unlock();
                const bool slept = sleep_with_the_window(arrivals_before);
                hold.lock();
                if (!slept) {
                    arrived.wait(hold, ends);
                    break;
                }
            }
        } else
            arrived.wait_for(hold, std::chrono::milliseconds(timeout_ms), ends);
    }
    const bool waiting = s->count > 0;
    hold.unlock();
    wait_ends();
    return waiting;
}

}  // namespace gfx

bool ismouseclick(int kind) {
    const int wait_ms = gfx::next_ask_wait_ms.load(std::memory_order_relaxed);
    const bool waiting = gfx::press_wait(kind, wait_ms);
    gfx::next_ask_wait_ms.store(waiting ? gfx::ask_wait_ms : gfx::idle_ask_wait_ms(),
                                std::memory_order_relaxed);
    return waiting;
}

void getmouseclick(int kind, int& x, int& y) {
    std::lock_guard<std::mutex> hold(gfx::lock);
    gfx::slot* s = gfx::slot_of(kind);
    if (!s || s->count == 0) {
        x = -1;
        y = -1;
        return;
    }
    x = s->queue[0].x;
    y = s->queue[0].y;
    std::move(s->queue.begin() + 1, s->queue.begin() + s->count, s->queue.begin());
    --s->count;
    // Handling it is the game's work: presses from now on come while it is
    // busy, until it asks again.
    gfx::stop_asking();
}
