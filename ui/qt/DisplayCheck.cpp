// Whether the desktop program has a display, before Qt is asked to open one.
#include "ui/qt/DisplayCheck.h"

#include "app/AppInfo.h"

#include <cstdlib>
#include <iostream>

namespace {

// An empty value counts as unset, so DISPLAY= behaves as if DISPLAY were absent.
bool IsSet(const EnvLookup& env, const char* name) {
    const char* value = env(name);
    return value != nullptr && *value != '\0';
}

// Qt takes "-platform NAME" (and "--platform NAME") before the program sees its arguments.
bool PlatformArgument(int argc, const char* const* argv) {
    // The name must follow the option, so the last argument is never taken as one: with {prog,
    // "-platform", "xcb"} only i = 1 is checked. An empty name does not count.
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "-platform" || arg == "--platform") && *argv[i + 1] != '\0') {
            return true;
        }
    }
    return false;
}

} // namespace

bool HasQtPlatform(int argc, const char* const* argv, const EnvLookup& env,
                   const DisplayProbe& opens) {
    // A chosen platform is not probed; whether it starts is left to Qt.
    if (IsSet(env, "QT_QPA_PLATFORM") || PlatformArgument(argc, argv)) {
        return true;
    }
    // DISPLAY is tried before WAYLAND_DISPLAY, and the first that opens is enough. The probe is
    // called only for a set variable, as DisplayProbe requires.
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (IsSet(env, variable) && opens(variable, env)) {
            return true;
        }
    }
    return false;
}

bool CheckDisplay(int argc, const char* const* argv, const EnvLookup& env,
                  const DisplayProbe& opens, std::ostream& err, std::string_view programName) {
    if (HasQtPlatform(argc, argv, env, opens)) {
        return true;
    }
    err << programName << ": no display to open a window on (";
    // With DISPLAY=:0 that fails and WAYLAND_DISPLAY unset, the first line ends "(DISPLAY=:0 does
    // not open, WAYLAND_DISPLAY is not set, QT_QPA_PLATFORM names no platform)."
    if (!IsSet(env, "DISPLAY") && !IsSet(env, "WAYLAND_DISPLAY")) {
        err << "DISPLAY and WAYLAND_DISPLAY are not set";
    } else {
        const char* sep = "";
        for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
            err << sep << variable;
            if (IsSet(env, variable)) {
                err << "=" << env(variable) << " does not open";
            } else {
                err << " is not set";
            }
            sep = ", ";
        }
    }
    err << ", QT_QPA_PLATFORM names no platform).\n"
           "Without a display, use varum2mon: \"varum2mon --list\" lists the serial ports, "
           "\"varum2mon --log line.txt ttyUSB0\" monitors one.\n";
    // Flushed so both lines are written before the caller ends the program.
    err.flush();
    return false;
}

bool CheckDisplay(int argc, const char* const* argv) {
    return CheckDisplay(
        argc, argv, [](const char* name) { return std::getenv(name); }, DisplayOpens, std::cerr,
        GetProgramFileBaseName());
}
