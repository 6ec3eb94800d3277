// Expected log contents: texts as the log file holds them, and bounded polling.
#pragma once

#include "line/WideText.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The file form of log texts in a UTF-8 locale: UTF-8, every "\n" as CR LF.
inline std::string LogFileForm(std::u16string_view texts) {
    std::string out;
    for (const char c : Utf16ToUtf8(texts)) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// Polls until done() holds; false once the deadline has passed. Every wait of a test has one, so
// that a broken build fails instead of hanging.
inline bool PollUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// How often what occurs in text.
inline size_t CountOf(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Where the pieces stand in text, one after the other: "" when they all do, in that order, or
// which one is missing, and the text.
inline std::string MissingInOrder(std::string_view text, const std::vector<std::string>& pieces) {
    size_t at = 0;
    for (const std::string& piece : pieces) {
        const size_t found = text.find(piece, at);
        if (found == std::string_view::npos) {
            return "missing, or out of order: " + piece + "\nin:\n" + std::string(text);
        }
        at = found + piece.size();
    }
    return {};
}

inline std::string MissingInOrder(std::u16string_view text,
                                  const std::vector<std::u16string>& pieces) {
    std::vector<std::string> utf8;
    for (const std::u16string& piece : pieces) {
        utf8.push_back(Utf16ToUtf8(piece));
    }
    return MissingInOrder(Utf16ToUtf8(text), utf8);
}
