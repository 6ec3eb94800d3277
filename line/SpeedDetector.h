// Finding a line's speed: listen at each of the 15 speeds in turn and score each by the evidence.
//
// The listening is done by a source (CSpeedSource): the port at that speed, or in tests a model
// of a UART receiver. The source hands back what it heard, as the reader would see it: the data
// bytes with the error marks taken out, the marks, the driver's error counts where it keeps any,
// and how long it listened.
//
// The score of a speed, from 0 to 1, is the product of three shares:
// - framing: the share of the bytes that lie inside well-formed packets by the decoder's rules
//   ("~~" header, the five header fields, "}^" and "}]" as the only pairs after a "}", a closing
//   "~" as received, at most 4098 bytes), doubled and capped at 1: once most bytes are in packets
//   the speed reads the packets, and what share it is says more about the line's content (noise,
//   over-long packets, packets cut by the start and end of listening) than about the speed;
// - cleanliness: 1 less the share of bytes with a framing or parity error or a break (the
//   driver's counts, or the marks where it keeps none);
// - rate: the bytes per second against what the speed can carry at 10 bits a byte (8N1), u. Up
//   to capacity (u <= 1.01, leaving 1 % for the clock) the share is min(u, 1): given the rate that
//   arrived, a slower speed that can carry it is the likelier, since its line is the busier. Past
//   capacity the bytes cannot have come at that speed, and the share falls as (u / 1.01)^-20.
// A speed wins clearly when it shows at least 2 well-formed packets, at least 20 % of its bytes
// lie in them, and the best speed outside its UART tolerance (4 %) scores at most half as much.
#pragma once

#include "line/ErrorMarks.h"
#include "line/LineErrors.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// How long to listen at each speed: the dwell, or until enough data bytes arrived.
struct ListenLimits {
    int64_t nDwellMs = 1000;
    size_t nEnoughBytes = 4096;
};

// What was heard at one speed.
struct SpeedSample {
    int nError = 0;             // errno when the port refused the speed or was lost
    bool bLost = false;         // the port went away (nError says how): nothing more is heard
    std::vector<uint8_t> bytes; // the data bytes, as the decoder would receive them
    int64_t nMarkedErrors = 0;  // error marks: bytes with a framing or parity error
    int64_t nMarkedBreaks = 0;  // break marks
    bool bCounted = false;      // the driver keeps error counts
    LineErrorCounts counts;     // their growth while listening
    double dSeconds = 0.0;      // how long it listened
};

// Gathers the sample of one speed from the chunks as read from the port: takes the error marks
// out (the reader's un-escaping, CErrorMarkDecoder) and keeps the data bytes.
class CSampleCollector {
public:
    explicit CSampleCollector(const ListenLimits& limits) : m_nEnough(limits.nEnoughBytes) {}
    void AddChunk(const uint8_t* pData, size_t nSize);
    bool Enough() const { return m_sample.bytes.size() >= m_nEnough; }
    SpeedSample& Sample() { return m_sample; }

private:
    size_t m_nEnough;
    CErrorMarkDecoder m_marks;
    SpeedSample m_sample;
};

class CSpeedSource {
public:
    // Listens at nSpeed for the dwell or until enough bytes arrived, with the error marks on, and
    // fills *pSample. A speed that cannot be listened to gives a sample with nError set. Returns
    // false when told to stop: the detection ends at once.
    virtual bool Listen(int nSpeed, const ListenLimits& limits, SpeedSample* pSample) = 0;

protected:
    CSpeedSource() = default;
    ~CSpeedSource() = default;
    CSpeedSource(const CSpeedSource&) = default;
    CSpeedSource& operator=(const CSpeedSource&) = default;
};

// One packet as the line's framing cuts a byte stream: by the decoder's rules
// (CVarum2::OnByteReceived), without its texts. The corpus test holds the two to the same cuts.
struct FramedPacket {
    int64_t nRawBytes = 0;   // received from its first header "~" on, escape pairs as two
    int nLength = 0;         // stored, escapes decoded, as the decoder stores it
    bool bClosed = false;    // ended by a "~", not by the length limit
    bool bMalformed = false; // it holds a "}" not followed by "^" or "]", as received
};
void FramePackets(const std::vector<uint8_t>& bytes,
                  const std::function<void(const FramedPacket&)>& onPacket);

// The well-formed packets in a byte stream, and the bytes that they span (from the first header
// "~" to the closing "~", escape pairs counted as received).
struct PacketTally {
    int64_t nPackets = 0;
    int64_t nPacketBytes = 0;
};
PacketTally CountWellFormedPackets(const std::vector<uint8_t>& bytes);

// One speed's evidence and score.
struct SpeedScore {
    int nSpeed = 0;
    int nError = 0; // the sample's; the speed then scores 0
    int64_t nBytes = 0;
    int64_t nPackets = 0;
    int64_t nErrors = 0; // framing, parity and break: the driver's counts, or the marks
    double dPacketShare = 0.0;
    double dUse = 0.0; // bytes per second over what the speed can carry
    double dScore = 0.0;
};

SpeedScore ScoreSample(int nSpeed, const SpeedSample& sample);

enum class SpeedVerdict {
    Clear,       // one speed is clearly best
    TooClose,    // the best one's lead is too small
    NoEvidence,  // bytes arrived, but no speed shows enough well-formed packets
    Silent,      // no byte at any speed
    Interrupted, // told to stop
    PortLost,    // the port went away before every speed was heard: no speed can win
};

struct SpeedDetection {
    SpeedVerdict verdict = SpeedVerdict::Silent;
    std::vector<SpeedScore> ranked; // best first; equal scores by speed
    int nBestSpeed = 0;
    // The best of the speeds outside the best one's UART tolerance, and 1 - its score / the best.
    int nRivalSpeed = 0;
    double dConfidence = 0.0;
    // A speed within the best one's UART tolerance that reads the line about as well (at least
    // half the score); 0 for none. A UART takes such speeds for each other.
    int nTwinSpeed = 0;
    // With PortLost: the speed listened to when the port went away, and the errno that showed it.
    int nLostSpeed = 0;
    int nLostError = 0;
};

// Ranks the scores and gives the verdict.
SpeedDetection JudgeSpeeds(std::vector<SpeedScore> scores);

// Listens at each of the 15 speeds in turn (onListen is told which, before), then judges. A port
// that goes away ends it at once with PortLost: a speed that was not heard in full cannot win,
// and the speeds not heard leave every other one without a rival.
SpeedDetection DetectSpeed(CSpeedSource& source, const ListenLimits& limits,
                           const std::function<void(size_t index, int speed)>& onListen);
