// The harness for weston and mutter: each compositor and, for mutter, its
// own dbus-daemon run as children; pictures through weston's
// screenshooter, read back with libpng; the pointer through mutter's
// remote-desktop interface, spoken over libdbus.
#include "tharness.h"

#include <dbus/dbus.h>
#include <png.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "session_bus.h"
#include "wharness.h"

namespace tharness {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Long enough for a compositor to start, and to answer, on a loaded
// machine; both render in software here.
constexpr milliseconds start_timeout = 60s;
// The limit on each helper program that runs to its end: the screenshooter and the gdbus calls.
constexpr milliseconds answer_timeout = 30s;
// How long a child has to end after SIGTERM before stop() kills it.
constexpr milliseconds stop_timeout = 10s;

// Both compositors can use one name, since a Wayland socket lies in its XDG_RUNTIME_DIR and each
// harness object has a directory of its own.
constexpr const char* socket_name = "wayland-frame";

// Thrown inside a constructor, this passes through its catch block, which stops the children and
// removes the directory before the caller sees it.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("tharness: " + what); }

// mkdtemp fills in the X's in place and creates the directory, so two harnesses at once never
// share one. The mode is 0700 because an XDG_RUNTIME_DIR must belong to its user alone.
std::string private_dir(const char* name) {
    std::string dir = (fs::temp_directory_path() / (std::string("pexalin-") + name + "-XXXXXX"));
    if (!mkdtemp(dir.data())) fail(std::string("mkdtemp: ") + std::strerror(errno));
    if (chmod(dir.c_str(), 0700) != 0) fail(std::string("chmod: ") + std::strerror(errno));
    return dir;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // One check for both failures: a file that did not open leaves the stream failed already, and
    // the flush brings out errors of the buffered write.
    if (!out.flush()) fail("cannot write " + path.string());
}

// False also while nothing exists at the path, so it can be polled as a compositor starts.
bool is_socket(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0 && S_ISSOCK(s.st_mode);
}

// Asks first and kills only after stop_timeout. An empty optional is left alone and a stopped one
// is emptied, so this may be called for children that never started.
void stop(std::optional<xharness::process>& p) {
    if (!p) return;
    ::kill(p->pid(), SIGTERM);
    if (!p->wait(stop_timeout)) p->kill();
    p.reset();
}

// A file that cannot be opened gives an empty string, so a failure message can be built from a log
// that was never written.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// ---- weston ----

weston::weston(int scale) : runtime_dir_(private_dir("weston")), scale_(scale) {
    // A constructor that throws gets no destructor call, so the catch block below has to do the
    // destructor's work itself.
    try {
        const std::string config = runtime_dir_ + "/weston.ini";
        // Windows show at once, with nothing of the shell's over them.
        write_file(config,
                   "[core]\nidle-time=0\n"
                   "[shell]\nanimation=none\nclose-animation=none\nstartup-animation=none\n"
                   "focus-animation=none\npanel-position=none\nbackground-color=0xff204060\n");
        // The shell takes the log's path as $1, shifts it away and runs the rest with both outputs
        // in that file. Through exec weston replaces the shell and keeps its pid, so the SIGTERM
        // from stop() reaches weston and not a shell around it.
        weston_.emplace(
            std::vector<std::string>{
                "/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh",
                runtime_dir_ + "/weston.log", wharness::find_program("weston"),
                "--config=" + config, "--backend=headless-backend.so", "--use-pixman",
                // Its screenshooter answers only with this.
                "--debug", "--socket=" + std::string(socket_name), "--width=800", "--height=600",
                "--scale=" + std::to_string(scale)},
            std::vector<xharness::env_change>{{"XDG_RUNTIME_DIR", runtime_dir_},
                                              {"DISPLAY", std::nullopt},
                                              {"WAYLAND_DISPLAY", std::nullopt},
                                              {"WAYLAND_SOCKET", std::nullopt}});
        const std::string socket = runtime_dir_ + "/" + socket_name;
        // An early exit ends the wait too, so that a weston that fails at once is reported without
        // sitting out the whole minute.
        const bool up = xharness::wait_until(
            [&] { return weston_->wait(0ms) || is_socket(socket); }, start_timeout);
        // The wait also succeeds when weston has exited, hence the second look at the process:
        // only a running weston counts as started.
        if (!up || weston_->wait(0ms))
            fail("weston did not start: " + file_text(runtime_dir_ + "/weston.log"));
        display_ = socket_name;
    } catch (...) {
        stop(weston_);
        // The error_code overload reports a failed removal instead of throwing, which here would
        // replace the exception being passed on.
        std::error_code ignored;
        fs::remove_all(runtime_dir_, ignored);
        throw;
    }
}

// The compositor ends before its directory goes, as its socket and its open log lie in there.
weston::~weston() {
    stop(weston_);
    std::error_code ignored;
    fs::remove_all(runtime_dir_, ignored);
}

// An entry without a value takes the variable away. WAYLAND_SOCKET has to go because libwayland
// prefers an inherited descriptor named there to WAYLAND_DISPLAY.
std::vector<xharness::env_change> weston::client_env() const {
    return {{"XDG_RUNTIME_DIR", runtime_dir_},
            {"WAYLAND_DISPLAY", display_},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_SOCKET", std::nullopt}};
}

xharness::image weston::screenshot() {
    // weston-screenshooter writes its picture into the folder it runs in.
    const fs::path dir = runtime_dir_ + "/shots";
    std::error_code ignored;
    // The folder is emptied for each shot, so the one picture found below is this call's and not
    // an earlier one's.
    fs::remove_all(dir, ignored);
    fs::create_directory(dir);
    std::vector<xharness::env_change> env = client_env();
    xharness::run_to_end({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\"", "sh", dir.string(),
                          wharness::find_program("weston-screenshooter")},
                         env, answer_timeout);
    std::string file;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".png") file = e.path().string();
    if (file.empty()) fail("weston-screenshooter left no picture");

    png_image png;
    // libpng's simplified reader wants the structure zeroed and its version set before the first
    // call.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, file.c_str()))
        fail("cannot read " + file + ": " + png.message);
    png.format = PNG_FORMAT_BGRA;  // 0xAARRGGBB in a little-endian word
    xharness::image shot;
    shot.width = static_cast<int>(png.width);
    shot.height = static_cast<int>(png.height);
    // One 32-bit word a pixel, the rows without gaps. The cast comes before the product so that it
    // is reckoned in size_t; at scale 2 it is 1600 x 1200 = 1920000 pixels.
    shot.pixels.resize(static_cast<std::size_t>(shot.width) * shot.height);
    // A row stride of 0 means rows packed tightly, as the buffer was sized. No background is
    // needed, since the format keeps the alpha.
    if (!png_image_finish_read(&png, nullptr, shot.pixels.data(), 0, nullptr))
        fail("cannot read " + file + ": " + png.message);
    return shot;
}

// ---- mutter ----

// The harness's connection to mutter's session bus; its calls go to
// mutter's remote desktop.
struct mutter::bus : session_bus {
    using session_bus::session_bus;

    // Only builds the message; the caller appends any arguments and then hands it to send().
    static message call_to(const std::string& path, const char* interface, const char* method) {
        return method_call("org.gnome.Mutter.RemoteDesktop", path, interface, method);
    }
};

mutter::mutter(int scale) : runtime_dir_(private_dir("mutter")), scale_(scale) {
    try {
        // The order matters: mutter is given the bus's address and is watched for over bus_, and
        // the pointer's session is made by a running mutter.
        start_bus();
        start_mutter(scale);
        start_pointer();
    } catch (...) {
        bus_.reset();
        stop(mutter_);
        stop(bus_daemon_);
        std::error_code ignored;
        fs::remove_all(runtime_dir_, ignored);
        throw;
    }
}

mutter::~mutter() {
    // The reverse of the start: the harness's connection first, then mutter while its bus is still
    // there, the daemon last.
    bus_.reset();
    stop(mutter_);
    stop(bus_daemon_);
    std::error_code ignored;
    fs::remove_all(runtime_dir_, ignored);
}

void mutter::start_bus() {
    // A bus of the compositor's own, which starts no service on demand: no
    // program of the machine's desktop may come up behind the test's back.
    bus_address_ = "unix:path=" + runtime_dir_ + "/bus";
    const std::string config = runtime_dir_ + "/bus.conf";
    // No service directory is named, so the daemon finds nothing to activate. The policy lets any
    // client own any name, which mutter needs to claim its own.
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>" +
                   bus_address_ +
                   "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                   "  </policy>\n</busconfig>\n");
    // With --nofork the daemon stays the child that was started, so stop() can end it.
    bus_daemon_.emplace(std::vector<std::string>{wharness::find_program("dbus-daemon"),
                                                 "--config-file=" + config, "--nofork",
                                                 "--nosyslog", "--print-address=1"});
    // The printed address is known already; the line matters as the sign that the daemon is
    // listening, and only then can the connection below succeed.
    if (!bus_daemon_->read_line(start_timeout))
        fail("dbus-daemon did not start: " + bus_daemon_->stderr_text());
    bus_ = std::make_unique<bus>(bus_address_);
}

void mutter::start_mutter(int scale) {
    const fs::path dir = runtime_dir_;
    // Empty folders in place of the user's, so that no settings of the machine's reach mutter and
    // it leaves none behind.
    for (const char* sub : {"home", "config", "data", "cache"}) fs::create_directory(dir / sub);
    // Set before the start, because log() reads this path for the message if mutter fails.
    log_path_ = (dir / "mutter.log").string();
    // A whole scale of s needs a monitor of s times the logical size.
    const std::string size = std::to_string(800 * scale) + "x" + std::to_string(600 * scale);
    mutter_.emplace(
        std::vector<std::string>{"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh",
                                 log_path_, wharness::find_program("mutter"), "--wayland",
                                 "--headless", "--no-x11", "--virtual-monitor", size,
                                 "--wayland-display", socket_name},
        std::vector<xharness::env_change>{{"XDG_RUNTIME_DIR", runtime_dir_},
                                          {"HOME", (dir / "home").string()},
                                          {"XDG_CONFIG_HOME", (dir / "config").string()},
                                          {"XDG_DATA_HOME", (dir / "data").string()},
                                          {"XDG_CACHE_HOME", (dir / "cache").string()},
                                          {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                                          // No dconf: the defaults, whatever the machine's.
                                          {"GSETTINGS_BACKEND", "memory"},
                                          {"DISPLAY", std::nullopt},
                                          {"WAYLAND_DISPLAY", std::nullopt},
                                          {"WAYLAND_SOCKET", std::nullopt},
                                          {"XDG_SESSION_TYPE", std::nullopt},
                                          {"XDG_CURRENT_DESKTOP", std::nullopt}});
    const std::string socket = runtime_dir_ + "/" + socket_name;
    const bool up = xharness::wait_until(
        [&] {
            // The socket alone is not enough: set_scale() calls DisplayConfig and start_pointer()
            // calls RemoteDesktop, and on a bus without activation a call to a name nobody owns
            // fails.
            return mutter_->wait(0ms) ||
                   (is_socket(socket) && bus_->has_owner("org.gnome.Mutter.RemoteDesktop") &&
                    bus_->has_owner("org.gnome.Mutter.DisplayConfig"));
        },
        start_timeout);
    if (!up || mutter_->wait(0ms)) fail("mutter did not start: " + log());
    display_ = socket_name;
    // The monitor was made s times as large above, so at scale 2 its 1600 x 1200 pixels become 800
    // x 600 logical ones.
    if (scale != 1) set_scale(scale);
}

// The monitor's scale through mutter's display configuration: its mode
// kept, the scale given, for as long as mutter runs (method 1, temporary).
void mutter::set_scale(int scale) {
    // gdbus --session finds its bus through this variable; without it the call would go to the
    // session of whoever runs the tests.
    const std::vector<xharness::env_change> env{{"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
    const std::string gdbus = wharness::find_program("gdbus");
    const std::vector<std::string> call{gdbus,
                                        "call",
                                        "--session",
                                        "--dest",
                                        "org.gnome.Mutter.DisplayConfig",
                                        "--object-path",
                                        "/org/gnome/Mutter/DisplayConfig",
                                        "--method"};
    // Copies the common part each time, so both calls start from the same arguments.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> argv = call;
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    const std::string state = xharness::run_to_end(
        with({"org.gnome.Mutter.DisplayConfig.GetCurrentState"}), env, answer_timeout);
    // "(uint32 SERIAL, [(('Meta-0', ...), [('MODE', ..." : the serial, the
    // monitor's connector and its current mode, the first of its modes.
    const std::size_t serial_at = state.find("uint32 ");
    const std::size_t connector_at = state.find("(('");
    // Searched from the connector on, so the mode found is one listed after that monitor's name.
    // If the connector was not found, this search fails too, and the one check below covers all
    // three.
    const std::size_t mode_at = state.find("[('", connector_at);
    if (serial_at == std::string::npos || connector_at == std::string::npos ||
        mode_at == std::string::npos)
        fail("mutter's display state is not as expected: " + state);
    // The 7 skips "uint32 " and strtoul stops at the comma: "(uint32 3, [..." gives "3". Mutter
    // takes a configuration only with the serial of its current state.
    const std::string serial =
        std::to_string(std::strtoul(state.c_str() + serial_at + 7, nullptr, 10));
    // The 3 skips the "(('" itself, and the name runs to the next quote: "(('Meta-0', ..." gives
    // Meta-0.
    const std::string connector =
        state.substr(connector_at + 3, state.find('\'', connector_at + 3) - connector_at - 3);
    const std::string mode = state.substr(mode_at + 3, state.find('\'', mode_at + 3) - mode_at - 3);
    // One logical monitor at 0, 0 with its scale, no transform, and primary. The ".0" makes the
    // scale a double, and "@a{sv}" gives the empty dictionaries the type that a bare {} lacks.
    xharness::run_to_end(with({"org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig", serial, "1",
                               "[(0, 0, " + std::to_string(scale) + ".0, 0, true, [('" + connector +
                                   "', '" + mode + "', @a{sv} {})])]",
                               "@a{sv} {}"}),
                         env, answer_timeout);
}

void mutter::start_pointer() {
    const bus::message created = bus_->send(bus::call_to(
        "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession"));
    const char* path = nullptr;
    if (!dbus_message_get_args(created.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &path,
                               DBUS_TYPE_INVALID) ||
        !path)
        fail("mutter's CreateSession gave no session");
    // Copied, because path points into the reply and ends with it.
    session_ = path;
    // The session takes pointer events only once it is started.
    bus_->send(bus::call_to(session_, "org.gnome.Mutter.RemoteDesktop.Session", "Start"));
    // Where it starts is mutter's choice: from the corner on, the harness
    // knows.
    x_ = y_ = 0;
    const bus::message corner = bus::call_to(session_, "org.gnome.Mutter.RemoteDesktop.Session",
                                             "NotifyPointerMotionRelative");
    // Farther than the monitor's 800 x 600 on both axes, so from any starting place the pointer is
    // stopped at the corner, and the 0, 0 recorded above holds.
    const double far = -5000;
    dbus_message_append_args(corner.get(), DBUS_TYPE_DOUBLE, &far, DBUS_TYPE_DOUBLE, &far,
                             DBUS_TYPE_INVALID);
    bus_->send(corner);
}

std::vector<xharness::env_change> mutter::client_env() const {
    return {{"XDG_RUNTIME_DIR", runtime_dir_},
            {"WAYLAND_DISPLAY", display_},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_SOCKET", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
}

// Sends the difference from the recorded place: from (399, 300) to (400, 300) it is 1, 0. The
// target must lie on the monitor, since mutter stops the pointer at the edge while x_ and y_ would
// record the place asked for, and later steps would be off.
void mutter::move_pointer(int x, int y) {
    const bus::message step = bus::call_to(session_, "org.gnome.Mutter.RemoteDesktop.Session",
                                           "NotifyPointerMotionRelative");
    const double dx = x - x_, dy = y - y_;
    dbus_message_append_args(step.get(), DBUS_TYPE_DOUBLE, &dx, DBUS_TYPE_DOUBLE, &dy,
                             DBUS_TYPE_INVALID);
    bus_->send(step);
    x_ = x;
    y_ = y;
}

void mutter::button(int code, bool pressed) {
    const bus::message press =
        bus::call_to(session_, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerButton");
    const dbus_int32_t button = code;
    // libdbus reads a boolean through a pointer to its own 32-bit type, so the address of a C++
    // bool would not do.
    const dbus_bool_t state = pressed;
    dbus_message_append_args(press.get(), DBUS_TYPE_INT32, &button, DBUS_TYPE_BOOLEAN, &state,
                             DBUS_TYPE_INVALID);
    bus_->send(press);
}

void mutter::press_left(int x, int y) {
    move_pointer(x, y);
    button(0x110, true);  // BTN_LEFT
    // The release completes the click and leaves no button held for the next motion, which would
    // otherwise be a drag.
    button(0x110, false);
}

// Read afresh from the file at each call, so it grows while mutter runs.
std::string mutter::log() const { return file_text(log_path_); }

}  // namespace tharness
