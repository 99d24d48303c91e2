// What every real window shares, and the game's entry points into them:
// initwindow starts the endings, the text and the canvas, then opens the
// system's window on a thread of its own (linux/backend.cpp chooses X11 or
// Wayland; Windows has one); delay sleeps while the window thread runs on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "endings.h"
#include "graphics.h"
#include "internal.h"
#include "window.h"

namespace gfx {

void redraws::canvas_changed() {
    if (!live) return;
    dirty = true;
    if (!answering) request();
}

void redraws::wait_begins() {
    // The end of a piece of the game's work, its answer to a press above
    // all: whatever it drew is shown now.
    if (live && dirty) request();
}

void redraws::request() {
    if (pending_.exchange(true)) return;
    if (!wake_()) pending_ = false;
}

namespace {

// The window opens on its own thread while the game thread opens the face,
// then waits.
class opening {
public:
    // The game thread: the face is open, the window thread may go on.
    void face_opened() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            face_ = true;
        }
        done_.notify_all();
    }
    // The window thread: waits for that.
    void wait_for_the_face() {
        std::unique_lock<std::mutex> hold(lock_);
        done_.wait(hold, [this] { return face_; });
    }
    // The window thread: the window is open, or error says why not.
    void finished(const std::string& error) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            error_ = error;
            finished_ = true;
        }
        done_.notify_all();
    }
    // The game thread: waits for that, and gives the error.
    std::string wait() {
        std::unique_lock<std::mutex> hold(lock_);
        done_.wait(hold, [this] { return finished_; });
        return error_;
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    bool face_ = false;
    bool finished_ = false;
    std::string error_;
};

opening opened;
// Set before the window's thread starts, read by the game thread once the
// window is open.
const window_system* opened_system = nullptr;

bool wake_the_window() { return opened_system->wake(); }

}  // namespace

redraws shown{wake_the_window};

std::string open_on_own_thread(const window_system& system, int width, int height,
                               const std::string& title, int left, int top) {
    opened_system = &system;
    if (!system.run) {
        // The window opens on this thread, after the face.
        std::string error;
        if (!text_open(error)) return error;
        opened.face_opened();
        return system.open(width, height, title, left, top, error) ? "" : error;
    }
    std::string error = start_thread([=] {
        std::string why;
        const bool ok = system.open(width, height, title, left, top, why);
        opened.finished(ok ? "" : why);
        if (ok) system.run();
    });
    if (!error.empty()) return "cannot start the window's thread: " + error;
    // Where there is no face the program ends with its line, the window's
    // thread held in wait_for_the_face.
    if (!text_open(error)) return error;
    opened.face_opened();
    return opened.wait();
}

void wait_for_the_face() { opened.wait_for_the_face(); }

void left_press(int x, int y, int scale120, int width, int height, std::uint32_t time_ms,
                int kind) {
    if (x < 0 || y < 0 || x >= device_of(width, scale120) || y >= device_of(height, scale120))
        return;
    shown.press_handed();
    if (kind == 0)
        press_arrived(logical_of(x, scale120), logical_of(y, scale120), time_ms);
    else
        press_arrived_as(kind, logical_of(x, scale120), logical_of(y, scale120), time_ms);
}

canvas::region to_present(bool whole) {
    if (!whole) return take_damage();
    take_damage();
    canvas::region all;
    all.add(canvas::rect{0, 0, picture.width, picture.height});
    return all;
}

void canvas_changed() { shown.canvas_changed(); }

void wait_begins() {
    shown.wait_begins();
    game_pauses();
}

void wait_ends() { game_resumes(); }

int idle_ask_wait_ms() { return -1; }

}  // namespace gfx

int initwindow(int width, int height, const char* title, int left, int top, bool /*dbflag*/,
               bool /*closeflag*/) {
    gfx::endings_start();
    gfx::canvas_open(width, height);
    // Short of address space, fontconfig was seen to crash in its matching
    // (an allocation that failed and that it does not check) rather than
    // fail. It and FreeType need some 500 KiB here to find and open the
    // face, while the window's thread, with a whole stack (8 MiB here),
    // opens the window beside them. Where that room and some more is
    // missing before the text is opened, the game could not play anyway: it
    // ends now, before any library runs short.
    std::string error = gfx::room_for_a_thread(gfx::room_beside_the_thread);
    if (!error.empty()) gfx::fail("cannot start the window's thread: " + error);

    error = gfx::open_on_own_thread(gfx::the_window_system(), width, height, title ? title : "",
                                    left, top);
    if (!error.empty()) gfx::fail(error);
    gfx::game_runs();
    return 0;
}

void delay(int ms) {
    gfx::game_busy();
    gfx::wait_begins();
    if (!gfx::system_sleeps(ms > 0 ? ms : 0) && ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    gfx::wait_ends();
}
