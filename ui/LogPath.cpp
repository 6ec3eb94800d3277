#include "ui/LogPath.h"

#include "line/WideText.h"

std::u16string PathToText(std::string_view path) {
    return Utf8ToUtf16(path);
}

std::string TextToPath(std::u16string_view text) {
    return Utf16ToUtf8(text);
}

std::u16string FileNameOf(std::u16string_view path) {
    // Windows takes either slash between folders; Linux only the forward one.
#ifdef _WIN32
    const size_t slash = path.find_last_of(u"\\/");
#else
    const size_t slash = path.find_last_of(u'/');
#endif
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}
