// The benchmark's runs under Wayland: the game in the private headless sway
// of the Wayland tests' harness, and the table of its figures there beside
// those under X11.
#pragma once

#include "measure.h"
#include "tharness.h"
#include "wharness.h"

namespace bench {

// One run of prog in sway, as measure() does one on the X server: start-up
// to the first printout, idle, presses to the printout, memory, threads and
// the graphics libraries. Nothing is measured on screen.
run_result measure_wayland(wharness::compositor& sway, const program& prog, const options& opt);

// One run of the game in a compositor that leaves the frame to the window
// (weston, mutter), in the environment env that opens its window there:
// the window draws its own title bar. No presses (weston has no input
// here): start-up to the first board, idle, memory, threads and the
// libraries mapped.
run_result measure_own_bar(const std::vector<xharness::env_change>& env, const program& game,
                           const options& opt);

// A program's figures on each display.
struct on_displays {
    figures x11;
    figures wayland;
};

// The game under X11 beside the game under Wayland, with Wayland's ratio to
// X11 and the targets a Wayland window of its own must meet; the
// reference's press latency on each display shows what the two ways of
// pressing cost.
void print_wayland_table(const on_displays& game, const on_displays& reference);

// The game started in env until its first board, and ended: a compositor's
// work for its first client is then done.
void warm_up(const std::vector<xharness::env_change>& env, const program& game);

// The game under X11 beside the game with its own title bar in weston and
// in mutter.
void print_own_bar_table(const figures& x11, const figures& weston, const figures& mutter);

}  // namespace bench
