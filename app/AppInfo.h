// The program's name, version and default log path, and the start and exit banners.
#pragma once

#include "line/SystemTime.h"

#include <string>
#include <string_view>

// "Version " followed by the product version, "1, 0, 0, 0".
std::u16string GetVersionString();

// The file name of path without its folders and its last extension.
std::u16string BaseNameOf(std::u16string_view path);

// The base name of the running program's own file.
std::u16string GetProgramBaseName();

// The user's home folder + "/" + baseName + ".txt".
std::u16string DefaultLogPath(std::u16string_view baseName);

std::u16string FormatStartBanner(const SYSTEMTIME& t, std::u16string_view baseName);
std::u16string FormatExitBanner(const SYSTEMTIME& t, std::u16string_view baseName);

// The banners with the local time, written to the log.
void WriteStartBanner(std::u16string_view baseName);
void WriteExitBanner(std::u16string_view baseName);
