// varum2mon as Wireshark runs it from its extcap folder: the answers to its calls, a capture into
// the FIFO that ends when Wireshark stops it, and the same as tshark itself sees it, reading the
// answers and capturing live on a pty through the dissector tools/wireshark/varum2.lua.
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/LogReports.h"
#include "tests/support/LogText.h"
#include "tests/support/PcapFile.h"
#include "tests/support/Pty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const int kUntranslated = setenv("LC_ALL", "C.UTF-8", 1);

// Two serial ports as sysfs and udev show them, one with a by-id alias.
struct FakePorts {
    explicit FakePorts(const ScratchDir& dir) : sysfs(dir.file("sys")), byId(dir.file("by-id")) {
        for (const char* port : {"ttyS0", "ttyUSB0"}) {
            std::filesystem::create_directories(sysfs + "/class/tty/" + port + "/device");
        }
        std::filesystem::create_directories(byId);
        std::filesystem::create_symlink("../../ttyUSB0", byId + "/usb-FTDI_FT232R_A1B2C3-if00");
    }
    std::vector<std::string> args() const { return {"--sysfs-root", sysfs, "--by-id-dir", byId}; }
    std::string sysfs;
    std::string byId;
};

std::string Answer(const ScratchDir& dir, std::vector<std::string> args) {
    ChildProcess run(dir.path(), "call", std::move(args));
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(run.err(), "");
    return run.out();
}

std::string Packet(int src, int op, const std::string& text) {
    std::string p = "~~";
    p += static_cast<char>(text.size() + 5);
    p += static_cast<char>(src);
    p += '\x01';
    p += '\x00';
    p += static_cast<char>(op);
    return p + text + "~";
}

// Packets that reach the port before it is open are not seen: sends packet every 100 ms until
// done() holds.
bool SendUntil(TestPty& pty, const std::string& packet, const std::function<bool()>& done) {
    auto next = std::chrono::steady_clock::now();
    return PollUntil([&] {
        if (std::chrono::steady_clock::now() >= next) {
            pty.send(packet);
            next += std::chrono::milliseconds(100);
        }
        return done();
    });
}

// Whether a process other than this one holds path open.
bool HeldOpen(const std::string& path) {
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = proc.path().filename();
        if (!std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == std::to_string(getpid())) {
            continue;
        }
        std::error_code fdError;
        for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdError)) {
            if (std::filesystem::read_symlink(fd.path(), fdError) == path) {
                return true;
            }
        }
    }
    return false;
}

TEST(Extcap, AnswersWiresharksCallsWithTheSerialPorts) {
    ScratchDir dir;
    const FakePorts ports(dir);
    std::vector<std::string> args = ports.args();
    args.insert(args.begin(), {"--extcap-interfaces", "--extcap-version=4.0"});
    EXPECT_EQ(Answer(dir, args),
              "extcap {version=1.0.0.0}\n"
              "interface {value=varum2mon-ttyS0}{display=Varum2 RS485 line on ttyS0}\n"
              "interface {value=varum2mon-ttyUSB0}{display=Varum2 RS485 line on ttyUSB0 "
              "(serial/by-id/usb-FTDI_FT232R_A1B2C3-if00)}\n"
              "interface {value=varum2mon}{display=Varum2 RS485 line on a port given in its "
              "options}\n");
    EXPECT_EQ(Answer(dir, {"--extcap-dlts", "--extcap-interface", "varum2mon-ttyUSB0"}),
              "dlt {number=147}{name=USER0}{display=Varum2 packets}\n");

    // The 15 speeds with the usual one the default, the error marks, and a free path, which the
    // interface for a port that is not listed requires.
    std::string speeds;
    for (const char* speed : {"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200",
                              "38400", "56000", "57600", "115200", "128000", "256000"}) {
        speeds += std::string("value {arg=0}{value=") + speed + "}{display=" + speed +
                  "}{default=" + (std::string(speed) == "115200" ? "true" : "false") + "}\n";
    }
    const std::string head = "arg {number=0}{call=--speed}{display=Line speed (bit/s)}"
                             "{type=selector}{tooltip=The speed of the scoreboard's line}\n" +
                             speeds +
                             "arg {number=1}{call=--mark-errors}{display=Mark line errors}"
                             "{type=boolflag}{default=false}{tooltip=Flag every packet in which "
                             "the port saw a framing or parity error or a break (the driver "
                             "marks the bytes)}\n"
                             "arg {number=2}{call=--port}{display=Port path}{type=string}"
                             "{tooltip=";
    EXPECT_EQ(Answer(dir, {"--extcap-config", "--extcap-interface", "varum2mon-ttyS0"}),
              head + "Another port to monitor instead of this one, such as a pty's "
                     "/dev/pts/3}\n");
    EXPECT_EQ(Answer(dir, {"--extcap-config", "--extcap-interface", "varum2mon"}),
              head + "The port to monitor, such as /dev/ttyUSB0 or a pty's /dev/pts/3}"
                     "{required=true}\n");

    // A capture needs its port.
    ChildProcess noPort(dir.path(), "noport",
                        {"--capture", "--extcap-interface", "varum2mon", "--fifo", "f"});
    EXPECT_EQ(noPort.wait(), 1);
    EXPECT_EQ(noPort.err(),
              "varum2mon: the interface varum2mon needs the port's path in its options\n");
    ChildProcess other(dir.path(), "other",
                       {"--capture", "--extcap-interface", "sshdump", "--fifo", "f"});
    EXPECT_EQ(other.wait(), 1);
    EXPECT_EQ(other.err(), "varum2mon: no such interface: sshdump\n");
}

// Started before Wireshark opens the FIFO, as Wireshark starts it: the header, then a record for
// every packet, and the end when the FIFO's reader closes it or a signal comes, with status 0,
// no message, and nothing sent on the line.
TEST(Extcap, ACaptureGoesIntoTheFifoUntilWiresharkStopsIt) {
    for (const bool bSignal : {false, true}) {
        SCOPED_TRACE(bSignal ? "SIGTERM" : "FIFO closed");
        TestPty pty;
        ASSERT_TRUE(pty.ok());
        ScratchDir dir;
        const std::string fifo = dir.file("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ChildProcess mon(dir.path(), "mon",
                         {"--capture", "--extcap-interface", "varum2mon", "--fifo", fifo, "--speed",
                          "256000", "--port", pty.path()});
        ASSERT_TRUE(PollUntil([&] { return mon.handles(SIGTERM); }));
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::string got;
        const std::string packet = Packet(2, 0x10, "GO");
        ASSERT_TRUE(SendUntil(pty, packet, [&] {
            char chunk[4096];
            for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) {
                got.append(chunk, static_cast<size_t>(n));
            }
            return !ParsePcap(got).records.empty();
        })) << mon.err();
        const PcapFile f = ParsePcap(got);
        EXPECT_EQ(f.error, "");
        EXPECT_EQ(f.linkType, 147u);
        EXPECT_EQ(f.records[0].data,
                  std::string("\x01\x00\x00", 3) + static_cast<char>(packet.size()) + packet);
        if (bSignal) {
            EXPECT_EQ(mon.stop(SIGTERM), 0);
        } else {
            close(reader);
            EXPECT_EQ(mon.wait(), 0); // on an idle line: no write has to fail first
        }
        EXPECT_EQ(mon.err(), "");
        EXPECT_TRUE(pty.drainTransmitted().empty());
        if (bSignal) {
            close(reader);
        }
    }
}

// Packets "~~N xxx…~" of size bytes, N counting from 100000000: what a capture's records carry.
std::string NumberedPackets(int count, size_t size) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::string packet = "~~" + std::to_string(100000000 + i);
        packet.resize(size - 1, 'x');
        out += packet + "~";
    }
    return out;
}

// The numbered packets' records in a capture, whole, each once and in order; other packets are
// left out. Returns how many there are.
size_t CountNumberedRecords(const std::string& capture, size_t size) {
    const PcapFile f = ParsePcap(capture);
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.tornBytes, 0u);
    int last = -1;
    size_t kept = 0;
    for (const PcapRecord& r : f.records) {
        if (r.data.size() < 7 || r.data.compare(4, 3, "~~1") != 0) {
            continue;
        }
        ++kept;
        EXPECT_EQ(r.data.size(), 4 + size);
        const int i = std::stoi(r.data.substr(6, 9));
        EXPECT_GT(i, last) << "a record twice or out of order";
        last = i;
    }
    return kept;
}

// Wireshark falls behind (a slow filter, say) and stops reading: the FIFO and both buffers fill
// up. The port is read on: the line's writer never waits and every byte is taken. The records that
// do not fit are dropped whole and counted; once Wireshark reads again it gets whole records, each
// once and in order, and the end tells exactly how much capture data was lost.
TEST(Extcap, ACaptureThatWiresharkDoesNotReadKeepsTakingTheLine) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(pty.watchPortSide());
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess mon(
        dir.path(), "mon",
        {"--capture", "--extcap-interface", "varum2mon", "--fifo", fifo, "--port", pty.path()});
    ASSERT_TRUE(PollUntil([&] { return mon.handles(SIGTERM); }));
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string got;
    ssize_t n = 0;
    const auto take = [&] {
        char chunk[65536];
        while ((n = read(reader, chunk, sizeof chunk)) > 0) {
            got.append(chunk, static_cast<size_t>(n));
        }
    };
    // The port is open once a first marker comes through.
    const std::string marker = "~~mark~";
    ASSERT_TRUE(SendUntil(pty, marker, [&] {
        take();
        return !ParsePcap(got).records.empty();
    })) << mon.err();

    // 3 MB of records: far more than the FIFO and both buffers take.
    constexpr int kPackets = 3000;
    constexpr size_t kPacketSize = 1001;
    const std::string traffic = NumberedPackets(kPackets, kPacketSize);
    size_t sent = 0;
    EXPECT_TRUE(pty.sendUnblocked(traffic.data(), traffic.size(), std::chrono::seconds(20), &sent))
        << "the line backed up: " << sent << " bytes sent, " << pty.queuedForPort() << " unread";
    EXPECT_NE(mon.err().find("failed: not taken as fast as it came; capture data is being lost"),
              std::string::npos)
        << mon.err();

    // Wireshark reads again until a marker sent after them all comes through (every packet has
    // been handled then), and stops the capture. A marker may be dropped too.
    ASSERT_TRUE(SendUntil(pty, marker, [&] {
        take();
        return got.ends_with(marker);
    })) << mon.err();
    kill(mon.pid(), SIGTERM);
    PollUntil([&] {
        take();
        return n == 0;
    });
    close(reader);
    EXPECT_EQ(mon.wait(), 1) << "capture data was lost";

    const size_t kept = CountNumberedRecords(got, kPacketSize);
    EXPECT_LT(kept, static_cast<size_t>(kPackets));
    std::smatch m;
    const std::string err = mon.err();
    ASSERT_TRUE(std::regex_search(
        err, m,
        std::regex("(\\d+) bytes of capture data were lost \\(not taken as fast as it came")))
        << err;
    // What is lost is the numbered records not kept, and maybe some markers: whole records.
    const size_t recordSize = 16 + 4 + kPacketSize;
    const size_t markerSize = 16 + 4 + marker.size();
    const size_t lost = std::stoull(m[1]);
    ASSERT_GE(lost, (kPackets - kept) * recordSize) << "records lost and not counted";
    EXPECT_EQ((lost - (kPackets - kept) * recordSize) % markerSize, 0u)
        << "a record counted in part";
    EXPECT_LT(lost - (kPackets - kept) * recordSize, 20 * markerSize); // markers go every 100 ms
}

// tshark and its extcap folder, where the program is put under a name of its own for the test
// (a script that runs it with the fake port list), and taken away after.
class TsharkExtcap : public testing::Test {
protected:
    void SetUp() override {
        if (access(kTshark, X_OK) != 0) {
            GTEST_SKIP() << "tshark is not installed: scripts/deps installs it when run as root";
        }
        ChildOptions options;
        options.program = kTshark;
        options.env = {{"HOME", m_dir.path().string()}};
        ChildProcess folders(m_dir.path(), "folders", {"-G", "folders"}, options);
        ASSERT_EQ(folders.wait(), 0);
        for (const std::string& line : Lines(folders.out(), "\n")) {
            if (line.rfind("Extcap path:", 0) == 0) {
                m_folder = line.substr(line.find('/'));
            }
        }
        ASSERT_FALSE(m_folder.empty()) << folders.out();
        if (access(m_folder.c_str(), W_OK) != 0) {
            GTEST_SKIP() << "Wireshark's extcap folder " << m_folder
                         << " cannot be written: run the test as root";
        }
        m_name = "varum2mon-test-" + std::to_string(getpid());
        m_link = m_folder + "/" + m_name;
#ifdef VARUM2_EMULATOR
        // The program names its interfaces after its own name, which the emulator is told.
        std::string script =
            "#!/bin/bash\nexec " VARUM2_EMULATOR " -0 \"$0\" '" VARUM2MON_BINARY "'";
#else
        std::string script = "#!/bin/bash\nexec -a \"$0\" '" VARUM2MON "'";
#endif
        for (const std::string& arg : m_ports.args()) {
            script += " '" + arg + "'";
        }
        std::ofstream(m_link) << script << " \"$@\"\n";
        chmod(m_link.c_str(), 0755);
    }
    void TearDown() override {
        if (!m_link.empty()) {
            unlink(m_link.c_str());
        }
    }

    // tshark, with the dissector unless the arguments begin with -G (which must come first); its
    // standard output goes to dir/name.out.
    std::unique_ptr<ChildProcess> Tshark(const std::string& name, std::vector<std::string> args) {
        ChildOptions options;
        options.program = kTshark;
        options.env = {{"HOME", m_dir.path().string()}};
        if (args.front() != "-G") {
            args.insert(
                args.begin(),
                {"-n", "-X", "lua_script:" VARUM2_SOURCE_DIR "/tools/wireshark/varum2.lua"});
        }
        return std::make_unique<ChildProcess>(m_dir.path(), name, args, options);
    }
    // The name of an interface's preference: lower case, "_" for all but letters and digits.
    std::string Pref(const std::string& iface, const std::string& option) const {
        std::string key = iface;
        for (char& c : key) {
            c = std::isalnum(static_cast<unsigned char>(c)) != 0
                    ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                    : '_';
        }
        return "extcap." + key + "." + option;
    }

    static constexpr const char* kTshark = "/usr/bin/tshark";
    ScratchDir m_dir;
    FakePorts m_ports{m_dir};
    std::string m_folder;
    std::string m_name;
    std::string m_link;
};

// What Wireshark reads of the answers: the interfaces, their link type and their options.
TEST_F(TsharkExtcap, TsharkListsTheInterfacesWithTheirLinkTypeAndOptions) {
    const auto run = [&](const std::string& name, std::vector<std::string> args) {
        const auto t = Tshark(name, std::move(args));
        EXPECT_EQ(t->wait(std::chrono::seconds(60)), 0) << t->err();
        return t->out();
    };
    const std::string interfaces = run("interfaces", {"-D"});
    for (const std::string& expected :
         {". " + m_name + "-ttyS0 (Varum2 RS485 line on ttyS0)\n",
          ". " + m_name +
              "-ttyUSB0 (Varum2 RS485 line on ttyUSB0 "
              "(serial/by-id/usb-FTDI_FT232R_A1B2C3-if00))\n",
          ". " + m_name + " (Varum2 RS485 line on a port given in its options)\n"}) {
        EXPECT_NE(interfaces.find(expected), std::string::npos) << expected << interfaces;
    }
    EXPECT_NE(run("dlts", {"-i", m_name + "-ttyUSB0", "-L"}).find("USER0 (Varum2 packets)"),
              std::string::npos);
    const std::string prefs = run("prefs", {"-G", "defaultprefs"});
    for (const char* option : {"speed", "markerrors", "port"}) {
        EXPECT_NE(prefs.find("#" + Pref(m_name, option) + ":"), std::string::npos) << option;
        EXPECT_NE(prefs.find("#" + Pref(m_name + "-ttyS0", option) + ":"), std::string::npos)
            << option;
    }
}

// tshark -i on the interface for a port that is not listed, the pty given as its port: the
// packets decode through the dissector with the fields that the log reports, and when tshark's
// capture ends, so does the program, having sent nothing on the line.
TEST_F(TsharkExtcap, ALiveCaptureInTsharkDecodesThePacketsAsTheLogReportsThem) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    const auto tshark = Tshark("live", {"-i",           m_name,
                                        "-o",           Pref(m_name, "port") + ":" + pty.path(),
                                        "-o",           Pref(m_name, "speed") + ":256000",
                                        "-a",           "duration:15",
                                        "-l",           "-T",
                                        "fields",       "-E",
                                        "separator=|",  "-e",
                                        "varum2.len",   "-e",
                                        "varum2.src",   "-e",
                                        "varum2.dst",   "-e",
                                        "varum2.flags", "-e",
                                        "varum2.op",    "-e",
                                        "varum2.text"});
    // A packet that tshark shows says that the capture runs.
    ASSERT_TRUE(SendUntil(pty, Packet(9, 0x7F, "READY"), [&] {
        return tshark->out().find("|READY~\n") != std::string::npos;
    })) << tshark->err();
    std::string packets;
    for (int i = 0; i < 5; ++i) {
        packets += Packet(i % 3, 0x20 + i, "P" + std::to_string(i) + " }^}]");
    }
    pty.send(packets);
    ASSERT_TRUE(PollUntil([&] { return tshark->out().find("|P4 ~}~\n") != std::string::npos; }))
        << tshark->out();
    EXPECT_EQ(tshark->wait(std::chrono::seconds(60)), 0) << tshark->err();
    EXPECT_TRUE(PollUntil([&] { return !HeldOpen(pty.path()); }));
    EXPECT_TRUE(pty.drainTransmitted().empty());

    // The log of the same packets, from a replay.
    const std::string capture = m_dir.file("capture.bin");
    std::ofstream(capture, std::ios::binary) << packets;
    ChildProcess replay(m_dir.path(), "replay",
                        {"--replay", capture, "--log", m_dir.file("log.txt")});
    ASSERT_EQ(replay.wait(), 0);
    const std::vector<LoggedPacket> logged = Reports(ReadWhole(m_dir.file("log.txt")));
    ASSERT_EQ(logged.size(), 5u);
    std::vector<std::string> shown;
    for (const std::string& line : Lines(tshark->out(), "\n")) {
        if (line.find("READY") == std::string::npos) {
            shown.push_back(line);
        }
    }
    ASSERT_EQ(shown.size(), logged.size()) << tshark->out();
    for (size_t i = 0; i < logged.size(); ++i) {
        const LoggedPacket& p = logged[i];
        EXPECT_EQ(shown[i], std::to_string(p.len) + "|" + std::to_string(p.src) + "|" +
                                std::to_string(p.dst) + "|" + std::to_string(p.flags) + "|" +
                                std::to_string(p.op) + "|" + p.text.value_or(""));
    }
}

} // namespace
