// The packets as a capture for Wireshark: a classic pcap file (nanosecond time stamps, link type
// 147, LINKTYPE_USER0, a private link type) with one record for every packet that the log
// reports, in the same order. A record's data is a 4-byte header, then the packet's stored bytes
// as the report shows them in hexadecimal, "~~" included:
//
//   byte 0     version, 1
//   byte 1     flags: bit 0 the packet was cut at the length limit, not closed by "~";
//              bit 1 a line error or break was marked on one of its bytes (--mark-errors)
//   bytes 2-3  the number of stored bytes, big-endian
//
// The time stamp is the UTC instant at which the closing byte was handled, the same instant as
// the report's local time. tools/wireshark/varum2.lua dissects the records.
//
// The records go through a log writer of their own, in its binary form, so the pcap file shares
// the log's behaviour: the reader thread only fills a buffer and a flusher thread writes it out
// at once (kFlushGap apart on a busy line); records are whole in the file (a write cut short is
// taken back), so a killed monitor leaves a file that readers take up to its last record; failures
// show in the health, with the bytes lost, and a file removed while it is written is made anew,
// header first.
#pragma once

#include "app/LogWriter.h"
#include "line/PacketSink.h"

#include <cstdint>
#include <string>

namespace pcap {

constexpr uint32_t kMagicNanoseconds = 0xA1B23C4D;
constexpr uint32_t kLinkTypeUser0 = 147;
constexpr uint32_t kSnapLength = 65535;
constexpr size_t kFileHeaderSize = 24;
constexpr size_t kRecordHeaderSize = 16;
constexpr uint8_t kVersion = 1;
constexpr size_t kPacketHeaderSize = 4;
constexpr uint8_t kFlagCut = 0x01;
constexpr uint8_t kFlagLineError = 0x02;

// The file header, in the machine's byte order as pcap wants it.
std::string FileHeader();
// One whole record (record header, packet header, bytes) for a packet, in out.
void Record(const PacketRecord& packet, std::string& out);

} // namespace pcap

class CPcapWriter final : public CPacketSink {
public:
    CPcapWriter();
    CPcapWriter(const CPcapWriter&) = delete;
    CPcapWriter& operator=(const CPcapWriter&) = delete;

    // The file, byte for byte as the file system takes it: emptied when it is first opened.
    void SetPath(std::string path) { m_writer.SetLogPath(std::move(path)); }
    // The file is output id of outputs (RunOutputs.h), which must outlive the writer.
    void SetOutput(CRunOutputs& outputs, CRunOutputs::Id id) { m_writer.SetOutput(outputs, id); }
    // Writes to an already open descriptor (standard output, a pipe to Wireshark) instead.
    void UseDescriptor(int fd) { m_writer.UseDescriptor(fd); }

    // Opens the file now and writes the file header. Returns the health after it.
    LogHealth Open() { return m_writer.TryOpen(); }

    // On the reader thread: the packet's record goes into the buffer.
    void WritePacket(const PacketRecord& packet) override;

    // The writer underneath, for its health, its listener, the end of the program and Close.
    CLogWriter& Writer() { return m_writer; }

private:
    CLogWriter m_writer;
    std::string m_record; // the reader thread's, kept to spare an allocation per packet
};
