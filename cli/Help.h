// What --help and --version print, and the words of bad usage, for the program called prog.
#pragma once

#include <string>

void PrintHelp(const std::string& prog);
void PrintVersion(const std::string& prog);
// On standard error: the mistake, then where to read more.
void PrintUsageError(const std::string& prog, const std::string& message);
