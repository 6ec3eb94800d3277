// The messages about the port on standard error: its loss, its return and the failures to reopen
// it, each said once, and the line errors that the driver counted.
#pragma once

#include "app/MonitorSession.h"
#include "cli/StatusLine.h"

#include <chrono>
#include <cstdint>
#include <string>

// How often, at most, the line errors are told on standard error when it is no terminal (the
// journal of a service, say): a noisy line must not flood it.
constexpr int kErrorReportMs = 60000;

class CPortEvents {
public:
    // port: the name given; devicePath: the path that it was opened through at the start.
    // bReconnect: a lost port is waited for.
    CPortEvents(CStatusLine& status, std::string port, std::string devicePath, bool bReconnect)
        : m_status(status), m_port(std::move(port)), m_devicePath(std::move(devicePath)),
          m_bReconnect(bReconnect) {}

    // Says what became of the port since the last look, in the order it happened: a loss and
    // its return between two looks are both said.
    void SayLineEvents(const LineStatus& line);
    // Whether a loss has been said.
    bool LossSaid() const { return m_nLosses > 0; }

    // Tells the line errors that the driver counted since the start, when they grew since they
    // were last told and kErrorReportMs have passed since then (bFinal: whatever the time).
    void SayLineErrors(CMonitorSession& session, bool bFinal);

private:
    CStatusLine& m_status;
    const std::string m_port;
    const std::string m_devicePath;
    const bool m_bReconnect;
    // What has been said, so that each loss, return, reopen failure and port that fails each
    // time it is opened is said once.
    int64_t m_nLosses = 0;
    int64_t m_nReturns = 0;
    int64_t m_nReopenFailures = 0;
    int64_t m_nFailsAtOnce = 0;
    // The line errors last told, and when.
    LineErrorCounts m_toldErrors;
    std::chrono::steady_clock::time_point m_toldAt{};
};
