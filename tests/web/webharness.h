// A harness for playing a page in a real headless browser from a test or a
// benchmark: Chromium driven through the DevTools protocol on its pipe
// (descriptors 3 and 4, JSON messages each ended by a NUL byte), and
// Firefox through Marionette (a TCP port, LENGTH:JSON messages).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "xharness.h"

namespace webharness {

using json = nlohmann::json;
using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

// The file:// URL of a file.
std::string file_url(const std::string& path);

// A PNG file's pixels as 0xRRGGBB, row by row; throws where it is no PNG.
xharness::image decode_png(const std::string& bytes);
std::string decode_base64(const std::string& text);

// One message of the page's console.
struct console_message {
    std::string type;  // "log", "error", "warning", ...
    std::string text;  // its arguments' values, joined by spaces
    clock_type::time_point received;
};

// A fresh headless Chromium of its own profile, kept off the network,
// and one tab of it whose page the harness drives. Ended (and its
// processes with it) on destruction.
class chromium {
public:
    chromium();
    ~chromium();
    chromium(const chromium&) = delete;
    chromium& operator=(const chromium&) = delete;

    // Opens url in the tab (a reload where it is open already) and waits
    // for its load event; what the page wrote before is forgotten.
    void open(const std::string& url);

    // A command to the tab, or to the browser itself: its result; throws
    // with the error where it fails or no answer comes.
    json call(const std::string& method, const json& params = json::object());
    json browser_call(const std::string& method, const json& params = json::object());
    // The value of a JavaScript expression in the page (awaited where it is
    // a promise).
    json evaluate(const std::string& expression);

    // The next console message (in the order the page wrote them), nullopt
    // if none comes within timeout.
    std::optional<console_message> next_console(milliseconds timeout);
    // The next line of console.log: the page's standard output.
    std::optional<std::string> read_line(milliseconds timeout);
    // Every message of the console so far not taken, of every type.
    const std::deque<console_message>& pending_console();
    // Errors the page reported: console.error, uncaught exceptions and the
    // browser's own log entries of level error.
    std::vector<std::string> errors();
    // The URLs of every request the page made since it was opened.
    std::vector<std::string> requests();

    // The device scale, as a screen of that density: the viewport's
    // devicePixelRatio, changed at once for a page that is open.
    void set_scale(double scale);
    double scale() const { return scale_; }

    // A press and release at CSS pixel (x, y), the pointer moved there
    // first: of the primary button unless another ("right", "middle") is
    // named, of a mouse unless pointer is "pen"; clicks 2 is a
    // double-click's second press. The time the press was sent.
    clock_type::time_point click(double x, double y, int clicks = 1,
                                 const std::string& button = "left",
                                 const std::string& pointer = "mouse");
    // Fingers put down at once at the CSS pixels given, the first first,
    // and lifted at once.
    void tap(const std::vector<std::pair<double, double>>& fingers);
    void tap(double x, double y) { tap({{x, y}}); }

    // The CSS box x, y, width, height as device pixels.
    xharness::image screenshot(int x, int y, int width, int height);

    // The main thread's busy time so far, in seconds (Performance's
    // TaskDuration).
    double task_seconds();

private:
    void send(const json& message);
    // Reads what has come, waiting at most timeout for something; false
    // when nothing came.
    bool pump(milliseconds timeout);
    void handle(json message, clock_type::time_point received);
    json wait_reply(int id, const std::string& method);
    // Waits for an event of the tab named method; its params.
    std::optional<json> wait_event(const std::string& method, milliseconds timeout);

    pid_t pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    std::string profile_;
    std::string input_;
    int next_id_ = 1;
    std::string session_;
    double scale_ = 1;
    std::deque<json> replies_;
    std::deque<json> events_;
    std::deque<console_message> console_;
    std::vector<std::string> errors_;
    std::vector<std::string> requests_;
};

// A fresh headless Firefox of its own profile driven through Marionette,
// its console.log lines read from its standard output.
class firefox {
public:
    firefox();
    ~firefox();
    firefox(const firefox&) = delete;
    firefox& operator=(const firefox&) = delete;

    // A WebDriver command: its value; throws with the error.
    json call(const std::string& command, const json& params = json::object());
    void open(const std::string& url);
    std::string title();
    // A left press and release at CSS pixel (x, y) of the viewport.
    void click(int x, int y);
    // The viewport's pixels.
    xharness::image screenshot();
    // The next line the page wrote with console.log.
    std::optional<std::string> read_line(milliseconds timeout);
    const std::string& stderr_text() const;

private:
    std::string profile_;
    std::unique_ptr<xharness::process> process_;
    int socket_ = -1;
    std::string input_;
    int next_id_ = 0;
};

}  // namespace webharness
