// What the Windows files of the layer share: text between UTF-8, the
// layer's own, and UTF-16, the W functions', and the system's words for
// an error. Not for the game.
#pragma once

#include <windows.h>

#include <string>

namespace gfx {

// UTF-8 as UTF-16; a malformed sequence becomes U+FFFD.
std::wstring utf16_of(const std::string& utf8);
// UTF-16 (n units, or up to its NUL where n is -1) as UTF-8.
std::string utf8_of(const wchar_t* utf16, int n = -1);
// The system's error text for code (FormatMessageW), in the user's
// language, without its line end: "Not enough memory resources are
// available to process this command." for ERROR_NOT_ENOUGH_MEMORY.
std::string system_error_text(DWORD code);

// The program ended from outside (a console's Ctrl+C, Ctrl+Break or close,
// the session's end), its printouts whole, with the status of a console
// program so ended: STATUS_CONTROL_C_EXIT (endings.cpp).
[[noreturn]] void end_from_outside();

}  // namespace gfx
