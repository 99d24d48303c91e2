// The KWin test harness: kwin_wayland and its own dbus-daemon run as
// children; the harness speaks Wayland (fake input, the output's scale, an
// activation token) and D-Bus (pictures, scripts) to KWin itself.
#include "kharness.h"

#include <X11/Xlib.h>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "fake-input-client-protocol.h"
#include "kde-output-device-v2-client-protocol.h"
#include "kde-output-management-v2-client-protocol.h"
#include "session_bus.h"
#include "wharness.h"
#include "xdg-activation-v1-client-protocol.h"

namespace kharness {

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Long enough for KWin (with Xwayland) to start, and for it or a child to
// answer, on a loaded machine; KWin renders in software here.
constexpr milliseconds start_timeout = 60s;
constexpr milliseconds answer_timeout = 30s;
// KWin ends within a second of SIGTERM when all is well; it is killed
// after this.
constexpr milliseconds stop_timeout = 10s;

// The socket's name, in a runtime directory of the compositor's own.
constexpr const char* socket_name = "wayland-kwin";

// Every failure the harness itself finds is thrown rather than ending the process, so that the
// catch blocks below and the destructors still get to stop the children and close what is open.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("kharness: " + what); }

// Reads errno, so it has to follow the failed call directly: another library call in between could
// replace the code.
[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// Never below 0, since poll() takes a negative timeout as "wait for ever". What is left is cut to
// whole milliseconds: 0.9 ms counts as 0, which the waiting loops take as the deadline having
// passed.
int remaining_ms(clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Runs argv to its end: its standard output, or a failure with its
// standard error.
std::string run(const std::vector<std::string>& argv,
                const std::vector<xharness::env_change>& env = {}) {
    return xharness::run_to_end(argv, env, answer_timeout);
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // Stream output is buffered, so a full disk may show only at the flush. A file that could not
    // be opened is caught here too: its stream has already failed, and the flush leaves it so.
    if (!out.flush()) fail("cannot write " + path.string());
}

// A file that is missing or cannot be opened reads as an empty string, not as a failure;
// still_runs() and the searches through /proc and /tmp count on that, as files there vanish at any
// time. It reads up to the end instead of asking for a size, which the files of /proc give as 0.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The processes that pid has started and that still run, each with the
// time it started (so that a number used again by another is not taken
// for it).
std::vector<std::pair<pid_t, std::string>> children_of(pid_t pid) {
    std::vector<std::pair<pid_t, std::string>> found;
    std::error_code ignored;
    // Linux lists children by the thread that started them, so every thread of the process has to
    // be asked, not only its main one. If the process is gone, the iterator starts at its end and
    // the result is empty.
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const fs::directory_entry& task : fs::directory_iterator(tasks, ignored)) {
        std::istringstream children(read_file(task.path() / "children"));
        for (pid_t child; children >> child;) found.push_back({child, ""});
    }
    for (auto& [child, started] : found) {
        // A child may end between the two loops. Its stat then reads as empty, rfind() gives npos,
        // npos + 1 wraps to 0, and the start time stays "", which still_runs() can match with no
        // process.
        const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
        // The fields after the command's name, which may hold spaces; the
        // start time is the 22nd field, the 20th after it.
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        // The first field after the name is the state, field 3 of the line: i = 0 reads that one
        // and i = 19 reads field 22. Each read overwrites the last, so only the start time
        // remains.
        for (int i = 0; i < 20 && rest >> started; ++i) {
        }
    }
    return found;
}

// Tells whether this very process is alive: the number must exist and carry the start time that
// children_of() noted. A zombie counts as ended, for it only waits to be reaped by its parent,
// which is not the harness.
bool still_runs(pid_t pid, const std::string& started) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state, field;
    rest >> state;
    // The state has been read already, so 19 more fields (i = 1 to 19) lead to the same field 22
    // that children_of() stops at. The two counts have to agree.
    for (int i = 1; i < 20 && rest >> field; ++i) {
    }
    return state != "Z" && field == started;
}

}  // namespace

// ---- D-Bus ----

// The harness's connection to the compositor's session bus; its calls go to
// KWin unless they name another service.
struct compositor::bus : session_bus {
    using session_bus::session_bus;

    static message call_to(const std::string& path, const std::string& interface,
                           const std::string& method, const std::string& service = "org.kde.KWin") {
        return method_call(service, path, interface, method);
    }
};

namespace {

void append_string(DBusMessageIter* into, const std::string& s) {
    // libdbus wants the address of a char pointer for a string, not the pointer itself. The text
    // is copied into the message, so s need not outlive the call.
    const char* text = s.c_str();
    dbus_message_iter_append_basic(into, DBUS_TYPE_STRING, &text);
}

// An a{sv} of booleans.
void append_flags(DBusMessageIter* into, const std::vector<std::pair<std::string, bool>>& flags) {
    // One iterator for each level: array, entry, variant. Each container must be closed before the
    // one around it, and the outer iterator is not to be written through while an inner one is
    // open.
    DBusMessageIter dict, entry, variant;
    dbus_message_iter_open_container(into, DBUS_TYPE_ARRAY, "{sv}", &dict);
    for (const auto& [name, value] : flags) {
        dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        append_string(&entry, name);
        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
        // A D-Bus boolean is 32 bits wide in libdbus, which reads that many from the address it is
        // given; a one-byte bool in its place would have it read past the value.
        const dbus_bool_t b = value;
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &b);
        dbus_message_iter_close_container(&entry, &variant);
        dbus_message_iter_close_container(&dict, &entry);
    }
    dbus_message_iter_close_container(into, &dict);
}

// The unsigned numbers among an a{sv} reply's values, by name.
std::unordered_map<std::string, std::uint32_t> unsigned_values(DBusMessage* reply) {
    std::unordered_map<std::string, std::uint32_t> values;
    DBusMessageIter top, dict;
    // A reply of some other shape gives an empty map instead of a failure here; screenshot() then
    // reports the first key it misses.
    if (!dbus_message_iter_init(reply, &top) || dbus_message_iter_get_arg_type(&top) != 'a')
        return values;
    // Past the last entry the iterator's type is DBUS_TYPE_INVALID, which ends the loop; an array
    // of anything but dictionary entries ends it at once.
    for (dbus_message_iter_recurse(&top, &dict);
         dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&dict)) {
        DBusMessageIter entry, variant;
        dbus_message_iter_recurse(&dict, &entry);
        const char* name = nullptr;
        // The name points into the reply's own memory. Using it as a key of the map copies it, so
        // the result may outlive the message.
        dbus_message_iter_get_basic(&entry, &name);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &variant);
        // Values of other types are passed over: the dictionary may hold strings, numbers and more
        // side by side, and reading one of them as a uint32 would give nonsense.
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_UINT32) {
            dbus_uint32_t value = 0;
            dbus_message_iter_get_basic(&variant, &value);
            values[name] = value;
        }
    }
    return values;
}

// Everything written into fd until its writer closes it.
std::string read_to_end(int fd, milliseconds timeout) {
    std::string data;
    // A single deadline holds for the whole transfer, not for each chunk, so a writer that
    // trickles cannot stretch the wait.
    const auto deadline = clock::now() + timeout;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, remaining_ms(deadline));
        // A signal is no failure: the loop starts again, with the time left worked out anew.
        if (ready < 0 && errno == EINTR) continue;
        // 0 means that the time ran out, below 0 that poll() failed. A writer that has closed its
        // end makes poll() return above 0 as well, so the end of the data is left for read() to
        // find.
        if (ready <= 0) fail("KWin's picture did not come whole within the time");
        char chunk[65536];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail_errno("reading KWin's picture");
        // read() gives 0 only when no write end is open any more, in any process. The harness must
        // therefore have closed its own copies before it calls this.
        if (got == 0) return data;
        data.append(chunk, static_cast<std::size_t>(got));
    }
}

// QImage's formats that KWin may hand over: 32-bit 0xAARRGGBB words in the
// machine's order, or bytes R, G, B, A.
constexpr std::uint32_t qimage_rgb32 = 4, qimage_argb32 = 5, qimage_argb32_premultiplied = 6,
                        qimage_rgbx8888 = 16, qimage_rgba8888 = 17,
                        qimage_rgba8888_premultiplied = 18;

// Turns KWin's raw rows into one 0xRRGGBB number for each pixel, row after row from the top and
// without padding, whichever of the known formats they came in.
xharness::image from_qimage(const std::string& data, std::uint32_t width, std::uint32_t height,
                            std::uint32_t stride, std::uint32_t format) {
    // Checked before any pixel is read, as the loops below trust these numbers. For 1280 by 720
    // without padding the stride is 5120 and at least 3686400 bytes are needed; a larger stride is
    // padding, and bytes beyond the last row are ignored.
    if (static_cast<std::size_t>(stride) * height > data.size() || stride < 4 * width)
        fail("KWin's picture is shorter than its size says");
    const bool words =
        format == qimage_rgb32 || format == qimage_argb32 || format == qimage_argb32_premultiplied;
    const bool bytes = format == qimage_rgbx8888 || format == qimage_rgba8888 ||
                       format == qimage_rgba8888_premultiplied;
    if (!words && !bytes) fail("KWin's picture is in QImage format " + std::to_string(format));
    xharness::image picture;
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    picture.pixels.reserve(static_cast<std::size_t>(width) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Rows start a stride apart, not 4 * width, so any padding at a row's end is stepped over.
        const char* row = data.data() + static_cast<std::size_t>(y) * stride;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t p;
            if (words) {
                // Copied, not read through a cast pointer: the bytes are a string's, which
                // promises neither the alignment nor the type of a 32-bit number.
                std::memcpy(&p, row + 4 * std::size_t{x}, 4);
            } else {
                // Plain char may be signed, and a byte from 0x80 up would then spread ones over
                // the higher bits. Taken as unsigned, the bytes 12 34 56 (hex) become 0x123456
                // whatever the machine's byte order.
                const auto* b = reinterpret_cast<const unsigned char*>(row + 4 * std::size_t{x});
                p = std::uint32_t{b[0]} << 16 | std::uint32_t{b[1]} << 8 | b[2];
            }
            // Drops the top byte, alpha or filler. A premultiplied colour is kept as it came and
            // not divided by its alpha.
            picture.pixels.push_back(p & 0xFFFFFF);
        }
    }
    return picture;
}

}  // namespace

// ---- Wayland ----

// The harness's own client of the compositor: its fake input, its output
// (scale and size, through KDE's output device, which can also be
// configured) and its activation tokens.
struct compositor::wayland {
    // The four objects from fake_input on stay null until the registry announces them; release()
    // can thus tidy up after a constructor that got only part of the way.
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    org_kde_kwin_fake_input* fake_input = nullptr;
    kde_output_device_v2* output = nullptr;
    kde_output_management_v2* management = nullptr;
    xdg_activation_v1* activation = nullptr;

    // What the output device has said; taken as a whole at each done.
    struct output_state {
        double scale = 0;
        kde_output_device_mode_v2* mode = nullptr;
    };
    // pending is not cleared at a done, so what KWin does not repeat carries over: after a change
    // of the scale alone, the mode is still the one told before.
    output_state pending, current;
    bool output_done = false;
    // Also the list of the mode objects this client has to destroy: release() goes through its
    // keys, so a mode must leave the map when it is destroyed elsewhere.
    std::unordered_map<kde_output_device_mode_v2*, std::pair<int, int>> mode_sizes;

    explicit wayland(const std::string& socket) {
        display = wl_display_connect(socket.c_str());
        if (!display) fail_errno("cannot connect to KWin's socket " + socket);
        registry = wl_display_get_registry(display);
        // The listeners keep this object's address, so it must stay where it is for as long as the
        // connection lives; the deleted copies below see to that.
        wl_registry_add_listener(registry, &registry_listener, this);
        try {
            // When this returns, KWin has announced all its globals and global() has bound the
            // ones wanted. The output's own events answer that binding and need a further
            // roundtrip, hence the loop below.
            roundtrip();
            if (!fake_input || !output || !management || !activation)
                fail(std::string("KWin offers no ") +
                     (!fake_input   ? "org_kde_kwin_fake_input"
                      : !output     ? "kde_output_device_v2"
                      : !management ? "kde_output_management_v2"
                                    : "xdg_activation_v1") +
                     " (is KWIN_WAYLAND_NO_PERMISSION_CHECKS taken?)");
            // Has to come before any fake input, since KWin heeds such requests only from a client
            // that has introduced itself.
            org_kde_kwin_fake_input_authenticate(fake_input, "pexalin tests",
                                                 "drives the game's window");
            const auto deadline = clock::now() + answer_timeout;
            while (!output_done && remaining_ms(deadline) > 0) roundtrip();
            if (!output_done) fail("KWin never described its output");
        } catch (...) {
            // A constructor that throws gets no call of its destructor, so the connection and
            // whatever was bound must be let go here.
            release();
            throw;
        }
    }
    ~wayland() { release(); }
    // Runs once for each object: from the destructor, or from the constructor's catch. The display
    // and the registry need no check, as a failed connection throws before either can happen. All
    // objects go before the display, whose connection they use.
    void release() {
        if (fake_input) org_kde_kwin_fake_input_destroy(fake_input);
        for (auto& [mode, size] : mode_sizes) kde_output_device_mode_v2_destroy(mode);
        if (output) kde_output_device_v2_destroy(output);
        if (management) kde_output_management_v2_destroy(management);
        if (activation) xdg_activation_v1_destroy(activation);
        wl_registry_destroy(registry);
        wl_display_disconnect(display);
    }
    wayland(const wayland&) = delete;
    wayland& operator=(const wayland&) = delete;

    // Sends the requests gathered so far and waits until KWin has handled them. The listeners run
    // inside this call, on the calling thread, so nothing in pending, current or mode_sizes
    // changes between roundtrips.
    void roundtrip() {
        if (wl_display_roundtrip(display) < 0) {
            const int code = wl_display_get_error(display);
            fail(std::string("the connection to KWin failed: ") + std::strerror(code));
        }
    }

    // Gives 0 by 0 as long as no mode is current, and also when the current one has been removed
    // since.
    std::pair<int, int> output_size() const {
        const auto found = mode_sizes.find(current.mode);
        return found == mode_sizes.end() ? std::pair{0, 0} : found->second;
    }

    // Called for each global KWin announces. Only the first of an interface is bound, so with
    // several outputs the first one announced is the one measured and scaled.
    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<wayland*>(data);
        auto bind = [&](const wl_interface* what, std::uint32_t ours) {
            // Asking for a version above the one KWin offers is a protocol error that ends the
            // connection. Ours is the upper limit, so that a newer KWin sends no events that the
            // listeners here do not know.
            return wl_registry_bind(registry, name, what, std::min(version, ours));
        };
        const std::string is = interface;
        if (is == org_kde_kwin_fake_input_interface.name && !self->fake_input) {
            self->fake_input =
                static_cast<org_kde_kwin_fake_input*>(bind(&org_kde_kwin_fake_input_interface, 4));
        } else if (is == kde_output_device_v2_interface.name && !self->output) {
            self->output =
                static_cast<kde_output_device_v2*>(bind(&kde_output_device_v2_interface, 2));
            // Attached in the same callback that binds the output: libwayland drops events for an
            // object without a listener, and KWin describes the output just once unless something
            // changes.
            kde_output_device_v2_add_listener(self->output, &output_listener, self);
        } else if (is == kde_output_management_v2_interface.name && !self->management) {
            self->management = static_cast<kde_output_management_v2*>(
                bind(&kde_output_management_v2_interface, 3));
        } else if (is == xdg_activation_v1_interface.name && !self->activation) {
            self->activation =
                static_cast<xdg_activation_v1*>(bind(&xdg_activation_v1_interface, 1));
        }
    }
    // Nothing to do, but the function has to be there: libwayland aborts when an event arrives
    // whose listener entry is null. The other empty handlers below exist for the same reason.
    static void global_remove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener registry_listener{global, global_remove};

    static void geometry(void*, kde_output_device_v2*, int32_t, int32_t, int32_t, int32_t, int32_t,
                         const char*, const char*, int32_t) {}
    static void current_mode(void* data, kde_output_device_v2*, kde_output_device_mode_v2* mode) {
        static_cast<wayland*>(data)->pending.mode = mode;
    }
    // KWin makes the mode object and sends its details as events of that object, so the listener
    // goes on at once. Until its size arrives, the mode stands in the map as 0 by 0.
    static void mode(void* data, kde_output_device_v2*, kde_output_device_mode_v2* mode) {
        auto* self = static_cast<wayland*>(data);
        self->mode_sizes[mode] = {0, 0};
        kde_output_device_mode_v2_add_listener(mode, &mode_listener, self);
    }
    static void done(void* data, kde_output_device_v2*) {
        auto* self = static_cast<wayland*>(data);
        self->current = self->pending;
        self->output_done = true;
    }
    static void scale(void* data, kde_output_device_v2*, wl_fixed_t factor) {
        // The factor travels as a fixed-point number in steps of 1/256: 1.25 comes as 320.
        static_cast<wayland*>(data)->pending.scale = wl_fixed_to_double(factor);
    }
    static void text(void*, kde_output_device_v2*, const char*) {}
    static void number(void*, kde_output_device_v2*, int32_t) {}
    static void flags(void*, kde_output_device_v2*, std::uint32_t) {}
    // The entries go by position and must keep to the order of the protocol's events. Handlers of
    // the same type are interchangeable to the compiler, so it would not notice if two of them
    // were swapped.
    static constexpr kde_output_device_v2_listener output_listener{
        geometry, current_mode, mode,  done,  scale, text,  number, text,
        text,     text,         flags, flags, flags, flags, text};

    static void mode_size(void* data, kde_output_device_mode_v2* mode, int32_t width,
                          int32_t height) {
        static_cast<wayland*>(data)->mode_sizes[mode] = {width, height};
    }
    static void mode_refresh(void*, kde_output_device_mode_v2*, int32_t) {}
    static void mode_preferred(void*, kde_output_device_mode_v2*) {}
    // The entry goes along with the object; otherwise release() would destroy the same mode a
    // second time.
    static void mode_removed(void* data, kde_output_device_mode_v2* mode) {
        static_cast<wayland*>(data)->mode_sizes.erase(mode);
        kde_output_device_mode_v2_destroy(mode);
    }
    static constexpr kde_output_device_mode_v2_listener mode_listener{mode_size, mode_refresh,
                                                                      mode_preferred, mode_removed};
};

namespace {

// The answer to one output configuration.
struct configuration_result {
    // Kept apart from applied so that set_scale() can tell a refusal from silence.
    bool answered = false;
    bool applied = false;
};
void configuration_applied(void* data, kde_output_configuration_v2*) {
    *static_cast<configuration_result*>(data) = {true, true};
}
void configuration_failed(void* data, kde_output_configuration_v2*) {
    *static_cast<configuration_result*>(data) = {true, false};
}
constexpr kde_output_configuration_v2_listener configuration_listener{configuration_applied,
                                                                      configuration_failed};

// The text belongs to libwayland and lasts only as long as this call; assigning it to the optional
// string copies it, and also marks the answer as arrived.
void token_done(void* data, xdg_activation_token_v1*, const char* token) {
    *static_cast<std::optional<std::string>*>(data) = token;
}
constexpr xdg_activation_token_v1_listener token_listener{token_done};

}  // namespace

// ---- the compositor ----

compositor::compositor(const settings& with) {
    // Comes before anything has been made, so this failure leaves nothing to undo.
    if (with.scale <= 0 || with.width <= 0 || with.height <= 0)
        fail("an output has a size and a scale above 0");
    // mkdtemp() writes the name it chose over the six X's, which is why it needs a string it may
    // change.
    std::string dir_template = (fs::temp_directory_path() / "pexalin-kwin-XXXXXX").string();
    if (!mkdtemp(dir_template.data())) fail_errno("mkdtemp");
    // Set only once the directory exists: stop() removes whatever this names, and does nothing
    // while it is empty.
    runtime_dir_ = dir_template;
    try {
        // The XDG rules want a runtime directory that only its owner can enter. Setting the mode
        // outright makes it exact whatever the umask is.
        if (chmod(runtime_dir_.c_str(), 0700) != 0) fail_errno("chmod");
        // The bus comes first: KWin takes its names on it while starting, and start_kwin() asks it
        // whether they are there.
        start_bus();
        start_kwin(with);
    } catch (...) {
        // The destructor does not run for a constructor that threw, so the children and the
        // directory have to be dealt with here.
        stop();
        throw;
    }
}

compositor::~compositor() { stop(); }

// Takes things down in the reverse of their use: the harness's connections, then KWin, then the
// bus KWin talks to, and last the directory that holds their sockets and log. Each step checks for
// what was never started, as the constructor calls this after a failure at any point.
void compositor::stop() {
    wayland_.reset();
    if (x_connection_) {
        // Xlib ends the process when it finds its connection broken, also
        // in XCloseDisplay: a connection whose server went first is left
        // unclosed instead.
        Display* x = x_connection_;
        // A peek takes nothing from the stream, so Xlib would still find the byte. The result is 0
        // when the server has closed, above 0 when data waits, and -1 with EAGAIN when the
        // connection is up but quiet; only the last two lead to XCloseDisplay().
        char byte;
        const ssize_t peeked =
            recv(ConnectionNumber(x), &byte, 1, MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (peeked != 0 && !(peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            XCloseDisplay(x);
        x_connection_ = nullptr;
    }
    bus_.reset();
    if (kwin_) {
        // Xwayland is KWin's child: once KWin is gone it has nothing to
        // serve and ends too, but a test must not leave it behind.
        const auto children = children_of(kwin_->pid());
        ::kill(kwin_->pid(), SIGTERM);
        if (!kwin_->wait(stop_timeout)) kwin_->kill();
        for (const auto& child : children) {
            // Each child gets its own stop_timeout. The check looks at number and start time
            // together, so that a stranger which has been given the number since is not waited
            // for.
            if (!xharness::wait_until([&] { return !still_runs(child.first, child.second); },
                                      stop_timeout))
                ::kill(child.first, SIGKILL);
        }
        kwin_.reset();
    }
    bus_daemon_.reset();
    std::error_code ignored;
    // Errors are ignored, as this also runs in the destructor, where a throw would end the test
    // program.
    if (!runtime_dir_.empty()) fs::remove_all(runtime_dir_, ignored);
}

void compositor::start_bus() {
    // A bus of the compositor's own, which starts no service on demand: no
    // program of the machine's desktop may come up behind the test's back.
    const std::string address = "unix:path=" + runtime_dir_ + "/bus";
    const std::string config = runtime_dir_ + "/bus.conf";
    write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>" +
            address +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
    // --nofork keeps the daemon a direct child, so that stopping the child stops the daemon.
    // --print-address=1 has it write its address to standard output.
    bus_daemon_.emplace(std::vector<std::string>{wharness::find_program("dbus-daemon"),
                                                 "--config-file=" + config, "--nofork",
                                                 "--nosyslog", "--print-address=1"});
    // The printed address doubles as the sign that the daemon listens, so no connection is tried
    // before there is something to connect to.
    const auto said = bus_daemon_->read_line(start_timeout);
    if (!said) fail("dbus-daemon did not start: " + bus_daemon_->stderr_text());
    bus_ = std::make_unique<bus>(*said);
}

void compositor::start_kwin(const settings& with) {
    const fs::path dir = runtime_dir_;
    // These become KWin's HOME and XDG directories below, so that it finds neither the settings
    // nor the caches of the user who runs the tests, and leaves nothing behind outside the runtime
    // directory.
    for (const char* sub : {"home", "config", "data", "cache", "state"})
        fs::create_directory(dir / sub);
    // No animations: a window fading in would show as blends for a while.
    write_file(dir / "config" / "kdeglobals", "[KDE]\nAnimationDurationFactor=0\n");
    std::string kwinrc;
    if (with.xwayland_scale) {
        // A stream writes 1.5 as "1.5", where std::to_string() would give "1.500000". The same is
        // done for the output's scale below.
        std::ostringstream scale;
        scale << *with.xwayland_scale;
        kwinrc += "[Xwayland]\nScale=" + scale.str() + "\n";
    }
    if (with.no_frames) kwinrc += "[org.kde.kdecoration2]\nNoPlugin=true\n";
    // Written even if empty, and before KWin is started, because it reads its settings while
    // starting.
    write_file(dir / "config" / "kwinrc", kwinrc);

    // A copy does not carry the file capability of Debian's binary.
    const fs::path binary = dir / "kwin_wayland";
    fs::copy_file(wharness::find_program("kwin_wayland"), binary);
    // Known before KWin is started, because the failure messages below quote log().
    log_path_ = (dir / "kwin.log").string();

    std::ostringstream scale;
    scale << with.scale;
    // After the script come its arguments: "sh" is $0 and the log's path is $1, which shift drops,
    // so that "$@" is KWin with its options. exec puts KWin in the shell's place under the same
    // process number; stop() and find_x_display() need kwin_->pid() to be KWin's own.
    std::vector<std::string> argv{// KWin's output goes to a file, so that it never waits on a pipe
                                  // that nobody reads while a test looks elsewhere.
                                  "/bin/sh",
                                  "-c",
                                  "log=$1; shift; exec \"$@\" >\"$log\" 2>&1",
                                  "sh",
                                  log_path_,
                                  binary.string(),
                                  "--virtual",
                                  "--width",
                                  std::to_string(with.width),
                                  "--height",
                                  std::to_string(with.height),
                                  "--scale",
                                  scale.str(),
                                  "--socket",
                                  socket_name,
                                  "--no-lockscreen",
                                  "--no-global-shortcuts",
                                  "--no-kactivities"};
    if (with.xwayland) argv.push_back("--xwayland");
    // The first entries tie KWin to the private directories and bus. Those with std::nullopt name
    // variables of the desktop the tests may be started from, whose displays and session KWin is
    // not to use.
    kwin_.emplace(argv, std::vector<xharness::env_change>{
                            {"XDG_RUNTIME_DIR", runtime_dir_},
                            {"HOME", (dir / "home").string()},
                            {"XDG_CONFIG_HOME", (dir / "config").string()},
                            {"XDG_DATA_HOME", (dir / "data").string()},
                            {"XDG_CACHE_HOME", (dir / "cache").string()},
                            {"XDG_STATE_HOME", (dir / "state").string()},
                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime_dir_ + "/bus"},
                            {"KWIN_SCREENSHOT_NO_PERMISSION_CHECKS", "1"},
                            {"KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1"},
                            {"DISPLAY", std::nullopt},
                            {"WAYLAND_DISPLAY", std::nullopt},
                            {"WAYLAND_SOCKET", std::nullopt},
                            {"XAUTHORITY", std::nullopt},
                            {"QT_QPA_PLATFORM", std::nullopt},
                            {"XDG_SESSION_TYPE", std::nullopt},
                            {"XDG_CURRENT_DESKTOP", std::nullopt},
                            {"KDE_FULL_SESSION", std::nullopt},
                        });

    // Up once its socket takes clients and its own D-Bus services, the
    // pictures' among them (an effect, loaded once compositing runs), are
    // there; with Xwayland, once KWin manages Xwayland's screen too.
    const std::string socket = runtime_dir_ + "/" + socket_name;
    const bool up = xharness::wait_until(
        [&] {
            // The wait therefore also succeeds when KWin has ended, which is why the line after it
            // asks again whether KWin still runs.
            if (kwin_->wait(0ms)) return true;  // ended: no use waiting
            struct stat s;
            // A socket file alone is not enough: screenshots and scripts need the two bus names,
            // which turn up at their own time.
            return stat(socket.c_str(), &s) == 0 && S_ISSOCK(s.st_mode) &&
                   bus_->has_owner("org.kde.KWin") && bus_->has_owner("org.kde.KWin.ScreenShot2");
        },
        start_timeout);
    if (!up || kwin_->wait(0ms)) fail("KWin did not start: " + log());
    // Clients get the bare name and find it through XDG_RUNTIME_DIR. The harness's own environment
    // has no such setting, so it connects by the full path, which libwayland takes as it is.
    display_ = socket_name;
    wayland_ = std::make_unique<wayland>(socket);
    if (with.xwayland) find_x_display();
}

// Finds out which display KWin's Xwayland serves, then waits until KWin manages its windows.
// Without the second wait a test's X client could come up before there is a window manager.
void compositor::find_x_display() {
    // KWin takes a free display number itself and writes its own process
    // number into the display's lock file, as an X server does.
    const std::string kwin_pid = std::to_string(kwin_->pid());
    const bool found = xharness::wait_until(
        [&] {
            if (kwin_->wait(0ms)) return true;
            std::error_code ignored;
            for (const fs::directory_entry& e : fs::directory_iterator("/tmp", ignored)) {
                const std::string name = e.path().filename();
                // Only names like ".X12-lock" pass. ".X-lock", with no number in it, is 7
                // characters long, so anything up to that length is out.
                if (name.rfind(".X", 0) != 0 || name.size() <= 7 ||
                    name.compare(name.size() - 5, 5, "-lock") != 0)
                    continue;
                // The number in a lock file is padded with spaces, which reading it as a word
                // skips.
                std::istringstream owner(read_file(e.path()));
                std::string pid;
                owner >> pid;
                if (pid == kwin_pid) {
                    // The name less ".X" (2) and "-lock" (5) is the number: ".X12-lock" has 9
                    // characters, so 2 are taken from position 2 on, which gives ":12".
                    x_display_ = ":" + name.substr(2, name.size() - 7);
                    return true;
                }
            }
            return false;
        },
        start_timeout);
    // The search also stops as found when KWin has ended; the display's name is then still empty.
    if (!found || x_display_.empty()) fail("KWin started no Xwayland: " + log());
    // XOpenDisplay waits for Xwayland, which KWin starts on the display's
    // sockets; then the window manager's check window says KWin manages it.
    Display* x = XOpenDisplay(x_display_.c_str());
    if (!x) fail("cannot connect to Xwayland on " + x_display_ + ": " + log());
    // Stored before the next wait, so that stop() closes the connection if that wait fails.
    x_connection_ = x;
    // False has the atom made if it does not exist. KWin may not have named it yet, and asking
    // only for an existing one could give None, which would then be looked up in vain on every
    // try.
    const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    const bool managed = xharness::wait_until(
        [&] {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // Success alone says little: for a property that is missing, Xlib reports Success too,
            // with no items. Only a count of 1 shows that the check window has been set.
            const bool has =
                XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, AnyPropertyType,
                                   &type, &format, &count, &after, &data) == Success &&
                count == 1;
            if (data) XFree(data);
            return has || kwin_->wait(0ms);
        },
        start_timeout);
    if (!managed || kwin_->wait(0ms)) fail("KWin does not manage Xwayland's screen: " + log());
}

// What a test's program needs to reach this compositor and not the desktop around it. Without
// Xwayland, DISPLAY is explicitly left without a value, and the activation variables are too, so
// that a token reaches the program only if the test adds one.
std::vector<xharness::env_change> compositor::client_env() const {
    std::vector<xharness::env_change> env{
        {"XDG_RUNTIME_DIR", runtime_dir_},
        {"WAYLAND_DISPLAY", display_},
        {"WAYLAND_SOCKET", std::nullopt},
        {"DISPLAY", x_display_.empty() ? std::nullopt : std::optional<std::string>(x_display_)},
        {"XAUTHORITY", std::nullopt},
        {"SDL_VIDEODRIVER", std::nullopt},
        {"XDG_ACTIVATION_TOKEN", std::nullopt},
        {"DESKTOP_STARTUP_ID", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime_dir_ + "/bus"},
    };
    return env;
}

// Reads the whole file anew on each call, so the result grows while KWin runs; run_script() uses
// its length as a mark.
std::string compositor::log() const { return read_file(log_path_); }

// ---- the output ----

double compositor::scale() const { return wayland_->current.scale; }
// The size of the output's mode in device pixels, not divided by the scale. Like scale(), it tells
// what the latest roundtrip brought and does not ask KWin itself.
int compositor::device_width() const { return wayland_->output_size().first; }
int compositor::device_height() const { return wayland_->output_size().second; }

// Returns only when the output reports the new scale, so that a test may read scale() or take a
// picture straight afterwards.
void compositor::set_scale(double s) {
    if (s <= 0) fail("an output's scale is above 0");
    kde_output_configuration_v2* change =
        kde_output_management_v2_create_configuration(wayland_->management);
    configuration_result result;
    kde_output_configuration_v2_add_listener(change, &configuration_listener, &result);
    // KWin only collects the changes until apply; the answer then comes as one of the two events
    // of configuration_listener.
    kde_output_configuration_v2_scale(change, wayland_->output, wl_fixed_from_double(s));
    kde_output_configuration_v2_apply(change);
    // One deadline for both waits: the time spent on the answer is missing from the wait for the
    // output's report.
    const auto deadline = clock::now() + answer_timeout;
    while (!result.answered && remaining_ms(deadline) > 0) wayland_->roundtrip();
    // Destroyed before the result is judged, for the listener points at a local variable that is
    // gone once this function returns or throws.
    kde_output_configuration_v2_destroy(change);
    if (!result.applied)
        fail("KWin " + std::string(result.answered ? "refused" : "did not answer") +
             " the output's scale " + std::to_string(s));
    // That the change was applied does not mean that the output's own events have arrived; current
    // changes only at their done. The scales are compared with a tolerance, as they are
    // floating-point numbers that have passed through fixed point.
    while (std::abs(wayland_->current.scale - s) > 1e-6 && remaining_ms(deadline) > 0)
        wayland_->roundtrip();
    if (std::abs(wayland_->current.scale - s) > 1e-6)
        fail("KWin's output stayed at scale " + std::to_string(wayland_->current.scale));
}

// The reply carries the picture's size and format, the pipe its pixels; both are needed to make
// the image.
xharness::image compositor::screenshot() {
    int pipe_ends[2];
    // With O_CLOEXEC no program started meanwhile inherits the write end, which would keep the
    // pipe open and read_to_end() waiting after KWin is done.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) fail_errno("pipe");
    auto call = bus::call_to("/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
                             "CaptureActiveScreen", "org.kde.KWin.ScreenShot2");
    DBusMessageIter args;
    dbus_message_iter_init_append(call.get(), &args);
    // The native resolution gives one pixel of the picture for each device pixel, also on a scaled
    // output; the pointer is left out so that it covers nothing a test looks at.
    append_flags(&args, {{"native-resolution", true}, {"include-cursor", false}});
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UNIX_FD, &pipe_ends[1]);
    std::string data;
    std::unordered_map<std::string, std::uint32_t> values;
    try {
        // The message holds a copy of the descriptor; once it is sent, the
        // harness's own goes, so that the pipe ends when KWin has written.
        const bus::message reply = bus_->send(call);
        close(pipe_ends[1]);
        // Marks the write end as closed, so that the catch below does not close it again, when the
        // number may already belong to another file. Dropping the message then closes the copy it
        // holds.
        pipe_ends[1] = -1;
        call.reset();
        values = unsigned_values(reply.get());
        data = read_to_end(pipe_ends[0], answer_timeout);
    } catch (...) {
        if (pipe_ends[1] >= 0) close(pipe_ends[1]);
        close(pipe_ends[0]);
        throw;
    }
    close(pipe_ends[0]);
    // Looked for first, because operator[] below would silently make a missing value 0.
    for (const char* key : {"width", "height", "stride", "format"})
        if (!values.count(key)) fail(std::string("KWin's picture came without its ") + key);
    return from_qimage(data, values["width"], values["height"], values["stride"], values["format"]);
}

// ---- scripts and windows ----

std::vector<std::string> compositor::run_script(const std::string& body) {
    // The counter gives each run a file, a script name and a line prefix of its own, so that
    // output still arriving from an earlier script is not taken for this one's.
    const std::string name = "pexalin-" + std::to_string(++scripts_run_);
    const std::string path = runtime_dir_ + "/" + name + ".js";
    // Every line it prints is KWin's "js: " and the script's name; its last
    // one says it ended, or why not.
    write_file(path, "function out(text) { print(\"" + name + " \" + text); }\ntry {\n" + body +
                         "\n} catch (e) { print(\"" + name + " failed: \" + e); }\nprint(\"" +
                         name + " ended\");\n");
    // Measured before the script is loaded: everything it prints lies beyond this point, and what
    // is older is not searched again.
    const std::size_t from = log().size();

    auto load = bus::call_to("/Scripting", "org.kde.kwin.Scripting", "loadScript");
    DBusMessageIter args;
    dbus_message_iter_init_append(load.get(), &args);
    append_string(&args, path);
    append_string(&args, name);
    const bus::message loaded = bus_->send(load);
    // Stays -1 if the reply holds no int32, so that case fails in the same way as a negative
    // number from KWin.
    dbus_int32_t id = -1;
    DBusMessageIter reply;
    if (dbus_message_iter_init(loaded.get(), &reply) &&
        dbus_message_iter_get_arg_type(&reply) == DBUS_TYPE_INT32)
        dbus_message_iter_get_basic(&reply, &id);
    if (id < 0) fail("KWin did not load the script " + path);
    // KWin offers a loaded script as an object named after its number: the script 3 is at "/3".
    bus_->send(bus::call_to("/" + std::to_string(id), "org.kde.kwin.Script", "run"));

    // The space at the end matters: without it, "pexalin-1" would also match the lines of
    // "pexalin-12".
    const std::string prefix = "js: " + name + " ";
    std::vector<std::string> lines;
    bool ended = false;
    std::string failure;
    xharness::wait_until(
        [&] {
            // Each try reads the output from the mark again, so the lines of the try before are
            // dropped first. A line that was only half written then is whole the next time.
            lines.clear();
            std::istringstream said(log().substr(from));
            for (std::string line; std::getline(said, line);) {
                if (line.rfind(prefix, 0) != 0) continue;
                const std::string rest = line.substr(prefix.size());
                // With out("5") the log has "js: pexalin-1 5" and "5" is kept. The closing "ended"
                // is not, nor anything after it. A body must therefore not print "ended" alone or
                // begin a line with "failed: ", as these are read as the script's own messages.
                if (rest == "ended") ended = true;
                if (rest.rfind("failed: ", 0) == 0) failure = rest;
                if (!ended) lines.push_back(rest);
            }
            return ended || kwin_->wait(0ms);
        },
        answer_timeout);
    auto unload = bus::call_to("/Scripting", "org.kde.kwin.Scripting", "unloadScript");
    dbus_message_iter_init_append(unload.get(), &args);
    append_string(&args, name);
    // Unloaded before any failure is thrown, so that a script that went wrong does not stay in
    // KWin; a KWin that has ended is not asked, since nobody would answer.
    if (!kwin_->wait(0ms)) bus_->send(unload);
    if (!ended) fail("KWin's script " + name + " did not end: " + log().substr(from));
    if (!failure.empty()) fail("KWin's script " + name + " " + failure);
    return lines;
}

// Asks KWin for its windows through a script that prints one line for each, its fields separated
// by tabs. Tabs and newlines in a caption become spaces there, or they would shift the fields or
// break the line.
std::vector<window> compositor::windows() {
    const std::vector<std::string> lines = run_script(R"js(
        const clients = workspace.clientList();
        for (let i = 0; i < clients.length; ++i) {
            const c = clients[i], f = c.frameGeometry, b = c.bufferGeometry;
            out([c.pid, c.caption.replace(/[\t\n]/g, " "), c.desktopFileName, f.x, f.y, f.width,
                 f.height, b.x, b.y, b.width, b.height].join("\t"));
        })js");
    std::vector<window> found;
    for (const std::string& line : lines) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
        // Process, caption and desktop file make 3 fields, and the two rectangles 4 each. An empty
        // caption still counts as a field, as getline() returns what stands between two tabs even
        // if it is nothing.
        if (f.size() != 11) fail("cannot read KWin's window: " + line);
        window w;
        w.pid = static_cast<pid_t>(std::stol(f[0]));
        w.caption = f[1];
        w.desktop_file_name = f[2];
        w.frame = {std::stod(f[3]), std::stod(f[4]), std::stod(f[5]), std::stod(f[6])};
        w.buffer = {std::stod(f[7]), std::stod(f[8]), std::stod(f[9]), std::stod(f[10])};
        found.push_back(w);
    }
    return found;
}

std::optional<window> compositor::find_window(pid_t pid) {
    // With several windows of one process, the first in KWin's list is taken.
    for (const window& w : windows())
        if (w.pid == pid) return w;
    return std::nullopt;
}

std::optional<window> compositor::wait_window(pid_t pid, milliseconds timeout) {
    std::optional<window> found;
    xharness::wait_until(
        [&] {
            // Every try runs a script in KWin and reads the list anew, so the window returned is
            // as it was at the last try. If the time runs out, that is nullopt.
            found = find_window(pid);
            return found.has_value();
        },
        timeout);
    return found;
}

// Asks every window of the process to close, and does nothing if there is none. It does not wait
// for the windows to go: the program may take its time or ask its user first.
void compositor::close_window(pid_t pid) {
    run_script(
        "const clients = workspace.clientList();\n"
        "for (let i = 0; i < clients.length; ++i)\n"
        "    if (clients[i].pid == " +
        std::to_string(pid) + ") clients[i].closeWindow();");
}

// ---- input ----

void compositor::move_pointer(double x, double y) {
    org_kde_kwin_fake_input_pointer_motion_absolute(wayland_->fake_input, wl_fixed_from_double(x),
                                                    wl_fixed_from_double(y));
    // Sends the request and returns once KWin has taken it. The program under the pointer may
    // still have to handle its own event, so a test has to wait for the effect. The same holds for
    // the other input methods.
    wayland_->roundtrip();
}

void compositor::press_left(double x, double y) {
    // A button request carries no position, so the pointer goes there first. The press and the
    // release follow in the same batch: despite the name, this is a whole click.
    org_kde_kwin_fake_input_pointer_motion_absolute(wayland_->fake_input, wl_fixed_from_double(x),
                                                    wl_fixed_from_double(y));
    org_kde_kwin_fake_input_button(wayland_->fake_input, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
    org_kde_kwin_fake_input_button(wayland_->fake_input, BTN_LEFT,
                                   WL_POINTER_BUTTON_STATE_RELEASED);
    wayland_->roundtrip();
}

// The id tells the fingers apart and has to be the same in touch_motion() and touch_up(). No frame
// is sent along: the caller ends a group with touch_frame(), so several fingers can change within
// one.
void compositor::touch_down(std::uint32_t id, double x, double y) {
    org_kde_kwin_fake_input_touch_down(wayland_->fake_input, id, wl_fixed_from_double(x),
                                       wl_fixed_from_double(y));
    wayland_->roundtrip();
}

void compositor::touch_motion(std::uint32_t id, double x, double y) {
    org_kde_kwin_fake_input_touch_motion(wayland_->fake_input, id, wl_fixed_from_double(x),
                                         wl_fixed_from_double(y));
    wayland_->roundtrip();
}

void compositor::touch_up(std::uint32_t id) {
    org_kde_kwin_fake_input_touch_up(wayland_->fake_input, id);
    wayland_->roundtrip();
}

// Tells KWin that the touch changes since the last frame belong together, as a touch screen does
// after each of its reports.
void compositor::touch_frame() {
    org_kde_kwin_fake_input_touch_frame(wayland_->fake_input);
    wayland_->roundtrip();
}

std::string compositor::activation_token() {
    xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(wayland_->activation);
    std::optional<std::string> token;
    xdg_activation_token_v1_add_listener(request, &token_listener, &token);
    // Committed without a surface, a serial or an application's name: the token is not tied to any
    // window of the harness, which has none.
    xdg_activation_token_v1_commit(request);
    const auto deadline = clock::now() + answer_timeout;
    while (!token && remaining_ms(deadline) > 0) wayland_->roundtrip();
    // Destroyed before the check, as its listener points at the local token.
    xdg_activation_token_v1_destroy(request);
    if (!token) fail("KWin gave no activation token");
    return *token;
}

// ---- X resources ----

void compositor::merge_x_resources(const std::string& resources) {
    // x_connection_ is set only when the compositor was started with Xwayland.
    if (!x_connection_) fail("no Xwayland to give resources to");
    const std::string file = runtime_dir_ + "/resources";
    write_file(file, resources);
    // -nocpp takes the text as it stands, without a preprocessor that could alter it; -merge adds
    // to the resources already there and replaces only those of the same name. client_env() points
    // the program at this Xwayland.
    run({XRDB_PATH, "-nocpp", "-merge", file}, client_env());
}

// ---- WAYLAND_DEBUG ----

surface_log read_surface_log(const std::string& wayland_debug) {
    // Which surface is the toplevel's is known only once the window makes
    // it one, after it has set up the surface's viewport: what was
    // asked of each surface is kept until then, from its creation on (an id
    // is used again once its object is gone).
    struct of_a_surface {
        // Each list keeps the order of the requests, repeats included, so a test can look at the
        // first and last values as well as the changes between them.
        std::vector<surface_log::size> attached;
        std::vector<int> buffer_scales;
        std::uint32_t viewport = 0;
    };
    std::unordered_map<std::uint32_t, of_a_surface> surfaces;
    std::unordered_map<std::uint32_t, std::vector<surface_log::size>> destinations;  // by viewport
    std::unordered_map<std::uint32_t, surface_log::size> buffers;
    std::unordered_map<std::uint32_t, std::uint32_t> xdg_surfaces;  // to their wl_surface
    // 0 stands for "none yet", as no Wayland object has that id.
    std::uint32_t toplevel = 0;
    surface_log said;
    for (const wharness::message& m : wharness::protocol_log(wayland_debug)) {
        // Only what the program asked for counts; the events it received are left out.
        if (!m.request) continue;
        // An argument that is missing gives 0 here, and in number() too, so a line cut short does
        // not stop the reading.
        auto object = [&](std::size_t i) {
            return i < m.args.size() ? wharness::object_id(m.args[i]) : 0;
        };
        auto number = [&](std::size_t i) {
            return i < m.args.size() ? std::atoi(m.args[i].c_str()) : 0;
        };
        const std::string& is = m.interface;
        if (is == "wl_compositor" && m.name == "create_surface") {
            // A new surface starts with an empty record, so that it does not inherit the requests
            // of an earlier one with its id. The toplevel's record is the exception: it is kept
            // even if its id is given out again.
            if (object(0) != toplevel) surfaces[object(0)] = {};
        } else if (is == "wl_shm_pool" && m.name == "create_buffer") {
            // The arguments are the new buffer, offset, width, height, stride and format, so the
            // size is at 2 and 3: with 0, 640, 480, 2560, 0 after the id, 640 by 480 is noted.
            buffers[object(0)] = {number(2), number(3)};
        } else if (is == "xdg_wm_base" && m.name == "get_xdg_surface") {
            // Argument 0 is the new xdg_surface and 1 the wl_surface under it. get_toplevel is
            // asked of the former, so this link is what leads back to the surface that gets the
            // buffers.
            xdg_surfaces[object(0)] = object(1);
        } else if (is == "xdg_surface" && m.name == "get_toplevel") {
            // Only the first toplevel is followed; windows the program opens later do not change
            // which surface is reported.
            if (!toplevel) toplevel = xdg_surfaces[m.id];
        } else if (is == "wp_viewporter" && m.name == "get_viewport") {
            surfaces[object(1)].viewport = object(0);
            // The viewport's id may have belonged to an earlier one, whose sizes must not be
            // counted for this surface.
            destinations[object(0)].clear();
        } else if (is == "wp_viewport" && m.name == "set_destination") {
            destinations[m.id].push_back({number(0), number(1)});
        } else if (is == "wl_surface" && m.name == "attach") {
            // Sizes are known only for buffers made from a wl_shm_pool; attaching anything else
            // adds no entry.
            if (buffers.count(object(0))) surfaces[m.id].attached.push_back(buffers[object(0)]);
        } else if (is == "wl_surface" && m.name == "set_buffer_scale") {
            surfaces[m.id].buffer_scales.push_back(number(0));
        } else if (is == "xdg_activation_v1" && m.name == "activate") {
            // The log shows strings in quotes, which are taken off so that the token can be
            // compared with the one activation_token() gave: of 5 characters, "abc" with its
            // quotes, the 3 from position 1 on remain.
            std::string token = m.args.empty() ? "" : m.args[0];
            if (token.size() >= 2 && token.front() == '"' && token.back() == '"')
                token = token.substr(1, token.size() - 2);
            said.activation_tokens.push_back(token);
        }
    }
    // Without a toplevel the sizes and scales stay empty, but the tokens are still returned, as
    // they are gathered for all surfaces.
    if (!toplevel) return said;
    const of_a_surface& main = surfaces[toplevel];
    said.attached = main.attached;
    said.buffer_scales = main.buffer_scales;
    // Looked up only now, since the program can set the viewport's destination at any time, before
    // or after the surface becomes the toplevel's. Without a viewport the list stays empty.
    if (main.viewport) said.viewport_destinations = destinations[main.viewport];
    return said;
}

}  // namespace kharness
