// The program's name and home folder on Linux.
#include "app/AppInfo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

std::u16string GetVersionString() {
    return GetBuiltVersionString(); // no version resources here
}

// Uses glibc's program_invocation_name (argv[0]) first; a name that yields "" (e.g. "dir/") falls
// through to /proc/self/exe.
std::string GetProgramFileBaseName() {
    // argv[0], as the program was started: not /proc/self/exe, which resolves a link.
    if (program_invocation_name != nullptr) {
        std::string name = BaseNameOf(program_invocation_name);
        if (!name.empty()) {
            return name;
        }
    }
    char path[PATH_MAX];
    // readlink adds no NUL, so only the n bytes it returns are used; the size leaves room for one.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return "Varum2Test";
    }
    return BaseNameOf(std::string_view(path, static_cast<size_t>(n)));
}

std::string DefaultLogPath(std::string_view baseName) {
    std::string home;
    // HOME when set and not empty; otherwise the passwd entry for the user, and "" if neither is
    // found.
    if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
        home = env;
    } else {
        passwd pw{};
        passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
            home = found->pw_dir;
        }
    }
    // Trailing slashes are cut but one lone "/" is kept, and a home of "/" is cleared, so the
    // result is "/name.txt" rather than "//name.txt".
    while (home.size() > 1 && home.back() == '/') {
        home.pop_back();
    }
    if (home == "/") {
        home.clear();
    }
    return home + "/" + std::string(baseName) + ".txt";
}
