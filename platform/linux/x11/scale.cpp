// The X11 desktop's scale for windows, in 120ths, read live from the
// display's X resources and XSETTINGS manager, then GDK_SCALE, and the
// events that tell of its change; through Xlib alone.
#include "scale.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal.h"

namespace gfx {

namespace {

constexpr int least_scale = scale_unit;
constexpr int greatest_scale = max_scale * scale_unit;

// The dpi at which a desktop draws at scale 1.
constexpr double unscaled_dpi = 96.0;

// XSETTINGS gives Xft/DPI in 1024ths of a dot per inch.
constexpr double xsettings_dpi_unit = 1024.0;

// Far more than any resource string or settings property holds (in 32-bit
// units, as XGetWindowProperty counts); small enough that the server's
// count of bytes, four times it, cannot wrap.
constexpr long greatest_property_longs = 1L << 22;

// Each source says either a scale in 120ths or nothing; nothing passes on
// to the next.
using said = std::optional<int>;

int kept_in_range(long scale) {
    return static_cast<int>(std::clamp<long>(scale, least_scale, greatest_scale));
}

// A whole-number factor, as GTK's settings give it; one below 1 says
// nothing. Kept in range before it is multiplied, so that none overflows.
said scale_of_factor(long factor) {
    if (factor < 1) return std::nullopt;
    return kept_in_range(std::min<long>(factor, max_scale) * scale_unit);
}

said scale_of_dpi(double dpi) {
    if (!std::isfinite(dpi) || dpi <= 0) return std::nullopt;
    // Multiplied first, which is exact for any whole or 1024th dpi, so that
    // the one division rounds once and a half (98 dpi: 122.5) stays a half.
    // Rounded as a double and kept in range before it becomes an int, so
    // that no dpi, however large, overflows; std::round takes halves up for
    // positive numbers.
    const double scale = std::round(dpi * scale_unit / unscaled_dpi);
    return scale >= greatest_scale ? greatest_scale : kept_in_range(static_cast<long>(scale));
}

// A property of window, in 8-bit format and of type type, whole; nothing
// where it is absent, of another type or format, or longer than we ask for.
// Copied out of Xlib's buffer to exactly its length, so that a read past
// its end is a read past a buffer (which the sanitizer builds catch) and
// not into the terminating zero Xlib adds.
std::optional<std::vector<unsigned char>> read_property(Display* display, Window window,
                                                        Atom property, Atom type) {
    Atom actual_type = None;
    int format = 0;
    unsigned long items = 0, bytes_after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, greatest_property_longs, False, type,
                           &actual_type, &format, &items, &bytes_after, &data) != Success)
        return std::nullopt;
    std::optional<std::vector<unsigned char>> whole;
    if (actual_type == type && format == 8 && bytes_after == 0 && data)
        whole.emplace(data, data + items);
    if (data) XFree(data);
    return whole;
}

// ---- X resources ----

bool blank(char c) { return c == ' ' || c == '\t'; }

// A dpi as the resource's value: digits, optionally a point and more
// digits, with blanks after; anything else is not a dpi (a value such as
// "192px" or "high" says nothing rather than a guess).
std::optional<double> dpi_of_value(const std::string& value, std::size_t at) {
    double dpi = 0;
    bool digits = false;
    for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at, digits = true)
        dpi = dpi * 10 + (value[at] - '0');
    if (at < value.size() && value[at] == '.') {
        double place = 0.1;
        for (++at; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at, digits = true) {
            dpi += (value[at] - '0') * place;
            place /= 10;
        }
    }
    while (at < value.size() && blank(value[at])) ++at;
    if (!digits || at != value.size()) return std::nullopt;
    return dpi;
}

// The dpi that the resource string gives Xft.dpi. The string is read as
// Xlib's resource manager reads it: one entry a line, "name:value", blanks
// allowed before and after the name and before the value, a line ending in
// a backslash going on on the next, "!" starting a comment; a later entry of
// the same name replaces an earlier one. Only the name Xft.dpi itself
// counts: it is what the desktops' settings daemons and their xrdb scripts
// write, and all that Qt, the toolkit that reads this property, takes. A
// pattern such as "*dpi" or "Xft*dpi" is a person's own line for programs
// of every kind, not the desktop saying how it draws.
std::optional<double> xft_dpi(const std::vector<unsigned char>& text) {
    static const std::string wanted = "Xft.dpi";
    std::optional<std::string> last_value;
    std::string line;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\n') {
            // A backslash takes the character after it along, so that "\\"
            // before a newline is not taken for a line that goes on.
            if (text[i] == '\\' && i + 1 < text.size()) {
                if (text[i + 1] != '\n') {
                    line += '\\';
                    line += static_cast<char>(text[i + 1]);
                }
                ++i;
            } else {
                line += static_cast<char>(text[i]);
            }
            continue;
        }
        std::size_t at = 0;
        while (at < line.size() && blank(line[at])) ++at;
        const std::size_t name_start = at;
        const std::size_t colon = line.find(':', name_start);
        if (colon != std::string::npos && line[name_start] != '!') {
            std::size_t name_end = colon;
            while (name_end > name_start && blank(line[name_end - 1])) --name_end;
            if (line.compare(name_start, name_end - name_start, wanted) == 0) {
                std::size_t value_start = colon + 1;
                while (value_start < line.size() && blank(line[value_start])) ++value_start;
                last_value = line.substr(value_start);
            }
        }
        line.clear();
    }
    if (!last_value) return std::nullopt;
    return dpi_of_value(*last_value, 0);
}

said resources_scale(Display* display) {
    // Read from the server at each call: XResourceManagerString is the copy
    // the connection took when it opened, blind to a desktop's later change.
    const auto text = read_property(display, RootWindow(display, DefaultScreen(display)),
                                    XA_RESOURCE_MANAGER, XA_STRING);
    if (!text) return std::nullopt;
    const std::optional<double> dpi = xft_dpi(*text);
    return dpi ? scale_of_dpi(*dpi) : std::nullopt;
}

// ---- XSETTINGS ----

// What a settings property says of the two settings we read.
struct xsettings {
    std::optional<std::int32_t> window_scaling_factor;
    std::optional<std::int32_t> xft_dpi;
};

// Reads the property front to back, every read bounded by its length.
class xsettings_reader {
public:
    explicit xsettings_reader(const std::vector<unsigned char>& data) : data_(data) {}

    bool has(std::uint64_t count) const { return data_.size() - at_ >= count; }
    void set_byte_order(bool most_significant_first) { msb_first_ = most_significant_first; }

    // Each takes bytes the caller has checked with has().
    std::uint8_t card8() { return data_[at_++]; }
    std::uint16_t card16() { return static_cast<std::uint16_t>(unsigned_of(2)); }
    std::uint32_t card32() { return static_cast<std::uint32_t>(unsigned_of(4)); }
    bool next_is(const std::string& name) const {
        return data_.size() - at_ >= name.size() &&
               std::memcmp(data_.data() + at_, name.data(), name.size()) == 0;
    }
    void skip(std::uint64_t count) { at_ += static_cast<std::size_t>(count); }

private:
    std::uint32_t unsigned_of(int bytes) {
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            const std::uint32_t byte = data_[at_ + (msb_first_ ? i : bytes - 1 - i)];
            value = value << 8 | byte;
        }
        at_ += bytes;
        return value;
    }

    const std::vector<unsigned char>& data_;
    std::size_t at_ = 0;
    bool msb_first_ = false;
};

// Names, strings and the header are padded to whole 32-bit units.
std::uint64_t padded(std::uint64_t length) { return (length + 3) / 4 * 4; }

// The property's two settings; nothing at all where it is malformed
// anywhere (cut short, an unknown byte order or type of setting, one of the
// two given twice), as GTK refuses such a property whole.
std::optional<xsettings> parse_xsettings(const std::vector<unsigned char>& data) {
    enum : std::uint8_t { integer = 0, string = 1, colour = 2 };
    static const std::string factor_name = "Gdk/WindowScalingFactor";
    static const std::string dpi_name = "Xft/DPI";

    xsettings_reader in(data);
    if (!in.has(12)) return std::nullopt;
    const std::uint8_t order = in.card8();
    if (order != LSBFirst && order != MSBFirst) return std::nullopt;
    in.set_byte_order(order == MSBFirst);
    in.skip(3);
    in.card32();  // the manager's serial
    const std::uint32_t count = in.card32();

    xsettings found;
    // Bounded by the data as much as by the count: a count too large ends
    // in a record cut short.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!in.has(4)) return std::nullopt;
        const std::uint8_t type = in.card8();
        in.skip(1);
        const std::uint16_t name_length = in.card16();
        if (!in.has(padded(name_length) + 4)) return std::nullopt;
        std::optional<std::int32_t>* wanted = nullptr;
        if (name_length == factor_name.size() && in.next_is(factor_name))
            wanted = &found.window_scaling_factor;
        else if (name_length == dpi_name.size() && in.next_is(dpi_name))
            wanted = &found.xft_dpi;
        in.skip(padded(name_length));
        in.card32();  // the serial of its last change
        switch (type) {
        case integer: {
            if (!in.has(4)) return std::nullopt;
            const std::uint32_t value = in.card32();
            if (wanted) {
                if (*wanted) return std::nullopt;
                // INT32: the same 32 bits, read as two's complement.
                wanted->emplace(value <= INT32_MAX ? static_cast<std::int32_t>(value)
                                                   : -static_cast<std::int32_t>(~value) - 1);
            }
            break;
        }
        case string: {
            if (!in.has(4)) return std::nullopt;
            const std::uint32_t length = in.card32();
            if (!in.has(padded(length))) return std::nullopt;
            in.skip(padded(length));
            break;
        }
        case colour:
            if (!in.has(8)) return std::nullopt;
            in.skip(8);
            break;
        default:
            return std::nullopt;
        }
    }
    return found;
}

std::string xsettings_selection_name(Display* display) {
    return "_XSETTINGS_S" + std::to_string(DefaultScreen(display));
}

said xsettings_scale(Display* display) {
    const std::string selection_name = xsettings_selection_name(display);
    // Atoms no manager has made mean no manager, and are not made here.
    const Atom selection = XInternAtom(display, selection_name.c_str(), True);
    const Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", True);
    if (selection == None || settings == None) return std::nullopt;

    // The manager's window could go between asking for the owner and reading
    // its property; reading it from a window gone is an X error, which the
    // layer's handler takes for its own window destroyed. With the server
    // grabbed, no other client's request (nor its leaving) comes between.
    XGrabServer(display);
    const Window owner = XGetSelectionOwner(display, selection);
    std::optional<std::vector<unsigned char>> data;
    if (owner != None) data = read_property(display, owner, settings, settings);
    XUngrabServer(display);
    XFlush(display);

    if (!data) return std::nullopt;
    const std::optional<xsettings> found = parse_xsettings(*data);
    if (!found) return std::nullopt;
    if (found->window_scaling_factor) {
        const said scale = scale_of_factor(*found->window_scaling_factor);
        if (scale) return scale;
    }
    if (found->xft_dpi) return scale_of_dpi(*found->xft_dpi / xsettings_dpi_unit);
    return std::nullopt;
}

// ---- the environment ----

// GDK_SCALE as GTK's users set it: a whole number from 1, digits alone.
said environment_scale() {
    const char* text = std::getenv("GDK_SCALE");
    if (!text || !*text) return std::nullopt;
    long factor = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        // Kept just above the range, so that no length of digits overflows.
        factor = std::min<long>(factor * 10 + (*c - '0'), max_scale + 1);
    }
    return scale_of_factor(factor);
}

}  // namespace

int scale120_from_dpi(double dpi) { return scale_of_dpi(dpi).value_or(least_scale); }

int x11_desktop_scale120(Display* display) {
    said scale = resources_scale(display);
    if (!scale) scale = xsettings_scale(display);
    if (!scale) scale = environment_scale();
    return kept_in_range(scale.value_or(least_scale));
}

// ---- the watch ----

x11_scale_watch::x11_scale_watch(Display* display)
    : display_(display), root_(RootWindow(display, DefaultScreen(display))) {
    // Made here if no manager has made them yet: a manager that comes later
    // uses the same atoms, and the events name them.
    std::string selection_name = xsettings_selection_name(display);
    char settings_name[] = "_XSETTINGS_SETTINGS";
    char manager_name[] = "MANAGER";
    char* names[] = {selection_name.data(), settings_name, manager_name};
    // Where Xlib has no memory to make them, they stay None, and only the
    // root's resources are watched: no request names a None atom.
    Atom atoms[3] = {None, None, None};
    if (XInternAtoms(display, names, 3, False, atoms)) {
        selection_ = atoms[0];
        settings_ = atoms[1];
        manager_ = atoms[2];
    }

    // The root's event mask is this connection's own, and whatever else the
    // program selected on it stays. A new manager sends its MANAGER message
    // to the root with StructureNotifyMask, as for any manager selection, so
    // only clients that select that on the root receive it; the root itself
    // sends nothing else under that mask but its own configuration (a
    // screen's new size).
    XWindowAttributes root{};
    XGetWindowAttributes(display, root_, &root);
    XSelectInput(display, root_, root.your_event_mask | PropertyChangeMask | StructureNotifyMask);
    watch_manager();
}

void x11_scale_watch::watch_manager() {
    // The owner could go between asking for it and selecting on its window;
    // selecting on a window gone is an X error, and the window's error
    // handler ends the game on any. With the server grabbed, no other
    // client's request (nor its leaving) comes between the two: the owner
    // the server names exists until the grab ends.
    if (selection_ == None) return;
    XGrabServer(display_);
    owner_ = XGetSelectionOwner(display_, selection_);
    if (owner_ != None) XSelectInput(display_, owner_, PropertyChangeMask | StructureNotifyMask);
    XUngrabServer(display_);
    XFlush(display_);
}

bool x11_scale_watch::changed(const XEvent& event) {
    switch (event.type) {
    case PropertyNotify:
        // A settings daemon may write many properties of the root at once;
        // only these two say anything of the scale.
        if (event.xproperty.window == root_) return event.xproperty.atom == XA_RESOURCE_MANAGER;
        return owner_ != None && event.xproperty.window == owner_ &&
               event.xproperty.atom == settings_;
    case DestroyNotify:
        // A manager that went may have had a successor take the selection
        // already, before its MANAGER message is read: that one is watched
        // from now on, before the scale is read again, so that none of its
        // changes goes unseen.
        if (owner_ == None || event.xdestroywindow.window != owner_) return false;
        watch_manager();
        return true;
    case ClientMessage:
        // The message names the new owner, which may be gone already by now:
        // the owner is asked for again rather than taken from it.
        if (event.xclient.window != root_ || event.xclient.message_type != manager_ ||
            event.xclient.format != 32 || static_cast<Atom>(event.xclient.data.l[1]) != selection_)
            return false;
        watch_manager();
        return true;
    default:
        return false;
    }
}

}  // namespace gfx
