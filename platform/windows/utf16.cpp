// Text between UTF-8 and UTF-16, and the system's error text, for the
// Windows files of the layer.
#include "utf16.h"

namespace gfx {

// Converts text in two passes each way: a call with no output buffer measures the length, and a
// second fills a string of that size. Where measuring yields nothing, the result is empty, which
// system_error_text relies on to fall back to the bare code.
std::wstring utf16_of(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

std::string utf8_of(const wchar_t* utf16, int n) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, utf16, n, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16, n, out.data(), size, nullptr, nullptr);
    // With n at -1 the measured size counts the terminator: L"ab" measures 3 and is cut to 2.
    if (n < 0) out.pop_back();  // the NUL
    return out;
}

std::string system_error_text(DWORD code) {
    wchar_t* text = nullptr;
    // ALLOCATE_BUFFER makes the call store a buffer's address in text, hence the cast; LocalFree
    // must release it, after the copy into words.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words;
    if (n > 0 && text) words = utf8_of(text, static_cast<int>(n));
    if (text) LocalFree(text);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' '))
        words.pop_back();
    // Tested after trimming, so a message of nothing but line ends also becomes, for code 5,
    // "error 5".
    if (words.empty()) words = "error " + std::to_string(code);
    return words;
}

}  // namespace gfx
