// The benchmark under Wine (--windows): the game built for Windows beside a
// bare Win32 window of the benchmark's own (reference_win32.cpp), on a
// virtual desktop of the Wine tests' harness, with what Wine's own processes
// cost beside each.
#pragma once

#include "measure.h"

namespace bench {

// Runs both programs opt.runs times, alternating, on one Wine desktop of
// a private Xvfb, and prints their table.
void run_windows(const options& opt);

}  // namespace bench
