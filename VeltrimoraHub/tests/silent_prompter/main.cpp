// A keyring prompter whose window the user leaves open: it owns the bus name under which GNOME
// Keyring shows its windows, and never reads a message, so a prompt sent to it gets no answer
// (nor the error that a bus connection gives for an object it does not have). It prints "ready"
// once it owns the name and then waits until it is stopped. Exit status 1 when the name cannot
// be had. The session bus is DBUS_SESSION_BUS_ADDRESS's.

#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdio>

int main() {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "silent prompter: no session bus: %s\n", error.message);
        return 1;
    }
    const int owner = dbus_bus_request_name(bus, "org.gnome.keyring.SystemPrompter",
                                            DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    if (owner != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "silent prompter: the name is not ours: %s\n",
                     dbus_error_is_set(&error) ? error.message : "another owner");
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
