// The program's name and the user's folder on Windows.
#include "app/AppInfo.h"

#include "line/WideText.h"

#include <windows.h>

namespace {

// The file name of path without its folders (either slash) and its last extension.
std::u16string BaseNameOfW(std::u16string_view path) {
    const size_t slash = path.find_last_of(u"\\/");
    std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
    if (const size_t dot = name.find_last_of(u'.'); dot != std::u16string_view::npos) {
        name = name.substr(0, dot);
    }
    return std::u16string(name);
}

} // namespace

std::string GetProgramFileBaseName() {
    wchar_t path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, path, sizeof path / sizeof path[0]);
    if (n == 0 || n >= sizeof path / sizeof path[0]) {
        return "Varum2Test";
    }
    const std::u16string name =
        BaseNameOfW(std::u16string_view(reinterpret_cast<const char16_t*>(path), n));
    return name.empty() ? "Varum2Test" : Utf16ToUtf8(name);
}

std::string DefaultLogPath(std::string_view baseName) {
    // The user's profile folder, which the user may write to (the root of C: is not).
    std::string home;
    wchar_t profile[MAX_PATH * 4];
    const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH * 4);
    if (n > 0 && n < MAX_PATH * 4) {
        home = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(profile), n));
    }
    while (!home.empty() && (home.back() == '\\' || home.back() == '/')) {
        home.pop_back();
    }
    if (home.empty()) {
        home = "C:";
    }
    return home + "\\" + std::string(baseName) + ".txt";
}
