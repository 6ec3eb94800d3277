// Where the decoder hands every packet that it reports, beside the report in the log: the same
// stored bytes, how the packet ended, and the instant at which its closing byte was handled (the
// report's time stamp is that instant in local time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct PacketRecord {
    timespec time{};               // the system clock (UTC) when the closing byte was handled
    const uint8_t* data = nullptr; // the stored bytes, "~~" header included, escapes decoded
    size_t size = 0;
    bool cut = false;       // ended at the length limit, not by a closing "~"
    bool lineError = false; // a line error or break was marked on one of its bytes
};

class CPacketSink {
public:
    // On the reader thread, once per reported packet, in order. It must return soon: it buffers
    // the record rather than wait for a disk or a pipe. The bytes are valid during the call only.
    virtual void WritePacket(const PacketRecord& record) = 0;

protected:
    CPacketSink() = default;
    ~CPacketSink() = default;
    CPacketSink(const CPacketSink&) = default;
    CPacketSink& operator=(const CPacketSink&) = default;
};
