// CPU time used, for tests that show that a waiting thread sleeps.
#pragma once

#include "tests/support/Files.h"

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <unistd.h>

// The user and system time that a process (this one for 0) has used so far, all its threads, in
// seconds; -1 when it cannot be read.
inline double ProcessCpuSeconds(pid_t pid = 0) {
    const std::string stat =
        ReadWhole("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/stat");
    const size_t paren = stat.rfind(')'); // the command's name may hold anything
    unsigned long user = 0;
    unsigned long system = 0;
    if (paren == std::string::npos ||
        std::sscanf(stat.c_str() + paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &user, &system) != 2) {
        return -1;
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
