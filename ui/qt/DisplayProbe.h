// Whether a display that an environment variable names can be opened now: the X server of
// DISPLAY (connected to as Qt's xcb platform connects, with its authorization), or the Wayland
// compositor's socket of WAYLAND_DISPLAY. A stale variable (an SSH session's forwarding that is
// gone, a display server that has ended) names one that cannot.
#pragma once

#include <functional>

// An environment variable's value, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// The display named by the variable (DISPLAY or WAYLAND_DISPLAY) opens. The variable is set.
using DisplayProbe = std::function<bool(const char* variable, const EnvLookup& env)>;

// The probe of this system: an X connection for DISPLAY; for WAYLAND_DISPLAY a connection to its
// socket, the name taken under XDG_RUNTIME_DIR unless it is a path.
bool DisplayOpens(const char* variable, const EnvLookup& env);
