// The window on Windows, the layer's own, on user32 and gdi32: one class,
// one window with a title bar, a window menu and a minimize box, the canvas
// shown with SetDIBitsToDevice, the scale the window's DPI. A thread of the
// layer's own makes the window and runs its message loop; the game's
// drawing wakes it with a message of the layer's.
#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "endings.h"
#include "internal.h"
#include "utf16.h"
#include "window.h"

namespace gfx::win32_window {

namespace {

// The window's frame: a title bar, the window menu and a minimize box; no
// maximize box and no sizing border, for the drawing area has one size.
// The window menu then offers Move, Minimize and Close.
constexpr DWORD window_style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD window_ex_style = 0;
constexpr const wchar_t* class_name = L"Pexalin";
// The icon's resource id (pexalin.rc.in).
constexpr int icon_id = 1;
// Posted by the game's drawing: show what changed.
constexpr UINT present_message = WM_APP;
// Set after a press: show the game's answer then, should it still be busy.
constexpr UINT_PTR answer_timer = 1;
// Windows' DPI of a scale of 1.
constexpr int base_dpi = USER_DEFAULT_SCREEN_DPI;

// Read by the game thread to wake the window thread; set once the window is
// made.
std::atomic<HWND> window_handle{nullptr};

bool wake() {
    const HWND hwnd = window_handle.load();
    return hwnd && PostMessageW(hwnd, present_message, 0, 0);
}

// Everything below is the window thread's alone.
struct window_state {
    int width = 0;  // the drawing area, in drawing pixels
    int height = 0;
    int left = 0;  // where the window was asked to be
    int top = 0;
    int scale120 = scale_unit;
    HWND hwnd = nullptr;
    HICON big_icon = nullptr;
    HICON small_icon = nullptr;
} w;

// A DPI as a scale in 120ths: 96 is 1, 144 is 1.5 (180), 120 is 1.25.
int scale120_of(UINT dpi) { return static_cast<int>((dpi * scale_unit + base_dpi / 2) / base_dpi); }

// Why the window could not be had, in the system's words. Under Wine with no
// display the window is refused with no error code at all, whose text would
// be "Success.".
std::string why_not() {
    const DWORD code = GetLastError();
    return "cannot open the window: " + (code == ERROR_SUCCESS
                                             ? std::string("the system gave no reason")
                                             : system_error_text(code));
}

// ---- pixels ----

// Copies the canvas's rectangle r to the window; caller holds canvas_lock.
// The canvas's rows are the DIB's, top-down, 0xRRGGBB being the byte order
// of 32-bit BI_RGB: the rows of r go as they are.
void blit(HDC dc, canvas::rect r) {
    const canvas& c = picture;
    r.x1 = std::min(r.x1, c.width);
    r.y1 = std::min(r.y1, c.height);
    if (r.empty()) return;
    const int rows = r.y1 - r.y0;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = c.width;
    info.bmiHeader.biHeight = -rows;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(dc, r.x0, r.y0, static_cast<DWORD>(r.x1 - r.x0), static_cast<DWORD>(rows),
                      r.x0, 0, 0, static_cast<UINT>(rows),
                      &c.pixels[static_cast<std::size_t>(r.y0) * c.width], &info, DIB_RGB_COLORS);
}

// Shows what the canvas changed since the last present (all of it where
// whole): an answer to a press is the counter and a few cells.
void present(bool whole = false) {
    shown.present_begins();  // before the copy: drawing from here on shows next time
    HDC dc = GetDC(w.hwnd);
    if (!dc) return;
    {
        std::lock_guard<std::mutex> hold(canvas_lock);
        const canvas::region changed = to_present(whole);
        for (int i = 0; i < changed.count; ++i) blit(dc, changed.parts[i]);
    }
    ReleaseDC(w.hwnd, dc);
}

// ---- the frame and the scale ----

// The window's outer size for a drawing area of the canvas's device size at
// dpi, frame and title bar drawn at that DPI.
SIZE outer_size(UINT dpi) {
    RECT r{0, 0, device_of(w.width, scale120_of(dpi)), device_of(w.height, scale120_of(dpi))};
    AdjustWindowRectExForDpi(&r, window_style, FALSE, window_ex_style, dpi);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

// The icons at the sizes the system draws them at dpi: the title bar's and
// the taskbar's. Loaded from the .ico in the program's resources.
void set_icons(UINT dpi) {
    const HINSTANCE self = GetModuleHandleW(nullptr);
    const auto load = [&](int metric) {
        const int size = GetSystemMetricsForDpi(metric, dpi);
        return static_cast<HICON>(
            LoadImageW(self, MAKEINTRESOURCEW(icon_id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    };
    const HICON big = load(SM_CXICON), small = load(SM_CXSMICON);
    if (big) SendMessageW(w.hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    if (small) SendMessageW(w.hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    if (big && w.big_icon) DestroyIcon(w.big_icon);
    if (small && w.small_icon) DestroyIcon(w.small_icon);
    if (big) w.big_icon = big;
    if (small) w.small_icon = small;
}

// The canvas drawn anew at the window's DPI, crisp; the game knows nothing
// of it and prints nothing.
void follow_dpi(UINT dpi) {
    const int scale120 = scale120_of(dpi);
    if (scale120 == w.scale120) return;
    w.scale120 = scale120;
    canvas_rescale(static_cast<double>(scale120) / scale_unit);
    set_icons(dpi);
}

// ---- messages ----

// Paints from the canvas; what lies beyond it (a client area larger than
// the drawing area, as a suggested rectangle at a new DPI may make it for a
// moment) black, as the window's background would be.
void on_paint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w.hwnd, &ps);
    if (dc) {
        const RECT& p = ps.rcPaint;
        int width = 0, height = 0;
        {
            std::lock_guard<std::mutex> hold(canvas_lock);
            blit(dc, canvas::rect{p.left, p.top, p.right, p.bottom});
            width = picture.width;
            height = picture.height;
        }
        const auto black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
        const RECT right{std::max<LONG>(p.left, width), p.top, p.right, p.bottom};
        const RECT below{p.left, std::max<LONG>(p.top, height), std::min<LONG>(p.right, width),
                         p.bottom};
        if (right.left < right.right && right.top < right.bottom) FillRect(dc, &right, black);
        if (below.left < below.right && below.top < below.bottom) FillRect(dc, &below, black);
    }
    EndPaint(w.hwnd, &ps);
}

// A press in the drawing area, of the kind the system says it is: the
// second press of a double-click (within the system's double-click time and
// rectangle) comes as WM_LBUTTONDBLCLK in place of WM_LBUTTONDOWN.
void on_press(int kind, LPARAM position) {
    left_press(GET_X_LPARAM(position), GET_Y_LPARAM(position), w.scale120, w.width, w.height,
               static_cast<std::uint32_t>(GetMessageTime()), kind);
    SetTimer(w.hwnd, answer_timer, answer_wait_ms, nullptr);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_PAINT:
        on_paint();
        return 0;
    case WM_ERASEBKGND:
        // WM_PAINT covers all of it from the canvas.
        return 1;
    case present_message:
        shown.woken();
        present();
        return 0;
    case WM_TIMER:
        if (wparam != answer_timer) break;
        KillTimer(hwnd, answer_timer);
        if (shown.answering && shown.answer_overdue()) present();
        return 0;
    case WM_LBUTTONDOWN:
        on_press(WM_LBUTTONDOWN, lparam);
        return 0;
    case WM_LBUTTONDBLCLK:
        on_press(WM_LBUTTONDBLCLK, lparam);
        return 0;
    case WM_GETDPISCALEDSIZE: {
        // The drawing area's device size at the new DPI exactly, frame
        // included, in place of the old size scaled.
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the message's SIZE.
        *reinterpret_cast<SIZE*>(lparam) = outer_size(static_cast<UINT>(wparam));
        return TRUE;
    }
    case WM_DPICHANGED: {
        follow_dpi(LOWORD(wparam));
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the message's RECT.
        const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    }
    case WM_CLOSE:
        // The close box, Alt+F4, the window menu's Close.
        close_now();
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        // The session ends: the system ends the process once this returns.
        if (wparam) end_from_outside();
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// ---- opening ----

bool open_window(int width, int height, const std::string& title, int left, int top,
                 std::string& error) {
    w.width = width;
    w.height = height;
    w.left = left;
    w.top = top;
    const HINSTANCE self = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_DBLCLKS;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = self;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = class_name;
    if (!RegisterClassExW(&window_class)) {
        error = why_not();
        return false;
    }
    // Made hidden at the asked place, the size set once its DPI (that of
    // the monitor there) is known.
    const std::wstring caption = utf16_of(title);
    w.hwnd = CreateWindowExW(window_ex_style, class_name, caption.c_str(), window_style, left, top,
                             0, 0, nullptr, nullptr, self, nullptr);
    if (!w.hwnd) {
        error = why_not();
        return false;
    }
    const UINT dpi = GetDpiForWindow(w.hwnd);
    w.scale120 = scale120_of(dpi > 0 ? dpi : base_dpi);
    // The text's device context and faces are the canvas's to draw again
    // with from here on.
    wait_for_the_face();
    canvas_rescale(static_cast<double>(w.scale120) / scale_unit);
    set_icons(dpi > 0 ? dpi : base_dpi);
    const SIZE outer = outer_size(dpi > 0 ? dpi : base_dpi);
    SetWindowPos(w.hwnd, nullptr, left, top, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    shown.live = true;
    window_handle = w.hwnd;
    ShowWindow(w.hwnd, SW_SHOW);
    // The first picture, painted before the game goes on.
    UpdateWindow(w.hwnd);
    return true;
}

void run() {
    MSG message;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) break;
        if (got < 0)
            fail("cannot read the window's messages: " + system_error_text(GetLastError()));
        // Alt+Space's window menu and Alt+F4 come through the translated
        // keys.
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // Nothing posts WM_QUIT; a window gone without a close is a fault.
    fail("the window was destroyed");
}

}  // namespace

const window_system window{open_window, run, wake};

}  // namespace gfx::win32_window

namespace gfx {

// The one window Windows has.
const window_system& the_window_system() { return win32_window::window; }

// It has a thread of its own, whose messages come through no descriptor the
// game thread could sleep on.
bool system_awaits_press(int /*timeout_ms*/) { return false; }
bool system_sleeps(int /*ms*/) { return false; }
bool system_sleeps_on_display() { return false; }
void system_wakes_display_sleeper() {}

}  // namespace gfx
