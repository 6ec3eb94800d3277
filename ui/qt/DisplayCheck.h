// Whether the desktop program has a display to open its window on, told before the QApplication
// is made: without one, Qt aborts with a core and the advice to reinstall, which helps no one on a
// box reached over SSH.
#pragma once

#include <functional>
#include <ostream>
#include <string_view>

// An environment variable's value, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// True when Qt has a platform to start on: a display named by DISPLAY or WAYLAND_DISPLAY, or a
// platform chosen by QT_QPA_PLATFORM or by Qt's own argument "-platform NAME". Empty values
// count as unset.
bool HasQtPlatform(int argc, const char* const* argv, const EnvLookup& env);

// With a platform, true. Without, says so in two lines on err, starting with programName and
// naming varum2mon with an example and --list, and returns false: the program then ends with
// status 1.
bool CheckDisplay(int argc, const char* const* argv, const EnvLookup& env, std::ostream& err,
                  std::string_view programName);
// The same on the process's environment and standard error, under the program's own name.
bool CheckDisplay(int argc, const char* const* argv);
