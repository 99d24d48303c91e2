// The window on X11, the layer's own, on Xlib with MIT-SHM: the canvas shown
// through a shared-memory image where the server shares memory, through
// plain XPutImage where it does not. A thread of the layer's own opens the
// connection and is the only one to use it, asleep in poll on it and on a
// wake-up descriptor the game's drawing writes to.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "endings.h"
#include "icon.h"
#include "internal.h"
#include "linux/backend.h"
#include "scale.h"
#include "window.h"

namespace gfx::x11_window {

namespace {

// Written by the game thread to wake the window thread.
wakeup woken;

bool wake() { return woken.wake(); }

// The atoms the window names, interned in one round trip.
enum atom_name {
    wm_protocols,
    wm_delete_window,
    net_wm_ping,
    net_wm_name,
    utf8_string,
    net_wm_pid,
    net_wm_window_type,
    net_wm_window_type_normal,
    net_wm_icon_atom,
    motif_wm_hints,
    net_startup_id,
    net_startup_info_begin,
    net_startup_info,
    atom_count
};
constexpr std::array<const char*, atom_count> atom_names{
    "WM_PROTOCOLS",      "WM_DELETE_WINDOW", "_NET_WM_PING",        "_NET_WM_NAME",
    "UTF8_STRING",       "_NET_WM_PID",      "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_ICON",      "_MOTIF_WM_HINTS",  "_NET_STARTUP_ID",     "_NET_STARTUP_INFO_BEGIN",
    "_NET_STARTUP_INFO",
};

// How a canvas pixel (0xRRGGBB) becomes one of the screen's: through the
// visual's masks where it has a fixed mapping (TrueColor, 16 bits deep to
// 32), through colours allocated in the colormap elsewhere (8 bits deep and
// fewer).
struct pixel_format {
    bool mapped = false;
    struct channel {
        int shift = 0;
        unsigned long top = 0;  // the channel's largest value
    } red, green, blue;
    // 32 bits a pixel, 8 a channel in the canvas's own places, in the
    // machine's byte order: a row is copied as it is.
    bool same_as_canvas = false;
};

// Everything below is the window thread's alone.
struct window_state {
    std::string display_name;
    int width = 0;  // the drawing area, in drawing pixels
    int height = 0;
    int left = 0;  // where it was asked to be
    int top = 0;
    int scale120 = scale_unit;
    Display* display = nullptr;
    int screen = 0;
    Window root = None;
    Visual* visual = nullptr;
    int depth = 0;
    Colormap colormap = None;
    Window window = None;
    GC gc = nullptr;
    Atom atoms[atom_count] = {};
    // Tells of each change of the desktop's scale.
    std::unique_ptr<x11_scale_watch> scale_watch;

    pixel_format format;
    // The colours allocated so far in a mapped format, and the colormap's
    // cells, read once the colormap is full.
    std::unordered_map<std::uint32_t, unsigned long> allocated;
    std::vector<XColor> cells;

    // The image the canvas is copied into, of the canvas's size: kept up to
    // date with what was presented, so that an expose is sent from it
    // without copying anything. Where it is shared with the server and of
    // the canvas's own pixel format, it is the canvas itself: the game draws
    // into it, and nothing is copied at all.
    XImage* image = nullptr;
    bool canvas_in_image = false;
    int scanline_pad = 32;
    bool shm_offered = false;
    bool shm_used = false;
    XShmSegmentInfo shm{};
    int shm_major_opcode = 0;
    int shm_completion = 0;  // the event type
    // The server reads the segment from an XShmPutImage until it says it
    // has (its completion event): this many are on their way. Meanwhile
    // nothing writes the segment, and a present waits for them.
    int shm_in_flight = 0;
    bool present_waiting = false;
    bool whole_waiting = false;

    // The launcher's startup notification, ended once the first picture
    // shows.
    std::string startup_id;
    bool first_shown = false;
} w;

// ---- errors ----

// Xlib's own handler would print its line and call exit on whichever thread
// noticed, running the static destructors under the game.
[[noreturn]] int lost_display(Display*) {
    fail("lost the connection to display " + w.display_name);
}
void lost_display_exit(Display* display, void*) { lost_display(display); }

// Xlib's default handler for a failed request prints five lines and calls
// exit. The window's requests fail above all when another program has
// destroyed the window (a panel's "kill", a script).
[[noreturn]] int x_request_failed(Display* display, XErrorEvent* error) {
    const bool on_the_window = error->resourceid != 0 && error->resourceid == w.window;
    if (on_the_window && (error->error_code == BadWindow || error->error_code == BadDrawable))
        fail("the window was destroyed by another program");
    std::array<char, 128> text{};
    XGetErrorText(display, error->error_code, text.data(), text.size());
    fail(std::string("the X server refused a request of the window: ") + text.data() +
         " (request " + std::to_string(error->request_code) + "." +
         std::to_string(error->minor_code) + ")");
}

// A server that cannot map the segment (another machine's, over ssh -X)
// refuses the attach; any other error is the window's as always.
bool attach_refused = false;
// MIT-SHM's minor opcode of the attach (shmproto.h, which needs the
// server's own headers).
constexpr int shm_attach_request = 1;
int note_refused_attach(Display* display, XErrorEvent* error) {
    if (error->request_code == w.shm_major_opcode && error->minor_code == shm_attach_request) {
        attach_refused = true;
        return 0;
    }
    x_request_failed(display, error);
}

std::string where() { return "cannot open the window on display " + w.display_name + ": "; }

// ---- pixels ----

pixel_format::channel channel_of(unsigned long mask) {
    pixel_format::channel c;
    if (!mask) return c;
    while (!((mask >> c.shift) & 1)) ++c.shift;
    c.top = mask >> c.shift;
    return c;
}

// An 8-bit channel value v as the nearest of 0..top.
unsigned long scaled(std::uint32_t v, const pixel_format::channel& c) {
    return ((v * c.top + 127) / 255) << c.shift;
}

bool machine_is_lsb_first() {
    const std::uint32_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

void choose_format() {
    pixel_format& f = w.format;
    const int kind = w.visual->c_class;
    f.mapped = kind != TrueColor;
    if (f.mapped) return;
    f.red = channel_of(w.visual->red_mask);
    f.green = channel_of(w.visual->green_mask);
    f.blue = channel_of(w.visual->blue_mask);
    f.same_as_canvas = w.image->bits_per_pixel == 32 && w.visual->red_mask == 0xFF0000 &&
                       w.visual->green_mask == 0xFF00 && w.visual->blue_mask == 0xFF &&
                       (w.image->byte_order == LSBFirst) == machine_is_lsb_first();
}

long distance(const XColor& c, std::uint32_t rgb) {
    const long r = (c.red >> 8) - static_cast<long>(rgb >> 16 & 0xFF);
    const long g = (c.green >> 8) - static_cast<long>(rgb >> 8 & 0xFF);
    const long b = (c.blue >> 8) - static_cast<long>(rgb & 0xFF);
    return r * r + g * g + b * b;
}

// A colour allocated in the colormap: exactly, where the server has a cell
// for it (read-only cells are shared, so the game's five colours and the
// text's few shades each take one), else the nearest of the cells there are.
unsigned long allocated_pixel(std::uint32_t rgb) {
    const auto known = w.allocated.find(rgb);
    if (known != w.allocated.end()) return known->second;
    XColor colour{};
    colour.red = static_cast<unsigned short>((rgb >> 16 & 0xFF) * 0x101);
    colour.green = static_cast<unsigned short>((rgb >> 8 & 0xFF) * 0x101);
    colour.blue = static_cast<unsigned short>((rgb & 0xFF) * 0x101);
    colour.flags = DoRed | DoGreen | DoBlue;
    unsigned long pixel = 0;
    if (XAllocColor(w.display, w.colormap, &colour)) {
        pixel = colour.pixel;
    } else {
        if (w.cells.empty()) {
            w.cells.resize(static_cast<std::size_t>(std::max(w.visual->map_entries, 1)));
            for (std::size_t i = 0; i < w.cells.size(); ++i) w.cells[i].pixel = i;
            XQueryColors(w.display, w.colormap, w.cells.data(), static_cast<int>(w.cells.size()));
        }
        const XColor* nearest = &w.cells[0];
        for (const XColor& c : w.cells)
            if (distance(c, rgb) < distance(*nearest, rgb)) nearest = &c;
        pixel = nearest->pixel;
    }
    w.allocated.emplace(rgb, pixel);
    return pixel;
}

unsigned long pixel_of(std::uint32_t rgb) {
    const pixel_format& f = w.format;
    if (f.mapped) return allocated_pixel(rgb);
    return scaled(rgb >> 16 & 0xFF, f.red) | scaled(rgb >> 8 & 0xFF, f.green) |
           scaled(rgb & 0xFF, f.blue);
}

// Writes n canvas pixels as the image's pixels at row y from column x.
void convert_row(const std::uint32_t* from, int n, int x, int y) {
    XImage* im = w.image;
    auto* row = reinterpret_cast<unsigned char*>(im->data) +
                static_cast<std::ptrdiff_t>(y) * im->bytes_per_line;
    if (w.format.same_as_canvas) {
        std::memcpy(row + static_cast<std::ptrdiff_t>(x) * 4, from,
                    static_cast<std::size_t>(n) * 4);
        return;
    }
    const bool lsb = im->byte_order == LSBFirst;
    const int bytes = im->bits_per_pixel / 8;
    const bool whole_bytes = im->bits_per_pixel % 8 == 0 && bytes >= 1 && bytes <= 4;
    // A run of one colour is converted once: the canvas is mostly such runs.
    std::uint32_t last_rgb = ~from[0];
    unsigned long pixel = 0;
    for (int i = 0; i < n; ++i) {
        if (from[i] != last_rgb) {
            last_rgb = from[i];
            pixel = pixel_of(last_rgb);
        }
        if (!whole_bytes) {
            XPutPixel(im, x + i, y, pixel);
            continue;
        }
        unsigned char* at = row + static_cast<std::ptrdiff_t>(x + i) * bytes;
        for (int b = 0; b < bytes; ++b)
            at[b] = static_cast<unsigned char>(pixel >> (8 * (lsb ? b : bytes - 1 - b)));
    }
}

// ---- the image ----

void drop_image() {
    if (!w.image) return;
    if (w.canvas_in_image) {
        // Unless the canvas has taken memory of its own at a new size, what
        // it holds goes back there.
        std::lock_guard<std::mutex> hold(canvas_lock);
        if (reinterpret_cast<char*>(picture.pixels) == w.image->data) canvas_use_pixels(nullptr);
        canvas_read_ends();
        w.canvas_in_image = false;
    }
    if (w.shm_used) {
        XShmDetach(w.display, &w.shm);
        shmdt(w.shm.shmaddr);
        w.image->data = nullptr;
        w.shm = {};
    }
    XDestroyImage(w.image);  // frees a plain image's pixels too
    w.image = nullptr;
    w.shm_in_flight = 0;
}

// An image in a segment the server attaches too; false where it will not.
// The image keeps a pointer to w.shm, which XShmPutImage reads.
bool make_shared_image(int width, int height) {
    XShmSegmentInfo& info = w.shm;
    info = {};
    XImage* image =
        XShmCreateImage(w.display, w.visual, static_cast<unsigned>(w.depth), ZPixmap, nullptr,
                        &info, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image) return false;
    info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height,
                        IPC_CREAT | 0600);
    if (info.shmid < 0) {
        XDestroyImage(image);
        return false;
    }
    void* const at = shmat(info.shmid, nullptr, 0);
    // shmat's failure is the address -1.
    if (reinterpret_cast<std::intptr_t>(at) == -1) {
        shmctl(info.shmid, IPC_RMID, nullptr);
        XDestroyImage(image);
        return false;
    }
    info.shmaddr = static_cast<char*>(at);
    image->data = info.shmaddr;
    info.readOnly = False;
    attach_refused = false;
    XErrorHandler before = XSetErrorHandler(note_refused_attach);
    XShmAttach(w.display, &info);
    XSync(w.display, False);
    XSetErrorHandler(before);
    // Both sides are attached, or the server never will be: the segment
    // goes once both have let go, also should the program be killed.
    shmctl(info.shmid, IPC_RMID, nullptr);
    if (attach_refused) {
        shmdt(info.shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
        info = {};
        return false;
    }
    w.image = image;
    return true;
}

bool make_plain_image(int width, int height) {
    XImage* image = XCreateImage(w.display, w.visual, static_cast<unsigned>(w.depth), ZPixmap, 0,
                                 nullptr, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), w.scanline_pad, 0);
    if (!image) return false;
    image->data = static_cast<char*>(
        std::calloc(static_cast<std::size_t>(image->bytes_per_line) * height, 1));
    if (!image->data) {
        XDestroyImage(image);
        return false;
    }
    w.image = image;
    return true;
}

// An image of the canvas's size, in place of any before.
bool make_image(std::string& error) {
    drop_image();
    int width = 0, height = 0;
    {
        std::lock_guard<std::mutex> hold(canvas_lock);
        width = picture.width;
        height = picture.height;
    }
    w.shm_used = w.shm_offered && make_shared_image(width, height);
    if (!w.shm_used && !make_plain_image(width, height)) {
        error = "no memory for the picture";
        return false;
    }
    choose_format();
    // The server's reads of the segment are kept apart from the game's
    // drawing by its completion events (canvas_read_begins, _ends). Through
    // plain XPutImage, or in another pixel format, the canvas stays the
    // canvas's own, and a present copies or converts it.
    if (w.shm_used && w.format.same_as_canvas && w.image->bytes_per_line == width * 4) {
        std::lock_guard<std::mutex> hold(canvas_lock);
        if (picture.width == width && picture.height == height) {
            // Where nothing is drawn yet (the start), the canvas is black, as
            // the new segment is: nothing is copied or touched.
            canvas_use_pixels(reinterpret_cast<std::uint32_t*>(w.image->data),
                              kept_operations() == 0);
            w.canvas_in_image = true;
        }
    }
    return true;
}

// Sends the image's rectangle r to the window.
void send(const canvas::rect& r, bool last) {
    const auto width = static_cast<unsigned>(r.x1 - r.x0),
               height = static_cast<unsigned>(r.y1 - r.y0);
    if (w.shm_used) {
        // The last of a present's puts asks for the completion: the server
        // takes requests in order, so that one ends the others too.
        XShmPutImage(w.display, w.window, w.gc, w.image, r.x0, r.y0, r.x0, r.y0, width, height,
                     last ? True : False);
        if (last) ++w.shm_in_flight;
    } else {
        XPutImage(w.display, w.window, w.gc, w.image, r.x0, r.y0, r.x0, r.y0, width, height);
    }
}

// Shows the canvas: copies into the image what the canvas changed since the
// last present (all of it where the window needs all), unless the image is
// the canvas, then sends those parts alone. An answer to a press changes
// the counter and a few cells, a small part of the window.
void present(bool whole = false) {
    if (w.shm_in_flight > 0) {
        w.present_waiting = true;
        w.whole_waiting = w.whole_waiting || whole;
        return;
    }
    whole = whole || w.whole_waiting;
    w.present_waiting = w.whole_waiting = false;
    shown.present_begins();  // before the copy: drawing from here on shows next time
    canvas::region changed;
    {
        std::lock_guard<std::mutex> hold(canvas_lock);
        const canvas& c = picture;
        changed = to_present(whole);
        for (int i = 0; i < changed.count; ++i) {
            canvas::rect& d = changed.parts[i];
            d.x1 = std::min(d.x1, w.image->width);
            d.y1 = std::min(d.y1, w.image->height);
            if (d.empty() || w.canvas_in_image) continue;
            for (int y = d.y0; y < d.y1; ++y)
                convert_row(&c.pixels[static_cast<std::size_t>(y) * c.width + d.x0], d.x1 - d.x0,
                            d.x0, y);
        }
        if (w.canvas_in_image && !changed.empty()) canvas_read_begins();
    }
    int last = -1;
    for (int i = 0; i < changed.count; ++i)
        if (!changed.parts[i].empty()) last = i;
    for (int i = 0; i <= last; ++i)
        if (!changed.parts[i].empty()) send(changed.parts[i], i == last);
}

// ---- what the window says to the desktop ----

// The frame of a window of fixed size: it moves, minimizes and closes, with
// a border, a title, the window menu and a minimize button, and has no
// maximize button or resize handles, which would do nothing. Window
// managers read this from the Motif hints.
void set_frame() {
    // The fields given, the functions allowed, the decorations drawn; the
    // input mode and status are unused.
    constexpr unsigned long functions_given = 1UL << 0, decorations_given = 1UL << 1;
    constexpr unsigned long move = 1UL << 2, minimize = 1UL << 3, close = 1UL << 5;
    constexpr unsigned long border = 1UL << 1, title = 1UL << 3, menu = 1UL << 4,
                            minimize_button = 1UL << 5;
    const std::array<unsigned long, 5> hints{functions_given | decorations_given,
                                             move | minimize | close,
                                             border | title | menu | minimize_button, 0, 0};
    XChangeProperty(w.display, w.window, w.atoms[motif_wm_hints], w.atoms[motif_wm_hints], 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(hints.data()),
                    hints.size());
}

// One size, the device size of the drawing area: equal least and greatest
// sizes, so that no window manager offers to resize it and a tiling one
// floats it.
void set_size_hints() {
    XSizeHints* hints = XAllocSizeHints();
    if (!hints) fail("out of memory");
    hints->flags = PMinSize | PMaxSize | USPosition;
    hints->x = w.left;
    hints->y = w.top;
    hints->min_width = hints->max_width = device_of(w.width, w.scale120);
    hints->min_height = hints->max_height = device_of(w.height, w.scale120);
    XSetWMNormalHints(w.display, w.window, hints);
    XFree(hints);
}

// The caption in Latin-1, for WM_NAME's STRING, with '?' for what it
// cannot hold; window managers of today read _NET_WM_NAME in UTF-8.
std::string latin1(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (length == 2 && i + 1 < utf8.size()) {
            const unsigned code =
                (c & 0x1FU) << 6 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3FU);
            out += code <= 0xFF ? static_cast<char>(code) : '?';
        } else {
            out += '?';
        }
        i += static_cast<std::size_t>(length);
    }
    return out;
}

void say_what_the_window_is(const std::string& title) {
    Display* d = w.display;
    const std::string name = latin1(title);
    XChangeProperty(d, w.window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()),
                    static_cast<int>(name.size()));
    XChangeProperty(d, w.window, w.atoms[net_wm_name], w.atoms[utf8_string], 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));

    // The class the desktop entry names: a taskbar groups the window under
    // the entry's icon and name.
    std::string instance = "pexalin", class_name = "pexalin";
    XClassHint class_hint{instance.data(), class_name.data()};
    XWMHints wm_hints{};
    wm_hints.flags = InputHint | StateHint;
    wm_hints.input = True;
    wm_hints.initial_state = NormalState;
    // WM_CLIENT_MACHINE and WM_LOCALE_NAME with them.
    XSetWMProperties(d, w.window, nullptr, nullptr, nullptr, 0, nullptr, &wm_hints, &class_hint);
    set_size_hints();
    set_frame();

    Atom protocols[] = {w.atoms[wm_delete_window], w.atoms[net_wm_ping]};
    XSetWMProtocols(d, w.window, protocols, 2);
    const long pid = getpid();
    XChangeProperty(d, w.window, w.atoms[net_wm_pid], XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    const long normal = static_cast<long>(w.atoms[net_wm_window_type_normal]);
    XChangeProperty(d, w.window, w.atoms[net_wm_window_type], XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&normal), 1);
    // For taskbars and window lists, at the sizes they draw.
    XChangeProperty(d, w.window, w.atoms[net_wm_icon_atom], XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(net_wm_icon),
                    static_cast<int>(net_wm_icon_longs));
    if (!w.startup_id.empty())
        XChangeProperty(d, w.window, w.atoms[net_startup_id], w.atoms[utf8_string], 8,
                        PropModeReplace,
                        reinterpret_cast<const unsigned char*>(w.startup_id.data()),
                        static_cast<int>(w.startup_id.size()));
}

// Tells the launcher that started the program with a startup notification
// that its window shows: "remove: ID=..." to the root, in client messages
// of 20 bytes, the first of them _NET_STARTUP_INFO_BEGIN.
void end_startup_notification() {
    std::string message = "remove: ID=\"";
    for (const char c : w.startup_id) {
        if (c == '"' || c == '\\') message += '\\';
        message += c;
    }
    message += '"';
    message += '\0';
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = w.display;
    e.xclient.window = w.window;
    e.xclient.format = 8;
    constexpr std::size_t piece = sizeof e.xclient.data.b;
    for (std::size_t at = 0; at < message.size(); at += piece) {
        e.xclient.message_type = w.atoms[at == 0 ? net_startup_info_begin : net_startup_info];
        std::memset(e.xclient.data.b, 0, piece);
        std::memcpy(e.xclient.data.b, message.data() + at, std::min(piece, message.size() - at));
        XSendEvent(w.display, w.root, False, PropertyChangeMask, &e);
    }
}

// ---- the scale ----

// The desktop's scale, read again where it may have changed: the window
// and the canvas follow it, the window's top-left corner staying where it
// is. The game knows nothing of it.
void follow_scale() {
    const int scale120 = x11_desktop_scale120(w.display);
    if (scale120 == w.scale120) return;
    w.scale120 = scale120;
    canvas_rescale(static_cast<double>(scale120) / scale_unit);
    const int width = device_of(w.width, scale120), height = device_of(w.height, scale120);
    set_size_hints();
    XResizeWindow(w.display, w.window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    std::string error;
    if (!make_image(error)) fail(error);
    present(true);
}

// ---- opening ----

bool open_window(int width, int height, const std::string& title, int left, int top,
                 std::string& error) {
    w.width = width;
    w.height = height;
    w.left = left;
    w.top = top;
    w.display_name = environment("DISPLAY");
    if (w.display_name.empty()) {
        error = "cannot open the window: no display (DISPLAY is not set)";
        return false;
    }
    if (!woken.open()) {
        error = where() + std::strerror(errno);
        return false;
    }
    // Process-wide; only this thread uses Xlib.
    XSetIOErrorHandler(lost_display);
    XSetErrorHandler(x_request_failed);
    // Xlib says nothing of why it could not open the display but errno:
    // its allocations' ENOMEM, or the connection's own error.
    errno = 0;
    w.display = XOpenDisplay(nullptr);
    if (!w.display) {
        error = where() + (errno == ENOMEM ? "out of memory" : "the X server does not answer");
        return false;
    }
    Display* d = w.display;
    XSetIOErrorExitHandler(d, lost_display_exit, nullptr);
    w.display_name = DisplayString(d);
    w.screen = DefaultScreen(d);
    w.root = RootWindow(d, w.screen);
    w.visual = DefaultVisual(d, w.screen);
    w.depth = DefaultDepth(d, w.screen);
    w.colormap = DefaultColormap(d, w.screen);
    // Xlib's allocations fail as its calls' results: none is used unchecked.
    if (!XInternAtoms(d, const_cast<char**>(atom_names.data()), atom_count, False, w.atoms)) {
        error = where() + "out of memory";
        return false;
    }

    int formats = 0;
    if (XPixmapFormatValues* f = XListPixmapFormats(d, &formats)) {
        for (int i = 0; i < formats; ++i)
            if (f[i].depth == w.depth) w.scanline_pad = f[i].scanline_pad;
        XFree(f);
    }
    int event_base = 0, error_base = 0;
    w.shm_offered = XQueryExtension(d, "MIT-SHM", &w.shm_major_opcode, &event_base, &error_base);
    w.shm_completion = event_base + ShmCompletion;

    // Drawn at the desktop's scale, not enlarged by anyone, and followed
    // from then on: watched first, so that no change goes unseen.
    w.scale_watch = std::make_unique<x11_scale_watch>(d);
    w.scale120 = x11_desktop_scale120(d);
    canvas_rescale(static_cast<double>(w.scale120) / scale_unit);

    // Taken now, while the game thread waits for the window: nothing else
    // reads the environment meanwhile, and programs the game starts must
    // not take the notification for theirs.
    w.startup_id = environment("DESKTOP_STARTUP_ID");
    if (!w.startup_id.empty()) unsetenv("DESKTOP_STARTUP_ID");

    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(d, w.screen);
    attributes.event_mask = ExposureMask | ButtonPressMask | StructureNotifyMask;
    w.window =
        XCreateWindow(d, w.root, left, top, static_cast<unsigned>(device_of(width, w.scale120)),
                      static_cast<unsigned>(device_of(height, w.scale120)), 0, w.depth, InputOutput,
                      w.visual, CWBackPixel | CWEventMask, &attributes);
    say_what_the_window_is(title);
    w.gc = XCreateGC(d, w.window, 0, nullptr);
    if (!w.gc) {
        error = where() + "out of memory";
        return false;
    }
    wait_for_the_face();
    if (!make_image(error)) {
        error = where() + error;
        return false;
    }
    // The picture goes into the image now; the first expose shows it.
    // Where the image is the canvas it holds the picture already, and a put
    // to the window not yet mapped would only hold the game's first drawing
    // until the server has read it.
    shown.live = true;
    if (w.canvas_in_image) {
        shown.present_begins();
        std::lock_guard<std::mutex> hold(canvas_lock);
        to_present(true);
    } else {
        present(true);
    }
    XMapWindow(d, w.window);
    XFlush(d);
    return true;
}

// ---- events ----

void on_expose(const XExposeEvent& e, canvas::rect& exposed) {
    const canvas::rect r{e.x, e.y, e.x + e.width, e.y + e.height};
    if (exposed.empty()) {
        exposed = r;
    } else {
        exposed = {std::min(exposed.x0, r.x0), std::min(exposed.y0, r.y0),
                   std::max(exposed.x1, r.x1), std::max(exposed.y1, r.y1)};
    }
    if (e.count > 0) return;
    exposed.x1 = std::min(exposed.x1, w.image->width);
    exposed.y1 = std::min(exposed.y1, w.image->height);
    if (!exposed.empty() && w.canvas_in_image) {
        // The exposed part goes with the next present: now, or where the
        // game is drawing (its first board above all), once it waits, so
        // that the server's read does not hold its drawing.
        {
            std::lock_guard<std::mutex> hold(canvas_lock);
            picture.damage.add(exposed);
        }
        if (!shown.dirty) present();
    } else if (!exposed.empty()) {
        send(exposed, true);
    }
    exposed = {};
    if (!w.first_shown) {
        w.first_shown = true;
        if (!w.startup_id.empty()) end_startup_notification();
    }
}

void on_client_message(const XClientMessageEvent& e) {
    if (e.message_type != w.atoms[wm_protocols] || e.format != 32) return;
    const auto protocol = static_cast<Atom>(e.data.l[0]);
    if (protocol == w.atoms[wm_delete_window]) close_now();
    if (protocol == w.atoms[net_wm_ping]) {
        // The window manager asks whether the program still answers: the
        // same message back to the root, from this thread, whatever the
        // game is doing.
        XEvent reply{};
        reply.xclient = e;
        reply.xclient.window = w.root;
        XSendEvent(w.display, w.root, False, SubstructureNotifyMask | SubstructureRedirectMask,
                   &reply);
    }
}

void handle(XEvent& e, canvas::rect& exposed) {
    switch (e.type) {
    case Expose:
        if (e.xexpose.window == w.window) on_expose(e.xexpose, exposed);
        break;
    case ButtonPress:
        if (e.xbutton.window == w.window && e.xbutton.button == Button1)
            left_press(e.xbutton.x, e.xbutton.y, w.scale120, w.width, w.height,
                       static_cast<std::uint32_t>(e.xbutton.time));
        break;
    case ClientMessage:
        if (e.xclient.window == w.window) on_client_message(e.xclient);
        break;
    case DestroyNotify:
        if (e.xdestroywindow.window == w.window)
            fail("the window was destroyed by another program");
        break;
    default:
        if (e.type == w.shm_completion && w.shm_used &&
            reinterpret_cast<const XShmCompletionEvent&>(e).shmseg == w.shm.shmseg) {
            if (--w.shm_in_flight > 0) break;
            if (w.canvas_in_image) {
                std::lock_guard<std::mutex> hold(canvas_lock);
                canvas_read_ends();
            }
            if (w.present_waiting) present();
        }
        break;
    }
}

void run() {
    const int display_fd = ConnectionNumber(w.display);
    // The window selects no pointer motion: while the player thinks, nothing
    // comes but now and then a change on the desktop (the root's properties,
    // an expose), for which the game thread wakes with this one.
    sleep_on_display(display_fd);
    canvas::rect exposed{};
    for (;;) {
        // Xlib may hold events it read while waiting for a reply: all of
        // them are handled before sleeping, and every request is sent, by
        // XPending, which flushes and then reads what has come. Nothing may
        // flush after its last call: Xlib's flush reads events too, into a
        // queue that poll knows nothing of, and one there (the window
        // destroyed, a press) would wait until something else came. A
        // change of the desktop's scale is followed once they are: a
        // settings daemon writes several settings at once, each reading of
        // the scale is a round trip with the server grabbed, and the presses
        // among them were made on the window at the scale it still has.
        bool scale_may_have_changed = false;
        while (XPending(w.display) > 0) {
            XEvent e;
            XNextEvent(w.display, &e);
            if (w.scale_watch->changed(e)) scale_may_have_changed = true;
            handle(e, exposed);
        }
        display_read();
        if (scale_may_have_changed) {
            follow_scale();
            continue;
        }
        pollfd fds[2] = {{display_fd, POLLIN, 0}, {woken.fd(), POLLIN, 0}};
        const int ready = poll(fds, 2, shown.answering ? answer_wait_ms : -1);
        if (ready > 0 && fds[0].revents) display_spoke();
        if (ready < 0 && errno != EINTR)
            fail(std::string("cannot wait for the X server: ") + std::strerror(errno));
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            woken.take();
            shown.woken();
            present();
        } else if (ready == 0 && shown.answering) {
            if (shown.answer_overdue()) present();
        }
    }
}

}  // namespace

const window_system window{open_window, run, wake};

}  // namespace gfx::x11_window
