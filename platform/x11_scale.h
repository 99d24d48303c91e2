// The whole-number scale, 1 to 4, at which an X11 desktop asks windows to
// be drawn: read from what the desktop sets on the display, as toolkits
// that follow it do. Needs Xlib alone.
#pragma once

#include <X11/Xlib.h>

namespace gfx {

// dpi / 96, rounded to the nearest whole number with halves going up, kept
// within 1 to 4: 144 gives 2, 120 gives 1. A dpi that says nothing (not
// finite, zero or below) gives 1.
int scale_from_dpi(double dpi);

// The scale the desktop asks of windows on display, read anew at each call
// (a desktop may change it while the program runs), from the first of
// these that says something:
//   1. Xft.dpi in the RESOURCE_MANAGER property of the default screen's
//      root window (what xrdb and the desktops' settings daemons write);
//   2. the XSETTINGS manager of the default screen: Gdk/WindowScalingFactor,
//      then Xft/DPI;
//   3. the GDK_SCALE environment variable;
// else 1. Always within 1 to 4. Makes requests on display (and grabs the
// server for one round trip), so it must be called where that connection
// may be used.
int x11_desktop_scale(Display* display);

}  // namespace gfx
