// A program on the real graphics layer whose connection to the compositor
// carries a request the compositor refuses, at the worst moment for the
// layer: its window thread's flush finds the connection already closed, the
// compositor's error unread. Linked with the layer's calls of
// wl_display_connect and wl_display_flush wrapped (ld --wrap), so that the
// layer itself is the one the game runs. It says "ready" once its window
// shows, then makes the request and sleeps.
#include <poll.h>
#include <wayland-client.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "graphics.h"

// The names are ld's, for --wrap: the wrapped call reaches __wrap_NAME,
// which reaches libwayland's own as __real_NAME.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
wl_display* __real_wl_display_connect(const char* name);
int __real_wl_display_flush(wl_display* display);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

std::atomic<wl_display*> connected{nullptr};
// The surface to refuse, set once the window runs.
std::atomic<wl_surface*> doomed{nullptr};

wl_compositor* compositor = nullptr;

void global_added(void*, wl_registry* registry, std::uint32_t name, const char* interface,
                  std::uint32_t version) {
    if (std::strcmp(interface, wl_compositor_interface.name) == 0 && version >= 3)
        compositor = static_cast<wl_compositor*>(
            wl_registry_bind(registry, name, &wl_compositor_interface, 3));
}
void global_removed(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registry_listener{global_added, global_removed};

}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" wl_display* __wrap_wl_display_connect(const char* name) {
    wl_display* display = __real_wl_display_connect(name);
    connected = display;
    return display;
}

// The layer's flush. Once armed: a buffer scale of 0, which the compositor
// refuses, sent at once; then, when the compositor has closed the
// connection, the layer's own flush, which finds it closed.
extern "C" int __wrap_wl_display_flush(wl_display* display) {
    wl_surface* surface = doomed.exchange(nullptr);
    if (!surface) return __real_wl_display_flush(display);
    wl_surface_set_buffer_scale(surface, 0);
    __real_wl_display_flush(display);
    // No events asked for: poll says only that the other end has closed.
    pollfd hangup{wl_display_get_fd(display), 0, 0};
    poll(&hangup, 1, 20000);
    wl_surface_commit(surface);
    return __real_wl_display_flush(display);
}
// NOLINTEND(bugprone-reserved-identifier)

int main() {
    initwindow(390, 250, "Pexalin probe", 0, 0, false, true);
    setfillstyle(SOLID_FILL, YELLOW);
    bar(300, 20, 360, 40);
    std::printf("ready\n");
    std::fflush(stdout);

    // A surface of the probe's own on the window's connection, through a
    // queue of its own, while the window thread reads the connection.
    wl_display* display = connected;
    wl_event_queue* queue = wl_display_create_queue(display);
    auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue);
    wl_registry* registry = wl_display_get_registry(wrapped);
    wl_registry_add_listener(registry, &registry_listener, nullptr);
    if (wl_display_roundtrip_queue(display, queue) < 0 || !compositor) {
        std::printf("no compositor of version 3\n");
        std::fflush(stdout);
        return 1;
    }
    doomed = wl_compositor_create_surface(compositor);
    // The window thread wakes to show this, and flushes.
    bar(300, 60, 360, 80);
    delay(60000);
    std::printf("still running\n");
    return 0;
}
