// The program's name and the user's folder on Windows.
#include "app/AppInfo.h"

#include "line/WideText.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

// The ProductVersion of the version information in block, from its first translation that has
// one; empty when none has.
std::u16string ProductVersionOf(const std::vector<char>& block) {
    void* pList = nullptr;
    UINT nListBytes = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &pList, &nListBytes)) {
        return {};
    }
    const auto* pEntries = static_cast<const WORD*>(pList);
    for (UINT i = 0; i < nListBytes / 4; ++i) {
        wchar_t query[64];
        swprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", pEntries[2 * i],
                 pEntries[2 * i + 1]);
        void* pValue = nullptr;
        UINT nChars = 0;
        if (VerQueryValueW(block.data(), query, &pValue, &nChars) && pValue != nullptr) {
            // Up to its NUL; the length that the query gives is not used.
            const auto* pText = static_cast<const char16_t*>(pValue);
            return std::u16string(pText);
        }
    }
    return {};
}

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

std::u16string GetVersionString() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(GetModuleHandleW(nullptr), path, MAX_PATH);
    DWORD handle = 0;
    const DWORD size = n > 0 && n < MAX_PATH ? GetFileVersionInfoSizeW(path, &handle) : 0;
    std::vector<char> block(size);
    std::u16string version;
    if (size > 0 && GetFileVersionInfoW(path, 0, size, block.data())) {
        version = ProductVersionOf(block);
    }
    return version.empty() ? GetBuiltVersionString() : u"Version " + version;
}
