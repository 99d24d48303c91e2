// The harnesses' connection to a compositor's session bus, on libdbus.
#include "session_bus.h"

#include <chrono>
#include <stdexcept>

namespace {

// Opens a private libdbus connection, registers it with the bus and makes blocking calls over it.
// A message built by method_call goes to send, which returns the reply under the same owning type.
// Failing to connect, to build a message or to get a good reply throws through fail.
constexpr std::chrono::milliseconds answer_timeout = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("session bus: " + what);
}

}  // namespace

session_bus::session_bus(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    connection = dbus_connection_open_private(address.c_str(), &error);
    if (connection) {
        dbus_connection_set_exit_on_disconnect(connection, false);
        // Opening a private connection does not register it; the bus wants that before any other
        // message.
        if (!dbus_bus_register(connection, &error)) {
            // A private connection must be closed before its last reference goes. The destructor
            // will not run, since the constructor throws below.
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
            connection = nullptr;
        }
    }
    if (!connection) {
        // Copied first: freeing the error frees its text.
        const std::string said = error.message ? error.message : "no reason given";
        dbus_error_free(&error);
        fail("cannot connect to the session bus at " + address + ": " + said);
    }
}

session_bus::~session_bus() {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

bool session_bus::has_owner(const std::string& name) {
    DBusError error;
    dbus_error_init(&error);
    // A query that fails also gives false, so it reads the same as a name without an owner.
    const bool owned = dbus_bus_name_has_owner(connection, name.c_str(), &error);
    dbus_error_free(&error);
    return owned;
}

session_bus::message session_bus::method_call(const std::string& service, const std::string& path,
                                              const std::string& interface,
                                              const std::string& method) {
    DBusMessage* m = dbus_message_new_method_call(service.c_str(), path.c_str(), interface.c_str(),
                                                  method.c_str());
    if (!m) fail("out of memory for a D-Bus message");
    return message(m, dbus_message_unref);
}

session_bus::message session_bus::send(const message& call) {
    DBusError error;
    dbus_error_init(&error);
    // Blocks for up to 30000 ms. An error reply comes back as null too, with its name and text in
    // error.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(
        connection, call.get(), static_cast<int>(answer_timeout.count()), &error);
    if (!reply) {
        const std::string said =
            std::string(error.name ? error.name : "") + ": " + (error.message ? error.message : "");
        dbus_error_free(&error);
        fail(std::string(dbus_message_get_member(call.get())) + " failed: " + said);
    }
    return message(reply, dbus_message_unref);
}
