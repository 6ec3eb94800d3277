/*
 * Answers whether a display named by DISPLAY or WAYLAND_DISPLAY can be reached now, by actually
 * connecting to it and letting go at once. DisplayOpens reads the variable through the given
 * lookup and picks the probe: Wayland's socket for WAYLAND_DISPLAY, an xcb connection for anything
 * else.
 */
#include "ui/qt/DisplayProbe.h"

#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

bool XDisplayOpens(const char* display) {
    // xcb_connect returns a connection object even when it fails, so it is checked for an error
    // and always disconnected.
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    const bool bOpens = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return bOpens;
}

bool WaylandSocketOpens(const char* name, const char* runtimeDir) {
    std::string path = name;
    // A relative name is joined to the runtime directory: "wayland-0" under "/run/user/1000"
    // becomes "/run/user/1000/wayland-0".
    if (!path.starts_with('/')) {
        if (runtimeDir == nullptr || *runtimeDir == '\0') {
            return false; // where a relative name is looked for
        }
        path = std::string(runtimeDir) + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zero-initialized address
    // already holds.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    path.copy(address.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A socket file left behind by an ended compositor refuses the connection, so it counts as not
    // opening.
    const bool bOpens =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bOpens;
}

} // namespace

bool DisplayOpens(const char* variable, const EnvLookup& env) {
    const char* value = env(variable);
    if (value == nullptr) {
        return false;
    }
    if (std::string_view(variable) == "WAYLAND_DISPLAY") {
        return WaylandSocketOpens(value, env("XDG_RUNTIME_DIR"));
    }
    return XDisplayOpens(value);
}
