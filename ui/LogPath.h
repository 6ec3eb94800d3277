// A log path as the file system takes it (bytes: UTF-8 as the desktop writes it, but any bytes
// on Linux) and as the dialog shows it (text).
#pragma once

#include <string>
#include <string_view>

// The path shown: bytes that are no UTF-8 show as U+FFFD.
std::u16string PathToText(std::string_view path);
// The path that a text names, in UTF-8.
std::string TextToPath(std::u16string_view text);
// The file-name part of path, without its folders.
std::u16string FileNameOf(std::u16string_view path);
