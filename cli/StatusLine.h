// The line at the bottom of a terminal that shows the counters, and every message of the run on
// standard error. Log text that goes to the same terminal clears the line first and draws it
// again after itself; so does a message. Without a terminal it shows nothing.
#pragma once

#include "app/LogWriter.h"

#include <mutex>
#include <string>
#include <string_view>

class CStatusLine final : public CLogTerminal {
public:
    // prog: the program's name, which begins every message.
    CStatusLine(std::string prog, bool bShown) : m_prog(std::move(prog)), m_bEnabled(bShown) {}
    CStatusLine(const CStatusLine&) = delete;
    CStatusLine& operator=(const CStatusLine&) = delete;

    bool Enabled() const { return m_bEnabled; }

    void Show(std::string text);

    // Ends the line for good: the last state stays on the screen.
    void End();

    // "varum2mon: " and the formatted text, on a line of its own.
    __attribute__((format(printf, 2, 3))) void Message(const char* format, ...);

    // On the thread that writes log text, around it; never waits for more than a line on
    // standard error.
    void BeforeLogText() override;
    void AfterLogText() override;

private:
    static void Put(std::string_view text);
    void Clear();
    void Draw();

    const std::string m_prog;
    const bool m_bEnabled;
    std::mutex m_mutex;
    std::string m_text;
    bool m_bDrawn = false;
};
