// varum2mon left alone: its log renamed away and opened anew while the line floods, the service
// unit and the logrotate configuration that ship with it, tried without a running systemd.
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/LogText.h"
#include "tests/support/Pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <grp.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kUntranslated = setenv("LC_ALL", "C.UTF-8", 1);

const std::string kServiceDir = std::string(VARUM2_SOURCE_DIR) + "/res/service";

// The bytes the line carries in these tests: every value, in no simple order.
uint8_t ByteAt(size_t i) {
    return static_cast<uint8_t>(i * 167 + (i >> 8) * 13);
}

// The values of the per-byte lines in a log, in order.
void ReadLoggedBytes(const std::string& text, std::vector<uint8_t>& bytes) {
    static constexpr std::string_view kPrefix = "Received byte: 0x";
    for (size_t at = text.find(kPrefix); at != std::string::npos;
         at = text.find(kPrefix, at + kPrefix.size())) {
        bytes.push_back(
            static_cast<uint8_t>(std::stoi(text.substr(at + kPrefix.size(), 2), nullptr, 16)));
    }
}

// Writes to the line without ever blocking for long: a monitor that died must fail the test,
// not hang it.
bool SendAll(int master, const uint8_t* data, size_t count) {
    while (count > 0) {
        pollfd p{master, POLLOUT, 0};
        if (poll(&p, 1, 5000) <= 0) {
            return false;
        }
        const ssize_t n = write(master, data, count);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        if (n > 0) {
            data += n;
            count -= static_cast<size_t>(n);
        }
    }
    return true;
}

uint64_t SizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Renames the log away as logrotate does and sends SIGUSR1, ten times while the line is busy:
// at the speed of a fast line (the log's buffer written out by its timer), and flat out (full
// buffers handed over). The per-byte lines of all the files together are exactly the bytes sent,
// in order, none twice; every file that the monitor opened anew starts with the reopen line, and
// every file ends at the end of a line.
TEST(Unattended, RotationUnderTrafficLosesAndSplitsNothing) {
    struct Case {
        const char* name;
        size_t chunk; // bytes per write
        int pauseMs;  // between writes; 0: as fast as the monitor takes them
    };
    const Case cases[] = {
        {"256000 bit/s", 256, 10},
        {"flat out", 4096, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPty pty;
        ASSERT_TRUE(pty.ok());
        ScratchDir dir;
        const std::string log = dir.file("log.txt");
        ChildProcess mon(dir.path(), "mon", {"--log", log, "--speed", "256000", pty.path()});
        ASSERT_TRUE(PollUntil([&] { return FileContains(log, "port opened"); })) << mon.err();
        ASSERT_TRUE(mon.handles(SIGUSR1));

        std::atomic<bool> stop{false};
        std::atomic<bool> failed{false};
        std::atomic<size_t> sent{0};
        std::thread line([&] {
            std::vector<uint8_t> chunk(c.chunk);
            size_t i = 0;
            while (!stop.load()) {
                for (uint8_t& b : chunk) {
                    b = ByteAt(i++);
                }
                if (!SendAll(pty.master(), chunk.data(), chunk.size())) {
                    failed = true;
                    return;
                }
                sent = i;
                if (c.pauseMs > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
                }
            }
        });
        constexpr int kRotations = 10;
        for (int k = 1; k <= kRotations; ++k) {
            // Text in the file, then away with it, then the signal.
            ASSERT_TRUE(PollUntil([&] { return SizeOf(log) > 1000; }));
            ASSERT_EQ(rename(log.c_str(), (log + "." + std::to_string(k)).c_str()), 0);
            ASSERT_EQ(kill(mon.pid(), SIGUSR1), 0);
            ASSERT_TRUE(PollUntil([&] { return Exists(log); })) << mon.err();
        }
        stop = true;
        line.join();
        ASSERT_FALSE(failed.load()) << mon.err();
        // Last a packet that the log shows once every byte before it was read: a "~" closes a
        // packet the traffic left open, whatever state the decoder is in.
        const std::string last = "~~~\x01\x02\x03\x04\x05"
                                 "END~";
        ASSERT_TRUE(
            SendAll(pty.master(), reinterpret_cast<const uint8_t*>(last.data()), last.size()));
        ASSERT_TRUE(PollUntil([&] { return FileContains(log, "\tpacket text: 'END~'"); }));
        EXPECT_EQ(mon.stop(SIGTERM), 0) << mon.err();

        std::vector<std::string> files;
        for (int k = 1; k <= kRotations; ++k) {
            files.push_back(log + "." + std::to_string(k));
        }
        files.push_back(log);
        std::vector<uint8_t> logged;
        const std::regex reopenLine(
            R"(&&&&& \d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3} varum2mon log reopened &&&&&\r\n)");
        for (size_t f = 0; f < files.size(); ++f) {
            const std::string text = ReadWhole(files[f]);
            ASSERT_GE(text.size(), 2u) << files[f];
            EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << files[f];
            if (f == 0) {
                EXPECT_EQ(text.rfind("\r\n!!!!! ", 0), 0u) << files[f];
            } else {
                std::smatch m;
                const std::string head = text.substr(0, 200);
                EXPECT_TRUE(std::regex_search(head, m, reopenLine) && m.position(0) == 0)
                    << files[f] << ": " << head;
                EXPECT_EQ(CountOf(text, "&&&&&"), 2u) << files[f];
            }
            ReadLoggedBytes(text, logged);
        }
        const size_t n = sent.load();
        ASSERT_EQ(logged.size(), n + last.size());
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(logged[i], ByteAt(i)) << "byte " << i << " of " << n;
        }
        EXPECT_EQ(std::string(logged.begin() + static_cast<std::ptrdiff_t>(n), logged.end()), last);
    }
}

// The unit's fields, key by key (a key given twice keeps both values).
std::multimap<std::string, std::string> ReadUnit(const std::string& path) {
    std::multimap<std::string, std::string> fields;
    std::istringstream lines(ReadWhole(path));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) {
            continue;
        }
        fields.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return fields;
}

// Runs a shell command line; its standard output and error together, and its exit status.
std::pair<int, std::string> Shell(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return {-1, out};
    }
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// systemd-analyze checks the unit as systemd would load it for an instance, without a running
// systemd: not a warning. Only the program's path is this build's.
TEST(Unattended, TheServiceUnitVerifies) {
    ScratchDir dir;
    const std::string unit = ReadWhole(kServiceDir + "/varum2mon@.service");
    ASSERT_NE(unit.find("ExecStart=/usr/bin/varum2mon "), std::string::npos);
    std::ofstream(dir.file("varum2mon@.service")) << Replace(unit, "/usr/bin/varum2mon", VARUM2MON);
    std::filesystem::create_symlink("varum2mon@.service", dir.file("varum2mon@ttyUSB0.service"));
    const auto [status, out] = Shell("cd '" + dir.path().string() +
                                     "' && systemd-analyze verify --man=no "
                                     "./varum2mon@ttyUSB0.service");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "");
}

// The unit's command line, as systemd would run it for a port given by a path with "/" in it:
// the instance name escaped by systemd-escape, the variables from /etc/default/varum2mon, the
// log under the logs folder (here a scratch folder). Then a reload (SIGUSR1) and a stop.
TEST(Unattended, TheUnitsCommandLineMonitorsThePort) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ScratchDir dir;
    const auto [escStatus, escaped] = Shell("systemd-escape '" + pty.portName() + "'");
    ASSERT_EQ(escStatus, 0) << escaped;
    const std::string instance = escaped.substr(0, escaped.find('\n')); // pts-N
    const auto [unStatus, unescaped] = Shell("systemd-escape --unescape '" + instance + "'");
    ASSERT_EQ(unescaped, pty.portName() + "\n");

    const auto unit = ReadUnit(kServiceDir + "/varum2mon@.service");
    std::map<std::string, std::string> env;
    for (auto [it, end] = unit.equal_range("Environment"); it != end; ++it) {
        const size_t eq = it->second.find('=');
        env[it->second.substr(0, eq)] = it->second.substr(eq + 1);
    }
    const auto defaults = ReadUnit(kServiceDir + "/varum2mon.default");
    for (const auto& [key, value] : defaults) {
        env[key] = value; // the file's settings override the unit's Environment=
    }
    env["RUNTIME_DIRECTORY"] = dir.path().string(); // systemd's, for RuntimeDirectory=
    ASSERT_EQ(unit.count("ExecStart"), 1u);
    std::string command = unit.find("ExecStart")->second;
    command = Replace(command, "%i", instance);
    command = Replace(command, "%I", pty.portName());
    command = Replace(command, "/var/log/varum2mon", dir.path().string());
    // The tap's group, which the package makes: here one that every Debian system has.
    command = Replace(command, "--tap-group varum2tap", "--tap-group dialout");
    std::vector<std::string> args;
    std::istringstream words(command);
    for (std::string word; words >> word;) {
        if (word.find("${") != std::string::npos) {
            for (size_t at; (at = word.find("${")) != std::string::npos;) {
                const size_t end = word.find('}', at);
                word.replace(at, end + 1 - at, env.at(word.substr(at + 2, end - at - 2)));
            }
        } else if (word[0] == '$') {
            // $VAR: split into words; an empty value is no word at all.
            std::istringstream parts(env.at(word.substr(1)));
            for (std::string part; parts >> part;) {
                args.push_back(part);
            }
            continue;
        }
        args.push_back(word);
    }
    ASSERT_EQ(args.front(), "/usr/bin/varum2mon");
    args.erase(args.begin());

    const std::string log = dir.file(instance + ".txt");
    ChildProcess mon(dir.path(), "mon", args);
    ASSERT_TRUE(PollUntil([&] { return FileContains(log, "port opened, speed 115200"); }))
        << testing::PrintToString(args) << mon.err();
    pty.send(std::string("\x7E\x7E\x01\x02\x03\x04\x05Z~", 9));
    ASSERT_TRUE(PollUntil([&] { return FileContains(log, "packet text: 'Z~'"); }));
    // The metrics, where the unit links node_exporter to.
    const std::string metrics = dir.file("varum2mon.prom");
    ASSERT_TRUE(PollUntil([&] {
        return FileContains(metrics, "\nvarum2mon_packets_total{port=\"" + pty.portName() +
                                         "\",by_id=\"\"} 1\n");
    })) << ReadWhole(metrics);
    // The tap, in the same folder, for root and the tap's group.
    struct stat tap {};
    ASSERT_EQ(stat(dir.file("tap").c_str(), &tap), 0);
    EXPECT_TRUE(S_ISSOCK(tap.st_mode));
    EXPECT_EQ(tap.st_mode & 07777, 0660u);
    EXPECT_EQ(tap.st_gid, getgrnam("dialout")->gr_gid);
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(kill(mon.pid(), SIGUSR1), 0); // ExecReload
    ASSERT_TRUE(PollUntil([&] { return FileContains(log, " varum2mon log reopened &&&&&"); }));
    EXPECT_EQ(mon.stop(SIGTERM), 0) << mon.err();
    EXPECT_EQ(mon.err(), ""); // nothing went wrong, so the journal gets nothing
    EXPECT_NE(ReadWhole(log).find(" exit _____\r\n"), std::string::npos);
    EXPECT_TRUE(pty.drainTransmitted().empty());
}

// Each start links the instance's metrics into node_exporter's textfile folder, with full
// privileges and ignoring a folder that is missing: the unit's command, as systemd would run it
// ("$$" is its "$"), with the folders in a scratch folder and a by-id instance's escaped name.
TEST(Unattended, EachStartLinksTheMetricsIntoNodeExportersFolder) {
    ScratchDir dir;
    const auto unit = ReadUnit(kServiceDir + "/varum2mon@.service");
    ASSERT_EQ(unit.count("ExecStartPre"), 1u);
    std::string command = unit.find("ExecStartPre")->second;
    ASSERT_EQ(command.rfind("+-/bin/sh -c ", 0), 0u) << command;
    command = Replace(Replace(command.substr(2), "$$", "$"), "/var/lib/prometheus/node-exporter",
                      dir.file("textfile"));
    const std::string runtime = dir.file("run/varum2mon/serial-by\\x2did-usb\\x2dX-if00");
    command = "RUNTIME_DIRECTORY='" + runtime + "' " + command;

    EXPECT_EQ(Shell(command).first, 0) << "no node_exporter: nothing to do";
    EXPECT_FALSE(std::filesystem::exists(dir.file("textfile")));
    std::filesystem::create_directories(dir.file("textfile"));
    for (int start = 0; start < 2; ++start) { // a restart finds the link there
        const auto [status, out] = Shell(command);
        EXPECT_EQ(status, 0) << out;
        const std::string link =
            dir.file("textfile/varum2mon-serial-by\\x2did-usb\\x2dX-if00.prom");
        ASSERT_TRUE(std::filesystem::is_symlink(link)) << command;
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), runtime + "/varum2mon.prom");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("textfile")),
                            std::filesystem::directory_iterator()),
              1);
    // The account that owns the folder's parent (prometheus) can put something else in its place:
    // the privileged step then makes no link, there or anywhere, and says why.
    const std::string elsewhere = dir.file("elsewhere");
    std::filesystem::create_directories(elsewhere);
    std::filesystem::rename(dir.file("textfile"), dir.file("textfile.real"));
    struct Swap {
        const char* what;
        std::string plant;
    } swaps[] = {
        {"a link to another folder", "ln -s '" + elsewhere + "' '" + dir.file("textfile") + "'"},
        {"a folder of another account's",
         "mkdir '" + dir.file("textfile") + "' && chown nobody '" + dir.file("textfile") + "'"},
    };
    for (const auto& swap : swaps) {
        if (geteuid() != 0 && swap.plant.find("chown") != std::string::npos) {
            continue; // only root can give a folder away
        }
        ASSERT_EQ(Shell(swap.plant).first, 0) << swap.plant;
        const auto [status, out] = Shell(command);
        EXPECT_NE(status, 0) << swap.what;
        EXPECT_NE(out.find("no metrics link made"), std::string::npos) << swap.what << ": " << out;
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << swap.what;
        if (std::filesystem::is_directory(dir.file("textfile"))) {
            EXPECT_TRUE(std::filesystem::is_empty(dir.file("textfile"))) << swap.what;
        }
        std::filesystem::remove(dir.file("textfile"));
    }
    // The folder is the instance's own and readable by node_exporter's user; it outlives a stop.
    EXPECT_EQ(unit.find("RuntimeDirectory")->second, "varum2mon/%i");
    EXPECT_EQ(unit.find("RuntimeDirectoryMode")->second, "0755");
    EXPECT_EQ(unit.find("RuntimeDirectoryPreserve")->second, "yes");
}

// logrotate reads the shipped configuration without a complaint; run for real on a copy that
// points at a scratch folder and signals one monitor, it renames the log, makes the new file,
// and the monitor goes on in it.
TEST(Unattended, LogrotateRotatesTheLogsOfRunningMonitors) {
    ScratchDir dir;
    const std::string shipped = kServiceDir + "/varum2mon.logrotate";
    // As installed: logrotate ignores a configuration that others may write to, as a checkout
    // made with umask 002 would have it.
    const std::string installed = dir.file("varum2mon");
    std::ofstream(installed) << ReadWhole(shipped);
    chmod(installed.c_str(), 0644);
    const auto [dryStatus, dry] =
        Shell("logrotate -d -s '" + dir.file("dry.state") + "' '" + installed + "'");
    EXPECT_EQ(dryStatus, 0) << dry;
    EXPECT_EQ(dry.find("error"), std::string::npos) << dry;
    EXPECT_NE(dry.find("rotating pattern: /var/log/varum2mon/*.txt  after 1 days (14 rotations)"),
              std::string::npos)
        << dry;
    EXPECT_NE(dry.find("log files >= 1073741824 are rotated earlier"), std::string::npos) << dry;

    TestPty pty;
    ASSERT_TRUE(pty.ok());
    const std::string log = dir.file("ttyUSB0.txt");
    ChildProcess mon(dir.path(), "mon", {"--log", log, pty.path()});
    ASSERT_TRUE(PollUntil([&] { return FileContains(log, "port opened"); })) << mon.err();
    ASSERT_TRUE(mon.handles(SIGUSR1));
    std::string config = Replace(ReadWhole(shipped), "/var/log/varum2mon", dir.path().string());
    const std::regex signalLine("systemctl kill [^\n]*");
    ASSERT_TRUE(std::regex_search(config, signalLine));
    config = std::regex_replace(config, signalLine, "kill -USR1 " + std::to_string(mon.pid()));
    const std::string copy = dir.file("logrotate.conf");
    std::ofstream(copy) << config;
    chmod(copy.c_str(), 0644);

    const auto [status, out] = Shell("logrotate -f -s '" + dir.file("state") + "' '" + copy + "'");
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(FileContains(log + ".1", "port opened")); // renamed, not yet compressed
    ASSERT_TRUE(PollUntil([&] { return FileContains(log, " varum2mon log reopened &&&&&"); }))
        << mon.err();
    pty.send(std::string("\x7E\x7E\x01\x02\x03\x04\x05Z~", 9));
    ASSERT_TRUE(PollUntil([&] { return FileContains(log, "packet text: 'Z~'"); }));
    EXPECT_EQ(mon.stop(SIGTERM), 0) << mon.err();
    EXPECT_EQ(ReadWhole(log).rfind("&&&&& ", 0), 0u);
    EXPECT_EQ(ReadWhole(log + ".1").find("packet text"), std::string::npos);
}

} // namespace
