// Hooks into the window-less memory backend, for tests and build-time tools:
// pick the scale, read the canvas, press at a given time, see what delay was
// asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace memory {

// Forgets everything: canvas, colours, text stream, presses and delays, and
// goes back to scale 1. The next initwindow starts afresh.
void reset();

// Draws at scale (1 to 4, to the nearest 120th) from here on, each logical
// pixel a block of whole device pixels, as on a screen of that many device
// pixels to the logical one (at 1.5, blocks one or two pixels wide). Set
// before initwindow, it sizes the canvas; after, it draws the picture again
// at the new scale, as the window does when its screen's scale changes.
void setscale(double scale);
double scale();

// The canvas's size in device pixels: the window's size times the scale,
// rounded.
int width();
int height();
// The device pixel at (x, y) as 0xRRGGBB.
std::uint32_t pixel(int x, int y);
// Every device pixel, row by row: width() x height() of them.
std::vector<std::uint32_t> pixels();
// How many drawing operations the canvas keeps to draw itself again at
// another scale.
std::size_t operations();

// A left-button press at logical (x, y) arriving at time_ms on the layer's
// clock; it goes through the same double-click rule as a press in a real
// window.
void press(int x, int y, std::uint32_t time_ms);

// Every delay asked since the last reset or forgetdelays, in order.
std::vector<int> delays();
// Empties that record and nothing else, so that a long run keeps it from
// growing.
void forgetdelays();
// Called with the milliseconds asked by each delay, before it returns; lets a
// test press while the game sleeps. An empty function removes it.
void ondelay(std::function<void(int)> hook);

// The canvas as the bytes of a PNG file (memory_png.cpp, through libpng: on
// Linux only).
std::string png();
// Writes the canvas as a PNG file; false where the file cannot be written.
bool savepng(const std::string& path);

}  // namespace memory
