#include "app/MonitorText.h"
#include "cli/Modes.h"
#include "line/LogSink.h"
#include "line/Varum2.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using platform::Waitable;

namespace {

// One replay of a capture: reads it in chunks of the size that a busy port gives and feeds them
// to the decoder, while it watches the end request and the log.
class CReplay {
public:
    CReplay(const Options& options, Waitable endRequest, CLogWatch& watch, CStatusLine& status)
        : m_endRequest(endRequest), m_watch(watch), m_status(status),
          m_name(options.replayPath == "-" ? "standard input" : options.replayPath) {}

    // Decodes all of input. Returns the exit status.
    int Run(platform::CInput& input, CVarum2& decoder);

private:
    enum class Next { Read, Wait, Stop };

    // Waits for input that may stay silent for ever, a signal or the log.
    Next WaitForInput(Waitable ready);
    // Decodes n bytes of m_chunk; log text goes out kBatchBytes of input at a time.
    void Decode(CVarum2& decoder, long long n);
    // The progress bar, on a terminal and for a large capture.
    void ShowProgress(long long total);
    // After a chunk: the end request, SIGUSR1, and the log's health.
    Next AfterChunk();

    static constexpr long long kBatchBytes = 4096;

    std::vector<uint8_t> m_chunk = std::vector<uint8_t>(1 << 16);

    const Waitable m_endRequest;
    CLogWatch& m_watch;
    CStatusLine& m_status;
    const std::string m_name;
    long long m_nDone = 0;
    int m_nShown = -1;
    int m_result = 0;
    bool m_bInterrupted = false;
};

int CReplay::Run(platform::CInput& input, CVarum2& decoder) {
    const long long total = input.Size();
    const bool bShowProgress = total > (1 << 20) && m_status.Enabled();
    for (;;) {
        if (const Waitable ready = input.ReadyWaitable(); ready != platform::kNone) {
            const Next next = WaitForInput(ready);
            if (next != Next::Read) {
                if (next == Next::Stop) {
                    break;
                }
                continue;
            }
        }
        int error = 0;
        bool bRetry = false;
        const long long n = input.Read(m_chunk.data(), m_chunk.size(), &error, &bRetry);
        if (bRetry) {
            continue;
        }
        if (n < 0) {
            m_status.Message("cannot read '%s': %s", m_name.c_str(),
                             GetErrnoTextLocal(error).c_str());
            m_result = 1;
            break;
        }
        if (n == 0) {
            break;
        }
        Decode(decoder, n);
        if (bShowProgress) {
            ShowProgress(total);
        }
        if (AfterChunk() == Next::Stop) {
            break;
        }
    }
    m_status.End();
    if (m_bInterrupted) {
        m_watch.Ending();
        m_status.Message("replay of %s interrupted after %lld bytes", m_name.c_str(), m_nDone);
        m_result = 1;
    }
    return m_result;
}

CReplay::Next CReplay::WaitForInput(Waitable ready) {
    const Waitable waits[4] = {ready, m_endRequest, m_watch.Event(), m_watch.ReopenRequest()};
    const unsigned which = platform::WaitAny(waits, 4, -1);
    if ((which & 2u) != 0 && platform::EndRequested(m_endRequest)) {
        m_bInterrupted = true;
        return Next::Stop;
    }
    if ((which & 4u) != 0 && !m_watch.Check()) {
        m_result = 1;
        return Next::Stop;
    }
    if ((which & 8u) != 0) {
        m_watch.TakeReopen();
    }
    return (which & 1u) != 0 ? Next::Read : Next::Wait;
}

void CReplay::Decode(CVarum2& decoder, long long n) {
    for (long long at = 0; at < n; at += kBatchBytes) {
        const CLogBatchScope batch;
        const long long end = std::min(n, at + kBatchBytes);
        for (long long i = at; i < end; ++i) {
            decoder.OnByteReceived(m_chunk[static_cast<size_t>(i)]);
        }
    }
    m_nDone += n;
}

void CReplay::ShowProgress(long long total) {
    const int percent = static_cast<int>(m_nDone * 100 / total);
    if (percent == m_nShown) {
        return;
    }
    m_nShown = percent;
    const int bar = percent * 40 / 100;
    char text[64];
    std::snprintf(text, sizeof text, "[%.*s%*s] %3d%%", bar,
                  "========================================", 40 - bar, "", percent);
    m_status.Show(text);
}

CReplay::Next CReplay::AfterChunk() {
    if (platform::EndRequested(m_endRequest)) {
        m_bInterrupted = true;
        return Next::Stop;
    }
    m_watch.TakeReopen();
    if (m_watch.Changed() && !m_watch.Check()) {
        m_result = 1;
        return Next::Stop;
    }
    return Next::Read;
}

} // namespace

int RunReplay(const Options& options, Waitable endRequest, CLogWatch& watch, CStatusLine& status,
              CPacketSink* pPcap) {
    platform::CInput input;
    if (const int error = input.Open(options.replayPath); error != 0) {
        status.Message("cannot open '%s': %s", options.replayPath.c_str(),
                       GetErrnoTextLocal(error).c_str());
        return 1;
    }
    CVarum2 decoder;
    decoder.SetPacketSink(pPcap);
    decoder.OnStartReading();
    CReplay replay(options, endRequest, watch, status);
    return replay.Run(input, decoder);
}
