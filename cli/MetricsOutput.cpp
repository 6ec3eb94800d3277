#include "cli/MetricsOutput.h"

#include "app/MonitorText.h"
#include "cli/Platform.h"
#include "line/PortList.h"
#include "line/WideText.h"

#include <algorithm>

CMetricsOutput::CMetricsOutput(const Options& options, CMonitorSession& session, Writers writers,
                               File file, CStatusLine& status)
    : m_status(status) {
    if (options.metricsPath) {
        m_reporter.emplace(session, writers.pLog, writers.pPcap,
                           file.pOutputs != nullptr ? CMetricsFile(*file.pOutputs, file.id)
                                                    : CMetricsFile(*options.metricsPath),
                           options.port, ByIdName(options));
        m_reporter->SetTap(writers.pTap);
    }
}

bool CMetricsOutput::Begin() {
    if (!m_reporter) {
        return true;
    }
    Write();
    return m_nSaidError == 0;
}

void CMetricsOutput::WriteNow() {
    if (m_reporter) {
        Write();
    }
}

void CMetricsOutput::WriteIfDue() {
    if (m_reporter && std::chrono::steady_clock::now() >= m_due) {
        Write();
    }
}

int CMetricsOutput::MsUntilDue() const {
    if (!m_reporter) {
        return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_due - std::chrono::steady_clock::now());
    // Clamped to 0..5000 ms. An overdue write, or m_due still at its default epoch before the
    // first write, gives 0.
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 5000));
}

void CMetricsOutput::WriteLast() {
    if (m_reporter) {
        Write();
    }
}

void CMetricsOutput::Write(const std::optional<MetricsSample>& sample) {
    // Every write, whether it succeeds or fails, restarts the five-second interval.
    m_due = std::chrono::steady_clock::now() + kInterval;
    const int error = sample ? m_reporter->Write(*sample) : m_reporter->Write();
    // An unchanged code, 0 included, says nothing. For example, the codes EACCES, EACCES, 0 give
    // one failure message and then one "written again".
    if (error == m_nSaidError) {
        return;
    }
    if (error == kOutputRefused) {
        // The run's outputs have said why, naming both files.
    } else if (error != 0) {
        m_status.Message("cannot write the metrics file %s: %s", m_reporter->Path().c_str(),
                         GetErrnoTextLocal(error).c_str());
    } else {
        m_status.Message("the metrics file %s is written again", m_reporter->Path().c_str());
    }
    m_nSaidError = error;
}

std::string ByIdName(const Options& options) {
    static constexpr std::string_view kByIdPrefix = "serial/by-id/";
    if (options.port.starts_with(kByIdPrefix)) {
        return options.port.substr(kByIdPrefix.size());
    }
    // Without a slash, find_last_of gives npos and npos + 1 wraps to 0, so "ttyUSB0" stays whole,
    // while "/dev/ttyUSB0" gives "ttyUSB0".
    const std::string kernelName = options.port.substr(options.port.find_last_of('/') + 1);
    const auto aliases = ListSerialAliases(options.byIdFolder);
    const auto it = aliases.find(Utf8ToUtf16(kernelName));
    return it != aliases.end() ? Utf16ToUtf8(it->second) : std::string();
}
