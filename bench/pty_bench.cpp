// Plays a serial line on a pseudo-terminal for a monitoring program and measures that program as
// a whole process: CPU time, peak memory, bytes it reported, and how fast it stops.
//
//   varum2-ptybench flood --capture FILE --bytes N [--ready TEXT] [--count FORMAT] [--stop]
//                         -- COMMAND ARGS...
//       Sends N bytes as fast as the pty takes them. With --stop, sends SIGINT once the program
//       has reported every byte (otherwise it must end by itself); the program's write calls up
//       to then are counted.
//   varum2-ptybench pace --capture FILE --rate BYTES_PER_S --seconds S [--tick-ms MS]
//                        [--ready TEXT] [--ready-file PATH] [--count FORMAT] -- COMMAND ARGS...
//       Sends at a steady rate, what is due every MS milliseconds (default 1), and reports the
//       program's CPU use over that time; then SIGTERM.
//   varum2-ptybench close --capture FILE --repeat R --flood-ms MS [--ready TEXT] -- COMMAND ARGS...
//       Floods the pty, sends SIGINT while it is flooded and times the program's exit; R times.
//   varum2-ptybench detect --capture FILE --rate BYTES_PER_S [--tick-ms MS] -- COMMAND ARGS...
//       Sends at a steady rate from the program's start until it ends by itself (at most 10
//       minutes), and reports how long it ran, its exit status and the last line it printed.
//   varum2-ptybench pace|latency ... --tap PATH [--tap-readers N] [--stalled-readers M] ...
//       Once the program is ready, connects N readers to its tap at PATH that read everything
//       (a thread of their own reads and discards it) and M that never read; in latency mode with
//       --report tap, one more reader's stream is where the packets' records are looked for. At
//       the end, prints how many of the stalled readers the program disconnected.
//   varum2-ptybench lost --seconds S -- COMMAND ARGS...
//       Unplugs the port under varum2mon: {port} is then a link under /dev/shm to the pty's
//       slave. Once the program's standard output says "port opened", the link is removed and
//       the pty hung up; once it says "port lost", the program's CPU time is taken over S seconds
//       while it waits for the port to come back; then SIGINT.
//
// In COMMAND and ARGS, {tty} stands for the pty's device path (/dev/pts/N) and {port} for its
// name under /dev (pts/N). The program's standard output is read, so that it never blocks on it:
// --ready waits for TEXT there (--ready-file in a file) before the first byte is sent, and
// --count reads the bytes it reports: "varum2" (one "Received byte: 0xXX" line per byte) or
// "jpnevulator" (hex dump lines). Reported bytes are compared with the bytes sent.
// Results are printed as key=value lines.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "varum2-ptybench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Options {
    std::string mode;
    std::string capture;
    int64_t bytes = 0;
    double rate = 0;
    double seconds = 0;
    int repeat = 1;
    int floodMs = 1000;
    int tickMs = 1;
    std::string ready;
    std::string readyFile;
    std::string count = "none";
    bool stop = false;
    int packets = 0;
    std::string report = "log";
    std::string reportFile;
    std::vector<std::string> command;
    std::string port; // what {port} stands for, when not the pty's own name
    std::string tap;  // the program's tap, for readers
    int tapReaders = 0;
    int stalledReaders = 0;
};

class Pty {
public:
    Pty() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
            Die("posix_openpt");
        }
        char name[64];
        if (ptsname_r(m_master, name, sizeof name) != 0) {
            Die("ptsname");
        }
        m_tty = name;
        // Termios calls on the master act on the slave: a raw line, as a monitor expects to
        // find it (a peer that sets no mode of its own reads it as it is).
        termios t{};
        tcgetattr(m_master, &t);
        cfmakeraw(&t);
        tcsetattr(m_master, TCSANOW, &t);
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() { hangUp(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    int master() const { return m_master; }
    const std::string& tty() const { return m_tty; }
    // Closes the master: the slave hangs up and goes away.
    void hangUp() {
        if (m_master >= 0) {
            close(m_master);
            m_master = -1;
        }
    }

private:
    int m_master = -1;
    std::string m_tty;
};

// The bytes a program reports, read from its standard output line by line.
class Counter {
public:
    Counter(std::string format, const std::vector<uint8_t>& sent)
        : m_format(std::move(format)), m_sent(sent) {}

    void feed(const char* data, size_t n, const std::string& ready) {
        m_pending.append(data, n);
        size_t start = 0;
        for (size_t nl = m_pending.find('\n'); nl != std::string::npos;
             nl = m_pending.find('\n', start)) {
            line(std::string_view(m_pending).substr(start, nl - start), ready);
            start = nl + 1;
        }
        m_pending.erase(0, start);
    }
    int64_t counted() const { return m_counted; }
    const std::string& lastLine() const { return m_lastLine; }
    int64_t mismatches() const { return m_mismatches; }
    bool ready() const { return m_ready; }

private:
    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    }
    void byte(int hi, int lo) {
        const auto b = static_cast<uint8_t>(hi * 16 + lo);
        if (b != m_sent[static_cast<size_t>(m_counted) % m_sent.size()]) {
            ++m_mismatches;
        }
        ++m_counted;
    }
    void line(std::string_view l, const std::string& ready) {
        if (!l.empty()) {
            m_lastLine = l;
        }
        if (!m_ready && !ready.empty() && l.find(ready) != std::string_view::npos) {
            m_ready = true;
        }
        if (m_format == "varum2") {
            static constexpr std::string_view kPrefix = "Received byte: 0x";
            if (l.starts_with(kPrefix) && l.size() >= kPrefix.size() + 2) {
                byte(HexDigit(l[kPrefix.size()]), HexDigit(l[kPrefix.size() + 1]));
            }
        } else if (m_format == "jpnevulator") {
            // "7E 7E 05 ...  <tab>ascii"; a time line has no tab.
            const size_t tab = l.find('\t');
            if (tab == std::string_view::npos) {
                return;
            }
            const std::string_view hex = l.substr(0, tab);
            for (size_t i = 0; i + 1 < hex.size(); ++i) {
                const int hi = HexDigit(hex[i]);
                const int lo = HexDigit(hex[i + 1]);
                if (hi >= 0 && lo >= 0 && (i + 2 == hex.size() || hex[i + 2] == ' ')) {
                    byte(hi, lo);
                    i += 2;
                }
            }
        }
    }

    std::string m_format;
    const std::vector<uint8_t>& m_sent;
    std::string m_pending;
    std::string m_lastLine;
    int64_t m_counted = 0;
    int64_t m_mismatches = 0;
    bool m_ready = false;
};

// CPU time of a running process, all its threads, in seconds.
double ProcessCpu(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return 0;
    }
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');
    unsigned long utime = 0;
    unsigned long stime = 0;
    // Fields after the command: state(3) ... utime(14) stime(15).
    if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                                    &utime, &stime) != 2) {
        return 0;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The peak resident memory of a running program since it was started (exec'd), in KiB. The
// maximum that wait4 reports would also count this process's memory, which a child shares up to
// its exec.
long PeakRssKb(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return 0;
    }
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) {
            break;
        }
    }
    std::fclose(f);
    return kb;
}

// The write calls of a running program so far (all threads: syscw of /proc/PID/io); -1 when
// unknown.
long long WriteCalls(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/io", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long long calls = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "syscw: %lld", &calls) == 1) {
            break;
        }
    }
    std::fclose(f);
    return calls;
}

bool FileHas(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    std::string all;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        all.append(buf, n);
    }
    std::fclose(f);
    return all.find(text) != std::string::npos;
}

struct Run {
    Run(const Options& o, const Pty& pty, const std::vector<uint8_t>& data)
        : opts(o), counter(o.count, data) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            Die("pipe");
        }
        fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
        std::vector<std::string> args;
        for (std::string a : o.command) {
            for (const auto& [key, value] :
                 {std::pair<std::string, std::string>{"{tty}", pty.tty()},
                  {"{port}", o.port.empty() ? pty.tty().substr(5) : o.port}}) {
                for (size_t at = a.find(key); at != std::string::npos; at = a.find(key)) {
                    a.replace(at, key.size(), value);
                }
            }
            args.push_back(a);
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // Closed by a successful exec: until then the child is a copy of this process, whose
        // memory must not be taken for the program's.
        int execed[2];
        if (pipe2(execed, O_CLOEXEC) != 0) {
            Die("pipe");
        }
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            execvp(argv[0], argv.data());
            const int err = errno;
            (void)!write(execed[1], &err, sizeof err);
            _exit(127);
        }
        close(fds[1]);
        close(execed[1]);
        int err = 0;
        if (read(execed[0], &err, sizeof err) > 0) {
            errno = err;
            Die("cannot run " + o.command[0]);
        }
        close(execed[0]);
        out = fds[0];
        fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pid < 0 || pidfd < 0) {
            Die("starting " + o.command[0]);
        }
        started = Clock::now();
    }
    ~Run() {
        if (out >= 0) {
            close(out);
        }
        close(pidfd);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    bool isReady() {
        if (!opts.readyFile.empty()) {
            return FileHas(opts.readyFile, opts.ready);
        }
        return opts.ready.empty() || counter.ready();
    }
    // Notes the program's peak memory, at most every 20 ms.
    void sample() {
        const auto now = Clock::now();
        if (now - sampled > std::chrono::milliseconds(20)) {
            sampled = now;
            maxRssKb = std::max(maxRssKb, PeakRssKb(pid));
        }
    }
    // Reads what the program has written; false at its end.
    bool drain() {
        sample();
        char buf[1 << 16];
        for (;;) {
            const ssize_t n = read(out, buf, sizeof buf);
            if (n > 0) {
                counter.feed(buf, static_cast<size_t>(n), opts.ready);
                continue;
            }
            if (n == 0) {
                close(out);
                out = -1;
                return false;
            }
            return true;
        }
    }
    // Waits for the end, at most the deadline, then kills it.
    void finish(std::chrono::seconds deadline) {
        const auto end = Clock::now() + deadline;
        while (out >= 0 && Clock::now() < end) {
            pollfd p{out, POLLIN, 0};
            poll(&p, 1, 100);
            drain();
        }
        pollfd p{pidfd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) {
            kill(pid, SIGKILL);
            killed = true;
        }
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        ended = Clock::now();
        cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }

    const Options& opts;
    Counter counter;
    pid_t pid = -1;
    int out = -1;
    int pidfd = -1;
    int status = 0;
    bool killed = false;
    double cpu = 0;
    long maxRssKb = 0;
    Clock::time_point started;
    Clock::time_point ended;
    Clock::time_point sampled;
};

// Writes data[sent..limit) to the pty as far as it takes it now; returns the new count.
int64_t Send(int master, const std::vector<uint8_t>& data, int64_t sent, int64_t limit) {
    while (sent < limit) {
        const size_t at = static_cast<size_t>(sent) % data.size();
        const size_t n =
            std::min({static_cast<size_t>(limit - sent), data.size() - at, size_t{65536}});
        const ssize_t w = write(master, data.data() + at, n);
        if (w <= 0) {
            break;
        }
        sent += w;
    }
    return sent;
}

bool WaitReady(Run& run, std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    while (!run.isReady()) {
        if (Clock::now() > end || !run.drain()) {
            return false;
        }
        pollfd p{run.out, POLLIN, 0};
        poll(&p, 1, 10);
    }
    return true;
}

void PrintExit(const Run& run) {
    std::printf("exit=%d\n", run.killed                ? -9
                             : WIFEXITED(run.status)   ? WEXITSTATUS(run.status)
                             : WIFSIGNALED(run.status) ? -WTERMSIG(run.status)
                                                       : -1);
}

int Flood(const Options& o, const std::vector<uint8_t>& data) {
    Pty pty;
    Run run(o, pty, data);
    if (!WaitReady(run, std::chrono::seconds(20))) {
        std::fprintf(stderr, "varum2-ptybench: the program did not get ready\n");
    }
    const auto t0 = Clock::now();
    int64_t sent = 0;
    auto progressAt = Clock::now();
    int64_t lastCount = 0;
    bool signalled = false;
    long long writes = -1;
    while (run.out >= 0) {
        pollfd fds[2] = {{run.out, POLLIN, 0}, {pty.master(), POLLOUT, 0}};
        poll(fds, sent < o.bytes ? 2 : 1, 100);
        sent = Send(pty.master(), data, sent, o.bytes);
        if (!run.drain()) {
            break;
        }
        if (run.counter.counted() != lastCount) {
            lastCount = run.counter.counted();
            progressAt = Clock::now();
        }
        const bool allCounted = o.count != "none" && run.counter.counted() >= o.bytes;
        const bool stalled = Clock::now() - progressAt > std::chrono::seconds(10);
        if (o.stop && !signalled && (allCounted || stalled)) {
            run.maxRssKb = std::max(run.maxRssKb, PeakRssKb(run.pid));
            writes = WriteCalls(run.pid);
            kill(run.pid, SIGINT);
            signalled = true;
        }
    }
    run.finish(std::chrono::seconds(10));
    std::printf("sent=%lld\ncounted=%lld\nmismatches=%lld\ncpu_s=%.3f\nwall_s=%.3f\n"
                "maxrss_kb=%ld\nwrites=%lld\n",
                static_cast<long long>(sent), static_cast<long long>(run.counter.counted()),
                static_cast<long long>(run.counter.mismatches()), run.cpu, Seconds(run.ended - t0),
                run.maxRssKb, writes);
    PrintExit(run);
    return 0;
}

// A reader of the program's tap: a connected socket; the bench ends where it cannot connect.
int ConnectTap(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        Die("connecting to the tap " + path);
    }
    return fd;
}

// The readers of --tap: those that read (on a thread of their own, which discards what they
// get), those that never read, and the report's reader, which the latency loop reads.
class TapReaders {
public:
    explicit TapReaders(const Options& o) {
        if (o.tap.empty()) {
            return;
        }
        for (int i = 0; i < o.tapReaders; ++i) {
            m_reading.push_back(ConnectTap(o.tap));
        }
        for (int i = 0; i < o.stalledReaders; ++i) {
            m_stalled.push_back(ConnectTap(o.tap));
        }
        if (o.report == "tap") {
            m_report = ConnectTap(o.tap);
            fcntl(m_report, F_SETFL, O_NONBLOCK);
        }
        if (pipe2(m_stop, O_CLOEXEC) != 0) {
            Die("pipe");
        }
        m_thread = std::thread([this] { ReadAll(); });
    }
    ~TapReaders() {
        if (!m_thread.joinable()) {
            return;
        }
        [[maybe_unused]] const ssize_t n = write(m_stop[1], "x", 1);
        m_thread.join();
        for (const int fd : m_reading) {
            close(fd);
        }
        for (const int fd : m_stalled) {
            close(fd);
        }
        if (m_report >= 0) {
            close(m_report);
        }
        close(m_stop[0]);
        close(m_stop[1]);
    }
    TapReaders(const TapReaders&) = delete;
    TapReaders& operator=(const TapReaders&) = delete;

    int report() const { return m_report; }
    // How many stalled readers the program has disconnected: their stream ends once what was
    // sent is read. Reads their sockets empty.
    int StalledDisconnected() const {
        int ended = 0;
        char buf[1 << 16];
        for (const int fd : m_stalled) {
            ssize_t n = 0;
            while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            }
            ended += n == 0 ? 1 : 0;
        }
        return ended;
    }

private:
    void ReadAll() {
        std::vector<pollfd> fds = {{m_stop[0], POLLIN, 0}};
        for (const int fd : m_reading) {
            fds.push_back({fd, POLLIN, 0});
        }
        char buf[1 << 16];
        while (poll(fds.data(), fds.size(), -1) >= 0 && fds[0].revents == 0) {
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents != 0 && read(fds[i].fd, buf, sizeof buf) <= 0) {
                    fds[i].fd = -1; // ended
                }
            }
        }
    }

    std::vector<int> m_reading;
    std::vector<int> m_stalled;
    int m_report = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

// Waits for the program to get ready; false, with the program killed, when it does not.
bool ReadyOrKilled(Run& run) {
    if (WaitReady(run, std::chrono::seconds(30))) {
        return true;
    }
    std::fprintf(stderr, "varum2-ptybench: the program did not get ready\n");
    kill(run.pid, SIGKILL);
    run.finish(std::chrono::seconds(5));
    return false;
}

int Pace(const Options& o, const std::vector<uint8_t>& data) {
    Pty pty;
    Run run(o, pty, data);
    if (!ReadyOrKilled(run)) {
        return 1;
    }
    TapReaders taps(o);
    const double cpu0 = ProcessCpu(run.pid);
    const auto t0 = Clock::now();
    const auto t1 =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    int64_t sent = 0;
    const auto tick = std::chrono::milliseconds(o.tickMs);
    auto next = t0;
    for (auto now = t0; now < t1; now = Clock::now()) {
        if (now >= next) {
            // What the line has carried by now, handed over at once, as a driver would after
            // each tick.
            const auto due = static_cast<int64_t>(o.rate * Seconds(now - t0));
            sent = Send(pty.master(), data, sent, due);
            next += tick;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
        pollfd p{run.out, POLLIN, 0};
        poll(&p, run.out >= 0 ? 1 : 0, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
        if (run.out >= 0) {
            run.drain();
        }
    }
    const double cpu1 = ProcessCpu(run.pid);
    const double wall = Seconds(Clock::now() - t0);
    // Let the program report the last bytes, then end it.
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (run.out >= 0 && o.count != "none" && run.counter.counted() < sent &&
           Clock::now() < end) {
        pollfd p{run.out, POLLIN, 0};
        poll(&p, 1, 50);
        run.drain();
    }
    run.maxRssKb = std::max(run.maxRssKb, PeakRssKb(run.pid));
    kill(run.pid, SIGTERM);
    run.finish(std::chrono::seconds(10));
    std::printf("sent=%lld\ncounted=%lld\nmismatches=%lld\ncpu_pct=%.3f\nwall_s=%.3f\n"
                "maxrss_kb=%ld\n",
                static_cast<long long>(sent), static_cast<long long>(run.counter.counted()),
                static_cast<long long>(run.counter.mismatches()), 100.0 * (cpu1 - cpu0) / wall,
                wall, run.maxRssKb);
    PrintExit(run);
    return 0;
}

int CloseUnderFlood(const Options& o, const std::vector<uint8_t>& data) {
    std::vector<double> ms;
    long maxRss = 0;
    int failures = 0;
    for (int i = 0; i < o.repeat; ++i) {
        Pty pty;
        Run run(o, pty, data);
        if (!WaitReady(run, std::chrono::seconds(20))) {
            std::fprintf(stderr, "varum2-ptybench: the program did not get ready\n");
        }
        int64_t sent = 0;
        const auto flooded = Clock::now() + std::chrono::milliseconds(o.floodMs);
        Clock::time_point signalled{};
        bool exited = false;
        while (!exited) {
            pollfd fds[3] = {
                {run.pidfd, POLLIN, 0}, {pty.master(), POLLOUT, 0}, {run.out, POLLIN, 0}};
            poll(fds, run.out >= 0 ? 3 : 2, 10);
            sent = Send(pty.master(), data, sent, INT64_MAX);
            if (run.out >= 0) {
                run.drain();
            }
            if (signalled == Clock::time_point{} && Clock::now() >= flooded) {
                run.maxRssKb = std::max(run.maxRssKb, PeakRssKb(run.pid));
                kill(run.pid, SIGINT);
                signalled = Clock::now();
            }
            exited = (fds[0].revents & POLLIN) != 0;
            if (signalled != Clock::time_point{} &&
                Clock::now() - signalled > std::chrono::seconds(20)) {
                break;
            }
        }
        const auto gone = Clock::now();
        run.finish(std::chrono::seconds(5));
        if (!exited || run.killed || !WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
            ++failures;
        }
        ms.push_back(1000.0 * Seconds(gone - signalled));
        maxRss = std::max(maxRss, run.maxRssKb);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("close_ms_median=%.1f\nclose_ms_max=%.1f\nruns=%d\nfailures=%d\nmaxrss_kb=%ld\n",
                ms[ms.size() / 2], ms.back(), o.repeat, failures, maxRss);
    return 0;
}

// A program that listens for a while and ends by itself (varum2mon --detect), on a line that
// carries the capture at a steady rate all along.
int Detect(const Options& o, const std::vector<uint8_t>& data) {
    Pty pty;
    Run run(o, pty, data);
    const auto t0 = run.started;
    const auto deadline = t0 + std::chrono::minutes(10);
    const auto tick = std::chrono::milliseconds(o.tickMs);
    int64_t sent = 0;
    auto next = t0;
    for (auto now = Clock::now(); run.out >= 0 && now < deadline; now = Clock::now()) {
        if (now >= next) {
            const auto due = static_cast<int64_t>(o.rate * Seconds(now - t0));
            sent = Send(pty.master(), data, sent, due);
            next += tick;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
        pollfd p{run.out, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
        run.drain();
    }
    run.finish(std::chrono::seconds(10));
    std::printf("wall_s=%.3f\nsent=%lld\nverdict=%s\n", Seconds(run.ended - t0),
                static_cast<long long>(sent), run.counter.lastLine().c_str());
    PrintExit(run);
    return 0;
}

// Time on a CPU of all threads of a running process, in seconds, to the nanosecond (the clock
// ticks of /proc/PID/stat are too coarse for a process that hardly runs); -1 when unknown.
double ProcessRunTime(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) {
        return -1;
    }
    double total = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        FILE* f = std::fopen((folder + "/" + e->d_name + "/schedstat").c_str(), "r");
        unsigned long long ns = 0;
        if (f == nullptr || std::fscanf(f, "%llu", &ns) != 1) {
            total = -1;
        }
        if (f != nullptr) {
            std::fclose(f);
        }
        if (total < 0) {
            break;
        }
        total += static_cast<double>(ns) / 1e9;
    }
    closedir(d);
    return total;
}

// Reads the program's standard output until text shows in it; false after the deadline or at its
// end.
bool WaitForOutput(Run& run, const std::string& text, std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    std::string seen;
    while (run.out >= 0 && Clock::now() < end) {
        pollfd p{run.out, POLLIN, 0};
        poll(&p, 1, 100);
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(run.out, buf, sizeof buf)) > 0) {
            seen.append(buf, static_cast<size_t>(n));
        }
        if (seen.find(text) != std::string::npos) {
            return true;
        }
        if (n == 0) {
            return false;
        }
    }
    return false;
}

int Lost(Options o) {
    Pty pty;
    char folder[] = "/dev/shm/varum2-ptybench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        Die("mkdtemp");
    }
    const std::string link = std::string(folder) + "/port";
    if (symlink(pty.tty().c_str(), link.c_str()) != 0) {
        Die("symlink");
    }
    o.port = link.substr(5); // without "/dev/"
    const std::vector<uint8_t> none{0};
    Run run(o, pty, none);
    int status = 0;
    if (!WaitForOutput(run, "port opened", std::chrono::seconds(20))) {
        std::fprintf(stderr, "varum2-ptybench: the program did not open the port\n");
        status = 1;
    }
    unlink(link.c_str());
    pty.hangUp();
    if (status == 0 && !WaitForOutput(run, "port lost", std::chrono::seconds(20))) {
        std::fprintf(stderr, "varum2-ptybench: the program did not see the port go\n");
        status = 1;
    }
    if (status == 0) {
        const double run0 = ProcessRunTime(run.pid);
        const double cpu0 = ProcessCpu(run.pid);
        const auto t0 = Clock::now();
        pollfd p{run.pidfd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(o.seconds * 1000)); // ends early only if the program does
        const double wall = Seconds(Clock::now() - t0);
        const double run1 = ProcessRunTime(run.pid);
        // To the nanosecond where the kernel keeps run times; in clock ticks otherwise.
        const double cpu = run0 >= 0 && run1 >= 0 ? run1 - run0 : ProcessCpu(run.pid) - cpu0;
        std::printf("cpu_s=%.6f\nwall_s=%.3f\ncpu_s_per_minute=%.6f\n", cpu, wall,
                    cpu * 60.0 / wall);
    }
    kill(run.pid, SIGINT);
    run.finish(std::chrono::seconds(10));
    rmdir(folder);
    PrintExit(run);
    return status;
}

// Where the program's reports of packets are read as they come: its standard output, or a file
// that it appends to (watched with inotify, so that a change is seen at once).
class ReportReader {
public:
    ReportReader(Run& run, const std::string& file, int socket = -1)
        : m_run(run), m_socket(socket) {
        if (file.empty()) {
            return;
        }
        m_file = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        m_notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_file < 0 || m_notify < 0 ||
            inotify_add_watch(m_notify, file.c_str(), IN_MODIFY) < 0) {
            Die("watching " + file);
        }
    }
    ~ReportReader() {
        if (m_file >= 0) {
            close(m_file);
            close(m_notify);
        }
    }
    ReportReader(const ReportReader&) = delete;
    ReportReader& operator=(const ReportReader&) = delete;

    // What to wait on for news.
    int fd() const { return m_socket >= 0 ? m_socket : m_file >= 0 ? m_notify : m_run.out; }
    // Reads what is new; true once text shows in what was read since the last Forget.
    bool Has(const std::string& text) {
        char buf[1 << 16];
        if (m_file >= 0) {
            char events[4096];
            while (read(m_notify, events, sizeof events) > 0) {
            }
            m_run.drain(); // standard output, so that the program never blocks on it
        }
        if (m_socket >= 0) {
            m_run.drain(); // standard output, so that the program never blocks on it
        }
        const int from = m_socket >= 0 ? m_socket : m_file >= 0 ? m_file : m_run.out;
        ssize_t n = 0;
        while (from >= 0 && (n = read(from, buf, sizeof buf)) > 0) {
            m_seen.append(buf, static_cast<size_t>(n));
        }
        if (m_seen.find(text) != std::string::npos) {
            m_seen.clear();
            return true;
        }
        // Keep only what could be the start of the text.
        if (m_seen.size() > text.size()) {
            m_seen.erase(0, m_seen.size() - text.size());
        }
        return false;
    }

private:
    Run& m_run;
    int m_socket = -1; // a tap's stream
    int m_file = -1;
    int m_notify = -1;
    std::string m_seen;
};

// One packet that stands out in the log and in the pcap stream: its text is the marker. A first
// "~" ends whatever packet the noise was in; a third one before a header is dropped.
std::string LatencyPacket(const std::string& marker) {
    return "~~~" + std::string("\x10\x01\x02\x00\x41", 5) + marker + "~";
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    const auto at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// Writes the packet that carries the marker of packet i ("LATnnnnn") to the line; the moment it
// was written.
Clock::time_point WriteMarkedPacket(int fd, int i, std::string* pMarker) {
    char text[32];
    std::snprintf(text, sizeof text, "LAT%05d", i);
    *pMarker = text;
    const std::string packet = LatencyPacket(*pMarker);
    const auto written = Clock::now();
    if (write(fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) {
        Die("writing a packet");
    }
    return written;
}

// Sleeps until the moment until, or news from the program, for at most 100 ms.
void SleepUntilNews(ReportReader& reader, Clock::time_point until) {
    const auto wait = std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count(), 0,
        100000);
    pollfd p{reader.fd(), POLLIN, 0};
    const timespec ts{0, static_cast<long>(wait) * 1000L};
    ppoll(&p, reader.fd() >= 0 ? 1 : 0, &ts, nullptr);
}

// The latencies' summary, on standard output.
void PrintLatencies(std::vector<double>& ms, int missed) {
    std::printf("packets=%zu\nmissed=%d\np50_ms=%.2f\np95_ms=%.2f\nmax_ms=%.2f\n", ms.size(),
                missed, Percentile(ms, 0.5), Percentile(ms, 0.95),
                ms.empty() ? -1.0 : *std::max_element(ms.begin(), ms.end()));
}

// The marked packets of a latency run: their latencies, the ones missed, and when the next goes.
struct LatencyTally {
    std::vector<double> ms;
    int missed = 0;
    uint32_t random = 12345; // the gaps between packets, the same in every run
    Clock::time_point nextPacket;

    // The packet written at written was found in the report (or not, after 5 s) at now.
    void Close(bool found, Clock::time_point written, Clock::time_point now) {
        if (found) {
            ms.push_back(1000.0 * Seconds(now - written));
        } else {
            ++missed;
        }
        random = random * 1103515245u + 12345u;
        nextPacket = now + std::chrono::milliseconds(20 + (random >> 16) % 251);
    }
};

int Latency(const Options& o, const std::vector<uint8_t>& data) {
    Pty pty;
    Run run(o, pty, data);
    if (!ReadyOrKilled(run)) {
        return 1;
    }
    TapReaders taps(o);
    ReportReader reader(run, o.reportFile, taps.report());
    const std::string tail = o.report == "log" ? "~'" : "~"; // the text ends with the "~"
    LatencyTally tally;
    const auto t0 = Clock::now();
    const auto tick = std::chrono::milliseconds(o.tickMs);
    auto nextTick = t0;
    int64_t sent = 0;
    tally.nextPacket = t0 + std::chrono::milliseconds(50);
    Clock::time_point written{};
    std::string marker;
    for (int i = 0; i < o.packets;) {
        auto now = Clock::now();
        if (o.rate > 0 && now >= nextTick) {
            sent = Send(pty.master(), data, sent, static_cast<int64_t>(o.rate * Seconds(now - t0)));
            nextTick += tick;
        }
        if (written == Clock::time_point{} && now >= tally.nextPacket) {
            written = WriteMarkedPacket(pty.master(), i, &marker);
        }
        if (written != Clock::time_point{}) {
            const bool found = reader.Has(marker + tail);
            now = Clock::now();
            if (found || now - written > std::chrono::seconds(5)) {
                tally.Close(found, written, now);
                written = {};
                ++i;
                continue;
            }
        } else if (o.reportFile.empty() || taps.report() >= 0) {
            reader.Has("\x01"); // keep reading standard output between packets
        } else {
            run.drain();
        }
        // Sleep until the next tick, the next packet or news from the program.
        auto until =
            written != Clock::time_point{} ? written + std::chrono::seconds(5) : tally.nextPacket;
        if (o.rate > 0) {
            until = std::min(until, nextTick);
        }
        SleepUntilNews(reader, until);
    }
    if (o.stalledReaders > 0) {
        std::printf("stalled_disconnected=%d\n", taps.StalledDisconnected());
    }
    kill(run.pid, SIGTERM);
    run.finish(std::chrono::seconds(10));
    PrintLatencies(tally.ms, tally.missed);
    PrintExit(run);
    return tally.missed == 0 ? 0 : 1;
}

// The options that take a value, and where each goes.
struct ValueOption {
    const char* name;
    void (*set)(Options& o, const std::string& value);
};
const ValueOption kValueOptions[] = {
    {"--capture", [](Options& o, const std::string& v) { o.capture = v; }},
    {"--bytes", [](Options& o, const std::string& v) { o.bytes = std::stoll(v); }},
    {"--rate", [](Options& o, const std::string& v) { o.rate = std::stod(v); }},
    {"--seconds", [](Options& o, const std::string& v) { o.seconds = std::stod(v); }},
    {"--repeat", [](Options& o, const std::string& v) { o.repeat = std::stoi(v); }},
    {"--tick-ms", [](Options& o, const std::string& v) { o.tickMs = std::stoi(v); }},
    {"--flood-ms", [](Options& o, const std::string& v) { o.floodMs = std::stoi(v); }},
    {"--ready", [](Options& o, const std::string& v) { o.ready = v; }},
    {"--ready-file", [](Options& o, const std::string& v) { o.readyFile = v; }},
    {"--count", [](Options& o, const std::string& v) { o.count = v; }},
    {"--packets", [](Options& o, const std::string& v) { o.packets = std::stoi(v); }},
    {"--report", [](Options& o, const std::string& v) { o.report = v; }},
    {"--report-file", [](Options& o, const std::string& v) { o.reportFile = v; }},
    {"--tap", [](Options& o, const std::string& v) { o.tap = v; }},
    {"--tap-readers", [](Options& o, const std::string& v) { o.tapReaders = std::stoi(v); }},
    {"--stalled-readers",
     [](Options& o, const std::string& v) { o.stalledReaders = std::stoi(v); }},
};

// Reads the options after the mode, then the command, into o; false (after saying why) for bad
// usage.
bool ParseOptions(int argc, char** argv, Options& o) {
    int i = 2;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--stop") {
            o.stop = true;
            continue;
        }
        const auto* option = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                                          [&a](const ValueOption& v) { return a == v.name; });
        if (option == std::end(kValueOptions)) {
            std::fprintf(stderr, "varum2-ptybench: unknown option %s\n", a.c_str());
            return false;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "varum2-ptybench: %s needs a value\n", a.c_str());
            return false;
        }
        option->set(o, argv[++i]);
    }
    for (; i < argc; ++i) {
        o.command.emplace_back(argv[i]);
    }
    return true;
}

// The capture's bytes, at least o.bytes of them where it holds that many; empty when it is empty.
std::vector<uint8_t> ReadCapture(const Options& o) {
    std::vector<uint8_t> data(static_cast<size_t>(std::max<int64_t>(o.bytes, 1 << 24)));
    FILE* f = std::fopen(o.capture.c_str(), "rb");
    if (f == nullptr) {
        Die(o.capture);
    }
    data.resize(std::fread(data.data(), 1, data.size(), f));
    std::fclose(f);
    return data;
}

// Runs the mode that takes the capture.
int RunMode(const Options& o, const std::vector<uint8_t>& data) {
    using Runner = int (*)(const Options&, const std::vector<uint8_t>&);
    const std::pair<const char*, Runner> kModes[] = {
        {"flood", Flood},   {"pace", Pace},       {"close", CloseUnderFlood},
        {"detect", Detect}, {"latency", Latency},
    };
    for (const auto& [name, run] : kModes) {
        if (o.mode == name) {
            return run(o, data);
        }
    }
    std::fprintf(stderr, "varum2-ptybench: unknown mode %s\n", o.mode.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    if (argc < 2) {
        std::fprintf(stderr, "usage: see the comment at the top of bench/pty_bench.cpp\n");
        return 2;
    }
    o.mode = argv[1];
    if (!ParseOptions(argc, argv, o)) {
        return 2;
    }
    if (o.mode == "lost" && !o.command.empty()) {
        return Lost(o);
    }
    if (o.command.empty() || o.capture.empty()) {
        std::fprintf(stderr, "varum2-ptybench: a capture and a command are needed\n");
        return 2;
    }
    const std::vector<uint8_t> data = ReadCapture(o);
    if (data.empty()) {
        std::fprintf(stderr, "varum2-ptybench: empty capture\n");
        return 1;
    }
    return RunMode(o, data);
}
