/*
 * Implements CLogWatch. Each added writer gets a listener that, from the writer's side, sets
 * m_bChanged and raises m_wake. The loop then calls Check, which tells each failure and each
 * recovery once through CLogHealthNews. Final turns the bytes lost over the run into the exit
 * status.
 */
#include "cli/LogWatch.h"

#include <cerrno>
#include <cinttypes>

CLogWatch::~CLogWatch() {
    for (Watched& w : m_watched) {
        // The listeners hold pointers to this object's members, so they are cleared before those
        // members go away.
        w.writer->SetHealthListener(nullptr);
    }
}

void CLogWatch::Add(CLogWriter& writer, Names names) {
    m_watched.push_back({&writer, std::move(names), {}, false});
    // Marks the health at the moment of adding as already told, so only later changes produce
    // messages.
    m_watched.back().news.MarkTold(writer.Health());
    platform::CWakeup* pWake = &m_wake;
    std::atomic<bool>* pChanged = &m_bChanged;
    // Captures pointers to the members rather than this writer. The release store pairs with the
    // acquire load in Changed.
    writer.SetHealthListener([pWake, pChanged] {
        pChanged->store(true, std::memory_order_release);
        pWake->Raise();
    });
}

void CLogWatch::TakeReopen() {
    if (!platform::ReopenRequested(m_reopenRequest)) {
        return;
    }
    if (m_pReopened != nullptr) {
        m_pReopened->Reopen(m_programName);
    } else if (!m_bReopenTold) {
        m_bReopenTold = true;
        m_status.Message("the log is on standard output, which cannot be opened anew: "
                         "SIGUSR1 is ignored");
    }
}

void CLogWatch::Ending() {
    for (Watched& w : m_watched) {
        w.writer->EndWithin(CLogWriter::kEndGrace);
    }
}

bool CLogWatch::Check() {
    // Both flag and wakeup are cleared before the healths are read, so a change arriving during
    // the loop raises them again and is not lost.
    m_bChanged.store(false, std::memory_order_relaxed);
    m_wake.Take();
    bool ok = true;
    for (Watched& w : m_watched) {
        // Check(w) is evaluated first, so every writer is checked even after an earlier one has
        // failed.
        ok = Check(w) && ok;
    }
    return ok;
}

int CLogWatch::Final() {
    int result = 0;
    for (const Watched& w : m_watched) {
        const LogHealth h = w.writer->Health();
        if (h.bytesLost != 0) {
            m_status.Message("%" PRIu64 " bytes of %s were lost (%s): the %s %s is not complete",
                             h.bytesLost, w.names.content, LogFailureReason(h).c_str(),
                             w.names.noun, w.names.name.c_str());
            result = 1;
        }
    }
    return result;
}

bool CLogWatch::Check(Watched& w) {
    const LogHealth h = w.writer->Health();
    const char* noun = w.names.noun;
    const char* name = w.names.name.c_str();
    // A start-time descriptor with no reader is told once and then returns false on every later
    // call. The news is skipped, so this end is never reported as an ordinary failure.
    if (h.Failing() && h.error == EPIPE && w.names.bDescriptor) {
        // Nobody reads standard output any more, and nobody ever will.
        if (!w.endTold) {
            w.endTold = true;
            m_status.Message("the %s %s cannot be written any more: %s", noun, name,
                             LogFailureReason(h).c_str());
        }
        return false;
    }
    const LogNews news = w.news.Take(h);
    if (news.bFailed) {
        m_status.Message("writing the %s %s failed: %s; %s is being lost", noun, name,
                         LogFailureReason(h).c_str(), w.names.content);
    }
    if (news.bRecovered) {
        m_status.Message("the %s %s is written again; %" PRIu64 " bytes of %s were lost", noun,
                         name, h.bytesLost, w.names.content);
    }
    return true;
}
