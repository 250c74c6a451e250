#include "kit/app/show_window_notifier.hpp"

#include <dbus/dbus.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kit/app/desktop_names.hpp"

namespace veltrimora {
namespace {

struct ConnectionCloser {
    void operator()(DBusConnection* connection) const {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

}  // namespace

SessionBusShowWindowNotifier::SessionBusShowWindowNotifier(std::chrono::milliseconds busTimeout,
                                                           std::string activationToken)
    : busTimeout_(busTimeout), activationToken_(std::move(activationToken)) {}

std::string SessionBusShowWindowNotifier::activationTokenFromEnvironment() {
    const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
    return token != nullptr ? std::string(token) : std::string();
}

bool SessionBusShowWindowNotifier::post() {
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    // A private connection: the application's toolkit may share the bus connection of its own.
    Connection bus(dbus_bus_get_private(DBUS_BUS_SESSION, &error));
    if (!bus) {
        dbus_error_free(&error);
        return false;
    }
    dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);

    const std::string path(DesktopNames::showWindowObjectPath);
    const std::string interface(DesktopNames::showWindowInterface);
    const std::string member(DesktopNames::showWindowMember);
    Message signal(dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str()));
    if (!signal) return false;
    // The bus refuses a string that is not UTF-8: such a token (the desktop's, not ours) is left
    // out, and the window still comes up where the desktop lets it.
    if (!activationToken_.empty() && dbus_validate_utf8(activationToken_.c_str(), nullptr)) {
        const char* token = activationToken_.c_str();
        if (!dbus_message_append_args(signal.get(), DBUS_TYPE_STRING, &token, DBUS_TYPE_INVALID))
            return false;
    }
    if (!dbus_connection_send(bus.get(), signal.get(), nullptr)) return false;

    // The bus handles one connection's messages in order, so once it has answered a call sent
    // after the signal, the signal has gone out to every listener, and this process may exit.
    Message call(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetId"));
    if (!call) return false;
    Message reply(dbus_connection_send_with_reply_and_block(
        bus.get(), call.get(), static_cast<int>(busTimeout_.count()), &error));
    if (!reply) {
        dbus_error_free(&error);
        return false;
    }
    return true;
}

}  // namespace veltrimora
