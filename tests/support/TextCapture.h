// Captures every text that the system logs, whole and in order, from any thread: from the line
// monitor's log seam while no log writer is installed there, and from the debugger output, which
// an installed log writer feeds. Each text is seen once.
#pragma once

#include "app/DebugOutput.h"
#include "line/LogSink.h"
#include "line/WideText.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class TextCapture final : public CLogSink {
public:
    TextCapture() {
        SetDebugSink(&TextCapture::Sink, this);
        if (InstalledLogSink() == nullptr) {
            InstallLogSink(this);
        }
    }
    ~TextCapture() {
        UninstallLogSink(this);
        SetDebugSink(nullptr, nullptr);
    }
    TextCapture(const TextCapture&) = delete;
    TextCapture& operator=(const TextCapture&) = delete;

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
    // The bytes of the per-byte lines, in order.
    std::vector<uint8_t> receivedBytes() {
        std::lock_guard lock(m_mutex);
        std::vector<uint8_t> out;
        for (const auto& t : m_texts) {
            if (t.starts_with(u"Received byte: 0x") && t.size() >= 19) {
                out.push_back(
                    static_cast<uint8_t>(std::stoi(Utf16ToUtf8(t.substr(17, 2)), nullptr, 16)));
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_texts.clear();
    }

    void WriteLog(std::u16string_view text) override { Sink(text, this); }
    void WriteLogBatch(const CLogBatch& batch) override {
        std::lock_guard lock(m_mutex);
        for (size_t i = 0; i < batch.Count(); ++i) {
            m_texts.emplace_back(batch.At(i));
        }
    }

private:
    static void Sink(std::u16string_view text, void* self) {
        auto* capture = static_cast<TextCapture*>(self);
        std::lock_guard lock(capture->m_mutex);
        capture->m_texts.emplace_back(text);
    }

    std::mutex m_mutex;
    std::vector<std::u16string> m_texts;
};
