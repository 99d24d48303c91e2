// What the real windows share besides the endings: the steps every window
// takes, and the table of what each system gives them. Not for the game.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "internal.h"

namespace gfx {

// How a window thread learns of the game's drawing, the same in every
// window. Each drawing call marks the canvas dirty and wakes the window
// thread to show it, once for many calls in a row. While the game answers a
// press, drawing wakes no one: the answer is shown in one piece when the
// game next waits in the layer, or answer_wait_ms after the press at the
// latest. Waking the window thread at the answer's first drawing call would
// make the game pay for that wake-up (a round trip through the display
// server) and then wait for the canvas while it is copied, in the middle of
// its answer.
class redraws {
public:
    // wake wakes the window thread to present, from the game thread; false
    // where it could not.
    constexpr explicit redraws(bool (*wake)()) : wake_(wake) {}

    // The game thread's side: a drawing call changed the canvas; a wait in
    // the layer begins, which ends a piece of the game's work.
    void canvas_changed();
    void wait_begins();

    // The window thread's side: it takes a wake-up; it hands the game a
    // press; it starts a present, from which drawing shows next time.
    void woken() { pending_ = false; }
    void press_handed() { answering = true; }
    void present_begins() {
        answering = false;
        dirty = false;
    }
    // Its wait of answer_wait_ms after a press ran out: the game is slow to
    // answer or is not waiting for presses. True where it has drawn
    // something since, which the window shows now.
    bool answer_overdue() {
        answering = false;
        return dirty;
    }

    // Set once the window thread takes canvas changes; before that a
    // change only marks the canvas, which the first picture shows anyway.
    std::atomic<bool> live{false};
    // The window shows less than the canvas holds.
    std::atomic<bool> dirty{false};
    // Set as a press is handed to the game, cleared by the next present.
    std::atomic<bool> answering{false};

private:
    void request();
    bool (*wake_)();
    // A wake-up is on its way.
    std::atomic<bool> pending_{false};
};

// A descriptor one thread writes to wake another asleep in poll on it: the
// game's drawing waking a window thread, a helper thread telling the window
// thread its work is done, a press waking the game thread asleep on the
// display's connection. Made by the thread that polls it, or on Linux by any
// thread before that one first polls it. An eventfd, for the Linux windows
// (linux/backend.cpp); the Win32 window posts a message.
class wakeup {
public:
    // False, with errno set, where no descriptor can be had.
    bool open();
    // From any thread; false where it could not be written.
    bool wake() const;
    // Once poll says it was written: takes what was, so that poll sleeps
    // again.
    void take() const;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// How long after a press the window shows what the game has drawn of its
// answer, should the game not wait in the layer before.
constexpr int answer_wait_ms = 10;

// A left press at window pixel (x, y) of a window drawn at scale120 (the
// drawing pixel whose block holds it, as logical_of gives it), at time_ms:
// handed to the game, and shown told to await its answer.
// A window manager or compositor may give the window more room than the
// drawing area of width x height drawing pixels: a press there is none of
// the game's.
// kind is the press's kind where the window system tells a double-click
// from a press (Windows), 0 where the layer's double-click rule does.
void left_press(int x, int y, int scale120, int width, int height, std::uint32_t time_ms,
                int kind = 0);

// What a present copies to the window, caller holds canvas_lock: what
// changed since the last one (take_damage), or all of the canvas where the
// window needs all of it (exposed, new buffers, a new surface).
canvas::region to_present(bool whole);

// One system's window, as the steps every window takes drive it (window.cpp:
// start its thread, open it there, tell the game thread, run it): each system
// fills in one, with what is its own alone.
struct window_system {
    // On the window's thread (the game's, where run is null): opens the
    // window and shows the canvas in it; false, with error the line that says
    // why there is no window, where it cannot. A window the system places
    // itself may leave left and top aside.
    bool (*open)(int width, int height, const std::string& title, int left, int top,
                 std::string& error);
    // The window's thread from then on, its loop; it never returns. Null
    // where the system runs the window itself, between the game's waits (a
    // browser's page): no thread is started then.
    void (*run)();
    // From the game thread: wakes the window's thread to present what the game
    // drew; false where it could not.
    bool (*wake)();
};

// Where the system runs the window itself (run is null), its events come
// only while the game waits, which must give it its turn rather than block:
// delay's sleep, as system_awaits_press is the wait for a press (internal.h).
// Each system defines it: true once it has slept, showing what the game
// drew first; false where its window has a thread of its own, and the game
// thread sleeps as any thread does. A plain function, not the table's: a
// browser's waits unwind the game's stack (Asyncify), which follows direct
// calls alone.
bool system_sleeps(int ms);

// The system's window, chosen once, before any window library starts: on
// Linux the one that suits the desktop (linux/backend.cpp), on Windows the
// Win32 one (windows/window.cpp).
const window_system& the_window_system();

// Starts system's window on a thread of its own, finds and opens the text's
// face on the calling thread meanwhile, and waits until the window is open
// (opens it on this one, after the face, where the system runs it itself):
// the first board waits for the longer of the two, not for both. Empty, or
// the line that says why there is no face or no window (a missing face is
// told first), its thread not started included. An exception on that thread
// ends the program with one line. From then on the system's wake is how the
// game's drawing reaches it.
std::string open_on_own_thread(const window_system& system, int width, int height,
                               const std::string& title, int left, int top);

// On the window's thread, in the system's open, before it makes what it
// shows the canvas through (image, buffers) or draws: waits for the face.
// The face's look-up maps and unmaps memory (fontconfig's caches) that the
// window's picture may be given next by the system, in a segment that
// ThreadSanitizer does not see mapped: this wait orders the two for it.
void wait_for_the_face();

// How the window's thread learns of the game's drawing: one for the
// program, whichever window it has.
extern redraws shown;

}  // namespace gfx
