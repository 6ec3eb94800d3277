#include "app/PcapWriter.h"

#include <cstring>

namespace {

void PutNative(std::string& out, uint32_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

void PutNative16(std::string& out, uint16_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

} // namespace

namespace pcap {

std::string FileHeader() {
    std::string out;
    out.reserve(kFileHeaderSize);
    PutNative(out, kMagicNanoseconds);
    PutNative16(out, 2); // version 2.4
    PutNative16(out, 4);
    PutNative(out, 0); // this zone's offset: always 0, the times are UTC
    PutNative(out, 0); // the accuracy of the time stamps: always 0
    PutNative(out, kSnapLength);
    PutNative(out, kLinkTypeUser0);
    return out;
}

void Record(const PacketRecord& packet, std::string& out) {
    const size_t size = kPacketHeaderSize + packet.size;
    out.clear();
    // Seconds are unsigned 32-bit in the classic format: good until 2106.
    PutNative(out, static_cast<uint32_t>(packet.time.tv_sec));
    PutNative(out, static_cast<uint32_t>(packet.time.tv_nsec));
    PutNative(out, static_cast<uint32_t>(size)); // captured
    PutNative(out, static_cast<uint32_t>(size)); // on the wire
    out += static_cast<char>(kVersion);
    out += static_cast<char>((packet.cut ? kFlagCut : 0) | (packet.lineError ? kFlagLineError : 0));
    out += static_cast<char>((packet.size >> 8) & 0xFF);
    out += static_cast<char>(packet.size & 0xFF);
    out.append(reinterpret_cast<const char*>(packet.data), packet.size);
}

} // namespace pcap

CPcapWriter::CPcapWriter() {
    m_writer.SetBinary(pcap::FileHeader());
}

void CPcapWriter::WritePacket(const PacketRecord& packet) {
    pcap::Record(packet, m_record);
    m_writer.WriteBytes(m_record);
}
