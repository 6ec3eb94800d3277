/*
 * Scores each listened speed and picks a winner. CSampleCollector turns the read chunks into a
 * SpeedSample, and FramePackets cuts its bytes into packets. CountWellFormedPackets keeps the good
 * packets, ScoreSample turns the evidence into a score, and JudgeSpeeds ranks the scores and gives
 * a verdict. DetectSpeed runs this over kLineSpeeds through a CSpeedSource and ends early on a
 * stop or a lost port.
 */
#include "line/SpeedDetector.h"

#include "line/Framing.h"
#include "line/LineSpeeds.h"

#include <algorithm>
#include <cmath>

namespace {

using namespace framing;
constexpr int kShortestPacket = 8; // "~~", the five header fields, the closing "~"

constexpr double kFullShare = 0.5;      // from here on the framing counts in full
constexpr double kRateSlack = 1.01;     // a port's clock and a measured rate differ this much
constexpr double kRateSteepness = 20.0; // how fast the rate share falls past capacity
constexpr double kUartTolerance = 1.04; // speeds this close read each other's bytes
constexpr int64_t kMinPackets = 2;
constexpr double kMinPacketShare = 0.2;
constexpr double kClearConfidence = 0.5; // the rival scores at most half the best

// Example: 56000 and 57600 are within tolerance, since 57600 <= 56000 * 1.04 = 58240.
bool WithinTolerance(int a, int b) {
    return static_cast<double>(std::max(a, b)) <=
           static_cast<double>(std::min(a, b)) * kUartTolerance;
}

} // namespace

void CSampleCollector::AddChunk(const uint8_t* pData, size_t nSize) {
    // Data bytes go into the sample. Each mark is counted as a break or as a framing or parity
    // error, and its byte is not kept.
    m_marks.Feed(
        pData, nSize, [this](uint8_t b) { m_sample.bytes.push_back(b); },
        [this](uint8_t, bool bBreak) {
            if (bBreak) {
                ++m_sample.nMarkedBreaks;
            } else {
                ++m_sample.nMarkedErrors;
            }
        });
}

void FramePackets(const std::vector<uint8_t>& bytes,
                  const std::function<void(const FramedPacket&)>& onPacket) {
    bool inBody = false;
    int stored = 0;         // the decoder's m_nLength
    uint8_t lastStored = 0; // the byte it stored last, decoded
    int64_t raw = 0;        // the bytes received since the first header "~"
    bool pendingBrace = false;
    bool malformed = false;
    for (const uint8_t b : bytes) {
        if (!inBody) {
            if (b == kTilde) {
                // Tildes past the header length leave the count where it is, so a long run of them
                // still opens only one header. raw restarts at the header count.
                if (stored < kHeaderLength) {
                    ++stored;
                    raw = stored;
                }
            } else if (stored == kHeaderLength) {
                inBody = true;
                stored = kHeaderLength + 1;
                lastStored = b;
                raw = stored;
                pendingBrace = b == kBrace;
                malformed = false;
            } else {
                stored = 0;
            }
            continue;
        }
        ++raw;
        if (pendingBrace) {
            pendingBrace = false;
            // A second brace right after the first is itself malformed and starts a new pending
            // pair.
            if (b != kCaret && b != kBracket) {
                malformed = true;
                pendingBrace = b == kBrace;
            }
        } else if (b == kBrace) {
            pendingBrace = true;
        }
        uint8_t value = b;
        // An escape pair stores one decoded byte: the decrement undoes the count of the brace,
        // while raw still holds both bytes.
        if (lastStored == kBrace && (b == kCaret || b == kBracket)) {
            value = (b == kCaret) ? kTilde : kBrace;
            --stored;
        }
        ++stored;
        lastStored = value;
        // Only a raw tilde closes a packet, so an escaped one stays inside. A packet still open
        // when the bytes run out is never reported.
        if (stored >= kMaxLength || b == kTilde) {
            onPacket({raw, stored, b == kTilde, malformed});
            inBody = false;
            stored = 0;
        }
    }
}

PacketTally CountWellFormedPackets(const std::vector<uint8_t>& bytes) {
    PacketTally tally;
    FramePackets(bytes, [&tally](const FramedPacket& p) {
        // Packets cut by the length limit, packets holding a stray brace, and packets shorter than
        // kShortestPacket stored bytes are all left out.
        if (p.bClosed && !p.bMalformed && p.nLength >= kShortestPacket) {
            ++tally.nPackets;
            tally.nPacketBytes += p.nRawBytes;
        }
    });
    return tally;
}

SpeedScore ScoreSample(int nSpeed, const SpeedSample& sample) {
    SpeedScore s;
    s.nSpeed = nSpeed;
    s.nError = sample.nError;
    // A speed that could not be heard keeps a score of 0 and no byte count.
    if (sample.nError != 0) {
        return s;
    }
    s.nBytes = static_cast<int64_t>(sample.bytes.size());
    s.nErrors = sample.bCounted
                    ? sample.counts.nFrame + sample.counts.nParity + sample.counts.nBreak
                    : sample.nMarkedErrors + sample.nMarkedBreaks;
    if (s.nBytes == 0) {
        return s;
    }
    const PacketTally packets = CountWellFormedPackets(sample.bytes);
    s.nPackets = packets.nPackets;
    const auto bytes = static_cast<double>(s.nBytes);
    s.dPacketShare = static_cast<double>(packets.nPacketBytes) / bytes;
    const double clean = 1.0 - std::min(1.0, static_cast<double>(s.nErrors) / bytes);
    const double capacity = nSpeed / 10.0; // bytes per second at 8N1
    // The 1 ms floor keeps a zero duration from dividing by zero.
    s.dUse = bytes / std::max(sample.dSeconds, 1e-3) / capacity;
    // Worked example: 480 bytes in 1 s give u = 0.5 at 9600 (capacity 960 B/s) and u = 1 at 4800,
    // so 4800 gets the full rate share. At u = 1.2 the share is (1.2 / 1.01)^-20, about 0.03.
    const double rate = s.dUse <= kRateSlack ? std::min(s.dUse, 1.0)
                                             : std::pow(s.dUse / kRateSlack, -kRateSteepness);
    s.dScore = std::min(1.0, s.dPacketShare / kFullShare) * clean * rate;
    return s;
}

SpeedDetection JudgeSpeeds(std::vector<SpeedScore> scores) {
    SpeedDetection d;
    // Best first, equal scores by speed, and the speeds that could not be heard last.
    std::stable_sort(scores.begin(), scores.end(), [](const SpeedScore& a, const SpeedScore& b) {
        if ((a.nError != 0) != (b.nError != 0)) {
            return a.nError == 0;
        }
        return a.dScore != b.dScore ? a.dScore > b.dScore : a.nSpeed < b.nSpeed;
    });
    d.ranked = std::move(scores);
    // Errored scores have no bytes. An empty list, or one where every speed failed, is therefore
    // Silent, and front is never read for it.
    const bool silent = std::none_of(d.ranked.begin(), d.ranked.end(),
                                     [](const SpeedScore& s) { return s.nBytes > 0; });
    if (silent) {
        d.verdict = SpeedVerdict::Silent;
        return d;
    }
    const SpeedScore& best = d.ranked.front();
    d.nBestSpeed = best.nSpeed;
    double rival = 0.0;
    // Because the list is ranked, the first speed met outside tolerance is the strongest rival,
    // and the first qualifying speed inside it is the twin. Both are set even when the verdict
    // below is NoEvidence.
    for (const SpeedScore& s : d.ranked) {
        if (s.nSpeed == best.nSpeed) {
            continue;
        }
        if (!WithinTolerance(s.nSpeed, best.nSpeed)) {
            if (d.nRivalSpeed == 0) {
                d.nRivalSpeed = s.nSpeed;
                rival = s.dScore;
            }
        } else if (d.nTwinSpeed == 0 && s.dScore > 0.0 && s.dScore >= best.dScore / 2) {
            d.nTwinSpeed = s.nSpeed;
        }
    }
    if (best.dScore <= 0.0 || best.nPackets < kMinPackets || best.dPacketShare < kMinPacketShare) {
        d.verdict = SpeedVerdict::NoEvidence;
        return d;
    }
    // best.dScore is above 0 here, so the division is defined. With no rival, rival stays 0 and
    // the confidence is 1.
    d.dConfidence = 1.0 - rival / best.dScore;
    d.verdict = d.dConfidence >= kClearConfidence ? SpeedVerdict::Clear : SpeedVerdict::TooClose;
    return d;
}

SpeedDetection DetectSpeed(CSpeedSource& source, const ListenLimits& limits,
                           const std::function<void(size_t index, int speed)>& onListen) {
    std::vector<SpeedScore> scores;
    for (size_t i = 0; i < kLineSpeeds.size(); ++i) {
        const int speed = kLineSpeeds[i];
        if (onListen) {
            onListen(i, speed);
        }
        SpeedSample sample;
        if (!source.Listen(speed, limits, &sample)) {
            // The speeds heard so far are still ranked and judged; only the verdict is replaced.
            SpeedDetection d = JudgeSpeeds(std::move(scores));
            d.verdict = SpeedVerdict::Interrupted;
            return d;
        }
        scores.push_back(ScoreSample(speed, sample));
        if (sample.bLost) {
            // The table shows what was heard, ranked; nothing is named.
            SpeedDetection d;
            d.ranked = JudgeSpeeds(std::move(scores)).ranked;
            d.verdict = SpeedVerdict::PortLost;
            d.nLostSpeed = speed;
            d.nLostError = sample.nError;
            return d;
        }
    }
    return JudgeSpeeds(std::move(scores));
}
