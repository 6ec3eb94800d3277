// The pcap writer on real files: the bytes of the header and of a record, the file it replaces,
// and a file removed under it.
#include "app/PcapWriter.h"
#include "tests/support/Files.h"
#include "tests/support/PcapFile.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The header bytes as a little-endian machine writes them: the byte order is the machine's.
std::string LittleEndian(std::initializer_list<uint32_t> words) {
    std::string out;
    for (const uint32_t w : words) {
        for (int i = 0; i < 4; ++i) {
            out += static_cast<char>((w >> (8 * i)) & 0xFF);
        }
    }
    return out;
}

PacketRecord Packet(const std::string& bytes, long seconds, long nanoseconds) {
    PacketRecord r;
    r.time = {seconds, nanoseconds};
    r.data = reinterpret_cast<const uint8_t*>(bytes.data());
    r.size = bytes.size();
    return r;
}

TEST(PcapWriter, WritesTheHeaderAndOneRecordPerPacket) {
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "the expected bytes are written out for a little-endian machine";
    }
    ScratchDir dir;
    const std::string path = dir.file("out.pcap");
    std::ofstream(path) << "an older capture, longer than what replaces it: ......................"
                           "..........................................................";
    const std::string hi("~~\x05\x01\x02\x00\x10HI~", 10);
    std::string longest(4098, 'A');
    longest[0] = longest[1] = '~';
    {
        CPcapWriter pcap;
        pcap.SetPath(path);
        ASSERT_EQ(pcap.Open().state, LogState::Open);
        // The file is replaced at once, and holds the header before any packet.
        EXPECT_EQ(ReadWhole(path), LittleEndian({0xA1B23C4D, 0x00040002, 0, 0, 65535, 147}));

        pcap.WritePacket(Packet(hi, 1700000000, 123456789));
        PacketRecord cut = Packet(longest, 1700000001, 999999999);
        cut.cut = true;
        pcap.WritePacket(cut);
        PacketRecord marked = Packet(hi, 1700000002, 0);
        marked.lineError = true;
        marked.cut = true;
        pcap.WritePacket(marked);
        pcap.Writer().Close();
        EXPECT_EQ(pcap.Writer().Health().bytesLost, 0u);
    }
    const std::string bytes = ReadWhole(path);
    const std::string first =
        LittleEndian({1700000000, 123456789, 14, 14}) + std::string("\x01\x00\x00\x0A", 4) + hi;
    ASSERT_GE(bytes.size(), 24 + first.size());
    EXPECT_EQ(bytes.substr(24, first.size()), first);

    const PcapFile f = ParsePcap(bytes);
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(f.tornBytes, 0u);
    ASSERT_EQ(f.records.size(), 3u);
    EXPECT_EQ(f.records[1].seconds, 1700000001u);
    EXPECT_EQ(f.records[1].nanoseconds, 999999999u);
    EXPECT_EQ(f.records[1].originalLength, 4102u);
    EXPECT_EQ(f.records[1].data, std::string("\x01\x01\x10\x02", 4) + longest);
    EXPECT_EQ(f.records[2].data.substr(0, 4), std::string("\x01\x03\x00\x0A", 4));
}

// A file removed while it is written is made anew at its path, and a new file starts with the
// header: it is a capture of its own that readers can open.
TEST(PcapWriter, AFileRemovedWhileWrittenStartsAgainWithTheHeader) {
    ScratchDir dir;
    const std::string path = dir.file("out.pcap");
    const std::string hi("~~\x05\x01\x02\x00\x10HI~", 10);
    CPcapWriter pcap;
    pcap.SetPath(path);
    ASSERT_EQ(pcap.Open().state, LogState::Open);
    pcap.WritePacket(Packet(hi, 1, 0));
    pcap.Writer().Flush();
    ASSERT_EQ(ParsePcap(ReadWhole(path)).records.size(), 1u);

    fs::remove(path);
    pcap.WritePacket(Packet(hi, 2, 0));
    pcap.WritePacket(Packet(hi, 3, 0));
    pcap.Writer().Close();
    const PcapFile f = ParsePcap(ReadWhole(path));
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(f.magic, 0xA1B23C4Du);
    EXPECT_EQ(f.linkType, 147u);
    ASSERT_EQ(f.records.size(), 2u);
    EXPECT_EQ(f.records[0].seconds, 2u);
    EXPECT_EQ(pcap.Writer().Health().bytesLost, 0u);
}

// A file that cannot be opened is known at Open, with the reason.
TEST(PcapWriter, AFileThatCannotBeOpenedFailsAtOpen) {
    ScratchDir dir;
    CPcapWriter pcap;
    pcap.SetPath(dir.file("no-such-folder/out.pcap"));
    const LogHealth h = pcap.Open();
    EXPECT_EQ(h.state, LogState::CannotOpen);
    EXPECT_EQ(h.error, ENOENT);
}

// A file that was not ours at the start (another monitor held it) is left as it was, even when it
// is free by the end: no open at the end empties it.
TEST(PcapWriter, AFileNotOpenedAtTheStartIsNeverEmptiedLater) {
    ScratchDir dir;
    const std::string path = dir.file("held.pcap");
    const std::string before = "a log of another monitor\r\n";
    { std::ofstream(path, std::ios::binary) << before; }
    const int holder = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    {
        CPcapWriter pcap;
        pcap.SetPath(path);
        EXPECT_TRUE(pcap.Open().inUse);
        close(holder); // free now
        const std::string bytes("~~\x05\x01\x02\x00\x10HI~", 10);
        pcap.WritePacket(Packet(bytes, 1, 0));
        pcap.Writer().Close();
    }
    EXPECT_EQ(ReadWhole(path), before);
}

// A failure that lasts to the end is not taken for its end: a last flush with nothing to write
// reaches nothing.
TEST(PcapWriter, ALastEmptyFlushIsNoSignThatWritingWorksAgain) {
    // A write to a pipe without a reader fails with EPIPE, as in the programs, instead of ending
    // the test.
    const auto oldHandler = std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    CPcapWriter pcap;
    pcap.UseDescriptor(fds[1]);
    ASSERT_EQ(pcap.Open().state, LogState::Open);
    close(fds[0]); // the reader is gone
    const std::string bytes("~~\x05\x01\x02\x00\x10HI~", 10);
    pcap.WritePacket(Packet(bytes, 1, 0));
    pcap.Writer().Flush();
    EXPECT_EQ(pcap.Writer().Health().state, LogState::WriteFailed);
    EXPECT_EQ(pcap.Writer().Health().error, EPIPE);
    pcap.Writer().Close();
    EXPECT_EQ(pcap.Writer().Health().state, LogState::WriteFailed);
    close(fds[1]);
    std::signal(SIGPIPE, oldHandler);
}

} // namespace
