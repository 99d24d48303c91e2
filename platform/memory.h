// Hooks into the window-less memory backend, for tests and build-time tools:
// read the canvas, press at a given time, see what delay was asked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace memory {

// Forgets everything: canvas, colours, text stream, presses and delays.
// The next initwindow starts afresh.
void reset();

int width();
int height();
// The pixel at (x, y) as 0xRRGGBB.
std::uint32_t pixel(int x, int y);

// A left-button press at (x, y) arriving at time_ms on the layer's clock;
// it goes through the same double-click rule as a press in a real window.
void press(int x, int y, std::uint32_t time_ms);

// Every delay asked since the last reset or forgetdelays, in order.
std::vector<int> delays();
// Empties that record and nothing else, so that a long run keeps it from
// growing.
void forgetdelays();
// Called with the milliseconds asked by each delay, before it returns; lets a
// test press while the game sleeps. An empty function removes it.
void ondelay(std::function<void(int)> hook);

// The canvas as the bytes of a PNG file.
std::string png();
// Writes the canvas as a PNG file; false where the file cannot be written.
bool savepng(const std::string& path);

}  // namespace memory
