// What --help and --version print, and the words of bad usage, for the program called prog.
#pragma once

#include <string>

void PrintHelp(const std::string& prog);
void PrintVersion(const std::string& prog);
// On standard error: the mistake, then where to read more.
void PrintUsageError(const std::string& prog, const std::string& message);

// The parts of the help that differ by platform (HelpPosix.cpp, HelpWin32.cpp).
struct HelpPlatformText {
    const char* port;                // what a PORT is, a paragraph
    const char* defaultLogFolder;    // before the default log's file name
    const char* endingAndLineErrors; // how monitoring ends, a lost port, the line errors
    const char* refusedPort;         // what to do when the port is refused; may be empty
};
const HelpPlatformText& GetHelpPlatformText();
