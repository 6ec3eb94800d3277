/*
 * Keeps every output and input of a run as an entry in one vector, guarded by a mutex; an Id is
 * the entry's index. Check runs the rule once over all entries, comparing each pair by identity
 * and by resolved path. For later calls, BreachLocked compares one entry against the others as
 * they stand now. RefuseLocked records a breach and tells it once, and WorkedLocked stores what
 * was opened and clears that once-told state.
 */
#include "app/RunOutputs.h"

#include <utility>

CRunOutputs::Id CRunOutputs::Add(Entry entry) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back(std::move(entry));
    // No member removes entries, so an Id stays a valid index for the object's life.
    return static_cast<Id>(m_entries.size() - 1);
}

CRunOutputs::Id CRunOutputs::AddPath(std::string role, std::string path, unsigned allows) {
    Entry e;
    e.role = std::move(role);
    e.path = std::move(path);
    e.allows = allows;
    return Add(std::move(e));
}

CRunOutputs::Id CRunOutputs::AddStandardOutput(std::string role, unsigned allows) {
    Entry e;
    e.role = std::move(role);
    // Stream 1 marks standard output: the path stays empty, and kind and identity come from the
    // descriptor.
    e.stream = 1;
    e.allows = allows;
    return Add(std::move(e));
}

CRunOutputs::Id CRunOutputs::AddSocket(std::string role, std::string path) {
    return AddPath(std::move(role), std::move(path), kAllowSocket);
}

void CRunOutputs::AddInput(std::string role, std::string path) {
    Entry e;
    e.role = std::move(role);
    e.bInput = true;
    // "-" names standard input as stream 0, with no path.
    if (path == "-") {
        e.stream = 0;
    } else {
        e.path = std::move(path);
    }
    Add(std::move(e));
}

const std::string& CRunOutputs::Path(Id id) const {
    std::lock_guard lock(m_mutex);
    return m_entries[static_cast<size_t>(id)].path;
}

std::string CRunOutputs::LastBreach(Id id) const {
    std::lock_guard lock(m_mutex);
    return m_entries[static_cast<size_t>(id)].breach;
}

void CRunOutputs::SetBreachListener(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(m_mutex);
    m_listener = std::move(listener);
}

std::string CRunOutputs::Name(const Entry& e) {
    if (e.stream == 0) {
        return e.role + " on standard input";
    }
    if (e.stream == 1) {
        return e.role + " on standard output";
    }
    // An empty path shows as '' so the message still names something.
    return e.role + " " + (e.path.empty() ? std::string("''") : e.path);
}

const char* CRunOutputs::KindText(FileKind kind) {
    switch (kind) {
    case FileKind::Missing:
        return "missing";
    case FileKind::Regular:
        return "a regular file";
    case FileKind::Fifo:
        return "a FIFO";
    case FileKind::Pipe:
        return "a pipe";
    case FileKind::Socket:
        return "a socket";
    case FileKind::Terminal:
        return "a terminal";
    case FileKind::Null:
        return "a device that keeps nothing";
    case FileKind::OtherDevice:
        return "a device";
    case FileKind::Folder:
        return "a folder";
    }
    return "unknown";
}

bool CRunOutputs::Allowed(FileKind kind, unsigned allows) {
    switch (kind) {
    // Pipe also passes under kAllowFifo, so any output allowed a FIFO may be a pipe.
    case FileKind::Missing: // made as a regular file, or its open says why not
    case FileKind::Folder:  // its open says why not
        return true;
    case FileKind::Regular:
        return (allows & kAllowRegular) != 0;
    case FileKind::Fifo:
        return (allows & kAllowFifo) != 0;
    case FileKind::Pipe:
        return (allows & (kAllowPipe | kAllowFifo)) != 0;
    case FileKind::Socket:
        return (allows & kAllowSocket) != 0;
    case FileKind::Terminal:
        return (allows & kAllowTerminal) != 0;
    case FileKind::Null:
        return (allows & kAllowNull) != 0;
    case FileKind::OtherDevice:
        return false;
    }
    return false;
}

std::string CRunOutputs::BreachLocked(size_t index, FileKind kind, const FileIdentity& id) const {
    const Entry& e = m_entries[index];
    // Inputs carry allows 0, so the kind test is skipped for them.
    if (!e.bInput && !Allowed(kind, e.allows)) {
        return Name(e) + " is " + KindText(kind) + ", which " + e.role + " may not be";
    }
    // Without a known identity there is nothing to compare.
    if (kind == FileKind::Null || !id.known) {
        return {}; // it keeps nothing: any number of outputs may go there
    }
    for (size_t j = 0; j < m_entries.size(); ++j) {
        const Entry& o = m_entries[j];
        // Two inputs may be one file: only a write can clash.
        if (j == index || (o.bInput && e.bInput)) {
            continue;
        }
        // The identity recorded at the last open or write counts first; otherwise a stream is
        // looked at through its descriptor, and a path by stat, unless the entry is replaced
        // whole.
        FileIdentity other = o.opened;
        if (!other.known) {
            if (o.stream >= 0) {
                KindOfStream(o.stream, &other);
            } else if (!o.path.empty() && !o.bReplaced) {
                KindAt(o.path, &other);
            }
        }
        if (other == id) {
            return o.bInput ? Name(e) + " is " + Name(o) + ", which this run only reads"
                            : Name(e) + " is the same file as " + Name(o);
        }
    }
    return {};
}

std::string CRunOutputs::Check() {
    std::lock_guard lock(m_mutex);
    // ids and resolved run parallel to m_entries; resolved stays empty for streams and devices
    // that keep nothing.
    std::vector<FileIdentity> ids(m_entries.size());
    std::vector<std::string> resolved(m_entries.size());
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const Entry& e = m_entries[i];
        const FileKind kind =
            e.stream >= 0 ? KindOfStream(e.stream, &ids[i]) : KindAt(e.path, &ids[i]);
        if (!e.bInput && !Allowed(kind, e.allows)) {
            return Name(e) + " is " + KindText(kind) + ", which " + e.role + " may not be";
        }
        if (kind == FileKind::Null) {
            // An unknown identity never compares equal, so any number of outputs may share
            // /dev/null.
            ids[i].known = false; // shared by nature
        } else if (e.stream < 0 && !e.path.empty()) {
            resolved[i] = Resolved(e.path);
        }
    }
    // Each pair is visited once (i before j), and the first breach found is returned.
    for (size_t j = 1; j < m_entries.size(); ++j) {
        for (size_t i = 0; i < j; ++i) {
            const Entry& a = m_entries[i];
            const Entry& b = m_entries[j];
            if (a.bInput && b.bInput) {
                continue;
            }
            // Paths catch files that do not exist yet, whose identities are unknown: "log.txt" and
            // "./log.txt" resolve alike.
            const bool samePath = !resolved[i].empty() && resolved[i] == resolved[j];
            if (samePath || ids[i] == ids[j]) {
                return a.bInput ? Name(b) + " is " + Name(a) + ", which this run only reads"
                                : Name(b) + " is the same file as " + Name(a) +
                                      ": give each output a file of its own";
            }
        }
    }
    return {};
}

int CRunOutputs::RefuseLocked(std::unique_lock<std::mutex>& lock, size_t index,
                              std::string breach) {
    Entry& e = m_entries[index];
    e.breach = std::move(breach);
    if (!e.bTold && m_listener) {
        e.bTold = true;
        // The listener and text are copied and the lock is released for the call, then taken back
        // because the caller's unique_lock expects it held.
        const auto listener = m_listener;
        const std::string text = e.breach;
        lock.unlock();
        listener(text);
        lock.lock();
    }
    return kOutputRefused;
}

void CRunOutputs::WorkedLocked(size_t index, const FileIdentity& id) {
    Entry& e = m_entries[index];
    e.opened = id;
    // Clearing bTold means a breach that comes back later is told again.
    e.breach.clear();
    e.bTold = false;
}
