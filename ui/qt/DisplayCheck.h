// Whether the desktop program has a display to open its window on, told before the QApplication
// is made: without one, Qt aborts with a core and the advice to reinstall, which helps no one on a
// box reached over SSH.
#pragma once

#include "ui/qt/DisplayProbe.h"

#include <ostream>
#include <string_view>

// True when Qt has a platform to start on: a display named by DISPLAY or WAYLAND_DISPLAY that
// opens (opens tells), or a platform chosen by QT_QPA_PLATFORM or by Qt's own argument
// "-platform NAME", which is Qt's to try. Empty values count as unset; a display that does not
// open counts as none.
bool HasQtPlatform(int argc, const char* const* argv, const EnvLookup& env,
                   const DisplayProbe& opens);

// With a platform, true. Without, says so in two lines on err, starting with programName and
// saying which variable is not set or names a display that does not open, then naming varum2mon
// with an example and --list, and returns false: the program then ends with status 1.
bool CheckDisplay(int argc, const char* const* argv, const EnvLookup& env,
                  const DisplayProbe& opens, std::ostream& err, std::string_view programName);
// The same on the process's environment, this system's displays and standard error, under the
// program's own name.
bool CheckDisplay(int argc, const char* const* argv);
