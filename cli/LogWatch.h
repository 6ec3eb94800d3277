// Tells of the health of the log, and of the pcap file when there is one, on standard error: once
// when writing one stops working, once when it works again. The writers' listeners wake it
// through a descriptor that the loops watch.
#pragma once

#include "app/LogHealthNews.h"
#include "app/LogWriter.h"
#include "cli/Platform.h"
#include "cli/StatusLine.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class CLogWatch {
public:
    // What a watched writer's messages call it: "the log FILE", "log text".
    struct Names {
        std::string name;    // the file, or "on standard output"
        const char* noun;    // "log"
        const char* content; // "log text"
        // Written through a descriptor given at the start (standard output, Wireshark's FIFO):
        // once its reader is gone it never comes back, and the program ends. A FIFO named by
        // its path is opened again as a file is, once it has a reader.
        bool bDescriptor = false;
    };

    CLogWatch(CStatusLine& status, platform::Waitable reopenRequest, std::u16string programName)
        : m_status(status), m_reopenRequest(reopenRequest), m_programName(std::move(programName)) {}
    ~CLogWatch();
    CLogWatch(const CLogWatch&) = delete;
    CLogWatch& operator=(const CLogWatch&) = delete;

    // Watches writer from now on; what its health shows already has been told.
    void Add(CLogWriter& writer, Names names);

    // Ready when a health has changed.
    platform::Waitable Event() const { return m_wake.Get(); }
    // Ready when the log is to be opened anew (SIGUSR1).
    platform::Waitable ReopenRequest() const { return m_reopenRequest; }

    // The writer that SIGUSR1 opens anew; none when the log is on standard output.
    void ReopenOnSignal(CLogWriter& log, bool bOnStdout) {
        m_pReopened = bOnStdout ? nullptr : &log;
    }

    // Opens the log anew if SIGUSR1 came; never waits. Standard output cannot be opened anew:
    // that is said once.
    void TakeReopen();
    // The program is to end: a reader that has stopped reading holds it only briefly.
    void Ending();
    bool Changed() const { return m_bChanged.load(std::memory_order_acquire); }

    // Tells what has changed. Returns false when a file can never be written again (standard
    // output is a pipe that nobody reads any more): the program then ends.
    bool Check();

    // The last word: how much was lost in the whole run. Returns the exit status it calls for.
    int Final();

private:
    struct Watched {
        CLogWriter* writer;
        Names names;
        CLogHealthNews news; // each failure told once, and its end
        bool endTold = false;
    };

    bool Check(Watched& w);

    CStatusLine& m_status;
    std::vector<Watched> m_watched;
    platform::CWakeup m_wake;
    const platform::Waitable m_reopenRequest;
    const std::u16string m_programName;
    CLogWriter* m_pReopened = nullptr;
    bool m_bReopenTold = false;
    std::atomic<bool> m_bChanged{false};
};
