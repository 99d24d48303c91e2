// What the layer's shared code (canvas, text, presses) and its two window
// backends say to each other. Not for the game.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace gfx {

// The picture: width x height pixels of 0xRRGGBB, row by row. Every access
// holds canvas_lock; the game thread writes, the window thread reads.
struct canvas {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    // The bounds [x0, x1) x [y0, y1) of what was drawn since the window
    // last took it (take_damage); empty where x1 <= x0.
    struct rect {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    } damage;
};
extern canvas picture;
extern std::mutex canvas_lock;

// Sizes the canvas and fills it black; forgets colours, style and text.
void canvas_open(int width, int height);
// Fills the clipped rectangle [x0, x1) x [y0, y1) with rgb; caller holds the
// lock. Skipped when that very rectangle already holds rgb from a fill that
// nothing has drawn over since.
void canvas_fill(int x0, int y0, int x1, int y1, std::uint32_t rgb);
// Must be called, with the lock held, by any drawing that writes pixels of
// [x0, x1) x [y0, y1) other than through canvas_fill.
void canvas_drawn(int x0, int y0, int x1, int y1);
// What was drawn since the last call, clipped to the canvas, and forgets
// it; caller holds the lock.
canvas::rect take_damage();
// The current drawing colour (setcolor) as 0xRRGGBB.
std::uint32_t current_rgb();

// Called by the drawing code after each change, without canvas_lock held.
// The SDL backend wakes its window thread; the memory backend does nothing.
void canvas_changed();

// Finds the text face and opens it once; on failure returns false and puts
// the reason in error.
bool text_open(std::string& error);

// A text rendered in the face: its coverage, 0 to 255, over a box as wide
// as its advance and as high as the face, row by row.
struct text_image {
    int advance = 0;
    int height = 0;
    std::vector<std::uint8_t> alpha;
};
// The text shaped and rendered whole by SDL_ttf.
text_image text_shaped(const char* text);
// Draws the image's box black at (x, y) and its coverage in the current
// colour over it.
void text_paint(int x, int y, const text_image& image);

// A left-button press from the window (or a test) at drawing-area (x, y),
// time_ms on a millisecond clock. Applies the double-click rule and fills
// the slot of its kind.
void press_arrived(int x, int y, std::uint32_t time_ms);
// Empties both slots and forgets the previous press.
void presses_reset();
// Waits at most timeout_ms for a press of this kind; true if one waits.
// A press of the other kind ends the wait early.
bool press_wait(int kind, int timeout_ms);
// Called by the drawing code after each change: the game is at work, not
// idly asking, so ismouseclick's next wait is a short one again.
void game_busy();

// Bracket every wait of the game thread inside the layer (ismouseclick
// with no press waiting, delay). The SDL backend lets the game thread run
// only outside such waits once the window is closing, so the process ends
// between two pieces of the game's work, never in the middle of a printout;
// the memory backend does nothing.
void wait_begins();
void wait_ends();

}  // namespace gfx
