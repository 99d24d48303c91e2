// The benchmark's floor: bench/reference's bare program on Xlib alone, with
// no toolkit between it and the X server. A 390 x 250 window that answers
// each left press with one line of output and the 49 x 49 square of the
// press's 50 px grid cell, yellow and black by turns. X11 only.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int width = 390, height = 250;

// Like SDL's software window surface, the picture lives in the program's
// memory and goes to the server as an image of the part that changed.
void fill(XImage* picture, int left, int top, int w, int h, std::uint32_t pixel) {
    for (int y = top; y < top + h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(
            picture->data + static_cast<std::ptrdiff_t>(y) * picture->bytes_per_line);
        for (int x = left; x < left + w; ++x) row[x] = pixel;
    }
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
    Display* x = XOpenDisplay(nullptr);
    if (!x) {
        std::fprintf(stderr, "reference_xlib: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(x);
    Visual* visual = DefaultVisual(x, screen);
    XImage* picture = XCreateImage(x, visual, static_cast<unsigned>(DefaultDepth(x, screen)),
                                   ZPixmap, 0, nullptr, width, height, 32, 0);
    // The benchmark's screen is 24 bits deep; the floor needs no other.
    if (!picture || picture->bits_per_pixel != 32) {
        std::fprintf(stderr, "reference_xlib: the screen is not 32 bits a pixel\n");
        return 1;
    }
    picture->data =
        static_cast<char*>(std::calloc(static_cast<std::size_t>(picture->bytes_per_line), height));
    if (!picture->data) {
        std::fprintf(stderr, "reference_xlib: out of memory\n");
        return 1;
    }
    const auto yellow = static_cast<std::uint32_t>(visual->red_mask | visual->green_mask);

    const Window window = XCreateSimpleWindow(x, RootWindow(x, screen), 0, 0, width, height, 0, 0,
                                              BlackPixel(x, screen));
    XStoreName(x, window, "Pexalin reference");
    // What the benchmark finds the window by, and how it closes it.
    const long pid = getpid();
    XChangeProperty(x, window, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    Atom delete_window = XInternAtom(x, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(x, window, &delete_window, 1);
    XSelectInput(x, window, ExposureMask | ButtonPressMask);
    XMapWindow(x, window);
    const GC gc = DefaultGC(x, screen);

    bool lit = false;
    for (;;) {
        XEvent event;
        XNextEvent(x, &event);
        if (event.type == Expose && event.xexpose.count == 0) {
            XPutImage(x, window, gc, picture, 0, 0, 0, 0, width, height);
            XFlush(x);
        } else if (event.type == ButtonPress && event.xbutton.button == Button1) {
            std::printf("press %d %d\n", event.xbutton.x, event.xbutton.y);
            std::fflush(stdout);
            lit = !lit;
            const int left = event.xbutton.x / 50 * 50, top = event.xbutton.y / 50 * 50;
            const int w = left + 49 > width ? width - left : 49;
            const int h = top + 49 > height ? height - top : 49;
            fill(picture, left, top, w, h, lit ? yellow : 0);
            XPutImage(x, window, gc, picture, left, top, left, top, static_cast<unsigned>(w),
                      static_cast<unsigned>(h));
            XFlush(x);
        } else if (event.type == ClientMessage &&
                   static_cast<Atom>(event.xclient.data.l[0]) == delete_window) {
            break;
        }
    }
    XDestroyImage(picture);
    XCloseDisplay(x);
    return 0;
}
