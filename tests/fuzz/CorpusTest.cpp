// The fuzzer's committed corpus, and every input it ever found a fault with, replayed through the
// same checks as a regular test, so that the framing edge cases are checked on every build.
#include "line/PacketSink.h"
#include "line/SpeedDetector.h"
#include "line/Varum2.h"
#include "tests/fuzz/DecoderChecker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::vector<uint8_t> out(fs::file_size(path));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (const int v : values) {
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// Every committed input: the fuzzer's corpus and every input it ever found a fault with.
std::vector<std::pair<fs::path, std::vector<uint8_t>>> CorpusInputs() {
    std::vector<std::pair<fs::path, std::vector<uint8_t>>> inputs;
    for (const char* dir : {"corpus", "findings"}) {
        const fs::path folder = fs::path(VARUM2_FUZZ_DIR) / dir;
        if (fs::is_directory(folder)) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                inputs.emplace_back(entry.path(), ReadFile(entry.path()));
            }
        }
    }
    return inputs;
}

} // namespace

TEST(DecoderCorpus, EveryCommittedInputKeepsTheRules) {
    DecoderChecker checker;
    int files = 0;
    for (const auto& [path, data] : CorpusInputs()) {
        checker.Reset();
        EXPECT_EQ(checker.FeedAll(data.data(), data.size()), "") << path;
        ++files;
    }
    EXPECT_GE(files, 10);
    EXPECT_GT(checker.PacketsReported(), 10);
}

// The speed detector frames the line with a copy of the decoder's state machine: both cut every
// committed input into the same packets, the same lengths, ended the same way.
TEST(DecoderCorpus, TheSpeedDetectorFramesAsTheDecoderDoes) {
    struct Recorder final : CPacketSink {
        std::vector<std::pair<size_t, bool>> packets; // length, cut
        void WritePacket(const PacketRecord& record) override {
            packets.emplace_back(record.size, record.cut);
        }
    };
    int64_t total = 0;
    for (const auto& [path, data] : CorpusInputs()) {
        Recorder decoded;
        CVarum2 decoder;
        decoder.SetPacketSink(&decoded);
        decoder.OnStartReading();
        decoder.DeliverChunk(data.data(), data.size());
        std::vector<std::pair<size_t, bool>> framed;
        FramePackets(data, [&framed](const FramedPacket& p) {
            framed.emplace_back(static_cast<size_t>(p.nLength), !p.bClosed);
        });
        EXPECT_EQ(framed, decoded.packets) << path;
        total += static_cast<int64_t>(framed.size());
    }
    EXPECT_GT(total, 10);
}

// The checks must notice a decoder that breaks a rule, or the fuzzer could never fail.
TEST(DecoderCorpus, ABrokenDecoderStateIsNoticed) {
    struct Case {
        std::vector<uint8_t> before; // brings the decoder into the state to break
        void (*tamper)(CVarum2&);
        uint8_t next; // the byte after which the fault must show
        const char* fault;
    };
    const Case cases[] = {
        {{}, [](CVarum2& d) { d.m_nLength = 5000; }, 0x7E, "out of 0..m_nMaxLength"},
        {Bytes({0x7E, 0x7E, 0x05}), [](CVarum2& d) { d.m_buffer[4099] = 1; }, 0x41, "is not 0"},
        {Bytes({0x7E, 0x7E}), [](CVarum2& d) { d.m_buffer[1] = 0x41; }, 0x7E, "other than '~'"},
        {{}, [](CVarum2& d) { d.m_nState = 3; }, 0x41, "state other than"},
        {Bytes({0x7E, 0x7E, 0x05}), [](CVarum2& d) { d.m_buffer[2] = 6; }, 0x41, "framing differs"},
        {Bytes({0x7E, 0x7E}), [](CVarum2& d) { d.m_nState = 1; }, 0x41, "texts differ"},
    };
    for (const Case& c : cases) {
        DecoderChecker checker;
        ASSERT_EQ(checker.FeedAll(c.before.data(), c.before.size()), "");
        c.tamper(checker.Decoder());
        const std::string fault = checker.Feed(c.next);
        EXPECT_NE(fault.find(c.fault), std::string::npos) << c.fault << " -> " << fault;
    }
}
