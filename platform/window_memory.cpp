// The memory backend: the same canvas, text and press slots with no window
// at all. initwindow only prepares the canvas, delay returns at
// once, and the hooks of memory.h let tests read pixels and press.
#include <cstdio>
#include <cstdlib>

#include "graphics.h"
#include "internal.h"
#include "memory.h"

namespace gfx {

// No window thread shows the canvas here, so drawing and waits wake no one: the picture just stays
// in memory until pixel or pixels reads it.
void canvas_changed() {}
void wait_begins() {}
void wait_ends() {}
int idle_ask_wait_ms() { return 10; }
bool system_awaits_press(int /*timeout_ms*/) { return false; }
bool system_sleeps_on_display() { return false; }
void system_wakes_display_sleeper() {}

}  // namespace gfx

namespace {

std::vector<int> asked_delays;
std::function<void(int)> delay_hook;

}  // namespace

int initwindow(int width, int height, const char* /*title*/, int /*left*/, int /*top*/,
               bool /*dbflag*/, bool /*closeflag*/) {
    std::string error;
    // A missing face ends the program with status 1, before any canvas is opened.
    if (!gfx::text_open(error)) {
        std::fprintf(stderr, "pexalin: %s\n", error.c_str());
        std::exit(1);
    }
    gfx::canvas_open(width, height);
    return 0;
}

void delay(int ms) {
    gfx::game_busy();
    asked_delays.push_back(ms);
    // Called after ms is recorded, so a hook that reads delays() finds this delay last; it runs on
    // the caller's thread, before delay returns.
    if (delay_hook) delay_hook(ms);
}

namespace memory {

void reset() {
    gfx::canvas_open(0, 0);
    gfx::canvas_rescale(1);
    gfx::presses_reset();
    bgiout.str("");
    // str("") empties the text but leaves the stream's error flags, which clear() resets.
    bgiout.clear();
    asked_delays.clear();
    delay_hook = nullptr;
}

void setscale(double scale) { gfx::canvas_rescale(scale); }

double scale() {
    std::lock_guard<std::mutex> hold(gfx::canvas_lock);
    // The cast keeps the fraction: 180 over a unit of 120 gives 1.5, where integers would give 1.
    return static_cast<double>(gfx::picture.scale120) / gfx::scale_unit;
}

int width() {
    std::lock_guard<std::mutex> hold(gfx::canvas_lock);
    return gfx::picture.width;
}

int height() {
    std::lock_guard<std::mutex> hold(gfx::canvas_lock);
    return gfx::picture.height;
}

// Takes device pixels; outside the picture it gives 0, the same as a black pixel.
std::uint32_t pixel(int x, int y) {
    std::lock_guard<std::mutex> hold(gfx::canvas_lock);
    if (x < 0 || y < 0 || x >= gfx::picture.width || y >= gfx::picture.height) return 0;
    return gfx::picture.pixels[static_cast<std::size_t>(y) * gfx::picture.width + x];
}

// A copy, row by row, which later drawing leaves unchanged.
std::vector<std::uint32_t> pixels() {
    std::lock_guard<std::mutex> hold(gfx::canvas_lock);
    return {
        gfx::picture.pixels,
        gfx::picture.pixels + static_cast<std::size_t>(gfx::picture.width) * gfx::picture.height};
}

std::size_t operations() {
    std::lock_guard<std::mutex> hold(gfx::canvas_lock);
    return gfx::kept_operations();
}

// Takes drawing pixels, as left_press hands on after logical_of, but without its bounds check: at
// scale 2, press(10, 5) meets what pixel(20, 10) reads.
void press(int x, int y, std::uint32_t time_ms) { gfx::press_arrived(x, y, time_ms); }

std::vector<int> delays() { return asked_delays; }

void forgetdelays() { asked_delays.clear(); }

void ondelay(std::function<void(int)> hook) { delay_hook = std::move(hook); }

}  // namespace memory
