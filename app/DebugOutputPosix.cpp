// The debugger output on Linux: a tracer is told by /proc/self/status and gets the text on
// standard error.
#include "app/DebugOutput.h"

#include "line/WideText.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

bool ReadTracerPid() {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) {
        return false;
    }
    char line[256];
    bool traced = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            traced = std::atoi(line + 10) != 0;
            break;
        }
    }
    std::fclose(f);
    return traced;
}

} // namespace

bool DebuggerListens() {
    static const bool attached = ReadTracerPid();
    return attached;
}

void WriteToDebugger(std::u16string_view text) {
    const std::string utf8 = Utf16ToUtf8(text);
    (void)!write(STDERR_FILENO, utf8.data(), utf8.size());
}
