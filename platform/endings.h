// How the program ends, the same for every real window: the run lock that
// keeps an ending out of the middle of the game's work, the close, a fault's
// one line, the ending signals or console events, the layer's threads and
// what nothing caught, and the standard streams. Not for the game.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace gfx {

// Before the layer opens anything or starts any thread: closed standard
// streams are opened on /dev/null, the ending signals go to a thread of
// their own, the calling thread is the game's, and whatever would reach
// std::terminate (an exception nothing caught, on any thread) ends the
// program as a fault does, with one line.
void endings_start();

// Starts body on a detached thread of the layer's own; an exception out of
// it ends the program as a fault, with one line. Where the thread cannot be
// started (no room for its stack, too many threads), why; else empty.
std::string start_thread(std::function<void()> body);

// Whether a thread of the layer's could start now as far as its stack
// goes, with beside bytes more for what runs beside it: the room is asked
// of the system and given back at once. Where there is none, why; else
// empty.
std::string room_for_a_thread(std::size_t beside = 0);
// What the face's look-up and the window's opening take beside the window
// thread's stack as they run together: fontconfig and FreeType some 500
// KiB here, Xlib or libwayland before the picture less.
constexpr std::size_t room_beside_the_thread = std::size_t{1} << 20;

// Once the window is open: from now on the game thread holds the run lock
// except while it waits inside the layer.
void game_runs();
// Bracket a wait of the game thread inside the layer.
void game_pauses();
void game_resumes();

// Brings the game to a stop between two pieces of its work, for the caller
// to end the process: standard output then holds whole printouts only. The
// first ending to come goes ahead; any other waits for ever.
void stop_the_game();
// The window closed by the player: status 0.
[[noreturn]] void close_now();
// A fault of the window's: one line "pexalin: what" on standard error,
// status 1.
[[noreturn]] void fail(const std::string& what);

// The environment variable's value; empty where it is not set.
std::string environment(const char* name);

// Each system's side of the endings (linux/endings.cpp, windows/endings.cpp).
// From endings_start, on the game thread before the layer starts any other:
// the standard streams made safe to write whether or not they are open, and
// what ends the program from outside (signals, console events) taken over.
void take_over_system_endings();
// Writes "pexalin: " what why and a line end on standard error, as the
// system shows it; allocates nothing, for the line may be for memory that
// ran out.
void say_on_standard_error(const char* what, const char* why);
// Ends the process at once with status, the game stopped and its output
// flushed: nothing runs after, no exit handler and no library's clean-up.
[[noreturn]] void end_process(unsigned status);

}  // namespace gfx
