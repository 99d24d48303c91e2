// How the program ends on Windows: the console's events (Ctrl+C,
// Ctrl+Break, the console window closed, the session's end) taken by a
// handler of the layer's, standard output written as on Linux (a line feed
// alone ends a line) whatever it is, streams missing at the start, and the
// line on standard error as the console shows it. The endings themselves
// are endings.cpp's.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "endings.h"
#include "utf16.h"

namespace gfx {

namespace {

// What a console program interrupted from outside ends with on Windows,
// as the system's own handler of these events ends it: STATUS_CONTROL_C_EXIT.
// A script that started the program sees the same as for any other.
constexpr UINT interrupted = 0xC000013A;

// Runs on a thread the system starts for the event; the system ends the
// process once it returns from a console closed or a session's end, and
// gives it some seconds for that, more than the game's stop takes.
BOOL WINAPI console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        end_from_outside();
    default:
        return FALSE;
    }
}

// A stream the program was started without (no console and no handle
// given, or one closed) has no handle: the C library's writes to it would
// fail, and a later file could take its number. NUL in its place makes a
// printout go nowhere, harmlessly, and the game plays on.
void keep_stream_open(FILE* stream, const char* mode) {
    const int fd = _fileno(stream);
    if (fd >= 0 && _get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2) return;
    if (!std::freopen("NUL", mode, stream)) return;
}

}  // namespace

[[noreturn]] void end_from_outside() {
    stop_the_game();
    end_process(interrupted);
}

void take_over_system_endings() {
    keep_stream_open(stdin, "rb");
    keep_stream_open(stdout, "wb");
    keep_stream_open(stderr, "wb");
    // The printouts are the same bytes as on Linux, to a console, a pipe
    // or a file: a text-mode stream would write "\r\n" for each "\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleCtrlHandler(console_event, TRUE);
}

std::string room_for_a_thread(std::size_t /*beside*/) {
    // A thread's stack is reserved address space, committed a page at a
    // time as it is used, and a 64-bit process has terabytes of the one:
    // the commit that fails is one the thread makes later, as any
    // allocation's, and ends the program as a fault does.
    return "";
}

void end_process(unsigned status) {
    // Not ExitProcess, which the C library's _exit calls: it ends the other
    // threads wherever they are, then runs the libraries' detach and
    // thread-local clean-up code, which would wait for ever on a lock one of
    // those threads held (the C library's on standard output, for a game
    // stuck writing to a full pipe).
    TerminateProcess(GetCurrentProcess(), status);
    for (;;) Sleep(INFINITE);
}

void say_on_standard_error(const char* what, const char* why) {
    char line[1024];
    std::snprintf(line, sizeof line, "pexalin: %s%s\n", what, why);
    // A console shows UTF-16 as it is; its code page (the OEM one) would
    // garble the system's error text in most languages. Elsewhere (a pipe, a
    // file) the line goes as UTF-8.
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error && error != INVALID_HANDLE_VALUE && GetConsoleMode(error, &mode)) {
        wchar_t wide[1024];
        const int n = MultiByteToWideChar(CP_UTF8, 0, line, -1, wide, 1024);
        DWORD written = 0;
        if (n > 1 && WriteConsoleW(error, wide, static_cast<DWORD>(n - 1), &written, nullptr))
            return;
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
}

}  // namespace gfx
