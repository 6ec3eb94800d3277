// Feeds bytes to a CVarum2 one at a time and checks, after every byte, what the decoder must
// always hold: its length within bounds and a cleared buffer past it, the header and body state
// rules, exactly one per-byte line per byte, and a report whose length matches its hex text.
// An independent model of the framing rules says which texts each byte must produce, so a
// wrong transition shows at the byte that caused it.
//
// Used by the libFuzzer target and by the test that replays the committed corpus. Installs itself
// as the log sink, so no log writer may be installed while a checker exists.
#pragma once

#include "line/LogSink.h"
#include "line/Varum2.h"
#include "tests/support/FixedClock.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class DecoderChecker final : public CLogSink {
public:
    DecoderChecker();
    ~DecoderChecker();
    DecoderChecker(const DecoderChecker&) = delete;
    DecoderChecker& operator=(const DecoderChecker&) = delete;

    // Starts afresh, as a new monitoring run does.
    void Reset();

    // Hands one byte to the decoder. Returns an empty text, or what went wrong.
    std::string Feed(uint8_t byte);

    // Feeds every byte; stops at the first fault and returns it, with the byte's offset.
    std::string FeedAll(const uint8_t* data, size_t size);

    int64_t PacketsReported() const { return m_nPackets; }

    // The decoder under check, for tests that make sure a broken state is noticed.
    CVarum2& Decoder() { return m_decoder; }

private:
    // Texts in one reused buffer: a fuzzer feeds millions of bytes, each with a few texts.
    struct TextList {
        std::u16string all;
        std::vector<size_t> ends;
        void clear() {
            all.clear();
            ends.clear();
        }
        void add(std::u16string_view text) {
            all += text;
            ends.push_back(all.size());
        }
        size_t size() const { return ends.size(); }
        std::u16string_view operator[](size_t i) const {
            const size_t begin = i == 0 ? 0 : ends[i - 1];
            return std::u16string_view(all).substr(begin, ends[i] - begin);
        }
        bool operator==(const TextList& other) const {
            return ends == other.ends && all == other.all;
        }
    };

    void WriteLog(std::u16string_view text) override { m_texts.add(text); }
    void WriteLogBatch(const CLogBatch& batch) override {
        for (size_t i = 0; i < batch.Count(); ++i) {
            m_texts.add(batch.At(i));
        }
    }
    void AdvanceModel(uint8_t byte);
    std::string Describe(const char* what, uint8_t byte) const;

    FixedClock m_clock; // the reports carry 12:34:56.789
    CVarum2 m_decoder;
    TextList m_texts;    // what the decoder wrote for the current byte
    TextList m_expected; // what it should have written
    // The model: framing state and the bytes stored so far, after escape decoding.
    int m_nState = 0;
    std::vector<uint8_t> m_stored;
    int64_t m_nPackets = 0;
};
