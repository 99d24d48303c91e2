// What the layer's shared code (canvas, text, presses) and its window
// backends (each system's, and the window-less memory one) say to each
// other. Not for the game.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gfx {

// Scales are counted in 120ths of a device pixel to the logical one, the
// unit in which Wayland compositors give fractional scales: 150 is 1.25,
// 180 is 1.5, 240 is 2.
constexpr int scale_unit = 120;
// The largest scale the canvas draws at, as a whole number; a screen asking
// for more is given this one, and its compositor enlarges the rest.
constexpr int max_scale = 4;

// Where logical coordinate x lies at scale120: x times the scale, rounded to
// the nearest device pixel with halves going up. A logical rectangle
// [x0, x1) covers device pixels [device_of(x0), device_of(x1)), so each
// logical pixel is a block of whole device pixels (at 1.5, one or two
// wide), and neighbours meet without a gap or an overlap.
int device_of(int logical, int scale120);
// The logical pixel whose block holds device pixel d at scale120.
int logical_of(int device, int scale120);

// The picture: width x height device pixels of 0xRRGGBB, row by row. The
// game draws in logical pixels, each of them a block of the picture as
// device_of gives it; width and height are device_of the logical size.
// Every access holds canvas_lock; the game thread writes, the window thread
// reads.
struct canvas {
    int width = 0;
    int height = 0;
    int scale120 = scale_unit;
    int logical_width = 0;
    int logical_height = 0;
    // width x height pixels: the canvas's own memory, or memory a window
    // lends it (canvas_use_pixels) where its picture is that memory. Its
    // own is had from calloc, whose fresh pages stay untouched until drawn
    // on: a canvas lent a window's memory at once never holds pages of its
    // own beside it.
    std::uint32_t* pixels = nullptr;
    std::unique_ptr<std::uint32_t, void (*)(void*)> own{nullptr, std::free};
    // [x0, x1) x [y0, y1); empty where x1 <= x0 or y1 <= y0.
    struct rect {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        bool empty() const { return x1 <= x0 || y1 <= y0; }
        long area() const { return static_cast<long>(x1 - x0) * (y1 - y0); }
    };
    // What changed, as a few rectangles: those that overlap or touch are
    // joined, and one more than max_parts joins the part it grows least.
    // An answer to a press changes the counter and a few cells apart from
    // it; the box around them all is three times as large, and at a scale
    // of 2 copying it was most of the time from the press to the screen.
    struct region {
        static constexpr int max_parts = 8;
        rect parts[max_parts];
        int count = 0;
        void add(const rect& r);
        // The box around every part.
        rect bounds() const;
        // The pixels of every part.
        long area() const;
        bool empty() const { return count == 0; }
    };
    // What was drawn since the window last took it (take_damage), in device
    // pixels.
    region damage;
};
extern canvas picture;
extern std::mutex canvas_lock;

// Sizes the canvas to width x height logical pixels at its current scale and
// fills it black; forgets colours, style, text and what was drawn.
void canvas_open(int width, int height);
// Holds canvas_lock to draw: waits first, while the display server reads
// the canvas's pixels (canvas_read_begins), for it to be done. The game's
// drawing calls take the lock through this; the window thread, which
// starts and ends the reads, never waits.
std::unique_lock<std::mutex> lock_to_draw();
// The window's side, caller holds canvas_lock: the display server reads the
// canvas's pixels from now on, where they are the window's own picture
// (X11's shared image); it is done.
void canvas_read_begins();
void canvas_read_ends();
// Caller holds canvas_lock: the canvas draws in memory, width x height
// pixels of its pixel format, from now on, what it holds copied there
// unless memory holds the picture already: a window's shared image or
// buffer, which then needs no copy of the canvas of its own. nullptr: back
// in memory of the canvas's own, the picture copied back. A new size
// (canvas_open, canvas_rescale) takes the canvas's own memory again.
void canvas_use_pixels(std::uint32_t* memory, bool holds_the_picture = false);
// Draws the whole picture again at scale (1 to max_scale, to the nearest
// 120th; others are brought into that range), from the drawing operations
// that still show, and makes all of it damage. Callable from any thread,
// without canvas_lock held; does nothing at the current scale.
void canvas_rescale(double scale);
// Fills the clipped logical rectangle [x0, x1) x [y0, y1) with rgb; caller
// holds the lock. Skipped when that very rectangle already holds rgb from a
// fill that nothing has drawn over since.
void canvas_fill(int x0, int y0, int x1, int y1, std::uint32_t rgb);
// Must be called, with the lock held, by any drawing that writes pixels of
// the logical rectangle [x0, x1) x [y0, y1) other than through canvas_fill.
void canvas_drawn(int x0, int y0, int x1, int y1);
// What was drawn since the last call, in device pixels, clipped to the
// canvas, and forgets it; caller holds the lock.
canvas::region take_damage();
// The current drawing colour (setcolor) as 0xRRGGBB.
std::uint32_t current_rgb();
// Keeps a text drawn with its top-left corner at logical (x, y) on a box
// advance x height, for a redraw at another scale; caller holds the lock.
void keep_text(int x, int y, int advance, int height, const std::string& text, std::uint32_t rgb);
// How many drawing operations the canvas keeps for such a redraw; caller
// holds the lock.
std::size_t kept_operations();

// Called by the drawing code after each change, without canvas_lock held.
// The real windows (X11, Wayland) wake their window thread; the memory
// backend does nothing.
void canvas_changed();

// Finds the text face and opens it once; on failure returns false and puts
// the reason in error.
bool text_open(std::string& error);

// A text rendered in the face for one scale: its box in logical pixels, as
// wide as its advance at scale 1 and as high as the face, and its coverage,
// 0 to 255, over width x rows device pixels, row by row. At scale 1 the
// coverage is the box itself.
struct text_image {
    std::string text;
    int scale120 = scale_unit;
    int advance = 0;
    int height = 0;
    int width = 0;
    int rows = 0;
    std::vector<std::uint8_t> alpha;
};
// The text laid out and rendered whole, for the canvas's scale.
text_image text_shaped(const char* text);
// Draws the image's box black at logical (x, y) and its coverage in the
// current colour over it, its corner at the box's; an image rendered for
// another scale than the canvas's is rendered again for it.
void text_paint(int x, int y, const text_image& image);
// Draws a kept text again at the canvas's scale; caller holds the lock.
void text_redraw(int x, int y, const std::string& text, std::uint32_t rgb);
// A line of text in another face than the game's, the one fontconfig gives
// for pattern ("sans-serif:bold:spacing=proportional"), its em em logical pixels, for scale120:
// its coverage over width x rows device pixels, rows the face's ascent and
// descent at that size. Nothing (width 0) where the face cannot be had.
// For the Wayland window's title bar; takes canvas_lock.
text_image text_in_face(const char* pattern, int em, int scale120, const char* text);

// A left-button press from the window (or a test) at drawing-area (x, y),
// time_ms on the display server's millisecond clock. Applies the
// double-click rule and puts it in the slot of its kind: behind the presses
// there where the game is waiting for one, else in place of the newest that
// came while it was busy.
void press_arrived(int x, int y, std::uint32_t time_ms);
// A press that the window system has already told apart as a press
// (WM_LBUTTONDOWN) or the second of a double-click (WM_LBUTTONDBLCLK) by its
// own double-click time and rectangle: into that kind's slot, with no rule
// of the layer's.
void press_arrived_as(int kind, int x, int y, std::uint32_t time_ms);
// Empties both slots and forgets the previous press.
void presses_reset();
// Waits at most timeout_ms (without bound where it is below 0) for a press
// of this kind; true if one waits. A press of the other kind ends the wait
// early. From now until it takes a press, draws or sleeps, the game is
// waiting for presses of this kind.
bool press_wait(int kind, int timeout_ms);
// Called by the drawing code after each change, and by delay: the game is
// at work, not idly asking, so ismouseclick's next wait is a short one
// again, and presses that come now collapse into the last.
void game_busy();
// How long an ask waits once the game does nothing but ask, in
// milliseconds: the real windows give no bound (-1), for a press or the
// program's end will come; the memory backend a short one, for nothing
// presses there but a test.
int idle_ask_wait_ms();
// Where the system runs the window on the game's own thread (a browser's
// page), waits there for a press as press_wait asks (the next press, or
// timeout_ms where it is 0 or more), the presses' lock not held, and returns
// true; false where the window has a thread of its own, whose presses reach
// the game thread waiting on the press slots. Each system defines it, and
// the memory backend.
bool system_awaits_press(int timeout_ms);
// Where the window's thread sleeps on its connection to the display server
// (the X11 window), the game thread's wait for a press with no bound sleeps
// on that connection too, so that both wake as the server's message comes:
// the window thread to read it, the game thread to look, awake, for a press
// among it for the few microseconds that takes. A press is then taken as
// soon as the window thread has read it, not after a wake-up of the game
// thread that would follow (some 20 microseconds). The kernel tells the
// game thread only of a message still unread by the time it runs: where the
// window thread read it first, the window thread's own wake-up
// (display_spoke) wakes the game thread before it reads further.
// system_sleeps_on_display sleeps until the server sends something or
// system_wakes_display_sleeper is called, and returns true; false at once
// where there is no such connection (yet), and the press slots' condition
// serves. Each system defines both, and the memory backend.
bool system_sleeps_on_display();
void system_wakes_display_sleeper();
// The window's thread: woken by the server, before it reads what came.
void display_spoke();
// The window's thread: it has read and handled all that the server sent.
void display_read();

// Bracket every wait of the game thread inside the layer (ismouseclick
// with no press waiting, delay). In the real windows (X11, Wayland) a wait
// begins by showing what the game drew, and an ending on another thread
// (the close, a signal, a fault) stops the game only inside such a wait, so
// the process ends between two pieces of the game's work, never in the
// middle of a printout; the memory backend does nothing.
void wait_begins();
void wait_ends();

}  // namespace gfx
