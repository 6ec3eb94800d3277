// What the port reader does alike on every platform.
#include "line/ComPortReader.h"

// Splits on '/' and rejects any component that is exactly "..". So "a/../b" fails while "..x"
// passes. A trailing '/' adds one more pass over an empty component.
bool IsSafePortName(const std::string& name) {
    if (name.empty() || name.front() == '/') {
        return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        if (name.compare(start, end - start, "..") == 0) {
            return false;
        }
        start = end + 1;
    }
    // An embedded NUL would cut the name short once it is passed on as a C string.
    return name.find('\0') == std::string::npos;
}

int64_t CComPortReader::DeliverChunk(const uint8_t* pData, size_t nSize) {
    if (!m_bMarkErrors) {
        for (size_t i = 0; i < nSize; ++i) {
            OnByteReceived(pData[i]);
        }
        return static_cast<int64_t>(nSize);
    }
    // With the marks on, Feed strips them and returns the data-byte count, which can be below
    // nSize.
    return static_cast<int64_t>(m_marks.Feed(
        pData, nSize, [this](uint8_t b) { OnByteReceived(b); },
        [this](uint8_t b, bool bBreak) { OnLineError(b, bBreak); }));
}

ReaderCounters CComPortReader::Counters() {
    std::lock_guard lock(m_csStats);
    return {m_nBytesReceived, m_nWaitCount};
}

ReaderCounters CComPortReader::LastRunCounters() {
    std::lock_guard lock(m_csStats);
    return m_lastRun;
}

void CComPortReader::ResetCountersLocked() {
    // Saves the finished run before zeroing. The caller holds m_csStats, so Counters never sees
    // one counter reset without the other.
    m_lastRun = {m_nBytesReceived, m_nWaitCount};
    m_nWaitCount = 0;
    m_nBytesReceived = 0;
}
