// A harness for running Windows programs under Wine from a test or a
// benchmark: a private Xvfb, a Wine prefix of the harness's own with a
// virtual desktop on it, and the programs run there as children with
// piped output (xharness::process). The Windows side of a window (its
// style, rectangles, DPI and icons, the system's close command) is read and
// done by winprobe.exe, run in the same prefix.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "xharness.h"

namespace winharness {

using std::chrono::milliseconds;

// A prefix made once, at build time, by make-prefix.sh (wineboot's first
// start takes several seconds), then copied for each desktop: its files
// linked, its registry copied, so that a copy costs some milliseconds.
// Stopped on destruction: the prefix's wineserver ended, and waited for,
// with every Wine process of the prefix; the copy removed.
class desktop {
public:
    // The X screen holds Wine's desktop of 1024 x 768 whole.
    desktop();
    ~desktop();
    desktop(const desktop&) = delete;
    desktop& operator=(const desktop&) = delete;

    Display* connection() const { return x_.connection(); }
    xharness::server& x_server() { return x_; }
    const std::string& prefix() const { return prefix_; }

    // What a Windows program of this desktop runs with.
    std::vector<xharness::env_change> environment() const;

    // argv[0] a Windows program (an .exe path on the Linux side), run with
    // wine on this desktop.
    std::vector<std::string> command(const std::vector<std::string>& argv) const;

    // winprobe with args, to its end: its standard output; throws where it
    // fails.
    std::string probe(const std::vector<std::string>& args,
                      milliseconds timeout = milliseconds(30000)) const;

    // The desktop's DPI for programs started from now on.
    void set_dpi(int dpi) const;

    // The Unix processes of this prefix's Wine (wineserver and the
    // programs: explorer, services, winedevice and the like), found by
    // their WINEPREFIX; the server by its name.
    std::vector<int> wine_processes() const;

private:
    xharness::server x_;
    std::string prefix_;
};

// winprobe look's key=value lines.
std::map<std::string, std::string> parse_keys(const std::string& text);

}  // namespace winharness
