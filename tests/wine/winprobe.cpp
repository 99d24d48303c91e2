// A Windows helper for the tests that drive a program under Wine: it looks
// at another program's top-level window the way Windows itself sees it, and
// acts on it the way the system does, where the X server sees only Wine's
// desktop.
//
//   winprobe look CAPTION       waits for the window, then prints key=value
//                               lines: its style, frame and client area on
//                               the screen, DPI and class style
//   winprobe close CAPTION      sends it the system's close command
//   winprobe closebox CAPTION   "close_box=X Y": a screen point on its close
//                               box
//   winprobe dpi N              sets the desktop's DPI (LogPixels) for
//                               programs started from now on
//   winprobe icons EXE          the sizes of the icons in EXE's first icon
//                               group
//   winprobe faces              which face GDI selects for a few requests
//   winprobe ink FACE FAMILY TEXT
//                               TEXT drawn in white on black with the face
//                               GDI selects for FACE (may be "") and the
//                               family (roman, swiss or dontcare), a cell
//                               21 px high, weight 400, at each average
//                               width from 8 to 24: a line "face=NAME",
//                               then for each width a line "width=N", a
//                               line "W H" and H rows of '#' (bright) and
//                               '.'
//
// Status 0 on success, 1 where the window never came or a call failed, 2
// on a wrong command line.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

HWND wait_for(const wchar_t* caption) {
    for (int i = 0; i < 400; ++i) {  // 20 s
        HWND w = FindWindowW(nullptr, caption);
        if (w && IsWindowVisible(w)) return w;
        Sleep(50);
    }
    return nullptr;
}

std::string narrow(const wchar_t* text) {
    char out[512];
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr);
    return n > 0 ? std::string(out) : std::string();
}

int look(const wchar_t* caption) {
    HWND w = wait_for(caption);
    if (!w) {
        std::fprintf(stderr, "winprobe: no window \"%s\"\n", narrow(caption).c_str());
        return 1;
    }
    RECT frame, client;
    GetWindowRect(w, &frame);
    GetClientRect(w, &client);
    POINT origin{0, 0};
    ClientToScreen(w, &origin);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    std::printf("style=0x%08lx\n", static_cast<unsigned long>(GetWindowLongW(w, GWL_STYLE)));
    std::printf("exstyle=0x%08lx\n", static_cast<unsigned long>(GetWindowLongW(w, GWL_EXSTYLE)));
    std::printf("class_style=0x%08lx\n",
                static_cast<unsigned long>(GetClassLongPtrW(w, GCL_STYLE)));
    std::printf("frame=%ld %ld %ld %ld\n", frame.left, frame.top, frame.right, frame.bottom);
    std::printf("client=%ld %ld\n", client.right - client.left, client.bottom - client.top);
    std::printf("client_origin=%ld %ld\n", origin.x, origin.y);
    std::printf("dpi=%u\n", GetDpiForWindow(w));
    std::printf("system_dpi=%u\n", GetDpiForSystem());
    std::printf("pid=%lu\n", pid);
    std::fflush(stdout);
    return 0;
}

// The sizes of the icons in a program's icon groups, from its resources:
// "icon_sizes=16 24 32 ..." for the first group.
int icon_sizes(const wchar_t* exe) {
    HMODULE module =
        LoadLibraryExW(exe, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module) {
        std::fprintf(stderr, "winprobe: cannot read %s\n", narrow(exe).c_str());
        return 1;
    }
    LPWSTR first = nullptr;
    EnumResourceNamesW(
        module, RT_GROUP_ICON,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) -> BOOL {
            // The callback's own argument comes as an integer.
            // NOLINTNEXTLINE(performance-no-int-to-ptr)
            *reinterpret_cast<LPWSTR*>(found) = name;
            return FALSE;
        },
        reinterpret_cast<LONG_PTR>(&first));
    HRSRC group = first ? FindResourceW(module, first, RT_GROUP_ICON) : nullptr;
    const auto* data =
        group ? static_cast<const BYTE*>(LockResource(LoadResource(module, group))) : nullptr;
    std::printf("icon_sizes=");
    if (data) {
        // GRPICONDIR: reserved, type, count (16-bit each), then 14-byte
        // entries whose first byte is the width (0 for 256).
        const int count = data[4] | data[5] << 8;
        for (int i = 0; i < count; ++i) {
            const int width = data[6 + 14 * i];
            std::printf("%s%d", i ? " " : "", width ? width : 256);
        }
    }
    std::printf("\n");
    if (first && IS_INTRESOURCE(first))
        std::printf("icon_group=%u\n", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(first)));
    else if (first)
        std::printf("icon_group=%s\n", narrow(first).c_str());
    FreeLibrary(module);
    return 0;
}

int set_dpi(const wchar_t* text) {
    const DWORD dpi = static_cast<DWORD>(std::wcstoul(text, nullptr, 10));
    if (dpi < 96 || dpi > 480) return 2;
    const LSTATUS set = RegSetKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels",
                                        REG_DWORD, &dpi, sizeof dpi);
    if (set != ERROR_SUCCESS) {
        std::fprintf(stderr, "winprobe: cannot set LogPixels (%ld)\n", static_cast<long>(set));
        return 1;
    }
    return 0;
}

// A screen point on the window's close box, found as the system finds
// what a point of a frame is: the window's own answer to WM_NCHITTEST,
// along the middle of its title bar from the right.
int close_box(const wchar_t* caption) {
    HWND w = wait_for(caption);
    if (!w) return 1;
    RECT frame;
    GetWindowRect(w, &frame);
    POINT origin{0, 0};
    ClientToScreen(w, &origin);
    const LONG y = (frame.top + origin.y) / 2;
    for (LONG x = frame.right - 1; x > frame.left; --x) {
        const LRESULT part = SendMessageW(w, WM_NCHITTEST, 0, MAKELPARAM(x, y));
        if (part == HTCLOSE) {
            // The middle of the box's run of points on this row.
            LONG left = x;
            while (left > frame.left &&
                   SendMessageW(w, WM_NCHITTEST, 0, MAKELPARAM(left - 1, y)) == HTCLOSE)
                --left;
            std::printf("close_box=%ld %ld\n", (left + x) / 2, y);
            std::fflush(stdout);
            return 0;
        }
    }
    std::fprintf(stderr, "winprobe: no close box on \"%s\"\n", narrow(caption).c_str());
    return 1;
}

int close(const wchar_t* caption) {
    HWND w = wait_for(caption);
    if (!w || !PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0)) {
        std::fprintf(stderr, "winprobe: cannot close \"%s\"\n", narrow(caption).c_str());
        return 1;
    }
    return 0;
}

// The text's cell 21 pixels high, its average character width as asked.
HFONT make_font(const wchar_t* face, BYTE family, int width = 12) {
    return CreateFontW(21, width, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                       static_cast<BYTE>(VARIABLE_PITCH | family), face);
}

// The face a device context selects, and its family from TEXTMETRIC.
std::string selected(HDC dc, int* family) {
    wchar_t name[LF_FACESIZE] = L"";
    GetTextFaceW(dc, LF_FACESIZE, name);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    *family = tm.tmPitchAndFamily & 0xF0;
    return narrow(name);
}

const char* family_name(int family) {
    switch (family) {
    case FF_ROMAN:
        return "roman";
    case FF_SWISS:
        return "swiss";
    case FF_MODERN:
        return "modern";
    case FF_SCRIPT:
        return "script";
    case FF_DECORATIVE:
        return "decorative";
    default:
        return "dontcare";
    }
}

int faces() {
    HDC dc = CreateCompatibleDC(nullptr);
    struct ask {
        const wchar_t* face;
        BYTE family;
        const char* label;
    };
    for (const ask& a :
         {ask{L"Times New Roman", FF_DONTCARE, "times"},
          ask{L"Times New Roman", FF_ROMAN, "times_roman"}, ask{L"", FF_ROMAN, "roman"}}) {
        HFONT font = make_font(a.face, a.family);
        HGDIOBJ old = SelectObject(dc, font);
        int family = 0;
        const std::string name = selected(dc, &family);
        std::printf("%s=%s (%s)\n", a.label, name.c_str(), family_name(family));
        SelectObject(dc, old);
        DeleteObject(font);
    }
    DeleteDC(dc);
    return 0;
}

// The average character widths ink draws at, first and last: a face's
// average counts other glyphs than another's, so that the same text's
// width at one average differs from face to face.
constexpr int ink_widths[2] = {8, 24};

int ink(const wchar_t* face, const wchar_t* family_text, const wchar_t* text) {
    BYTE family = FF_DONTCARE;
    if (!std::wcscmp(family_text, L"roman")) family = FF_ROMAN;
    if (!std::wcscmp(family_text, L"swiss")) family = FF_SWISS;
    constexpr int w = 240, h = 40;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) return 1;
    HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
    SetBkColor(dc, RGB(0, 0, 0));
    SetTextColor(dc, RGB(255, 255, 255));
    SetBkMode(dc, OPAQUE);
    bool named = false;
    for (int width = ink_widths[0]; width <= ink_widths[1]; ++width) {
        HFONT font = make_font(face, family, width);
        HGDIOBJ old_font = SelectObject(dc, font);
        if (!named) {
            int f = 0;
            std::printf("face=%s (%s)\n", selected(dc, &f).c_str(), family_name(f));
            named = true;
        }
        RECT all{0, 0, w, h};
        ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &all, L"", 0, nullptr);
        TextOutW(dc, 4, 4, text, static_cast<int>(std::wcslen(text)));
        GdiFlush();
        std::printf("width=%d\n%d %d\n", width, w, h);
        const auto* px = static_cast<const unsigned*>(bits);
        for (int y = 0; y < h; ++y) {
            std::string row;
            for (int x = 0; x < w; ++x) row += (px[y * w + x] & 0xFF) > 0x80 ? '#' : '.';
            std::printf("%s\n", row.c_str());
        }
        SelectObject(dc, old_font);
        DeleteObject(font);
    }
    std::fflush(stdout);
    SelectObject(dc, old_bitmap);
    DeleteDC(dc);
    DeleteObject(bitmap);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Coordinates as the screen has them, not scaled for a program that
    // knows nothing of DPI.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"look" && argc == 3) return look(argv[2]);
    if (command == L"close" && argc == 3) return close(argv[2]);
    if (command == L"closebox" && argc == 3) return close_box(argv[2]);
    if (command == L"dpi" && argc == 3) return set_dpi(argv[2]);
    if (command == L"icons" && argc == 3) return icon_sizes(argv[2]);
    if (command == L"faces" && argc == 2) return faces();
    if (command == L"ink" && argc == 5) return ink(argv[2], argv[3], argv[4]);
    std::fprintf(stderr,
                 "usage: winprobe look|close|closebox CAPTION, dpi N, icons EXE, faces, ink FACE "
                 "FAMILY TEXT\n");
    return 2;
}
