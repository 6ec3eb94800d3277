// A read-only tap on a running monitor: a Unix stream socket on which any number of readers, up to
// kMaxReaders at once, get the run's packets live as a pcap stream. Each reader that connects gets
// the pcap file header (pcap::FileHeader, link type 147, the same as --pcap's), then the record
// of every packet reported from that moment on, byte for byte as --pcap writes it.
//
// A reader never slows the port, the log, the metrics or the other readers. The reader thread
// only copies each record into every reader's queue under a short lock, and never waits:
//   - each reader has a queue of kQueueBytes beyond what its socket's buffer holds; a record that
//     does not fit is dropped whole for that reader, and counted;
//   - a reader is behind from the first record dropped for it until its queue is empty again; a
//     reader that stays behind for kBehindLimit is disconnected, and counted.
// Nothing that comes in through the socket is read: each reader's socket is shut for reading as
// it is accepted, so its writes fail, and nothing a reader does reaches the port.
//
// Who may read: the socket is made with mode 0600 (its owner; root always may), or 0660 with the
// group given to Open, whose members may read too. It is ready for readers only once its mode and
// group are set. Linux only: Open fails with ENOTSUP elsewhere.
#pragma once

#include "line/PacketSink.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// What the tap counts, since Open.
struct TapCounts {
    int64_t nReaders = 0;        // connected now
    int64_t nDroppedRecords = 0; // records dropped for readers that were behind
    int64_t nDisconnected = 0;   // readers disconnected for staying behind
    int64_t nRefused = 0;        // readers refused because kMaxReaders were connected
    int64_t nReadersServed = 0;  // readers accepted
};

// How much a reader may lag; the defaults are the rule above. Tests make them small.
struct TapLimits {
    size_t queueBytes = 128 * 1024;
    std::chrono::milliseconds behindLimit{10000};
};

class CTapServer final : public CPacketSink {
public:
    static constexpr size_t kMaxReaders = 32;

    explicit CTapServer(TapLimits limits = {});
    // Closes the tap (Close).
    ~CTapServer();
    CTapServer(const CTapServer&) = delete;
    CTapServer& operator=(const CTapServer&) = delete;

    // Makes the socket at path and serves readers from now on. A socket left there by a monitor
    // that has ended is replaced; one that a running monitor serves is not (EADDRINUSE). group,
    // when not empty, is the group whose members may read (the process must be root or in it).
    // 0, or the error number; *pWhat then says which step failed ("group varum2tap", say).
    int Open(const std::string& path, const std::string& group, std::string* pWhat = nullptr);
    // Disconnects every reader (each sees the end of the stream after the records it was sent),
    // removes the socket and stops serving. Nothing when not open.
    void Close();
    bool IsOpen() const;
    const std::string& Path() const { return m_strPath; }

    // On the reader thread: the packet's record goes into every reader's queue.
    void WritePacket(const PacketRecord& packet) override;

    TapCounts Counts() const;

    // The implementation, per platform.
    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
    std::string m_strPath;
};

// Where the desktop program and other monitors of a user put their taps, so that the extcap
// finds them: $XDG_RUNTIME_DIR/varum2mon; empty where there is none (Windows, or no such
// variable).
std::string UserTapFolder();
// The tap of a monitor of port in folder: FOLDER/NAME.tap, with every '/' of the port's name
// (pts/3, serial/by-id/...) made a '-'.
std::string UserTapPath(const std::string& folder, const std::string& port);
