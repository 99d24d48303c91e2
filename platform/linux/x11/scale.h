// The scale, in 120ths, at which an X11 desktop asks windows to be drawn
// (1.5 is 180): read from what the desktop sets on the display, as toolkits
// that follow it do, and the events that tell of its change. Needs Xlib
// alone.
#pragma once

#include <X11/Xlib.h>

namespace gfx {

// dpi / 96 in 120ths, rounded to the nearest 120th with halves going up,
// kept within 120 to 480 (1 to 4): 96 gives 120, 120 gives 150, 144 gives
// 180, 168 gives 210, 192 gives 240. A dpi that says nothing (not finite,
// zero or below) gives 120.
int scale120_from_dpi(double dpi);

// The scale in 120ths that the desktop asks of windows on display, read
// anew at each call (a desktop may change it while the program runs), from
// the first of these that says something:
//   1. Xft.dpi in the RESOURCE_MANAGER property of the default screen's
//      root window (what xrdb and the desktops' settings daemons write);
//   2. the XSETTINGS manager of the default screen: Gdk/WindowScalingFactor
//      (a whole number), then Xft/DPI (in 1024ths);
//   3. the GDK_SCALE environment variable (a whole number);
// else 120. A dpi may give a fraction; the two whole numbers always give a
// multiple of 120. Always within 120 to 480. Makes requests on display (and
// grabs the server for one round trip), so it must be called where that
// connection may be used.
int x11_desktop_scale120(Display* display);

// Follows what the desktop says of its scale while the program runs.
class x11_scale_watch {
public:
    // Selects, on display, the events that tell of a change: the root window's
    // properties (RESOURCE_MANAGER), the MANAGER client message of a settings
    // manager that comes, and the settings manager's window (its
    // _XSETTINGS_SETTINGS property, its going).
    explicit x11_scale_watch(Display* display);
    // Hand it every event the window thread reads; true where the event may
    // have changed the desktop's scale: read x11_desktop_scale120 again.
    bool changed(const XEvent& event);

    x11_scale_watch(const x11_scale_watch&) = delete;
    x11_scale_watch& operator=(const x11_scale_watch&) = delete;

private:
    // Starts watching whichever window owns the settings selection now, if
    // any.
    void watch_manager();

    Display* display_;
    Window root_;
    Atom selection_ = None;  // _XSETTINGS_S<screen>
    Atom settings_ = None;   // _XSETTINGS_SETTINGS
    Atom manager_ = None;    // MANAGER
    Window owner_ = None;
};

}  // namespace gfx
