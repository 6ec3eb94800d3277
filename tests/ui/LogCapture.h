// While it lives, every log text goes here instead of a file, from any thread.
#pragma once

#include "line/LogSink.h"
#include "line/WideText.h"

#include <mutex>
#include <string>

class LogCapture final : public CLogSink {
public:
    LogCapture() { InstallLogSink(this); }
    ~LogCapture() { UninstallLogSink(this); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void WriteLog(std::u16string_view text) override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_text += text;
    }
    void WriteLogBatch(const CLogBatch& batch) override { WriteLog(batch.Text()); }

    // Everything logged so far, in UTF-8.
    std::string Text() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return Utf16ToUtf8(m_text);
    }

private:
    std::mutex m_mutex;
    std::u16string m_text;
};
