// Hands every packet to two sinks in turn, the pcap file and the tap, say; either may be null.
#pragma once

#include "line/PacketSink.h"

class CPacketTee final : public CPacketSink {
public:
    CPacketTee(CPacketSink* pFirst, CPacketSink* pSecond) : m_pFirst(pFirst), m_pSecond(pSecond) {}

    // The sink to give the reader: one of them alone when the other is null.
    CPacketSink* Sink() {
        return m_pFirst == nullptr ? m_pSecond : m_pSecond == nullptr ? m_pFirst : this;
    }

    void WritePacket(const PacketRecord& packet) override {
        m_pFirst->WritePacket(packet);
        m_pSecond->WritePacket(packet);
    }

private:
    CPacketSink* m_pFirst;
    CPacketSink* m_pSecond;
};
