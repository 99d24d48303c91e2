// The game's page beside a bare page in headless Chromium (scripts/bench
// --web): load to the first board, press to printout, idle, memory.
#pragma once

#include "measure.h"

namespace bench {

void run_web(const options& opt);

}  // namespace bench
