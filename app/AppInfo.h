// The program's name, version and default log path, and the start and exit banners.
#pragma once

#include "line/SystemTime.h"

#include <string>
#include <string_view>

// "Version " followed by the product version, "1, 0, 0, 0". On Windows it is the ProductVersion
// of the program's own version resource (its first translation that has one); a program without
// one (varum2mon.exe, the tests) gives the version it was built with, as other platforms do.
std::u16string GetVersionString();
// "Version " followed by the version this build was made with.
std::u16string GetBuiltVersionString();

// The file name of path without its folders and its last extension.
std::string BaseNameOf(std::string_view path);

// The base name of the name that the program was started by (a link named Other gives Other,
// as a copy does), byte for byte.
std::string GetProgramFileBaseName();
// The same as text, for display and for the names of the settings and banners.
std::u16string GetProgramBaseName();

// The user's home folder + "/" + baseName + ".txt", byte for byte.
std::string DefaultLogPath(std::string_view baseName);

std::u16string FormatStartBanner(const SYSTEMTIME& t, std::u16string_view baseName);
std::u16string FormatExitBanner(const SYSTEMTIME& t, std::u16string_view baseName);

// The log writer's own marker lines, each one its own leading marks: the date line goes before
// the first text of a new local date, "\n%%%%% dd-mm-yyyy %%%%%\n"; the reopen line starts a
// file that was opened again, "&&&&& dd-mm-yyyy hh:mm:ss.mmm NAME log reopened &&&&&\n".
std::u16string FormatDateLine(const SYSTEMTIME& t);
std::u16string FormatReopenLine(const SYSTEMTIME& t, std::u16string_view baseName);

// The banners with the local time, written to the log.
void WriteStartBanner(std::u16string_view baseName);
void WriteExitBanner(std::u16string_view baseName);
