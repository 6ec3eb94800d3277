// The one place that opens the outputs of a run: the log, the pcap file, the metrics file and its
// temporary files, Wireshark's capture FIFO, standard output taken as an output, and the tap's
// socket. It knows every output of the run, the capture that a replay reads and the port that a
// monitor listens to, and holds one rule for all of them:
//
// - no two of them are one file, and no output is the replay's capture or the port: the same
//   device and inode (for a device, the same device number), or the same path once links are
//   followed (also for a file that does not exist yet);
// - an output is only what its kind allows (OutputAllows): a regular file, a FIFO, a pipe or a
//   socket, never a terminal or another device (the log on standard output may be the terminal
//   that the program was started on, and a log or pcap file may be a device that keeps nothing:
//   /dev/null, and /dev/zero and /dev/full on Linux);
// - a file replaced whole is written to a temporary file of a unique name in its folder, made
//   with O_EXCL and O_NOFOLLOW, and renamed over it;
// - nothing is opened in a way that blocks (a FIFO is opened with O_NONBLOCK), so that a signal
//   always ends the program.
//
// Check says what breaks the rule at the start. A call that opens or replaces an output later
// checks again what the name leads to now: a breach found then fails that call with kOutputRefused
// and is told once through the breach listener; the other outputs go on.
//
// Thread-safe: the log's and the pcap file's flusher threads open their files through it while the
// main thread replaces the metrics file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// What a file may be to serve as an output of some kind.
enum OutputAllows : unsigned {
    kAllowRegular = 1u << 0,
    kAllowFifo = 1u << 1,
    kAllowPipe = 1u << 2, // an unnamed pipe, given as standard output
    kAllowSocket = 1u << 3,
    kAllowTerminal = 1u << 4, // only the terminal of standard output, for a person to read
    kAllowNull = 1u << 5,     // a device that keeps nothing (/dev/null, /dev/zero, /dev/full)
};

// The error of a call refused by the rule (an errno is positive on Linux; a Windows error code
// never reaches this value).
inline constexpr int kOutputRefused = -31000;

// The platform's identity of a file: device and inode on Linux (the device number itself for a
// device node), the volume and file index on Windows.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool known = false;
    bool operator==(const FileIdentity& o) const {
        return known && o.known && device == o.device && inode == o.inode;
    }
};

// What a file is, as the rule sees it.
enum class FileKind { Missing, Regular, Fifo, Pipe, Socket, Terminal, Null, OtherDevice, Folder };

class CRunOutputs {
public:
    using Id = int;

    CRunOutputs() = default;
    CRunOutputs(const CRunOutputs&) = delete;
    CRunOutputs& operator=(const CRunOutputs&) = delete;

    // An output at a path; role names it in messages ("the log", "the pcap file", ...). The path
    // is byte for byte as the file system takes it (UTF-8 on Windows).
    Id AddPath(std::string role, std::string path, unsigned allows);
    // Standard output taken as an output (the log or the pcap file of "-").
    Id AddStandardOutput(std::string role, unsigned allows);
    // The tap's Unix socket at path: the tap binds it, after PrepareSocket.
    Id AddSocket(std::string role, std::string path);
    // What the run reads and may never write: the replay's capture ("-": standard input), the
    // monitored port's device path.
    void AddInput(std::string role, std::string path);

    // The first breach of the rule among what was added, as a message that names both files;
    // empty when there is none.
    std::string Check();

    // Opens the output at its path for appending (the log, the pcap file), not blocking, and
    // creates a file that is not there. Returns the descriptor (on Windows a HANDLE), or -1 with
    // *pError set: an errno, or kOutputRefused when the name now leads to what the rule refuses.
    // *pRegular says whether it is a regular file.
    intptr_t OpenAppend(Id id, int* pError, bool* pRegular);
    // Opens Wireshark's capture FIFO for writing, not blocking: -1 with ENXIO until its reader is
    // there; kOutputRefused for anything but a FIFO, which is left unopened when it is one.
    intptr_t OpenFifo(Id id, int* pError);
    // Replaces the output's content whole with text (the metrics file), readable by everyone.
    // 0, an errno (or Windows error), or kOutputRefused.
    int ReplaceWhole(Id id, std::string_view text);
    // Before the tap binds its socket: 0 when nothing is at the path, or a socket (a stale one,
    // which is removed); kOutputRefused for anything else, or an errno.
    int PrepareSocket(Id id);
    // After the tap has bound its socket: the socket's file is then one of the run's outputs.
    void NoteBound(Id id);

    const std::string& Path(Id id) const;
    // The breach that the last refused call for id found, naming both files.
    std::string LastBreach(Id id) const;

    // Hears of a breach found after the start, once for each output until a call for it works
    // again. It must not call back into this object. nullptr for none.
    void SetBreachListener(std::function<void(const std::string&)> listener);

private:
    struct Entry {
        std::string role;
        std::string path;    // empty for a standard stream
        int stream = -1;     // 0 or 1 for standard input or output
        unsigned allows = 0; // 0 for an input
        bool bInput = false;
        bool bReplaced = false; // replaced whole: its own path may be renamed over
        FileIdentity opened;    // what was opened or written for it last
        std::string breach;     // the last breach found for it
        bool bTold = false;
    };

    // How the entry is named in a message: "the log /tmp/a.txt", "standard output".
    static std::string Name(const Entry& e);
    // The rule for e as its name stands now: empty, or the breach. Lock held.
    std::string BreachLocked(size_t index, FileKind kind, const FileIdentity& id) const;
    // Records a breach found after the start and tells it once; returns kOutputRefused.
    int RefuseLocked(std::unique_lock<std::mutex>& lock, size_t index, std::string breach);
    // A call for the entry worked: a breach is told again when it comes back.
    void WorkedLocked(size_t index, const FileIdentity& id);
    Id Add(Entry entry);

    // The platform's half.
    // What path (followed through links) leads to now, and its identity.
    static FileKind KindAt(const std::string& path, FileIdentity* pId);
    static FileKind KindOfStream(int stream, FileIdentity* pId);
    // The path made absolute, with every link in the part that exists followed.
    static std::string Resolved(const std::string& path);
    // Whether kind is allowed by allows, for an output named by path or a standard stream.
    static bool Allowed(FileKind kind, unsigned allows);
    static const char* KindText(FileKind kind);

    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::function<void(const std::string&)> m_listener;
};
