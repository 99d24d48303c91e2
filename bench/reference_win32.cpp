// The benchmark's bare Windows window: bench/reference_xlib's program on
// Win32 alone (user32 and gdi32). A console program with a 390 x 250
// client area at the screen's (0, 0), framed as the game's window is (a
// title bar, a window menu, a minimize box), that answers each left press
// with one line of output and the 49 x 49 square of the press's 50 px grid
// cell, yellow and black by turns. Its picture lives in its own memory and
// goes to the window with SetDIBitsToDevice, the part that changed.
//
// It writes "started" as main begins and "shown" once its first picture is
// on the screen, so that a run can tell the system's start of a process
// from the window's.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int width = 390, height = 250;

std::vector<std::uint32_t> picture(static_cast<std::size_t>(width) * height);
BITMAPINFO picture_info;
bool shown = false;

void show(HDC dc, int left, int top, int w, int h) {
    // Bottom-up rows are the DIB's default; a negative height makes them
    // top-down, as the picture is. With a top-down DIB, the start scan line
    // and the source y count from the picture's top.
    SetDIBitsToDevice(dc, left, top, static_cast<DWORD>(w), static_cast<DWORD>(h), left, top, 0,
                      height, picture.data(), &picture_info, DIB_RGB_COLORS);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    static bool lit = false;
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        const RECT& r = paint.rcPaint;
        show(dc, r.left, r.top, r.right - r.left, r.bottom - r.top);
        EndPaint(window, &paint);
        if (!shown) {
            shown = true;
            GdiFlush();
            std::printf("shown\n");
            std::fflush(stdout);
        }
        return 0;
    }
    case WM_LBUTTONDOWN: {
        const int x = static_cast<short>(LOWORD(lparam)), y = static_cast<short>(HIWORD(lparam));
        std::printf("press %d %d\n", x, y);
        std::fflush(stdout);
        if (x < 0 || y < 0 || x >= width || y >= height) return 0;
        lit = !lit;
        const int left = x / 50 * 50, top = y / 50 * 50;
        const int w = left + 49 > width ? width - left : 49;
        const int h = top + 49 > height ? height - top : 49;
        for (int row = top; row < top + h; ++row)
            for (int col = left; col < left + w; ++col)
                picture[static_cast<std::size_t>(row) * width + col] = lit ? 0xFFFF00 : 0;
        HDC dc = GetDC(window);
        show(dc, left, top, w, h);
        ReleaseDC(window, dc);
        GdiFlush();
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

int main() {
    _setmode(_fileno(stdout), _O_BINARY);
    std::printf("started\n");
    std::fflush(stdout);

    picture_info.bmiHeader.biSize = sizeof picture_info.bmiHeader;
    picture_info.bmiHeader.biWidth = width;
    picture_info.bmiHeader.biHeight = -height;
    picture_info.bmiHeader.biPlanes = 1;
    picture_info.bmiHeader.biBitCount = 32;
    picture_info.bmiHeader.biCompression = BI_RGB;

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_procedure;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = L"PexalinReference";
    if (!RegisterClassExW(&wc)) {
        std::fprintf(stderr, "reference_win32: cannot register the window class\n");
        return 1;
    }
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT frame{0, 0, width, height};
    AdjustWindowRectEx(&frame, style, FALSE, 0);
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"Pexalin reference", style, 0, 0,
                                  frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                  nullptr, instance, nullptr);
    if (!window) {
        std::fprintf(stderr, "reference_win32: cannot open the window\n");
        return 1;
    }
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
