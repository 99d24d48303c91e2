// The browser harness: Chromium on fork/exec with its DevTools pipe on
// descriptors 3 and 4, Firefox through Marionette on a local TCP port, and
// their screenshots decoded through libpng.
#include "webharness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace webharness {

namespace fs = std::filesystem;

namespace {

constexpr char chromium_path[] = CHROMIUM_PATH;
constexpr char firefox_path[] = FIREFOX_PATH;
// Bounds on waits that end as soon as what they wait for comes; only a
// fault, or a very loaded machine, reaches them.
constexpr milliseconds start_timeout{30000};
constexpr milliseconds reply_timeout{30000};
// The viewport: room around the page's canvas, to see that nothing else
// is drawn.
constexpr int viewport_width = 600, viewport_height = 400;

// Failures in this harness leave as std::runtime_error. Being noreturn, it lets a function such as
// wait_reply or task_seconds end with it and need no return value.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("webharness: " + what); }

// errno must still be that of the failed call, so nothing that may set it can come between the
// two.
[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// Rounds down and stops at 0: poll takes a negative timeout as no timeout at all, and a deadline
// just past would then wait for ever.
int remaining_ms(clock_type::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// mkdtemp writes the name it chose over the six X's in place, which is why the pattern is a string
// of its own. An empty TMPDIR counts as unset.
std::string make_profile(const char* what) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pexalin-" + what + "-XXXXXX";
    if (!mkdtemp(pattern.data())) fail_errno("cannot make a profile directory");
    return pattern;
}

// A pipe or socket may take only part of the bytes, so it goes on from where the last write
// stopped. A write interrupted by a signal is tried again.
void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail_errno("cannot write to the browser");
        done += static_cast<std::size_t>(n);
    }
}

// The text of a console message's arguments, as the console shows them.
std::string argument_text(const json& args) {
    // Strings are taken as they are, since dump() would put quotes around them; other values are
    // written as JSON. The arguments "a", 1 and true give "a 1 true".
    std::string text;
    for (const json& a : args) {
        if (!text.empty()) text += ' ';
        if (a.contains("value")) {
            const json& v = a["value"];
            text += v.is_string() ? v.get<std::string>() : v.dump();
        } else if (a.contains("description")) {
            text += a["description"].get<std::string>();
        } else if (a.contains("unserializableValue")) {
            text += a["unserializableValue"].get<std::string>();
        }
    }
    return text;
}

}  // namespace

// A relative path is taken from the working directory, and "." and ".." are resolved in the text
// alone. The caller may append a fragment, as the Logic tests do for their flags.
std::string file_url(const std::string& path) {
    return "file://" + fs::absolute(path).lexically_normal().string();
}

// Each character adds 6 bits at the low end, and a byte is taken whenever 8 are there. For "TWFu",
// T is 19 and W is 22: bits is 19 * 64 + 22 = 1238 with count 12, and 1238 >> 4 is 77, the letter
// M; 4 bits stay for the next byte.
std::string decode_base64(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        // Padding ends the data; the 2 or 4 bits still left over are no byte and are dropped.
        if (c == '=') break;
        const std::size_t v = alphabet.find(c);
        // Characters outside the alphabet, such as line breaks, are passed over.
        if (v == std::string::npos) continue;
        // Old bits shifted out at the top do no harm: count is never above 12, so only the lowest
        // 12 bits are ever read.
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>(bits >> count & 0xFF);
        }
    }
    return out;
}

xharness::image decode_png(const std::string& bytes) {
    png_image png;
    // libpng's simplified reader wants the structure zeroed and its version set before the first
    // call.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    // This reads only the header, which gives the size the pixel buffer needs; the pixels come
    // with png_image_finish_read, in the format set between the two.
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
        fail(std::string("not a PNG: ") + png.message);
    png.format = PNG_FORMAT_BGRA;  // 0xAARRGGBB in a little-endian word
    xharness::image shot;
    shot.width = static_cast<int>(png.width);
    shot.height = static_cast<int>(png.height);
    shot.pixels.resize(static_cast<std::size_t>(shot.width) * shot.height);
    // A row stride of 0 means rows packed without gaps, which is how the vector was sized: one
    // 32-bit word for each pixel.
    if (!png_image_finish_read(&png, nullptr, shot.pixels.data(), 0, nullptr))
        fail(std::string("cannot read the PNG: ") + png.message);
    // Drops the alpha byte, so that 0xFF102030 becomes 0x102030 and compares equal to a plain
    // 0xRRGGBB colour.
    for (std::uint32_t& p : shot.pixels) p &= 0xFFFFFF;
    return shot;
}

// ---- Chromium ----

chromium::chromium() : profile_(make_profile("chromium")) {
    // Commands go to the browser through the first pipe, and its replies and events come back
    // through the second. In each, index 0 is the end to read and 1 the end to write.
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) fail_errno("pipe");
    std::vector<std::string> argv{
        chromium_path, "--headless=new", "--remote-debugging-pipe", "--user-data-dir=" + profile_,
        "--window-size=" + std::to_string(viewport_width) + "," + std::to_string(viewport_height),
        // Off the network, and nothing of its own started.
        "--disable-gpu", "--disable-quic", "--no-first-run", "--no-default-browser-check",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-extensions", "--disable-default-apps", "--mute-audio", "about:blank"};
    // Chromium's sandbox cannot start as root.
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    // These pointers lead into argv's own strings, so argv must be complete, the insert above
    // included, and must not change before execv. The null pointer ends the list.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The name is built before the fork: in the child of a program with threads, only
    // async-signal-safe calls are sound until execv, and allocating memory is none.
    const std::string log = profile_ + "/stderr";

    const pid_t pid = fork();
    if (pid < 0) fail_errno("fork");
    if (pid == 0) {
        // A process group of its own, so that its helpers end with it.
        setpgid(0, 0);
        // The kernel kills the browser if the thread that forked it ends, so a crashed test leaves
        // none running. For the same reason a chromium must be made on a thread that outlives it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The signal mask passes through fork and exec; a signal blocked in the test would
        // otherwise stay blocked in the browser.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        // What Chromium says on standard error is kept in its profile, where pump reads it if the
        // browser ends.
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit leaves the parent's exit handlers and its copied stdio buffers alone, which exit
        // would run and flush a second time.
        if (null < 0 || err < 0) _exit(127);
        // Descriptors 3 and 4 are the pipe's: moved clear of them first.
        const int in = fcntl(to[0], F_DUPFD, 10), out = fcntl(from[1], F_DUPFD, 10);
        // Both copies are now at 10 or above. Had to[0] stayed where it was and from[1] been 3,
        // the dup2 onto 3 below would have closed the pipe's other end before it was copied.
        if (in < 0 || out < 0) _exit(127);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        // A descriptor made by dup2 has no close-on-exec flag, so 3 and 4 stay open across execv,
        // while the pipe ends made with O_CLOEXEC close.
        dup2(in, 3);
        dup2(out, 4);
        execv(chromium_path, args.data());
        // Reached only when execv failed. The parent learns of it as the end of the pipe, which
        // pump reports.
        _exit(127);
    }
    pid_ = pid;
    // The child's ends are closed here. While the parent held from[1] itself, read would never
    // return 0 and the browser's end would go unnoticed.
    close(to[0]);
    close(from[1]);
    to_browser_ = to[1];
    from_browser_ = from[0];
    // Writing to a browser that has ended then fails with EPIPE, which write_all throws, instead
    // of killing the test. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);

    // One tab of its own, attached in the flat mode: its messages carry
    // its session's id on the browser's one pipe.
    const json target = browser_call("Target.createTarget", {{"url", "about:blank"}});
    const json attached = browser_call("Target.attachToTarget",
                                       {{"targetId", target["targetId"]}, {"flatten", true}});
    // From here on call can be used; it needs the session's id, and browser_call does not.
    session_ = attached["sessionId"].get<std::string>();
    // A domain reports only once enabled: Page gives open its load event, Runtime the console and
    // uncaught exceptions, Network the requests, Log the browser's own entries, and Performance
    // the figures of task_seconds.
    for (const char* domain :
         {"Page.enable", "Runtime.enable", "Network.enable", "Log.enable", "Performance.enable"})
        call(domain);
    // This also sets the viewport's size, which set_scale sends with each scale.
    set_scale(1);
}

chromium::~chromium() {
    if (pid_ > 0) {
        // Asked to close first; killed with its whole group where it does
        // not in time.
        try {
            // Sent without waiting for the answer, which a closing browser may not give. A failed
            // write must not throw out of the destructor.
            send({{"id", next_id_++}, {"method", "Browser.close"}});
        } catch (const std::exception&) {
        }
        const auto deadline = clock_type::now() + milliseconds(5000);
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the browser still runs, so this looks every 20 ms
        // for up to 5 s.
        while (waitpid(pid_, &status, WNOHANG) == 0 && clock_type::now() < deadline)
            std::this_thread::sleep_for(milliseconds(20));
        // The negative id names the process group made by setpgid in the child, so helpers that
        // outlived the browser are killed as well.
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, WNOHANG);
    }
    if (to_browser_ >= 0) close(to_browser_);
    if (from_browser_ >= 0) close(from_browser_);
    std::error_code ignored;
    fs::remove_all(profile_, ignored);
}

// The NUL ends the message. It cannot occur inside one, because dump() escapes control characters
// in strings.
void chromium::send(const json& message) { write_all(to_browser_, message.dump() + '\0'); }

// Makes one read and hands every whole message in it to handle. True means only that bytes came,
// perhaps not even a whole message, so callers look at their queue again and go round.
bool chromium::pump(milliseconds timeout) {
    pollfd p{from_browser_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) return false;
    if (ready <= 0) return false;
    char buffer[65536];
    const ssize_t n = read(from_browser_, buffer, sizeof buffer);
    // A read of 0 bytes means that the browser's end of the pipe is closed.
    if (n == 0) {
        std::ifstream log(profile_ + "/stderr");
        const std::string said{std::istreambuf_iterator<char>(log), {}};
        fail("Chromium ended\n" + said);
    }
    if (n < 0) return false;
    // Taken before any parsing, so that time spent here does not count as the page's. Messages
    // that came in one read share it.
    const auto received = clock_type::now();
    input_.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    // WEBHARNESS_TRACE=1 shows every message from the browser, as a fault is
    // looked into.
    static const bool trace = std::getenv("WEBHARNESS_TRACE") != nullptr;
    // A message cut off by the end of the read stays in input_ until its NUL comes with a later
    // one.
    while ((end = input_.find('\0')) != std::string::npos) {
        if (trace) std::fprintf(stderr, "webharness: %.300s\n", input_.substr(0, end).c_str());
        handle(json::parse(input_.substr(0, end)), received);
        input_.erase(0, end + 1);
    }
    return true;
}

// Sorts a message into the queue its reader looks in: replies for wait_reply, the console for
// next_console, errors and requests for their lists, and other events for wait_event.
void chromium::handle(json message, clock_type::time_point received) {
    if (message.contains("id")) {
        replies_.push_back(std::move(message));
        return;
    }
    const std::string method = message.value("method", "");
    // A reference into message, so message may be moved only where params is no longer used, as in
    // the last branch.
    const json& params = message["params"];
    if (method == "Runtime.consoleAPICalled") {
        console_.push_back({params.value("type", ""),
                            argument_text(params.value("args", json::array())), received});
        // A console.error stays in console_ too, so next_console gives it as well as errors().
        if (params.value("type", "") == "error") errors_.push_back(console_.back().text);
    } else if (method == "Runtime.exceptionThrown") {
        const json& details = params["exceptionDetails"];
        errors_.push_back("uncaught: " + details.value("text", "") + " " +
                          details.value("exception", json::object()).value("description", ""));
    } else if (method == "Log.entryAdded") {
        const json& entry = params["entry"];
        if (entry.value("level", "") == "error")
            errors_.push_back("log: " + entry.value("text", "") + " " + entry.value("url", ""));
    } else if (method == "Runtime.executionContextsCleared") {
        // requests_ is kept, because the request for the new page itself is made before its
        // context exists.
        console_.clear();
        errors_.clear();
    } else if (method == "Network.requestWillBeSent") {
        requests_.push_back(params["request"].value("url", ""));
    } else {
        events_.push_back(std::move(message));
    }
}

// Replies are matched by id, and one for another id stays queued. The queue is searched before the
// deadline is looked at, so a reply read by the last pump still counts.
json chromium::wait_reply(int id, const std::string& method) {
    const auto deadline = clock_type::now() + reply_timeout;
    for (;;) {
        for (auto it = replies_.begin(); it != replies_.end(); ++it) {
            if ((*it)["id"] != id) continue;
            json reply = std::move(*it);
            replies_.erase(it);
            if (reply.contains("error")) fail(method + ": " + reply["error"].dump());
            // A command without a result gives an empty object, never null.
            return reply.value("result", json::object());
        }
        if (clock_type::now() >= deadline) fail(method + ": no answer");
        pump(milliseconds(remaining_ms(deadline)));
    }
}

json chromium::browser_call(const std::string& method, const json& params) {
    const int id = next_id_++;
    send({{"id", id}, {"method", method}, {"params", params}});
    return wait_reply(id, method);
}

json chromium::call(const std::string& method, const json& params) {
    const int id = next_id_++;
    // The session's id sends the command to the tab; without it the browser itself would answer,
    // as in browser_call.
    send({{"id", id}, {"method", method}, {"params", params}, {"sessionId", session_}});
    return wait_reply(id, method);
}

std::optional<json> chromium::wait_event(const std::string& method, milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if ((*it).value("method", "") != method) continue;
            json params = (*it)["params"];
            // Older events go along with the one found, so events must be awaited in the order
            // they come: with A, B and C queued, a wait for B leaves only C.
            events_.erase(events_.begin(), it + 1);
            return params;
        }
        if (clock_type::now() >= deadline) return std::nullopt;
        pump(milliseconds(remaining_ms(deadline)));
    }
}

void chromium::open(const std::string& url) {
    // What came from the page before is taken in and forgotten; what the
    // new page writes comes after its execution context is made, which
    // forgets the old one's console again (handle).
    while (pump(milliseconds(0))) {
    }
    // A load event left from the page before would end the wait below at once.
    events_.clear();
    console_.clear();
    errors_.clear();
    requests_.clear();
    call("Page.navigate", {{"url", url}});
    // The event may have come while call still waited for its reply; it is then in events_, where
    // wait_event looks first.
    if (!wait_event("Page.loadEventFired", start_timeout)) fail(url + ": never loaded");
}

json chromium::evaluate(const std::string& expression) {
    const json result =
        call("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    // A script that throws still gets a successful reply, so wait_reply does not notice; the
    // exception is in the result.
    if (result.contains("exceptionDetails"))
        fail(expression + ": " + result["exceptionDetails"].dump());
    // An expression that is undefined has no value, and gives null.
    return result["result"].value("value", json());
}

std::optional<console_message> chromium::next_console(milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    // With nothing queued, a timeout of 0 gives nullopt without reading the pipe; pending_console
    // does read it.
    while (console_.empty()) {
        if (clock_type::now() >= deadline) return std::nullopt;
        pump(milliseconds(remaining_ms(deadline)));
    }
    console_message m = console_.front();
    console_.pop_front();
    return m;
}

// Messages of other types are taken from the queue and dropped on the way. One deadline covers
// them all, so a stream of warnings cannot lengthen the wait.
std::optional<std::string> chromium::read_line(milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        const auto m = next_console(milliseconds(remaining_ms(deadline)));
        if (!m) return std::nullopt;
        if (m->type == "log") return m->text;
    }
}

const std::deque<console_message>& chromium::pending_console() {
    // Takes in what has already come, until a poll finds nothing. The reference returned is to the
    // live queue, which later calls change.
    while (pump(milliseconds(0))) {
    }
    return console_;
}

std::vector<std::string> chromium::errors() {
    while (pump(milliseconds(0))) {
    }
    return errors_;
}

std::vector<std::string> chromium::requests() {
    while (pump(milliseconds(0))) {
    }
    return requests_;
}

void chromium::set_scale(double scale) {
    // The size is in CSS pixels and stays the same at every scale: at 2 the page is drawn on 1200
    // by 800 device pixels.
    call("Emulation.setDeviceMetricsOverride", {{"width", viewport_width},
                                                {"height", viewport_height},
                                                {"deviceScaleFactor", scale},
                                                {"mobile", false}});
    scale_ = scale;
}

clock_type::time_point chromium::click(double x, double y, int clicks, const std::string& button,
                                       const std::string& pointer) {
    // The protocol's bit mask of the buttons held: 1 left, 2 right, 4 middle. Any other name also
    // gives 4.
    const int buttons = button == "left" ? 1 : button == "right" ? 2 : 4;
    call("Input.dispatchMouseEvent",
         {{"type", "mouseMoved"}, {"x", x}, {"y", y}, {"pointerType", pointer}});
    const int id = next_id_++;
    // The press is sent by hand, not through call, to take the time just before it goes out, after
    // the move is done. It is on the same clock as console_message::received, so the two can be
    // subtracted.
    const auto sent = clock_type::now();
    send({{"id", id},
          {"method", "Input.dispatchMouseEvent"},
          {"params",
           {{"type", "mousePressed"},
            {"x", x},
            {"y", y},
            {"button", button},
            {"buttons", buttons},
            {"clickCount", clicks},
            {"pointerType", pointer}}},
          {"sessionId", session_}});
    wait_reply(id, "Input.dispatchMouseEvent");
    // No button is held after the release, hence buttons 0.
    call("Input.dispatchMouseEvent", {{"type", "mouseReleased"},
                                      {"x", x},
                                      {"y", y},
                                      {"button", button},
                                      {"buttons", 0},
                                      {"clickCount", clicks},
                                      {"pointerType", pointer}});
    return sent;
}

void chromium::tap(const std::vector<std::pair<double, double>>& fingers) {
    // The index serves as each finger's id, which keeps several fingers apart in one touch.
    json points = json::array();
    for (std::size_t i = 0; i < fingers.size(); ++i)
        points.push_back({{"x", fingers[i].first}, {"y", fingers[i].second}, {"id", i}});
    call("Input.dispatchTouchEvent", {{"type", "touchStart"}, {"touchPoints", points}});
    // An empty list of points at touchEnd means that no finger is left on the page.
    call("Input.dispatchTouchEvent", {{"type", "touchEnd"}, {"touchPoints", json::array()}});
}

xharness::image chromium::screenshot(int x, int y, int width, int height) {
    // The clip's scale of 1 adds nothing to the device scale: a box of 100 by 50 at scale 2 comes
    // back as 200 by 100 pixels.
    const json shot =
        call("Page.captureScreenshot",
             {{"format", "png"},
              {"clip", {{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"scale", 1}}}});
    return decode_png(decode_base64(shot["data"].get<std::string>()));
}

double chromium::task_seconds() {
    // The figure is a running total, so the cost of a piece of work is the difference between two
    // calls.
    const json metrics = call("Performance.getMetrics");
    for (const json& m : metrics["metrics"])
        if (m["name"] == "TaskDuration") return m["value"].get<double>();
    fail("no TaskDuration among the page's metrics");
}

// ---- Firefox ----

namespace {

// A TCP port free now on the loopback interface, which Firefox is given.
int free_port() {
    // The address is bound with port 0, for which the kernel chooses a free port; getsockname then
    // tells which.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        fail_errno("cannot find a free port");
    close(s);
    return ntohs(a.sin_port);
}

}  // namespace

firefox::firefox() : profile_(make_profile("firefox")) {
    const int port = free_port();
    {
        // Firefox reads user.js as it starts, so the file must be complete before the process is
        // made; the end of this block closes and flushes it.
        std::ofstream prefs(profile_ + "/user.js");
        prefs << "user_pref(\"marionette.port\", " << port
              << ");\n"
              // The page's console on standard output.
              << "user_pref(\"devtools.console.stdout.content\", true);\n"
              // Off the network: no updates, reports, studies or captive
              // portal checks.
              << "user_pref(\"app.update.enabled\", false);\n"
              << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
              << "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
              << "user_pref(\"toolkit.telemetry.enabled\", false);\n"
              << "user_pref(\"network.captive-portal-service.enabled\", false);\n"
              << "user_pref(\"network.connectivity-service.enabled\", false);\n"
              << "user_pref(\"browser.safebrowsing.malware.enabled\", false);\n"
              << "user_pref(\"browser.safebrowsing.phishing.enabled\", false);\n"
              << "user_pref(\"extensions.update.enabled\", false);\n"
              << "user_pref(\"app.normandy.enabled\", false);\n"
              << "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n";
    }
    process_ = std::make_unique<xharness::process>(
        std::vector<std::string>{firefox_path, "--headless", "--marionette", "--no-remote",
                                 "--profile", profile_, "about:blank"},
        std::vector<xharness::env_change>{{"MOZ_HEADLESS", "1"},
                                          {"HOME", profile_},
                                          {"MOZ_HEADLESS_WIDTH", "600"},
                                          {"MOZ_HEADLESS_HEIGHT", "400"}});
    // Marionette listens once the browser has started.
    const auto deadline = clock_type::now() + start_timeout;
    // Each attempt takes a new socket, since one whose connect failed cannot be relied on for
    // another. The wait of 100 ms for the process is the pause between attempts and also notices a
    // Firefox that ended.
    for (;;) {
        socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (connect(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
        close(socket_);
        socket_ = -1;
        if (clock_type::now() >= deadline)
            fail("Firefox's Marionette never listened\n" + process_->stderr_text());
        if (process_->wait(milliseconds(100)))
            fail("Firefox ended as it started\n" + process_->stderr_text());
    }
    // The other WebDriver commands need a session first.
    call("WebDriver:NewSession",
         {{"capabilities", {{"alwaysMatch", {{"acceptInsecureCerts", true}}}}}});
}

firefox::~firefox() {
    try {
        if (socket_ >= 0) call("Marionette:Quit");
    } catch (const std::exception&) {
    }
    if (socket_ >= 0) close(socket_);
    if (process_) {
        // Firefox has 5 s to end by itself after Quit. The profile is removed only after the kill,
        // when the browser no longer writes to it.
        process_->wait(milliseconds(5000));
        process_->kill();
    }
    std::error_code ignored;
    fs::remove_all(profile_, ignored);
}

json firefox::call(const std::string& command, const json& params) {
    const int id = ++next_id_;
    // The 0 marks a command. The reply is an array of four as well: its type, the same id, the
    // error or null, and the result.
    const std::string body = json::array({0, id, command, params}).dump();
    write_all(socket_, std::to_string(body.size()) + ":" + body);
    const auto deadline = clock_type::now() + reply_timeout;
    for (;;) {
        // LENGTH:JSON; the first message is the server's greeting.
        const std::size_t colon = input_.find(':');
        if (colon != std::string::npos) {
            const std::size_t length = std::stoul(input_.substr(0, colon));
            // The length counts the bytes after the colon. "5:[1,2" has 6 of the 7 bytes it needs,
            // so it stays in input_ and more is read.
            if (input_.size() >= colon + 1 + length) {
                const json message = json::parse(input_.substr(colon + 1, length));
                input_.erase(0, colon + 1 + length);
                // The greeting is an object, not an array, and is dropped here, as is a reply with
                // another id.
                if (message.is_array() && message.size() == 4 && message[1] == id) {
                    if (!message[2].is_null()) fail(command + ": " + message[2].dump());
                    const json& result = message[3];
                    return result.is_object() && result.contains("value") ? result["value"]
                                                                          : result;
                }
                // Another whole message may already be in input_, and poll would wait for bytes
                // that have been read.
                continue;
            }
        }
        pollfd p{socket_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) fail(command + ": no answer");
        char buffer[65536];
        const ssize_t n = read(socket_, buffer, sizeof buffer);
        if (n <= 0) fail(command + ": Marionette closed\n" + process_->stderr_text());
        input_.append(buffer, static_cast<std::size_t>(n));
    }
}

void firefox::open(const std::string& url) { call("WebDriver:Navigate", {{"url", url}}); }

std::string firefox::title() { return call("WebDriver:GetTitle").get<std::string>(); }

void firefox::click(int x, int y) {
    // Move, press and release go as one sequence of a single mouse; button 0 is the left one.
    call(
        "WebDriver:PerformActions",
        {{"actions",
          json::array(
              {{{"type", "pointer"},
                {"id", "mouse"},
                {"parameters", {{"pointerType", "mouse"}}},
                {"actions",
                 json::array({{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}},
                              {{"type", "pointerDown"}, {"button", 0}},
                              {{"type", "pointerUp"}, {"button", 0}}})}}})}});
    // Clears the input state that the session keeps between actions, so the next click starts
    // afresh.
    call("WebDriver:ReleaseActions");
}

xharness::image firefox::screenshot() {
    const json data = call("WebDriver:TakeScreenshot", {{"full", false}});
    return decode_png(decode_base64(data.get<std::string>()));
}

std::optional<std::string> firefox::read_line(milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        const auto line = process_->read_line(milliseconds(remaining_ms(deadline)));
        if (!line) return std::nullopt;
        // console.log: "00100"
        const std::string prefix = "console.log: ";
        // Firefox's other output on this stream is passed over.
        if (line->rfind(prefix, 0) != 0) continue;
        std::string value = line->substr(prefix.size());
        // The quotes around a string are taken off, so "00100" gives 00100. The size check keeps a
        // lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
}

const std::string& firefox::stderr_text() const { return process_->stderr_text(); }

}  // namespace webharness
