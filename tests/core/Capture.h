// Captures every text that reaches the debugger output, whole, and fixes the clock.
#pragma once

#include "app/DebugOutput.h"
#include "line/SystemTime.h"

#include <mutex>
#include <string>
#include <vector>

// While alive, it receives every debug text and makes the local time fixed. Copying is deleted
// because the sink is registered with this object's address.
class TextCapture {
public:
    TextCapture() {
        SetDebugSink(&TextCapture::Sink, this);
        SetLocalTimeSource(&TextCapture::FixedTime);
    }
    ~TextCapture() {
        SetDebugSink(nullptr, nullptr);
        SetLocalTimeSource(nullptr);
    }
    TextCapture(const TextCapture&) = delete;
    TextCapture& operator=(const TextCapture&) = delete;

    // Returns a copy taken under the lock, so the caller can read it while the decoder keeps
    // writing.
    std::vector<std::u16string> texts() {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }
    std::u16string joined() {
        std::lock_guard lock(m_mutex);
        std::u16string all;
        for (const auto& t : m_texts) {
            all += t;
        }
        return all;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_texts.clear();
    }

    // 12:34:56.789 on 5 March 2025.
    static void FixedTime(SYSTEMTIME* t) { *t = SYSTEMTIME{2025, 3, 3, 5, 12, 34, 56, 789}; }

private:
    // Each call is stored as its own element, so a line written in several calls stays split;
    // tests compare these pieces one by one.
    static void Sink(std::u16string_view text, void* self) {
        auto* capture = static_cast<TextCapture*>(self);
        std::lock_guard lock(capture->m_mutex);
        capture->m_texts.emplace_back(text);
    }

    // Guards m_texts between the writer that calls Sink and the test's readers.
    std::mutex m_mutex;
    std::vector<std::u16string> m_texts;
};
