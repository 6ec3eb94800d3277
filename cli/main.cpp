// varum2mon: the line monitor without a display. Monitors a port until SIGINT, SIGTERM or SIGHUP,
// replays a raw capture through the decoder, or lists the serial ports.
#include "app/AppInfo.h"
#include "app/LogWriter.h"
#include "app/MonitorSession.h"
#include "line/LogSink.h"
#include "line/PortList.h"
#include "line/Varum2.h"
#include "line/WideText.h"
#include "version.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* g_prog = "varum2mon";

enum class Mode { Monitor, Replay, List };

struct Options {
    Mode mode = Mode::Monitor;
    int speed = 115200;
    std::string port;                   // under /dev, without "/dev/"
    std::optional<std::string> logPath; // none: the default; "-": standard output
    std::string replayPath;             // "-": standard input
    std::string sysfsRoot = "/sys";
};

void PrintHelp() {
    std::printf(
        "Usage: %s [--speed N] [--log FILE] PORT\n"
        "  or:  %s --replay FILE [--log FILE]\n"
        "  or:  %s --list\n"
        "Listen to a Varum scoreboard's RS485 line without ever transmitting, and write a\n"
        "time-stamped log of every byte and every packet.\n"
        "\n"
        "PORT is a name under /dev (ttyUSB0, pts/3, serial/by-id/...) or a path under /dev.\n"
        "\n"
        "  -s, --speed=N        line speed in bit/s (default 115200)\n"
        "  -l, --log=FILE       log file, appended to (default ~/%s.txt);\n"
        "                       '-' writes the log to standard output\n"
        "  -r, --replay=FILE    decode a raw capture as if it had been received ('-' reads\n"
        "                       standard input), then exit\n"
        "      --list           print the serial ports that are present, one per line\n"
        "      --sysfs-root=DIR read the port list from DIR instead of /sys\n"
        "      --help           display this help and exit\n"
        "      --version        output version information and exit\n"
        "\n"
        "Monitoring ends on SIGINT (Ctrl+C), SIGTERM or SIGHUP.\n"
        "Exit status: 0 if OK, 1 if the port or capture cannot be opened, 2 for bad usage.\n"
        "\"Permission denied\" on a port: add yourself to the dialout group\n"
        "(sudo usermod -aG dialout $USER) and log in again.\n",
        g_prog, g_prog, g_prog, Utf16ToUtf8(GetProgramBaseName()).c_str());
}

[[noreturn]] void UsageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", g_prog, message.c_str(),
                 g_prog);
    std::exit(2);
}

bool ParseSpeed(const char* text, int* speed) {
    if (*text == '\0') {
        return false;
    }
    long long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + (*p - '0');
        if (value > 0x7FFFFFFF) {
            return false;
        }
    }
    if (value <= 0) {
        return false;
    }
    *speed = static_cast<int>(value);
    return true;
}

// Blocks the ending signals in every thread and returns a descriptor that reports them.
int BlockEndingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        // Nobody would hear them: leave the signals their default action, so that they still
        // end the program.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    return fd;
}

bool SignalArrived(int sigfd) {
    signalfd_siginfo info{};
    return read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

int Monitor(const Options& options, int sigfd) {
    CVarum2 reader;
    CMonitorSession session(reader);
    const std::u16string port = Utf8ToUtf16(options.port);
    const std::u16string failure = session.Start(port, options.speed);
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", Utf16ToUtf8(failure).c_str());
        return 1;
    }

    const bool showStatus = isatty(STDERR_FILENO) != 0;
    pollfd pfd{sigfd, POLLIN, 0};
    for (;;) {
        const int r = poll(&pfd, 1, showStatus ? 500 : -1);
        if (r > 0 && SignalArrived(sigfd)) {
            break;
        }
        if (showStatus) {
            const MonitorSnapshot s = session.Snapshot();
            std::fprintf(stderr, "\r%s: %lld bytes received, wait count %lld, %lld packets ",
                         options.port.c_str(), static_cast<long long>(s.nBytesReceived),
                         static_cast<long long>(s.nWaitCount), static_cast<long long>(s.nPackets));
        }
    }
    if (showStatus) {
        std::fputc('\n', stderr);
    }
    session.Stop();
    return 0;
}

// Decodes a raw capture as if it had been received, in chunks of the size that a busy port gives.
int Replay(const Options& options, int sigfd) {
    const char* path = options.replayPath.c_str();
    const bool fromStdin = options.replayPath == "-";
    const int fd = fromStdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot open '%s': %s\n", g_prog, path, std::strerror(errno));
        return 1;
    }
    struct stat st {};
    const long long total = (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ? st.st_size : 0;
    const bool showProgress = total > (1 << 20) && isatty(STDERR_FILENO) != 0;

    CVarum2 decoder;
    decoder.OnStartReading();
    static uint8_t chunk[1 << 16];
    constexpr ssize_t kBatchBytes = 4096; // texts of this many input bytes go to the log at once
    long long done = 0;
    int shown = -1;
    int status = 0;
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            std::fprintf(stderr, "%s: cannot read '%s': %s\n", g_prog, path, std::strerror(errno));
            status = 1;
            break;
        }
        if (n == 0) {
            break;
        }
        for (ssize_t at = 0; at < n; at += kBatchBytes) {
            const CLogBatchScope batch;
            const ssize_t end = std::min(n, at + kBatchBytes);
            for (ssize_t i = at; i < end; ++i) {
                decoder.OnByteReceived(chunk[i]);
            }
        }
        done += n;
        if (showProgress) {
            const int percent = static_cast<int>(done * 100 / total);
            if (percent != shown) {
                shown = percent;
                const int bar = percent * 40 / 100;
                std::fprintf(stderr, "\r[%.*s%*s] %3d%%", bar,
                             "========================================", 40 - bar, "", percent);
            }
        }
        if (SignalArrived(sigfd)) {
            status = 1;
            break;
        }
    }
    if (showProgress) {
        std::fputc('\n', stderr);
    }
    if (!fromStdin) {
        close(fd);
    }
    return status;
}

int List(const Options& options) {
    for (const auto& port : ListSerialPorts(options.sysfsRoot)) {
        std::printf("%s\n", Utf16ToUtf8(port).c_str());
    }
    return 0;
}

// What the command line asks for. Ends the program for --help, --version and bad usage.
Options ParseArgs(int argc, char** argv) {
    enum { kOptList = 1000, kOptSysfs, kOptHelp, kOptVersion };
    static const option kOptions[] = {{"speed", required_argument, nullptr, 's'},
                                      {"log", required_argument, nullptr, 'l'},
                                      {"replay", required_argument, nullptr, 'r'},
                                      {"list", no_argument, nullptr, kOptList},
                                      {"sysfs-root", required_argument, nullptr, kOptSysfs},
                                      {"help", no_argument, nullptr, kOptHelp},
                                      {"version", no_argument, nullptr, kOptVersion},
                                      {nullptr, 0, nullptr, 0}};
    Options options;
    opterr = 0;
    int c = 0;
    while ((c = getopt_long(argc, argv, ":s:l:r:", kOptions, nullptr)) != -1) {
        switch (c) {
        case 's':
            if (!ParseSpeed(optarg, &options.speed)) {
                UsageError(std::string("invalid speed '") + optarg +
                           "': expected a positive whole number of bit/s");
            }
            break;
        case 'l':
            options.logPath = optarg;
            break;
        case 'r':
            options.mode = Mode::Replay;
            options.replayPath = optarg;
            break;
        case kOptList:
            options.mode = Mode::List;
            break;
        case kOptSysfs:
            options.sysfsRoot = optarg;
            break;
        case kOptHelp:
            PrintHelp();
            std::exit(0);
        case kOptVersion:
            std::printf("%s (Varum2Test) %s\n%s\n", g_prog, VARUM2_VERSION_DOTTED,
                        VARUM2_DESCRIPTION);
            std::exit(0);
        case ':':
            UsageError(std::string("option '") + argv[optind - 1] + "' requires an argument");
        default:
            UsageError(std::string("unrecognized option '") + argv[optind - 1] + "'");
        }
    }

    switch (options.mode) {
    case Mode::List:
        if (optind != argc) {
            UsageError("--list takes no port");
        }
        break;
    case Mode::Replay:
        if (optind != argc) {
            UsageError("--replay takes no port");
        }
        break;
    case Mode::Monitor:
        if (optind != argc - 1) {
            UsageError(optind == argc ? "missing PORT" : "only one PORT may be given");
        }
        options.port = argv[optind];
        if (options.port.rfind("/dev/", 0) == 0) {
            options.port.erase(0, 5);
        }
        break;
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 0 && argv[0] != nullptr) {
        const char* slash = std::strrchr(argv[0], '/');
        g_prog = slash != nullptr ? slash + 1 : argv[0];
    }
    const Options options = ParseArgs(argc, argv);
    if (options.mode == Mode::List) {
        return List(options);
    }

    const int sigfd = BlockEndingSignals();
    const std::u16string baseName = GetProgramBaseName();
    CLogWriter log;
    if (options.logPath == "-") {
        log.UseDescriptor(STDOUT_FILENO);
    } else {
        log.SetLogFile(options.logPath ? Utf8ToUtf16(*options.logPath) : DefaultLogPath(baseName));
    }
    InstallLogSink(&log);

    WriteStartBanner(baseName);
    const int status =
        options.mode == Mode::Replay ? Replay(options, sigfd) : Monitor(options, sigfd);
    WriteExitBanner(baseName);
    UninstallLogSink(&log);
    log.Close();
    return status;
}
