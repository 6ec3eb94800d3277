// The fuzzer's committed corpus, and every input it ever found a fault with, replayed through the
// same checks as a regular test, so that the framing edge cases are checked on every build.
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

} // namespace

TEST(DecoderCorpus, EveryCommittedInputKeepsTheRules) {
    DecoderChecker checker;
    int files = 0;
    for (const char* dir : {"corpus", "findings"}) {
        const fs::path folder = fs::path(VARUM2_FUZZ_DIR) / dir;
        if (!fs::is_directory(folder)) {
            continue;
        }
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::vector<uint8_t> data = ReadFile(entry.path());
            checker.Reset();
            EXPECT_EQ(checker.FeedAll(data.data(), data.size()), "") << entry.path();
            ++files;
        }
    }
    EXPECT_GE(files, 10);
    EXPECT_GT(checker.PacketsReported(), 10);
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
