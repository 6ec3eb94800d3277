/*
 * Keeps one redrawable status line on standard error, guarded by a mutex. Show replaces its text
 * and draws it. Message and log text erase the line, write their own line, then draw the status
 * line again.
 */
#include "cli/StatusLine.h"

#include "cli/Platform.h"

#include <cstdarg>
#include <cstdio>

void CStatusLine::Show(std::string text) {
    const std::lock_guard lock(m_mutex);
    m_text = std::move(text);
    Draw();
}

void CStatusLine::End() {
    const std::lock_guard lock(m_mutex);
    if (m_bDrawn) {
        Put("\n");
        m_bDrawn = false;
    }
    m_text.clear();
}

void CStatusLine::Message(const char* format, ...) {
    // Output longer than 1023 characters is cut short by vsnprintf. The formatting happens before
    // the lock is taken.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const std::lock_guard lock(m_mutex);
    Clear();
    std::fprintf(stderr, "%s: %s\n", m_prog.c_str(), text);
    std::fflush(stderr);
    Draw();
}

// The lock stays held until AfterLogText, so the two calls must come in pairs on the same thread.
void CStatusLine::BeforeLogText() {
    m_mutex.lock();
    Clear();
}

void CStatusLine::AfterLogText() {
    Draw();
    m_mutex.unlock();
}

void CStatusLine::Put(std::string_view text) {
    platform::WriteStderr(text);
}

void CStatusLine::Clear() {
    if (m_bDrawn) {
        // "\r" goes back to the first column and "\033[K" erases to the end of the line.
        Put("\r\033[K");
        m_bDrawn = false;
    }
}

void CStatusLine::Draw() {
    if (m_bEnabled && !m_text.empty()) {
        Put("\r" + m_text + "\033[K");
        m_bDrawn = true;
    }
}
