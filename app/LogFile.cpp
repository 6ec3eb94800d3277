#include "app/LogFile.h"

#include "app/MonitorText.h"
#include "line/SystemTime.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace {

// The writer's own line after text was lost, in the file's form. Its five "@" stand out from
// every other line of the log.
std::string LossLine(uint64_t lost, int error, bool bInUse) {
    SYSTEMTIME t{};
    systime::GetLocalTime(&t);
    char line[512];
    const int n = std::snprintf(
        line, sizeof line,
        "\r\n@@@@@ %02d:%02d:%02d.%03d %" PRIu64 " bytes of log text lost: %s @@@@@\r\n", t.wHour,
        t.wMinute, t.wSecond, t.wMilliseconds, lost, LogReasonText(error, bInUse).c_str());
    return std::string(line, std::min(static_cast<size_t>(std::max(n, 0)), sizeof line - 1));
}

} // namespace

std::string LogReasonText(int error, bool bInUse) {
    if (bInUse) {
        return "in use by another monitor";
    }
    if (error == ETIMEDOUT) { // how WaitWritable gives up on a reader that stopped reading
        return "its reader stopped taking text";
    }
    if (error == kLogFellBehind) {
        return "not taken as fast as it came";
    }
    if (error == kOutputRefused) {
        return "its name leads to a device or to another file of this run, which is never written";
    }
    if (error == 0) {
        return "unknown reason";
    }
    return GetErrnoTextLocal(error);
}

void CLogFile::SetPath(std::string path) {
    m_strPath = std::move(path);
    m_ownOutputs = std::make_unique<CRunOutputs>();
    m_pOutputs = m_ownOutputs.get();
    m_nOutput =
        m_ownOutputs->AddPath("the log", m_strPath, kAllowRegular | kAllowFifo | kAllowNull);
}

void CLogFile::SetOutput(CRunOutputs& outputs, CRunOutputs::Id id) {
    m_strPath = outputs.Path(id);
    m_ownOutputs.reset();
    m_pOutputs = &outputs;
    m_nOutput = id;
}

LogPending NextPending(LogPending pending, const LogOutcome& out) {
    const uint64_t lost = out.lostBefore + out.lostAfter;
    pending.bytes =
        (out.lossLine ? 0 : pending.bytes + out.lostBefore) + out.lostAfter + out.untold;
    if ((lost > 0 || out.untold > 0) && out.error != 0) {
        pending.error = out.error;
        pending.inUse = out.inUse;
    } else if (out.untold > 0 && pending.error == 0) {
        pending.error = kLogFellBehind;
    }
    return pending;
}

void CLogFile::SetBinary(std::string prologue) {
    m_bBinary = true;
    m_strPrologue = std::move(prologue);
    m_bEmptyOnOpen = m_nFd < 0;
    m_bNeedPrologue = m_nFd >= 0;
}

void CLogFile::EndWithin(std::chrono::milliseconds grace) {
    const auto deadline = (std::chrono::steady_clock::now() + grace).time_since_epoch().count();
    auto current = m_endDeadline.load();
    while ((current == 0 || deadline < current) &&
           !m_endDeadline.compare_exchange_weak(current, deadline)) {
    }
    WakeWaitingWrite();
}

void CLogFile::TakeDescriptor(int fd, bool bOwned, CLogTerminal* pTerminal) {
    m_nFd = fd;
    m_bOwnsFd = bOwned;
    m_bFromPath = false;
    m_bRegular = false; // not ours to cut back
    m_bEverOpened = true;
    m_bNeedPrologue = m_bBinary;
    m_pTerminal = pTerminal;
}

int CLogFile::OpenFailed(int error, bool bInUse) {
    m_nOpenError = error;
    m_bOpenInUse = bInUse;
    m_bLeftAlone = m_bLeftAlone || m_bEmptyOnOpen;
    return error;
}

void CLogFile::TakeOpenedFile(int fd, bool bRegular) {
    m_bEmptyOnOpen = false;
    m_nFd = fd;
    m_bOwnsFd = true;
    m_bFromPath = true;
    m_bRegular = bRegular;
    m_nWholeEnd = bRegular ? std::max<int64_t>(FileEnd(), 0) : 0;
    m_bNeedPrologue = m_bBinary && (!bRegular || m_nWholeEnd == 0);
    m_bPrevEndedMid = false;
    m_bEverOpened = true;
    m_nOpenError = 0;
    m_bOpenInUse = false;
}

LogWritten CLogFile::WriteChunk(const char* data, size_t count, const LogMarks& marks,
                                const LogPending& pending, bool bForceOpen) {
    LogWritten written;
    if (marks.reopenAt == kNoMark) {
        written.parts[written.count++] = WritePart(data, count, marks, pending, bForceOpen);
        return written;
    }
    // What came before the reopen goes to the file that is open now: it ends with a whole text.
    LogPending next = pending;
    if (marks.reopenAt > 0) {
        LogMarks before;
        before.firstEnd = std::min(marks.firstEnd, marks.reopenAt);
        before.lastEnd = marks.reopenAt;
        const LogOutcome out = WritePart(data, marks.reopenAt, before, next, bForceOpen);
        written.parts[written.count++] = out;
        next = NextPending(next, out);
    }
    if (!m_strPath.empty() && (m_nFd < 0 || m_bRegular)) {
        // A file of our own, or none open: close it and open the path as it is now. The reopen
        // line goes first, alone, so that it starts the new file even when a loss line follows.
        Close();
        m_bPrevEndedMid = false;
        m_bSkipHead = false; // nothing of a torn text is in this buffer
        LogMarks line;
        line.firstEnd = line.lastEnd = marks.reopenEnd - marks.reopenAt;
        const LogOutcome out = WritePart(data + marks.reopenAt, marks.reopenEnd - marks.reopenAt,
                                         line, LogPending{}, true);
        written.parts[written.count++] = out;
        next = NextPending(next, out);
    }
    // Otherwise (standard output, a FIFO, a device) the file stays and the line is left out.
    // What follows the line goes where the line went; it starts with a whole text.
    LogMarks after;
    after.firstEnd = after.lastEnd = marks.lastEnd - marks.reopenEnd;
    after.endsMidText = marks.endsMidText;
    after.droppedAfter = marks.droppedAfter;
    written.parts[written.count++] =
        WritePart(data + marks.reopenEnd, count - marks.reopenEnd, after, next, false);
    return written;
}

LogOutcome CLogFile::WritePart(const char* data, size_t count, const LogMarks& marks,
                               const LogPending& pending, bool bForceOpen) {
    LogOutcome out;
    out.untold = marks.droppedAfter; // until its loss line is written
    if (!EnsureOpen(out, bForceOpen)) {
        out.lostBefore = count;
        if (count > 0) {
            m_bSkipHead = marks.endsMidText;
        }
        return out;
    }
    const size_t begin = SkipTornHead(count, marks, out);
    if (begin == kNoMark) {
        out.lostBefore = count;
        out.error = pending.error;
        out.inUse = pending.inUse;
        return out;
    }
    // What goes before the text: a binary file's prologue when the file is new, or in a text
    // file the line that tells of lost text.
    std::string line;
    if (m_bNeedPrologue) {
        line = m_strPrologue;
    } else if (!m_bBinary && pending.bytes + out.lostBefore > 0) {
        line = LossLine(pending.bytes + out.lostBefore, pending.error, pending.inUse);
    }
    // After the text, in a text file, the line that tells of text dropped after it.
    const std::string tail = !m_bBinary && marks.droppedAfter > 0
                                 ? LossLine(marks.droppedAfter, kLogFellBehind, false)
                                 : std::string();
    if (line.empty() && tail.empty() && count == begin) {
        out.untold = 0; // a binary file's drop: counted, and told nowhere in the file
        return out;     // nothing went to the file: no sign that writing works (again)
    }
    WriteWhole({line, tail}, data + begin, count - begin, begin, marks, out);
    return out;
}

bool CLogFile::EnsureOpen(LogOutcome& out, bool bForceOpen) {
    // A file of our own that was removed (its folder with it, maybe) still takes text that
    // nobody will ever see: let it go, and open the path anew at once.
    if (m_nFd >= 0 && m_bRegular && FileWasRemoved()) {
        Close();
        m_bSkipHead = m_bSkipHead || m_bPrevEndedMid;
        m_bPrevEndedMid = false;
        bForceOpen = true;
    }
    if (m_nFd < 0) {
        if (bForceOpen || std::chrono::steady_clock::now() >= m_nextOpen) {
            out.error = Open(&out.inUse);
            out.opened = out.error == 0;
        } else {
            out.error = m_nOpenError;
            out.inUse = m_bOpenInUse;
        }
    }
    return m_nFd >= 0;
}

size_t CLogFile::SkipTornHead(size_t count, const LogMarks& marks, LogOutcome& out) {
    if (!m_bSkipHead || count == 0) {
        return 0;
    }
    if (marks.firstEnd == kNoMark) {
        return kNoMark;
    }
    m_bSkipHead = false;
    out.lostBefore = marks.firstEnd;
    return marks.firstEnd;
}

void CLogFile::WriteWhole(const Lines& lines, const char* text, size_t n, size_t begin,
                          const LogMarks& marks, LogOutcome& out) {
    const std::string& line = lines.head;
    Attempt attempt;
    attempt.lineSize = line.size();
    attempt.textSize = n;
    attempt.tailSize = lines.tail.size();
    attempt.begin = begin;
    attempt.bStartsMidText = begin == 0 && m_bPrevEndedMid;
    attempt.start = m_bRegular ? FileEnd() : 0;
    Part parts[kMaxParts];
    int nParts = 0;
    if (!line.empty()) {
        parts[nParts++] = {line.data(), line.size()};
    }
    if (n > 0) {
        parts[nParts++] = {text, n};
    }
    if (!lines.tail.empty()) {
        parts[nParts++] = {lines.tail.data(), lines.tail.size()};
    }
    if (m_pTerminal != nullptr) {
        m_pTerminal->BeforeLogText();
    }
    size_t done = 0;
    const int error = WriteParts(parts, nParts, &done);
    if (m_pTerminal != nullptr) {
        m_pTerminal->AfterLogText();
    }
    if (error == 0) {
        Wrote(attempt, marks, out);
    } else {
        out.error = error;
        WriteFailed(attempt, done, marks, out);
    }
}

void CLogFile::Wrote(const Attempt& a, const LogMarks& marks, LogOutcome& out) {
    out.written = true;
    out.lossLine = a.lineSize > 0 && !m_bBinary;
    out.untold = 0;
    m_bNeedPrologue = false;
    if (m_bRegular && a.start >= 0) {
        if (!marks.endsMidText) {
            m_nWholeEnd = a.start + static_cast<int64_t>(a.lineSize + a.textSize + a.tailSize);
        } else if (marks.lastEnd != kNoMark && marks.lastEnd > a.begin) {
            m_nWholeEnd = a.start + static_cast<int64_t>(a.lineSize + (marks.lastEnd - a.begin));
        }
    }
    m_bPrevEndedMid = marks.endsMidText;
}

void CLogFile::WriteFailed(const Attempt& a, size_t done, const LogMarks& marks, LogOutcome& out) {
    // A disk that filled up half-way: nothing may stay half-written. A regular file is cut back
    // to the end of its last whole text; elsewhere what went out stays.
    bool bCut = false;
    if (m_bRegular && a.start >= 0) {
        const int64_t cut = a.bStartsMidText ? std::min(m_nWholeEnd, a.start) : a.start;
        if (CutBack(cut)) {
            bCut = true;
            out.lostAfter = a.textSize + static_cast<size_t>(a.start - cut);
        }
    }
    if (!bCut) {
        const size_t textDone = std::min(done > a.lineSize ? done - a.lineSize : 0, a.textSize);
        out.lostAfter = a.textSize - textDone;
        out.lossLine = a.lineSize > 0 && done >= a.lineSize && !m_bBinary;
        m_bNeedPrologue = m_bNeedPrologue && done < a.lineSize;
    }
    m_bSkipHead = marks.endsMidText;
    m_bPrevEndedMid = false;
    if (out.error == EPIPE && m_bFromPath) {
        // A FIFO named by its path whose reader has gone: let it go, so that it is opened again
        // at the retry pace, and written to again once a new reader opens it.
        Close();
    }
}
