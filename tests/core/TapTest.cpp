// The tap on a running monitor: the server itself fed packets as the reader thread feeds them,
// with real Unix sockets (its readers, one that lags, its limits and its access), and varum2mon
// serving it while it monitors a pty, followed with --follow, refused to another user, and listed
// and captured through the extcap while the monitor runs on.
#include "app/PcapWriter.h"
#include "app/TapServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/LogText.h"
#include "tests/support/OtherUser.h"
#include "tests/support/PcapFile.h"
#include "tests/support/Pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

const int kUntranslated = setenv("LC_ALL", "C.UTF-8", 1);

// A reader of a tap: a connected socket whose stream the test reads when it wants.
class TapReader {
public:
    explicit TapReader(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            m_error = errno;
            close(m_fd);
            m_fd = -1;
        }
    }
    ~TapReader() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    TapReader(const TapReader&) = delete;
    TapReader& operator=(const TapReader&) = delete;

    int error() const { return m_error; }
    int fd() const { return m_fd; }
    // Reads what has come, without waiting; true once the stream has ended.
    bool take() {
        char chunk[65536];
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) {
                return false;
            }
            const ssize_t n = read(m_fd, chunk, sizeof chunk);
            if (n <= 0) {
                return true;
            }
            got.append(chunk, static_cast<size_t>(n));
        }
    }
    // Reads until the stream ends (at most 20 s).
    bool takeToEnd() {
        return PollUntil([this] { return take(); });
    }

    std::string got;

private:
    int m_fd = -1;
    int m_error = 0;
};

// A packet's stored bytes "~~" + text + "~", as the decoder hands them.
void Feed(CTapServer& tap, const std::string& text, bool bCut = false) {
    const std::string bytes = "~~" + text + (bCut ? "" : "~");
    PacketRecord r;
    r.time = {1700000000, 123456789};
    r.data = reinterpret_cast<const uint8_t*>(bytes.data());
    r.size = bytes.size();
    r.cut = bCut;
    tap.WritePacket(r);
}

// The packets' texts in a stream's records.
std::vector<std::string> Texts(const std::string& stream) {
    const PcapFile f = ParsePcap(stream);
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.tornBytes, 0u) << "a record that is not whole";
    std::vector<std::string> texts;
    for (const PcapRecord& r : f.records) {
        const size_t closing = r.data.back() == '~' ? 1 : 0;
        texts.push_back(r.data.substr(6, r.data.size() - 6 - closing));
    }
    return texts;
}

bool WaitReaders(const CTapServer& tap, int64_t count) {
    return PollUntil([&] { return tap.Counts().nReaders == count; });
}

// Each reader gets the header and then the records from the moment it connected, byte for byte
// as --pcap writes them; more readers than the tap takes are refused with an empty stream; the
// end of the tap ends every reader's stream after what it was sent, and removes the socket.
TEST(Tap, EachReaderGetsTheHeaderThenThePacketsFromItsConnection) {
    ScratchDir dir;
    const std::string path = dir.file("tap");
    CTapServer tap;
    ASSERT_EQ(tap.Open(path, ""), 0);
    Feed(tap, "before anyone"); // nobody hears it
    TapReader first(path);
    ASSERT_TRUE(WaitReaders(tap, 1));
    Feed(tap, "one");
    TapReader second(path);
    ASSERT_TRUE(WaitReaders(tap, 2));
    Feed(tap, "two", true);

    std::vector<std::unique_ptr<TapReader>> more;
    for (size_t i = 2; i < CTapServer::kMaxReaders; ++i) {
        more.push_back(std::make_unique<TapReader>(path));
    }
    ASSERT_TRUE(WaitReaders(tap, static_cast<int64_t>(CTapServer::kMaxReaders)));
    TapReader refused(path);
    EXPECT_TRUE(refused.takeToEnd());
    EXPECT_EQ(refused.got, "");
    EXPECT_EQ(tap.Counts().nRefused, 1);
    Feed(tap, "three");
    tap.Close();
    EXPECT_FALSE(std::filesystem::exists(path));

    ASSERT_TRUE(first.takeToEnd());
    ASSERT_TRUE(second.takeToEnd());
    EXPECT_EQ(Texts(first.got), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(Texts(second.got), (std::vector<std::string>{"two", "three"}));
    // The same bytes as the pcap writer's.
    std::string record;
    const std::string three = "~~three~";
    PacketRecord r;
    r.time = {1700000000, 123456789};
    r.data = reinterpret_cast<const uint8_t*>(three.data());
    r.size = three.size();
    pcap::Record(r, record);
    EXPECT_EQ(second.got.substr(0, pcap::kFileHeaderSize), pcap::FileHeader());
    EXPECT_TRUE(second.got.ends_with(record));
    for (auto& reader : more) {
        ASSERT_TRUE(reader->takeToEnd());
        EXPECT_EQ(Texts(reader->got), (std::vector<std::string>{"three"}));
    }
}

// A reader that stops reading: the others get every record at once; its own records are dropped
// whole once its queue is full, and counted; it is disconnected once it has stayed behind for
// the limit; what it was sent is whole records. Nothing written into the socket is taken.
TEST(Tap, AReaderThatStopsReadingCostsTheOthersNothingAndIsDisconnected) {
    ScratchDir dir;
    const std::string path = dir.file("tap");
    CTapServer tap({16 * 1024, std::chrono::milliseconds(300)});
    ASSERT_EQ(tap.Open(path, ""), 0);
    TapReader stalled(path);
    TapReader reading(path);
    ASSERT_TRUE(WaitReaders(tap, 2));
    EXPECT_LT(send(stalled.fd(), "x", 1, MSG_NOSIGNAL), 0) << "the tap takes nothing in";
    EXPECT_EQ(errno, EPIPE);

    // Far more than the stalled reader's socket and queue hold. The other reader reads each
    // record as it comes.
    constexpr int kPackets = 600;
    std::vector<std::string> sent;
    size_t expected = pcap::kFileHeaderSize;
    for (int i = 0; i < kPackets; ++i) {
        sent.push_back(std::to_string(100000 + i) + std::string(4000, 'x'));
        Feed(tap, sent.back());
        expected += pcap::kRecordHeaderSize + pcap::kPacketHeaderSize + sent.back().size() + 3;
        pollfd p{reading.fd(), POLLIN, 0};
        while (reading.got.size() < expected && poll(&p, 1, 5000) > 0) {
            reading.take();
        }
        ASSERT_EQ(reading.got.size(), expected) << "record " << i;
    }
    EXPECT_TRUE(Texts(reading.got) == sent);
    const int64_t dropped = tap.Counts().nDroppedRecords;
    EXPECT_GT(dropped, 0);

    ASSERT_TRUE(WaitReaders(tap, 1));
    EXPECT_EQ(tap.Counts().nDisconnected, 1);
    ASSERT_TRUE(stalled.takeToEnd());
    const std::vector<std::string> kept = Texts(stalled.got);
    ASSERT_FALSE(kept.empty());
    // What its queue held when it was disconnected, and what came after, is neither sent to it
    // nor counted as dropped.
    EXPECT_LE(kept.size() + static_cast<size_t>(dropped), sent.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), sent.begin())) << "the first records, whole";
}

// The socket's mode and group say who may read; a socket that a monitor left behind is
// replaced, one that a running monitor serves is not.
TEST(Tap, TheSocketsModeAndGroupAndAnotherMonitorsSocket) {
    ScratchDir dir;
    const std::string path = dir.file("tap");
    {
        CTapServer tap;
        ASSERT_EQ(tap.Open(path, ""), 0);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        CTapServer second;
        std::string what;
        EXPECT_EQ(second.Open(path, "", &what), EADDRINUSE);
        EXPECT_EQ(what, "socket " + path);
        EXPECT_TRUE(std::filesystem::exists(path)) << "the first monitor's socket stays";
    }
    // A socket nobody serves, as a killed monitor leaves it.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    close(stale);
    const group* g = getgrnam("dialout");
    ASSERT_NE(g, nullptr);
    const gid_t gid = g->gr_gid;
    CTapServer tap;
    if (getuid() == 0) {
        ASSERT_EQ(tap.Open(path, "dialout"), 0);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_gid, gid);
        tap.Close();
    }
    std::string what;
    EXPECT_EQ(tap.Open(path, "no-such-group-here", &what), ENOENT);
    EXPECT_EQ(what, "group no-such-group-here");
    EXPECT_FALSE(std::filesystem::exists(path));
}

std::string Packet(const std::string& text) {
    std::string p = "~~";
    p += static_cast<char>(text.size() + 5);
    p += "\x02\x01";
    p += '\x00';
    p += '\x10';
    return p + text + "~";
}

// The monitor serves the tap while it logs (the --pcap file and the tap carry the same records);
// --follow copies it into a pipe, ends with 0 when its reader goes away, and again when the
// monitor ends; the metrics count the readers; nothing reaches the line.
TEST(Tap, VarumMonServesTheTapAndFollowCopiesIt) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ScratchDir dir;
    const std::string tap = dir.file("tap");
    const std::string pcap = dir.file("run.pcap");
    const std::string prom = dir.file("m.prom");
    ChildProcess mon(dir.path(), "mon",
                     {"--log", dir.file("log.txt"), "--pcap", pcap, "--tap", tap, "--metrics", prom,
                      pty.path()});
    ASSERT_TRUE(PollUntil([&] { return FileContains(dir.file("log.txt"), "opened"); }))
        << mon.err();
    // One follower into a file (its standard output), one into a pipe that the test closes.
    ChildProcess follow(dir.path(), "follow", {"--follow", tap});
    ChildOptions toFile;
    toFile.program = "/bin/sh";
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess leaving(dir.path(), "leaving",
                         {"-c", "exec \"$0\" --follow \"$1\" > \"$2\"", VARUM2MON, tap, fifo},
                         toFile);
    const int pipeReader = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(pipeReader, 0);
    ASSERT_TRUE(PollUntil([&] {
        return FileContains(prom,
                            "varum2mon_tap_readers{port=\"" + pty.portName() + "\",by_id=\"\"} 2");
    })) << ReadWhole(prom);
    char header[24];
    ASSERT_EQ(read(pipeReader, header, sizeof header), 24);
    close(pipeReader);
    EXPECT_EQ(leaving.wait(), 0) << leaving.err();
    EXPECT_EQ(leaving.err(), "");

    std::vector<std::string> sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back(Packet("P" + std::to_string(i)));
        pty.send(sent.back());
    }
    ASSERT_TRUE(PollUntil([&] {
        return ParsePcap(ReadWhole(dir.file("follow.out"))).records.size() == sent.size();
    }));
    EXPECT_EQ(mon.stop(SIGTERM), 0) << mon.err();
    EXPECT_EQ(follow.wait(), 0) << follow.err();
    EXPECT_EQ(follow.err(), "");
    const std::string followed = ReadWhole(dir.file("follow.out"));
    EXPECT_EQ(followed, ReadWhole(pcap));
    EXPECT_EQ(ParsePcap(followed).linkType, 147u);
    EXPECT_FALSE(std::filesystem::exists(tap));
    EXPECT_TRUE(pty.drainTransmitted().empty());
}

// A stale socket file, as a killed monitor leaves it.
void MakeStaleSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
}

// Following a tap that is not there, not served, or not the user's says so and ends with 1. A
// user outside the tap's group is refused; one in it reads the stream.
TEST(Tap, FollowSaysWhyATapCannotBeReadAndWhoMayReadIt) {
    ScratchDir dir;
    const auto follow = [&dir](const std::string& path) {
        ChildProcess run(dir.path(), "follow", {"--follow", path});
        EXPECT_EQ(run.wait(), 1);
        return run.err();
    };
    const std::string missing = dir.file("none");
    EXPECT_EQ(follow(missing), "varum2mon: cannot read the tap " + missing +
                                   ": No such file or directory: no monitor serves a tap there "
                                   "(varum2mon --tap PATH, or the service)\n");
    const std::string stale = dir.file("stale");
    MakeStaleSocket(stale);
    EXPECT_EQ(follow(stale), "varum2mon: cannot read the tap " + stale +
                                 ": Connection refused: the monitor that served it has ended\n");

    std::string whyNot;
    const std::optional<OtherUser> nobody = getuid() == 0 ? Nobody(&whyNot) : std::nullopt;
    const group* tapGroup = getgrnam("dialout");
    if (!nobody || tapGroup == nullptr) {
        GTEST_SKIP() << "another user is needed: run as root (" << whyNot << ")";
    }
    const gid_t tapGid = tapGroup->gr_gid;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    const std::string tap = dir.file("tap");
    ChildProcess mon(
        dir.path(), "mon",
        {"--log", dir.file("log.txt"), "--tap", tap, "--tap-group", "dialout", pty.path()});
    ASSERT_TRUE(PollUntil([&] { return FileContains(dir.file("log.txt"), "opened"); }))
        << mon.err();
    ChildOptions outside;
    outside.uid = nobody->uid;
    outside.gid = nobody->gid;
    ChildProcess refused(dir.path(), "refused", {"--follow", tap}, outside);
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_EQ(refused.err(), "varum2mon: cannot read the tap " + tap +
                                 ": Permission denied: only root and the members of the group "
                                 "dialout may read it\n");
    EXPECT_EQ(refused.out(), "");
    ChildOptions member = outside;
    member.gid = tapGid;
    ChildProcess reader(dir.path(), "member", {"--follow", tap}, member);
    ASSERT_TRUE(PollUntil([&] { return reader.out().size() >= pcap::kFileHeaderSize; }))
        << reader.err();
    pty.send(Packet("hello"));
    ASSERT_TRUE(PollUntil([&] { return ParsePcap(reader.out()).records.size() == 1; }))
        << reader.err();
    EXPECT_EQ(mon.stop(SIGTERM), 0);
    EXPECT_EQ(reader.wait(), 0) << reader.err();
}

// The extcap lists the taps of the running monitors that the user may read, a stale one not;
// capturing from one copies its stream into Wireshark's FIFO until Wireshark stops, and the
// monitor runs on.
TEST(Tap, TheExtcapListsTheRunningMonitorsTapsAndCapturesThroughOne) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ScratchDir dir;
    const std::string run = dir.file("run");
    const std::string user = dir.file("user");
    std::filesystem::create_directories(run + "/serial-by\\x2did-usb\\x2dFTDI_A1\\x2dif00");
    std::filesystem::create_directories(run + "/ttyS1");
    std::filesystem::create_directories(user + "/varum2mon");
    MakeStaleSocket(run + "/ttyS1/tap");
    MakeStaleSocket(user + "/varum2mon/ttyS2.tap");
    const std::string tap = run + "/serial-by\\x2did-usb\\x2dFTDI_A1\\x2dif00/tap";
    ChildProcess mon(dir.path(), "mon", {"--log", dir.file("log.txt"), "--tap", tap, pty.path()});
    ASSERT_TRUE(PollUntil([&] { return FileContains(dir.file("log.txt"), "opened"); }))
        << mon.err();
    CTapServer desktop; // as the desktop program serves one
    ASSERT_EQ(desktop.Open(user + "/varum2mon/pts-7.tap", ""), 0);

    ChildOptions env;
    env.env = {{"VARUM2MON_RUN_DIR", run}, {"XDG_RUNTIME_DIR", user}};
    ChildProcess list(
        dir.path(), "list",
        {"--extcap-interfaces", "--sysfs-root", dir.file("nosys"), "--by-id-dir", dir.file("noid")},
        env);
    EXPECT_EQ(list.wait(), 0);
    EXPECT_EQ(list.out(), "extcap {version=1.0.0.0}\n"
                          "interface {value=varum2mon}{display=Varum2 RS485 line on a port given "
                          "in its options}\n"
                          "interface {value=varum2mon-service-serial-by\\x2did-usb\\x2dFTDI_A1\\x2d"
                          "if00}{display=Varum2 RS485 line on serial/by-id/usb-FTDI_A1-if00, "
                          "through the running service}\n"
                          "interface {value=varum2mon-tap-pts-7}{display=Varum2 RS485 line on "
                          "pts-7, through a running monitor}\n");
    ChildProcess config(dir.path(), "config",
                        {"--extcap-config", "--extcap-interface", "varum2mon-tap-pts-7"}, env);
    EXPECT_EQ(config.wait(), 0);
    EXPECT_EQ(config.out(), "") << "a tap takes no option";

    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess capture(dir.path(), "capture",
                         {"--capture", "--extcap-interface",
                          "varum2mon-service-serial-by\\x2did-usb\\x2dFTDI_A1\\x2dif00", "--fifo",
                          fifo},
                         env);
    const int reader = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fcntl(reader, F_SETFL, O_NONBLOCK);
    std::string got;
    ASSERT_TRUE(PollUntil([&] {
        char chunk[4096];
        for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) {
            got.append(chunk, static_cast<size_t>(n));
        }
        if (got.size() >= pcap::kFileHeaderSize && ParsePcap(got).records.empty()) {
            pty.send(Packet("live"));
        }
        return !ParsePcap(got).records.empty();
    })) << capture.err();
    close(reader);
    EXPECT_EQ(capture.wait(), 0) << capture.err();
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(kill(mon.pid(), 0), 0) << "the monitor runs on";
    EXPECT_EQ(mon.stop(SIGTERM), 0);
}

} // namespace
