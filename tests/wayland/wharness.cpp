// The Wayland test harness: sway, wayvnc, grim, swaymsg and jq run as
// children; presses go to wayvnc as RFB pointer events over a Unix socket.
#include "wharness.h"

#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace wharness {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Long enough for sway and wayvnc to start, and a child to answer, on a
// loaded machine.
constexpr milliseconds start_timeout = 30s;
constexpr milliseconds answer_timeout = 30s;

// The output's size in logical pixels, whatever its scale: room for the
// game's window at the middle at any scale.
constexpr int output_logical_width = 800, output_logical_height = 600;

// sway's command for the headless output at scale s.
std::string output_command(int s) {
    return "output HEADLESS-1 resolution " + std::to_string(output_logical_width * s) + "x" +
           std::to_string(output_logical_height * s) + " scale " + std::to_string(s);
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("wharness: " + what); }

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// Runs argv to its end: its standard output, or a failure with its
// standard error.
std::string run(const std::vector<std::string>& argv,
                const std::vector<xharness::env_change>& env = {}) {
    return xharness::run_to_end(argv, env, answer_timeout);
}

bool socket_at(const fs::path& p) {
    struct stat s;
    return stat(p.c_str(), &s) == 0 && S_ISSOCK(s.st_mode);
}

// The first socket in dir whose name starts with prefix.
std::optional<std::string> socket_in(const std::string& dir, const std::string& prefix) {
    std::error_code ignored;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ignored)) {
        const std::string name = e.path().filename();
        if (name.rfind(prefix, 0) == 0 && socket_at(e.path())) return name;
    }
    return std::nullopt;
}

void read_exactly(int fd, void* into, std::size_t size, const std::string& what) {
    auto* at = static_cast<unsigned char*>(into);
    while (size > 0) {
        const ssize_t got = read(fd, at, size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail_errno("reading " + what + " from wayvnc");
        if (got == 0) fail("wayvnc closed the connection before sending " + what);
        at += got;
        size -= static_cast<std::size_t>(got);
    }
}

void write_all(int fd, const void* from, std::size_t size) {
    const auto* at = static_cast<const unsigned char*>(from);
    while (size > 0) {
        const ssize_t put = write(fd, at, size);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) fail_errno("writing to wayvnc");
        at += put;
        size -= static_cast<std::size_t>(put);
    }
}

std::uint32_t big_endian_u32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A binary PPM (P6, maxval 255), as grim writes it.
xharness::image parse_ppm(const std::string& data) {
    std::istringstream in(data);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    in.get();  // the one whitespace character before the pixels
    const std::size_t start = static_cast<std::size_t>(in.tellg());
    const std::size_t count = static_cast<std::size_t>(width) * height;
    if (magic != "P6" || maxval != 255 || !in || data.size() < start + 3 * count)
        fail("grim's picture is not a whole 8-bit PPM");
    xharness::image picture;
    picture.width = width;
    picture.height = height;
    picture.pixels.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data() + start + 3 * i);
        picture.pixels.push_back(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
    }
    return picture;
}

}  // namespace

struct compositor::pointer {
    std::string seat;
    std::optional<xharness::process> vnc;
    int rfb = -1;
    ~pointer() {
        if (rfb >= 0) close(rfb);
        if (vnc) vnc->kill();
    }
};

std::vector<message> protocol_log(const std::string& text) {
    std::vector<message> log;
    // A line still being written is left for the next reading.
    std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(lines, line);) {
        // "[1697071.124]  -> iface@id.name(args)"
        if (line.empty() || line[0] != '[') continue;
        std::size_t at = line.find("] ");
        if (at == std::string::npos) continue;
        at = line.find_first_not_of(' ', at + 1);
        if (at == std::string::npos) continue;
        message m;
        if (line.compare(at, 3, "-> ") == 0) {
            m.request = true;
            at += 3;
        }
        const std::size_t sign = line.find('@', at);
        const std::size_t dot = line.find('.', sign == std::string::npos ? at : sign);
        const std::size_t open = line.find('(', dot == std::string::npos ? at : dot);
        if (sign == std::string::npos || dot == std::string::npos || open == std::string::npos ||
            line.back() != ')')
            continue;
        m.interface = line.substr(at, sign - at);
        m.id = static_cast<std::uint32_t>(std::strtoul(line.c_str() + sign + 1, nullptr, 10));
        m.name = line.substr(dot + 1, open - dot - 1);
        // Arguments split at the commas outside quoted strings.
        const std::string args = line.substr(open + 1, line.size() - open - 2);
        std::string arg;
        bool quoted = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const char c = args[i];
            if (c == '"') quoted = !quoted;
            if (c == ',' && !quoted) {
                m.args.push_back(arg);
                arg.clear();
                if (i + 1 < args.size() && args[i + 1] == ' ') ++i;
                continue;
            }
            arg += c;
        }
        if (!args.empty()) m.args.push_back(arg);
        log.push_back(std::move(m));
    }
    return log;
}

std::uint32_t object_id(const std::string& arg) {
    const std::size_t sign = arg.rfind('@');
    if (sign == std::string::npos || arg.front() == '"') return 0;
    return static_cast<std::uint32_t>(std::strtoul(arg.c_str() + sign + 1, nullptr, 10));
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    fail(name + " is not installed (scripts/setup test installs it)");
}

compositor::compositor(int scale) : scale_(scale) {
    if (scale < 1) fail("an output's scale is 1 or more");
    // sway refuses to run as root; root's children run as nobody instead,
    // and own the runtime directory, as sway and libwayland want.
    as_nobody_ = geteuid() == 0;
    uid_ = geteuid();
    gid_ = getegid();
    if (as_nobody_) {
        const passwd* nobody = getpwnam("nobody");
        if (!nobody) fail("there is no user nobody to run sway as");
        uid_ = nobody->pw_uid;
        gid_ = nobody->pw_gid;
    }
    std::string dir_template = (fs::temp_directory_path() / "pexalin-sway-XXXXXX").string();
    if (!mkdtemp(dir_template.data())) fail_errno("mkdtemp");
    runtime_dir_ = dir_template;
    if (as_nobody_ && chown(runtime_dir_.c_str(), uid_, gid_) != 0) fail_errno("chown");
    if (chmod(runtime_dir_.c_str(), 0700) != 0) fail_errno("chmod");

    // Xwayland, where installed, would take an X display number beside the
    // tests' own Xvfb servers and give sway's clients a DISPLAY. Without
    // borders, where sway tells a window is in its tree is where it draws
    // it from the first: the title bar's height is counted in only once the
    // window has taken its first configure.
    const std::string config = runtime_dir_ + "/config";
    std::ofstream(config) << "xwayland disable\n"
                             "default_border none\n"
                             "default_floating_border none\n"
                          << output_command(scale) << "\n";

    std::vector<xharness::env_change> env = owner_env();
    env.push_back({"WLR_BACKENDS", "headless"});
    env.push_back({"WLR_RENDERER", "pixman"});
    env.push_back({"WLR_LIBINPUT_NO_DEVICES", "1"});
    env.push_back({"WAYLAND_DISPLAY", std::nullopt});
    sway_.emplace(as_owner({find_program("sway"), "-c", config}), env);

    const bool up = xharness::wait_until(
        [&] {
            if (sway_->wait(0ms)) return true;  // ended: no use waiting
            const auto wayland = socket_in(runtime_dir_, "wayland-");
            const auto ipc = socket_in(runtime_dir_, "sway-ipc.");
            if (!wayland || !ipc) return false;
            display_ = *wayland;
            ipc_socket_ = runtime_dir_ + "/" + *ipc;
            return true;
        },
        start_timeout);
    if (!up || ipc_socket_.empty()) {
        sway_->kill();
        fail("sway did not start: " + sway_->stderr_text());
    }
    // The first answer says sway has finished starting.
    read_output();
    start_pointer("seat0");
}

compositor::~compositor() {
    pointers_.clear();
    if (sway_) sway_->kill();
    std::error_code ignored;
    fs::remove_all(runtime_dir_, ignored);
}

std::vector<std::string> compositor::as_owner(const std::vector<std::string>& argv) const {
    if (!as_nobody_) return argv;
    // The death signal is set again after the change of user, which clears
    // it: the programs must not outlive a test that crashed.
    std::vector<std::string> line{find_program("setpriv"), "--reuid=" + std::to_string(uid_),
                                  "--regid=" + std::to_string(gid_), "--clear-groups",
                                  "--pdeathsig=KILL"};
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

std::vector<xharness::env_change> compositor::owner_env() const {
    // Nothing of the harness's own session: no display, and a home of the
    // compositor's own for whatever it would read or write there.
    return {{"XDG_RUNTIME_DIR", runtime_dir_}, {"HOME", runtime_dir_},
            {"DISPLAY", std::nullopt},         {"WAYLAND_SOCKET", std::nullopt},
            {"SWAYSOCK", std::nullopt},        {"XDG_CONFIG_HOME", std::nullopt}};
}

std::vector<xharness::env_change> compositor::client_env() const {
    return {{"XDG_RUNTIME_DIR", runtime_dir_},
            {"WAYLAND_DISPLAY", display_},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_SOCKET", std::nullopt},
            {"SDL_VIDEODRIVER", std::nullopt}};
}

void compositor::read_output() {
    const std::string said =
        run({find_program("jq"), "-r", "-n", "--argjson", "o", swaymsg({"-t", "get_outputs"}),
             R"jq($o[0] | "\(.current_mode.width) \(.current_mode.height) \(.scale)")jq"});
    double scale = 0;
    std::istringstream(said) >> output_width_ >> output_height_ >> scale;
    if (output_width_ <= 0 || output_height_ <= 0) fail("sway has no output: " + said);
    if (scale != scale_)
        fail("sway's output is not at scale " + std::to_string(scale_) + ": " + said);
}

void compositor::set_scale(int s) {
    if (s < 1) fail("an output's scale is 1 or more");
    swaymsg({output_command(s)});
    scale_ = s;
    read_output();
}

xharness::rect compositor::device_pixels(const xharness::rect& logical) const {
    return {logical.x * scale_, logical.y * scale_, logical.width * scale_,
            logical.height * scale_};
}

std::string compositor::swaymsg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{find_program("swaymsg"), "--socket", ipc_socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

std::optional<view> compositor::find_view(pid_t pid) {
    // One line of tab-separated fields, or nothing when sway has no window
    // of that process.
    const std::string fields =
        run({find_program("jq"), "-r", "-n", "--argjson", "tree", swaymsg({"-t", "get_tree"}),
             "--argjson", "pid", std::to_string(pid), R"jq(
        [$tree | .. | objects | select(.pid? == $pid)] | first // empty
        | [.app_id, .name, .type,
           .rect.x + .window_rect.x - .geometry.x, .rect.y + .window_rect.y - .geometry.y,
           .geometry.width, .geometry.height, .window_rect.width, .window_rect.height]
        | map(. // "" | tostring) | join("\t"))jq"});
    if (fields.empty()) return std::nullopt;
    std::vector<std::string> f;
    std::istringstream in(fields.substr(0, fields.find('\n')));
    for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
    if (f.size() != 9) fail("cannot read sway's window: " + fields);
    view v;
    v.app_id = f[0];
    v.title = f[1];
    v.type = f[2];
    v.surface = {std::stoi(f[3]), std::stoi(f[4]), std::stoi(f[5]), std::stoi(f[6])};
    v.content_width = std::stoi(f[7]);
    v.content_height = std::stoi(f[8]);
    return v;
}

std::optional<view> compositor::wait_view(pid_t pid, milliseconds timeout) {
    std::optional<view> found;
    xharness::wait_until(
        [&] {
            found = find_view(pid);
            return found.has_value();
        },
        timeout);
    return found;
}

xharness::image compositor::screenshot(const xharness::rect& area) {
    park_pointers();
    return screenshot_with_pointers(area);
}

xharness::image compositor::screenshot_with_pointers(const xharness::rect& area) {
    const std::string where = std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                              std::to_string(area.width) + "x" + std::to_string(area.height);
    std::vector<xharness::env_change> env = owner_env();
    env.push_back({"WAYLAND_DISPLAY", display_});
    return parse_ppm(run(as_owner({find_program("grim"), "-t", "ppm", "-g", where, "-"}), env));
}

void compositor::press_left(int x, int y, const std::string& seat) {
    pointer_event(0, x, y, seat);
    pointer_event(1, x, y, seat);
    pointer_event(0, x, y, seat);
}

void compositor::double_click(int x, int y) {
    pointer_event(0, x, y);
    for (int i = 0; i < 2; ++i) {
        pointer_event(1, x, y);
        pointer_event(0, x, y);
    }
}

void compositor::kill(int signal) {
    for (const std::unique_ptr<pointer>& p : pointers_) {
        if (p->rfb >= 0) close(p->rfb);
        p->rfb = -1;
    }
    ::kill(sway_->pid(), signal);
    if (!sway_->wait(answer_timeout)) sway_->kill();
    for (const std::unique_ptr<pointer>& p : pointers_)
        if (!p->vnc->wait(answer_timeout)) p->vnc->kill();
}

void compositor::add_seat(const std::string& name) {
    // Any seat command makes the seat it names. seat0 is the fallback seat,
    // which takes every device no seat names; were it not so already when
    // another seat is made, the first wayvnc's pointer would leave it.
    swaymsg({"seat seat0 fallback true"});
    swaymsg({"seat " + name + " fallback false"});
    start_pointer(name);
}

// A wayvnc on the seat, on a Unix socket in the private directory: no port
// to find free, and no other user can reach the seat's pointer. Then RFB
// 3.8 up to the server's ServerInit, with the "None" security type that
// wayvnc offers on a local socket.
void compositor::start_pointer(const std::string& seat) {
    auto p = std::make_unique<pointer>();
    p->seat = seat;
    const std::string socket_path = runtime_dir_ + "/vnc-" + seat;
    std::vector<xharness::env_change> vnc_env = owner_env();
    vnc_env.push_back({"WAYLAND_DISPLAY", display_});
    // seat0's is the one of every test: wayvnc's own choice, the fallback
    // seat.
    std::vector<std::string> argv{find_program("wayvnc"), "--config=/dev/null", "--unix-socket",
                                  socket_path};
    if (seat != "seat0") argv.push_back("--seat=" + seat);
    p->vnc.emplace(as_owner(argv), vnc_env);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) fail("the runtime directory's path is long");
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int& rfb = p->rfb;
    const bool connected = xharness::wait_until(
        [&] {
            if (p->vnc->wait(0ms)) return true;
            if (rfb < 0) rfb = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            return rfb >= 0 &&
                   connect(rfb, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        },
        start_timeout);
    if (!connected || p->vnc->wait(0ms)) {
        p->vnc->kill();
        fail("wayvnc did not start on " + seat + ": " + p->vnc->stderr_text());
    }
    // A wayvnc that stops answering fails the test instead of hanging it.
    const timeval patience{static_cast<time_t>(answer_timeout.count() / 1000), 0};
    setsockopt(rfb, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    char version[12];
    read_exactly(rfb, version, sizeof version, "its version");
    if (std::string(version, 4) != "RFB ") fail("wayvnc speaks no RFB");
    write_all(rfb, "RFB 003.008\n", 12);
    unsigned char count = 0;
    read_exactly(rfb, &count, 1, "its security types");
    std::string types(count, '\0');
    read_exactly(rfb, types.data(), count, "its security types");
    if (types.find('\1') == std::string::npos) fail("wayvnc offers no connection without security");
    const unsigned char none = 1;
    write_all(rfb, &none, 1);
    unsigned char result[4];
    read_exactly(rfb, result, 4, "the security result");
    if (big_endian_u32(result) != 0) fail("wayvnc refused the connection");
    const unsigned char shared = 1;
    write_all(rfb, &shared, 1);
    unsigned char init[24];  // size, pixel format, the name's length
    read_exactly(rfb, init, sizeof init, "its ServerInit");
    std::string name(big_endian_u32(init + 20), '\0');
    read_exactly(rfb, name.data(), name.size(), "its name");
    pointers_.push_back(std::move(p));
}

compositor::pointer& compositor::pointer_of(const std::string& seat) {
    for (const std::unique_ptr<pointer>& p : pointers_)
        if (p->seat == seat) return *p;
    fail("no pointer on the seat " + seat);
}

// An RFB PointerEvent: the buttons held (bit 0 the left) at (x, y).
void compositor::pointer_event(int buttons, int x, int y, const std::string& seat) {
    const unsigned char message[6] = {5,
                                      static_cast<unsigned char>(buttons),
                                      static_cast<unsigned char>(x >> 8),
                                      static_cast<unsigned char>(x),
                                      static_cast<unsigned char>(y >> 8),
                                      static_cast<unsigned char>(y)};
    write_all(pointer_of(seat).rfb, message, sizeof message);
}

void compositor::park_pointers() {
    for (const std::unique_ptr<pointer>& p : pointers_)
        pointer_event(0, output_width_ - 1, output_height_ - 1, p->seat);
}

std::vector<std::string> libraries_mapped(pid_t pid, const std::vector<std::string>& prefixes) {
    std::set<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t path = line.find('/');
        if (path == std::string::npos) continue;
        const std::string name = std::filesystem::path(line.substr(path)).filename();
        for (const std::string& prefix : prefixes)
            if (name.rfind(prefix, 0) == 0) found.insert(name);
    }
    return {found.begin(), found.end()};
}

}  // namespace wharness
