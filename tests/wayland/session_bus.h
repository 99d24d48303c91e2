// A private connection to a compositor's own session bus, for the harnesses
// that speak to KWin and mutter over D-Bus.
#pragma once

#include <dbus/dbus.h>

#include <memory>
#include <string>

class session_bus {
public:
    // libdbus ends the process when a shared connection's bus goes away;
    // this one is told not to. Throws where the bus cannot be reached.
    explicit session_bus(const std::string& address);
    ~session_bus();
    session_bus(const session_bus&) = delete;
    session_bus& operator=(const session_bus&) = delete;

    bool has_owner(const std::string& name);

    using message = std::unique_ptr<DBusMessage, void (*)(DBusMessage*)>;
    static message method_call(const std::string& service, const std::string& path,
                               const std::string& interface, const std::string& method);
    // Sends the call and waits for its answer; throws with the error the
    // service gave.
    message send(const message& call);

    DBusConnection* connection = nullptr;
};
