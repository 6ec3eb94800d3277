/*
 * Feeds CVarum2 byte by byte while its log and clock are captured, and checks the texts it writes:
 * one line per byte, each packet's report, how "~" (0x7E) and "}" (0x7D) escapes cut the stream
 * into packets, the 4098-byte length limit, the packet sink fed from error-marked input, and the
 * serial settings written into a DCB. Each test builds its own Decoder, so no state carries over
 * between tests.
 */
#include "line/Varum2.h"
#include "line/WideText.h"
#include "tests/support/FixedClock.h"
#include "tests/support/TextCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// OnStartReading runs in the body, after capture and clock exist, so anything it writes is
// captured.
struct Decoder {
    CVarum2 decoder;
    TextCapture capture;
    FixedClock clock;
    Decoder() { decoder.OnStartReading(); }
    void feed(const Bytes& bytes) {
        for (uint8_t b : bytes) {
            decoder.OnByteReceived(b);
        }
    }
    // The hex texts of the reports written so far, in order.
    std::vector<std::string> packets() {
        std::vector<std::string> out;
        const auto texts = capture.texts();
        // A report's header and its hex line are separate texts. The bound i + 1 < size skips a
        // header that is the last text.
        for (size_t i = 0; i + 1 < texts.size(); ++i) {
            if (texts[i].rfind(u"Data block received, length: ", 0) == 0) {
                out.push_back(Utf16ToUtf8(texts[i + 1]));
            }
        }
        return out;
    }
};

TEST(Decoder, WorkedExampleTextForText) {
    Decoder d;
    // Two "~" open the packet, then come length 0x05, source 1, destination 2, flags 0, op 0x10,
    // the text "HI" and a closing "~". The report's length, 10, counts every byte including the
    // tildes. The text line shows the bytes from index 7 to the end, so it reads "HI~". Printable
    // bytes get a tab and their character on the byte line, and the header line follows the third
    // byte.
    const Bytes bytes = {0x7E, 0x7E, 0x05, 0x01, 0x02, 0x00, 0x10, 0x48, 0x49, 0x7E};
    d.feed(bytes);

    const std::vector<std::u16string> expected = {
        u"Received byte: 0x7E\t~\n",
        u"Received byte: 0x7E\t~\n",
        u"Received byte: 0x05\n",
        u"\tHeader + 1st data byte received\n",
        u"Received byte: 0x01\n",
        u"Received byte: 0x02\n",
        u"Received byte: 0x00\n",
        u"Received byte: 0x10\n",
        u"Received byte: 0x48\tH\n",
        u"Received byte: 0x49\tI\n",
        u"Received byte: 0x7E\t~\n",
        u"========================================\n12:34:56.789\n",
        u"Data block received, length: 10\t\t",
        u"7E 7E 05 01 02 00 10 48 49 7E ",
        u"\n",
        u"\tpacket len: 5 (0x05), src addr: 1 (0x01), dst addr: 2 (0x02), flags: 0 (0x00), "
        u"op code: 16 (0x10)\n",
        u"\tpacket text: '",
        u"HI~",
        u"'\n",
    };
    EXPECT_EQ(d.capture.texts(), expected);
    // A closed packet returns the state and length to 0, and the packet time carries the fixed
    // clock's 789 ms.
    EXPECT_EQ(d.decoder.m_nState, 0);
    EXPECT_EQ(d.decoder.m_nLength, 0);
    EXPECT_EQ(d.decoder.m_stPacketTime.wMilliseconds, 789);
}

struct FramingCase {
    const char* name;
    Bytes input;
    std::vector<std::string> packets;
};

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, CutsTheStreamIntoPackets) {
    Decoder d;
    d.feed(GetParam().input);
    EXPECT_EQ(d.packets(), GetParam().packets);
}

// A closing "~" never starts the next header, and a "~" followed by data starts the search over.
// "}^" decodes to "~", which does not end a packet, and "}]" decodes to "}". Any other byte after
// "}" keeps both bytes. A "}" made by decoding escapes the next byte again: 01 7D 5D 5E gives 01
// 7E. An unclosed packet is not reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    testing::Values(
        FramingCase{"ClosingTildeNotPartOfNextHeader",
                    {0x7E, 0x7E, 0x41, 0x7E, 0x7E, 0x42, 0x7E},
                    {"7E 7E 41 7E "}},
        FramingCase{"ThirdTildeDropped", {0x7E, 0x7E, 0x7E, 0x7E, 0x41, 0x7E}, {"7E 7E 41 7E "}},
        FramingCase{
            "DataAfterSingleTildeResets", {0x7E, 0x41, 0x7E, 0x7E, 0x42, 0x7E}, {"7E 7E 42 7E "}},
        FramingCase{"DataWithoutHeaderResets", {0x41, 0x7E, 0x7E, 0x42, 0x7E}, {"7E 7E 42 7E "}},
        FramingCase{
            "FirstDataByteStoredAsReceived", {0x7E, 0x7E, 0x7D, 0x5E, 0x7E}, {"7E 7E 7E 7E "}},
        FramingCase{"EscapedTildeDoesNotEnd",
                    {0x7E, 0x7E, 0x01, 0x7D, 0x5E, 0x02, 0x7E},
                    {"7E 7E 01 7E 02 7E "}},
        FramingCase{"EscapedBrace", {0x7E, 0x7E, 0x01, 0x7D, 0x5D, 0x7E}, {"7E 7E 01 7D 7E "}},
        FramingCase{
            "BraceThenOtherByteKept", {0x7E, 0x7E, 0x01, 0x7D, 0x41, 0x7E}, {"7E 7E 01 7D 41 7E "}},
        FramingCase{"BraceThenTildeEnds", {0x7E, 0x7E, 0x01, 0x7D, 0x7E}, {"7E 7E 01 7D 7E "}},
        FramingCase{"DecodedBraceEscapesAgainCaret",
                    {0x7E, 0x7E, 0x01, 0x7D, 0x5D, 0x5E, 0x7E},
                    {"7E 7E 01 7E 7E "}},
        FramingCase{"DecodedBraceEscapesAgainBracket",
                    {0x7E, 0x7E, 0x01, 0x7D, 0x5D, 0x5D, 0x7E},
                    {"7E 7E 01 7D 7E "}},
        FramingCase{"TwoPacketsBackToBack",
                    {0x7E, 0x7E, 0x01, 0x7E, 0x7E, 0x7E, 0x02, 0x7E},
                    {"7E 7E 01 7E ", "7E 7E 02 7E "}},
        FramingCase{"OpenPacketNotReported", {0x7E, 0x7E, 0x01, 0x02}, {}}),
    [](const testing::TestParamInfo<FramingCase>& p) { return p.param.name; });

// The packet ends at its 4098th byte with no closing "~". Each byte is written as "XX ", so the
// hex text has 4098 × 3 = 12294 characters.
TEST(Decoder, LongestPacketCompletesWithoutClosingTilde) {
    Decoder d;
    Bytes bytes = {0x7E, 0x7E};
    bytes.resize(4098, 0x41);
    d.feed(bytes);
    ASSERT_EQ(d.packets().size(), 1u);
    EXPECT_EQ(d.packets()[0].size(), 4098u * 3);
    const auto texts = d.capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), u"Data block received, length: 4098\t\t"),
              texts.end());
    // The next byte starts a new header search: a "~" there is the first header byte.
    d.capture.clear();
    d.feed({0x7E, 0x7E, 0x01, 0x7E});
    EXPECT_EQ(d.packets(), std::vector<std::string>{"7E 7E 01 7E "});
}

// The fields are read from fixed positions. Here the source is index 3, the closing 0x7E, and the
// bytes past the length read as zero because a fresh buffer is all zero.
TEST(Decoder, ShortPacketReportsMissingFieldsAsZeroAndNoText) {
    Decoder d;
    d.feed({0x7E, 0x7E, 0x05, 0x7E});
    const auto texts = d.capture.texts();
    EXPECT_EQ(texts.back(), u"\tpacket len: 5 (0x05), src addr: 126 (0x7E), dst addr: 0 (0x00), "
                            u"flags: 0 (0x00), op code: 0 (0x00)\n");
}

// The text line appears only when the packet has more than seven bytes. With eight bytes its text
// is the single byte at index 7, here the closing "~".
TEST(Decoder, TextLineOnlyPastSevenBytes) {
    {
        Decoder seven;
        seven.feed({0x7E, 0x7E, 1, 2, 3, 4, 0x7E});
        EXPECT_EQ(seven.capture.texts().back().rfind(u"\tpacket len: ", 0), 0u);
    }
    Decoder eight;
    eight.feed({0x7E, 0x7E, 1, 2, 3, 4, 5, 0x7E});
    const auto texts = eight.capture.texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 3], u"\tpacket text: '");
    EXPECT_EQ(texts[texts.size() - 2], u"~");
    EXPECT_EQ(texts.back(), u"'\n");
}

// The tested byte is at index 7, so it is the whole text except the closing "~". texts[8] is its
// byte line because the header line comes after the third byte. The byte line shows a character
// only for 0x20 to 0x7F. In the text, bytes below 0x20 become a space and every other byte keeps
// its value as a UTF-16 unit.
TEST(Decoder, CharacterRulesOfByteLineAndPacketText) {
    struct Case {
        uint8_t byte;
        std::u16string line;
        char16_t inText;
    };
    const Case cases[] = {
        {0x1F, u"Received byte: 0x1F\n", u' '},       {0x00, u"Received byte: 0x00\n", u' '},
        {0x20, u"Received byte: 0x20\t \n", u' '},    {0x25, u"Received byte: 0x25\t%\n", u'%'},
        {0x7F, u"Received byte: 0x7F\t\x7F\n", 0x7F}, {0x80, u"Received byte: 0x80\n", 0x80},
        {0xE9, u"Received byte: 0xE9\n", 0xE9},       {0xFF, u"Received byte: 0xFF\n", 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byte);
        Decoder d;
        d.feed({0x7E, 0x7E, 1, 2, 3, 4, 5, c.byte, 0x7E});
        const auto texts = d.capture.texts();
        EXPECT_EQ(texts[8], c.line);
        EXPECT_EQ(texts[texts.size() - 2], (std::u16string{c.inText, u'~'}));
    }
}

// After OnStartReading the whole 4098-byte buffer is zero. This is what makes the fields of a
// short packet report as zero.
TEST(Decoder, ResetClearsTheBufferAndBytesPastLengthStayZero) {
    Decoder d;
    d.feed({0x7E, 0x7E, 0x41, 0x42, 0x43});
    EXPECT_EQ(d.decoder.m_nState, 1);
    EXPECT_EQ(d.decoder.m_nLength, 5);
    d.decoder.OnStartReading(); // a new start discards the open packet
    EXPECT_EQ(d.decoder.m_nLength, 0);
    for (int i = 0; i < 4098; ++i) {
        ASSERT_EQ(d.decoder.m_buffer[i], 0) << i;
    }
}

// Every reported packet goes to the packet sink as well: the same bytes as the report, and how
// it ended. A mark counts for the packet when its byte is one of the packet's, from the first
// header "~" to the closing byte; a mark on a byte that restarts the header search, or on one
// between packets, does not.
TEST(Decoder, HandsEveryReportedPacketToThePacketSink) {
    struct Record {
        Bytes data;
        bool cut;
        bool lineError;
        bool operator==(const Record&) const = default;
    };
    struct Sink final : CPacketSink {
        std::vector<Record> records;
        void WritePacket(const PacketRecord& r) override {
            records.push_back({Bytes(r.data, r.data + r.size), r.cut, r.lineError});
        }
    };
    // The marks take the termios PARMRK form. Marks are removed from the data handed to the sink,
    // and marked(0x00) is how a break arrives.
    constexpr uint8_t kMark[] = {0xFF, 0x00}; // the line discipline's mark before a byte
    const auto marked = [&](uint8_t b) { return Bytes{kMark[0], kMark[1], b}; };
    const auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // Hitting the length limit sets cut, but a 4098th byte that is "~" closes the packet normally,
    // so cut stays false.
    Bytes longest = {0x7E, 0x7E};
    longest.resize(4098, 0x41);
    Bytes closedAtTheLimit = longest;
    closedAtTheLimit.back() = 0x7E;
    const Bytes hi = {0x7E, 0x7E, 0x05, 0x01, 0x02, 0x00, 0x10, 0x48, 0x49, 0x7E};

    struct Case {
        const char* name;
        Bytes input; // as the line discipline delivers it, with the marks on
        std::vector<Record> records;
    };
    const std::vector<Case> cases = {
        {"plain", hi, {{hi, false, false}}},
        {"escapes decoded",
         {0x7E, 0x7E, 0x05, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E},
         {{{0x7E, 0x7E, 0x05, 0x7E, 0x7D, 0x7E}, false, false}}},
        {"cut at the length limit", longest, {{longest, true, false}}},
        {"closed by its 4098th byte", closedAtTheLimit, {{closedAtTheLimit, false, false}}},
        {"error inside",
         cat({{0x7E, 0x7E, 0x05}, marked(0x41), {0x7E}}),
         {{{0x7E, 0x7E, 0x05, 0x41, 0x7E}, false, true}}},
        {"error on the first header byte",
         cat({marked(0x7E), {0x7E, 0x01, 0x7E}}),
         {{{0x7E, 0x7E, 0x01, 0x7E}, false, true}}},
        {"error on the closing byte",
         cat({{0x7E, 0x7E, 0x01}, marked(0x7E)}),
         {{{0x7E, 0x7E, 0x01, 0x7E}, false, true}}},
        {"break inside",
         cat({{0x7E, 0x7E, 0x05}, marked(0x00), {0x7E}}),
         {{{0x7E, 0x7E, 0x05, 0x00, 0x7E}, false, true}}},
        {"error on a header that is abandoned",
         cat({marked(0x7E), {0x41}, hi}),
         {{hi, false, false}}},
        {"error between packets",
         cat({hi, marked(0x41), hi}),
         {{hi, false, false}, {hi, false, false}}},
        {"error only in the first of two",
         cat({{0x7E, 0x7E}, marked(0x01), {0x7E}, hi}),
         {{{0x7E, 0x7E, 0x01, 0x7E}, false, true}, {hi, false, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d;
        Sink sink;
        d.decoder.SetPacketSink(&sink);
        d.decoder.SetMarkErrors(true);
        // The whole input goes in as one chunk, marks included, which SetMarkErrors(true) makes
        // the decoder interpret.
        d.decoder.DeliverChunk(c.input.data(), c.input.size());
        EXPECT_EQ(sink.records, c.records);
        // Exactly the packets that the log reports, in its order.
        const std::vector<std::string> reports = d.packets();
        ASSERT_EQ(reports.size(), sink.records.size());
        // Rebuilds the report's "XX " form from the sink's bytes, so the log and the sink must
        // agree byte for byte.
        for (size_t i = 0; i < reports.size(); ++i) {
            std::string hex;
            for (const uint8_t b : sink.records[i].data) {
                static constexpr char kDigits[] = "0123456789ABCDEF";
                hex += {kDigits[b >> 4], kDigits[b & 0x0F], ' '};
            }
            EXPECT_EQ(reports[i], hex);
        }
    }
}

// The fields are preset to values SetupDCB should replace. It takes the speed from m_nBaudRate and
// sets 8 data bits, no parity, one stop bit, no software or hardware flow control, RTS and DTR
// off, and XoffLim 4096. EofChar and EvtChar are left as they were.
TEST(Decoder, LineSettings) {
    CVarum2 decoder;
    decoder.m_nBaudRate = 9600;
    DCB dcb;
    dcb.BaudRate = 1;
    dcb.fInX = 1;
    dcb.fRtsControl = 2;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    dcb.EofChar = 0x1A;
    dcb.EvtChar = 0x0D;
    decoder.SetupDCB(&dcb);
    EXPECT_EQ(dcb.BaudRate, 9600);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcb.fInX, 0u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_DISABLE);
    EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_DISABLE);
    EXPECT_EQ(dcb.XoffLim, 4096);
    EXPECT_EQ(dcb.EofChar, 0x1A); // untouched
    EXPECT_EQ(dcb.EvtChar, 0x0D);
}

} // namespace
