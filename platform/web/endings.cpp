// How the game ends in a browser: the tab closed or left ends it with
// nothing to keep, so only a fault is the layer's, its one line on the page
// and in the console (page.html shows standard error's lines there) and the
// game stopped for good. The endings themselves are endings.cpp's.
#include <emscripten.h>

#include <cstdio>
#include <string>

#include "endings.h"

namespace gfx {

// A page has no signals and no console events, and its standard streams
// are the browser's console, always there.
void take_over_system_endings() {}

// No thread is ever started: the browser runs the window on the game's own.
std::string room_for_a_thread(std::size_t /*beside*/) { return ""; }

// The runtime ended, so that nothing of the game runs again: no press, no
// wake-up of a wait. The page stays as it is.
void end_process(unsigned status) { emscripten_force_exit(static_cast<int>(status)); }

void say_on_standard_error(const char* what, const char* why) {
    std::fprintf(stderr, "pexalin: %s%s\n", what, why);
    std::fflush(stderr);
}

}  // namespace gfx
