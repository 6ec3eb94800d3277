// varum2mon: the line monitor without a display. Monitors a port until SIGINT, SIGTERM or SIGHUP
// (SIGUSR1 opens the log anew), finds a line's speed, replays a raw capture through the decoder,
// or lists the serial ports.
#include "app/AppInfo.h"
#include "app/LineErrorText.h"
#include "app/LogWriter.h"
#include "app/MonitorSession.h"
#include "app/MonitorText.h"
#include "app/PcapWriter.h"
#include "app/SpeedReport.h"
#include "cli/Platform.h"
#include "line/LineSpeeds.h"
#include "line/LogSink.h"
#include "line/PortList.h"
#ifndef _WIN32
#include "line/PortSpeedSource.h"
#endif
#include "line/StatusCode.h"
#include "line/Varum2.h"
#include "line/WideText.h"
#include "version.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string g_progName = "varum2mon";
const char* g_prog = g_progName.c_str();

enum class Mode { Monitor, Detect, Replay, List };

struct Options {
    Mode mode = Mode::Monitor;
    int speed = 115200;
    std::string port;                    // under /dev, without "/dev/"
    std::optional<std::string> logPath;  // none: the default; "-": standard output
    std::optional<std::string> pcapPath; // none: no pcap file; "-": standard output
    std::string replayPath;              // "-": standard input
    std::string sysfsRoot = "/sys";
    bool markErrors = false; // monitoring with the line discipline's error marks
    int dwellMs = 1000;      // --detect: how long to listen at each speed
    bool reconnect = true;   // a lost port is waited for and opened again
    std::string byIdFolder = kSerialByIdFolder;
};

// --detect stops listening at a speed once this many data bytes arrived.
constexpr size_t kDetectEnoughBytes = 4096;

// Standard output was closed when the program started.
bool g_stdoutClosed = false;

void PrintHelp() {
    std::printf(
        "Usage: %s [--speed N] [--mark-errors] [--log FILE] [--pcap FILE] PORT\n"
        "  or:  %s --detect [--dwell MS] PORT\n"
        "  or:  %s --replay FILE [--log FILE] [--pcap FILE]\n"
        "  or:  %s --list\n"
        "Listen to a Varum scoreboard's RS485 line without ever transmitting, and write a\n"
        "time-stamped log of every byte and every packet.\n"
        "\n"
        "PORT is a name under /dev (ttyUSB0, pts/3, serial/by-id/...) or a path under /dev.\n"
        "\n"
        "  -s, --speed=N        line speed in bit/s (default 115200)\n"
        "      --mark-errors    log a line before every byte received with a framing or parity\n"
        "                       error (\">>>>> hh:mm:ss.mmm Line error at byte 0xXX\") and\n"
        "                       at every break (\"Line break\", then the byte 00); the decoder\n"
        "                       still gets exactly the line's bytes\n"
        "  -d, --detect         find the line's speed: listen at each of the 15 speeds in turn,\n"
        "                       print a ranked table (speed, bytes, packets, errors, score) and\n"
        "                       the best speed with its confidence\n"
        "      --dwell=MS       how long --detect listens at each speed (default 1000), less once\n"
        "                       %zu bytes arrived; below 1200 bit/s a second carries few\n"
        "                       packets: give more (10000 at 110 bit/s)\n"
        "  -l, --log=FILE       log file, appended to (default ~/%s.txt);\n"
        "                       '-' writes the log to standard output\n"
        "      --pcap=FILE      also write every packet that the log reports to FILE, a pcap\n"
        "                       capture for Wireshark (link type 147, USER0; load the\n"
        "                       dissector tools/wireshark/varum2.lua); FILE is replaced;\n"
        "                       '-' writes it to standard output, as in\n"
        "                       %s --pcap - PORT | wireshark -k -i -\n"
        "  -r, --replay=FILE    decode a raw capture as if it had been received ('-' reads\n"
        "                       standard input), then exit\n"
        "      --list           print the serial ports that are present, one per line,\n"
        "                       each with its by-id alias beside it where it has one\n"
        "      --sysfs-root=DIR read the port list from DIR instead of /sys\n"
        "      --by-id-dir=DIR  read the ports' by-id aliases from DIR instead of\n"
        "                       /dev/serial/by-id\n"
        "      --no-reconnect   when the port goes away (an adapter unplugged), exit with\n"
        "                       status 1 instead of waiting for it to come back\n"
        "      --help           display this help and exit\n"
        "      --version        output version information and exit\n"
        "\n"
        "Monitoring ends on SIGINT (Ctrl+C), SIGTERM or SIGHUP. SIGUSR1 closes the log and\n"
        "opens its path anew (after logrotate renamed it). A port that goes away is\n"
        "tried again every half second, under its name and its by-id alias, and monitored\n"
        "again as soon as it is back.\n"
        "\n"
        "Line errors: on a terminal the status line shows the framing, parity and overrun\n"
        "(UART and driver buffer) errors that the driver counts, or \"errors: n/a\" where it\n"
        "counts none; when monitoring ends the log gets a \"*****\" line with the counts, unless\n"
        "all are 0. Which drivers count:\n"
        "  8250/16550 UARTs (ttyS), FTDI adapters (ftdi_sio)   always\n"
        "  CP210x adapters (cp210x)                            only with --mark-errors\n"
        "  PL2303 and CH341 adapters, ptys                     never\n"
        "--detect scores each speed by the share of bytes in well-formed packets, the line\n"
        "errors (the driver's counts, or the error marks where it keeps none) and the bytes per\n"
        "second against what the speed can carry. It never transmits: the port stays open\n"
        "across the speed changes, with DTR and RTS low. SIGINT ends it at once.\n"
        "\n"
        "Exit status: 0 if OK; 1 if the port, the capture, the log or the pcap file cannot be\n"
        "opened, if log text or pcap data was lost, if a replay was interrupted, if --detect\n"
        "found no clearly best speed (a silent line, no packets, scores too close,\n"
        "interrupted), or if the port went away with --no-reconnect; 2 for bad usage.\n"
        "\"Permission denied\" on a port: add yourself to the dialout group\n"
        "(sudo usermod -aG dialout $USER) and log in again.\n",
        g_prog, g_prog, g_prog, g_prog, kDetectEnoughBytes, GetProgramFileBaseName().c_str(),
        g_prog);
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

using platform::Waitable;

// The line at the bottom of a terminal that shows the counters, and every message of the run on
// standard error. Log text that goes to the same terminal clears the line first and draws it
// again after itself; so does a message. Without a terminal it shows nothing.
class CStatusLine final : public CLogTerminal {
public:
    explicit CStatusLine(bool bShown) : m_bEnabled(bShown) {}
    CStatusLine(const CStatusLine&) = delete;
    CStatusLine& operator=(const CStatusLine&) = delete;

    bool Enabled() const { return m_bEnabled; }

    void Show(std::string text) {
        const std::lock_guard lock(m_mutex);
        m_text = std::move(text);
        Draw();
    }

    // Ends the line for good: the last state stays on the screen.
    void End() {
        const std::lock_guard lock(m_mutex);
        if (m_bDrawn) {
            Put("\n");
            m_bDrawn = false;
        }
        m_text.clear();
    }

    // "varum2mon: " and the formatted text, on a line of its own.
    __attribute__((format(printf, 2, 3))) void Message(const char* format, ...) {
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        const std::lock_guard lock(m_mutex);
        Clear();
        std::fprintf(stderr, "%s: %s\n", g_prog, text);
        std::fflush(stderr);
        Draw();
    }

    // On the thread that writes log text, around it; never waits for more than a line on
    // standard error.
    void BeforeLogText() override {
        m_mutex.lock();
        Clear();
    }
    void AfterLogText() override {
        Draw();
        m_mutex.unlock();
    }

private:
    static void Put(std::string_view text) { platform::WriteStderr(text); }
    void Clear() {
        if (m_bDrawn) {
            Put("\r\033[K");
            m_bDrawn = false;
        }
    }
    void Draw() {
        if (m_bEnabled && !m_text.empty()) {
            Put("\r" + m_text + "\033[K");
            m_bDrawn = true;
        }
    }

    const bool m_bEnabled;
    std::mutex m_mutex;
    std::string m_text;
    bool m_bDrawn = false;
};

// Where the log goes, as messages name it.
std::string LogName(const Options& options, const std::string& path) {
    if (options.logPath == "-") {
        return "on standard output";
    }
    return path.empty() ? "''" : path;
}

// Tells of the health of the log, and of the pcap file when there is one, on standard error: once
// when writing one stops working, once when it works again. The writers' listeners wake it
// through a descriptor that the loops watch.
class CLogWatch {
public:
    // What a watched writer's messages call it: "the log FILE", "log text".
    struct Names {
        std::string name;    // the file, or "on standard output"
        const char* noun;    // "log"
        const char* content; // "log text"
    };

    CLogWatch(CStatusLine& status, Waitable reopenRequest, std::u16string programName)
        : m_status(status), m_reopenRequest(reopenRequest), m_programName(std::move(programName)) {}
    ~CLogWatch() {
        for (Watched& w : m_watched) {
            w.writer->SetHealthListener(nullptr);
        }
    }
    CLogWatch(const CLogWatch&) = delete;
    CLogWatch& operator=(const CLogWatch&) = delete;

    // Watches writer from now on; what its health shows already has been told.
    void Add(CLogWriter& writer, Names names) {
        m_watched.push_back({&writer, std::move(names), writer.Health().episode});
        platform::CWakeup* pWake = &m_wake;
        std::atomic<bool>* pChanged = &m_bChanged;
        writer.SetHealthListener([pWake, pChanged] {
            pChanged->store(true, std::memory_order_release);
            pWake->Raise();
        });
    }

    // Ready when a health has changed.
    Waitable Event() const { return m_wake.Get(); }
    // Ready when the log is to be opened anew (SIGUSR1).
    Waitable ReopenRequest() const { return m_reopenRequest; }

    // The writer that SIGUSR1 opens anew; none when the log is on standard output.
    void ReopenOnSignal(CLogWriter& log, bool bOnStdout) {
        m_pReopened = bOnStdout ? nullptr : &log;
    }

    // Opens the log anew if SIGUSR1 came; never waits. Standard output cannot be opened anew:
    // that is said once.
    void TakeReopen() {
        if (!platform::ReopenRequested(m_reopenRequest)) {
            return;
        }
        if (m_pReopened != nullptr) {
            m_pReopened->Reopen(m_programName);
        } else if (!m_bReopenTold) {
            m_bReopenTold = true;
            m_status.Message("the log is on standard output, which cannot be opened anew: "
                             "SIGUSR1 is ignored");
        }
    }
    // The program is to end: a reader that has stopped reading holds it only briefly.
    void Ending() {
        for (Watched& w : m_watched) {
            w.writer->EndWithin(CLogWriter::kEndGrace);
        }
    }
    bool Changed() const { return m_bChanged.load(std::memory_order_acquire); }

    // Tells what has changed. Returns false when a file can never be written again (standard
    // output is a pipe that nobody reads any more): the program then ends.
    bool Check() {
        m_bChanged.store(false, std::memory_order_relaxed);
        m_wake.Take();
        bool ok = true;
        for (Watched& w : m_watched) {
            ok = Check(w) && ok;
        }
        return ok;
    }

    // The last word: how much was lost in the whole run. Returns the exit status it calls for.
    int Final() {
        int result = 0;
        for (const Watched& w : m_watched) {
            const LogHealth h = w.writer->Health();
            if (h.bytesLost != 0) {
                m_status.Message("%" PRIu64
                                 " bytes of %s were lost (%s): the %s %s is not complete",
                                 h.bytesLost, w.names.content, LogFailureReason(h).c_str(),
                                 w.names.noun, w.names.name.c_str());
                result = 1;
            }
        }
        return result;
    }

private:
    struct Watched {
        CLogWriter* writer;
        Names names;
        uint64_t toldEpisode = 0;
        bool failingTold = false;
        bool endTold = false;
    };

    bool Check(Watched& w) {
        const LogHealth h = w.writer->Health();
        const char* noun = w.names.noun;
        const char* name = w.names.name.c_str();
        if (h.Failing() && h.error == EPIPE) {
            // Nobody reads standard output any more, and nobody ever will.
            if (!w.endTold) {
                w.endTold = true;
                m_status.Message("the %s %s cannot be written any more: %s", noun, name,
                                 LogFailureReason(h).c_str());
            }
            return false;
        }
        if (h.episode != w.toldEpisode) {
            w.toldEpisode = h.episode;
            m_status.Message("writing the %s %s failed: %s; %s is being lost", noun, name,
                             LogFailureReason(h).c_str(), w.names.content);
            w.failingTold = true;
        }
        if (!h.Failing() && w.failingTold) {
            w.failingTold = false;
            m_status.Message("the %s %s is written again; %" PRIu64 " bytes of %s were lost", noun,
                             name, h.bytesLost, w.names.content);
        }
        return true;
    }

    CStatusLine& m_status;
    std::vector<Watched> m_watched;
    platform::CWakeup m_wake;
    const Waitable m_reopenRequest;
    const std::u16string m_programName;
    CLogWriter* m_pReopened = nullptr;
    bool m_bReopenTold = false;
    std::atomic<bool> m_bChanged{false};
};

// What has been said about the port, so that each loss, return and reopen failure is said once.
struct LineReport {
    int64_t nLosses = 0;
    int64_t nReturns = 0;
    int64_t nReopenFailures = 0;
};

std::string ErrnoText(int nErrno) {
    return Utf16ToUtf8(GetErrnoText(nErrno));
}

// Says what became of the port since the last look, in the order it happened: a loss and its
// return between two looks are both said.
void SayLineEvents(const Options& options, const LineStatus& line, LineReport& said,
                   CStatusLine& status) {
    const char* port = options.port.c_str();
    for (;;) {
        if (said.nLosses == said.nReturns) { // open when last said
            if (said.nLosses == line.nLosses) {
                return;
            }
            ++said.nLosses;
            status.Message("port %s lost: %s%s", port, ErrnoText(line.nLostError).c_str(),
                           options.reconnect ? "; waiting for it to come back" : "");
            continue;
        }
        if (said.nReopenFailures < line.nReopenFailures) {
            said.nReopenFailures = line.nReopenFailures;
            status.Message("port %s cannot be reopened: %s; still trying", port,
                           ErrnoText(line.nReopenError).c_str());
        }
        if (said.nReturns == line.nReturns) {
            return;
        }
        ++said.nReturns;
        const std::string through = line.strReopenedPath != "/dev/" + options.port
                                        ? " (through " + line.strReopenedPath + ")"
                                        : std::string();
        status.Message("port %s back%s, monitoring again", port, through.c_str());
    }
}

// The line status, once the wake-up from the reader thread has been taken.
LineStatus TakeLineStatus(CMonitorSession& session, platform::CWakeup& lineWake) {
    lineWake.Take();
    return session.GetLineStatus();
}

// How often, at most, the line errors are told on standard error when it is no terminal (the
// journal of a service, say): a noisy line must not flood it.
constexpr int kErrorReportMs = 60000;

struct LineErrorsTold {
    LineErrorCounts counts;
    std::chrono::steady_clock::time_point at{};
};

// Tells the line errors that the driver counted since the start, when they grew since they were
// last told and a minute has passed since then (bFinal: whatever the time).
void SayLineErrors(const Options& options, CMonitorSession& session, LineErrorsTold& told,
                   CStatusLine& status, bool bFinal) {
    const auto now = std::chrono::steady_clock::now();
    if (!bFinal && told.at != std::chrono::steady_clock::time_point{} &&
        now - told.at < std::chrono::milliseconds(kErrorReportMs)) {
        return;
    }
    const MonitorSnapshot s = session.Snapshot();
    if (!s.bLineErrorsCounted || s.lineErrors == told.counts) {
        return;
    }
    told.counts = s.lineErrors;
    told.at = now;
    const LineErrorCounts& c = s.lineErrors;
    status.Message("port %s line errors since the start: framing %lld, parity %lld, overrun "
                   "%lld, buffer overrun %lld, breaks %lld",
                   options.port.c_str(), static_cast<long long>(c.nFrame),
                   static_cast<long long>(c.nParity), static_cast<long long>(c.nOverrun),
                   static_cast<long long>(c.nBufferOverrun), static_cast<long long>(c.nBreak));
}

int Monitor(const Options& options, Waitable endRequest, CLogWatch& watch, CStatusLine& status,
            CPacketSink* pPcap) {
    CVarum2 reader;
    reader.SetMarkErrors(options.markErrors);
    reader.SetPacketSink(pPcap);
    reader.SetAliasFolder(options.byIdFolder);
    CMonitorSession session(reader);
    session.SetReconnect(options.reconnect);
    // The reader thread wakes the loop below through it when the port goes or comes back.
    platform::CWakeup lineWake;
    const bool bLineWake = lineWake.Get() != platform::kNone;
    if (bLineWake) {
        session.SetLineNotifier([&lineWake] { lineWake.Raise(); });
    }
    const std::u16string port = Utf8ToUtf16(options.port);
    const std::u16string failure = session.Start(port, options.speed);
    if (!failure.empty()) {
        const int error = ErrnoFromStatus(session.LastStatus());
        status.Message("cannot open the port %s: %s", Utf16ToUtf8(session.DevicePath()).c_str(),
                       error != 0 ? platform::ErrorText(error).c_str() : "unknown reason");
        status.Message("Failed to start monitoring of port %s with speed %d", options.port.c_str(),
                       options.speed);
        if (const char* advice = platform::PortAdvice(error)) {
            status.Message("%s", advice);
        }
        return 1;
    }

    int result = 0;
    LineReport said;
    LineErrorsTold errorsTold;
    const Waitable waits[4] = {endRequest, watch.Event(), lineWake.Get(), watch.ReopenRequest()};
    for (;;) {
        // Without a terminal the line errors are told at most once a minute: wake for that.
        const int timeout = status.Enabled() || !bLineWake ? 500 : kErrorReportMs;
        const unsigned ready = platform::WaitAny(waits, 4, timeout);
        if ((ready & 1u) != 0 && platform::EndRequested(endRequest)) {
            watch.Ending();
            break;
        }
        if ((ready & 8u) != 0) {
            watch.TakeReopen();
        }
        if ((ready & 2u) != 0 && !watch.Check()) {
            result = 1;
            break;
        }
        const LineStatus line = TakeLineStatus(session, lineWake);
        SayLineEvents(options, line, said, status);
        if (!options.reconnect && said.nLosses > 0) {
            result = 1;
            break;
        }
        if (!status.Enabled()) {
            SayLineErrors(options, session, errorsTold, status, false);
        } else if (line.bLost) {
            status.Show(options.port + ": port lost, waiting");
        } else {
            const MonitorSnapshot s = session.Snapshot();
            char text[256];
            std::snprintf(text, sizeof text,
                          "%s: %lld bytes received, wait count %lld, %lld packets, %s",
                          options.port.c_str(), static_cast<long long>(s.nBytesReceived),
                          static_cast<long long>(s.nWaitCount), static_cast<long long>(s.nPackets),
                          FormatLineErrorStatus(s.bLineErrorsCounted, s.lineErrors).c_str());
            status.Show(text);
        }
    }
    status.End();
    session.Stop();
    if (!status.Enabled()) {
        SayLineErrors(options, session, errorsTold, status, true);
    }
    return result;
}

// Finds the line's speed: prints the ranked table and the verdict on standard output. 0 when one
// speed is clearly best. Writes no log.
int Detect(const Options& options, Waitable endRequest, CStatusLine& status) {
#ifdef _WIN32
    (void)options;
    (void)endRequest;
    status.Message("--detect needs Linux: it reads the line errors that a tty's driver marks");
    return 1;
#else
    CPortSpeedSource source(static_cast<int>(endRequest));
    if (const int error = source.Open(Utf8ToUtf16(options.port)); error != 0) {
        status.Message("cannot open the port /dev/%s: %s", options.port.c_str(),
                       std::strerror(error));
        if (const char* advice = platform::PortAdvice(error);
            advice != nullptr && error != EINVAL) {
            status.Message("%s", advice);
        }
        return 1;
    }
    const ListenLimits limits{options.dwellMs, kDetectEnoughBytes};
    const SpeedDetection result = DetectSpeed(source, limits, [&](size_t index, int speed) {
        char text[64];
        std::snprintf(text, sizeof text, "listening at %d bit/s (%zu of %zu)", speed, index + 1,
                      kLineSpeeds.size());
        status.Show(text);
    });
    status.End();
    if (result.verdict == SpeedVerdict::Interrupted) {
        status.Message("speed detection interrupted");
        return 1;
    }
    std::printf("%s\n%s", FormatSpeedTable(result).c_str(), FormatSpeedVerdict(result).c_str());
    std::fflush(stdout);
    return result.verdict == SpeedVerdict::Clear ? 0 : 1;
#endif
}

// Decodes a raw capture as if it had been received, in chunks of the size that a busy port gives.
int Replay(const Options& options, Waitable endRequest, CLogWatch& watch, CStatusLine& status,
           CPacketSink* pPcap) {
    const char* path = options.replayPath.c_str();
    const bool fromStdin = options.replayPath == "-";
    const char* name = fromStdin ? "standard input" : path;
    platform::CInput input;
    if (const int error = input.Open(options.replayPath); error != 0) {
        status.Message("cannot open '%s': %s", path, platform::ErrorText(error).c_str());
        return 1;
    }
    const long long total = input.Size();
    const bool showProgress = total > (1 << 20) && status.Enabled();

    CVarum2 decoder;
    decoder.SetPacketSink(pPcap);
    decoder.OnStartReading();
    static uint8_t chunk[1 << 16];
    constexpr long long kBatchBytes = 4096; // texts of this many input bytes go to the log at once
    long long done = 0;
    int shown = -1;
    int result = 0;
    bool interrupted = false;
    for (;;) {
        if (const Waitable ready = input.ReadyWaitable(); ready != platform::kNone) {
            // A pipe or a terminal may stay silent for ever: wait for it, a signal or the log.
            const Waitable waits[4] = {ready, endRequest, watch.Event(), watch.ReopenRequest()};
            const unsigned which = platform::WaitAny(waits, 4, -1);
            if ((which & 2u) != 0 && platform::EndRequested(endRequest)) {
                interrupted = true;
                break;
            }
            if ((which & 4u) != 0 && !watch.Check()) {
                result = 1;
                break;
            }
            if ((which & 8u) != 0) {
                watch.TakeReopen();
            }
            if ((which & 1u) == 0) {
                continue;
            }
        }
        int error = 0;
        bool bRetry = false;
        const long long n = input.Read(chunk, sizeof chunk, &error, &bRetry);
        if (bRetry) {
            continue;
        }
        if (n < 0) {
            status.Message("cannot read '%s': %s", name, platform::ErrorText(error).c_str());
            result = 1;
            break;
        }
        if (n == 0) {
            break;
        }
        for (long long at = 0; at < n; at += kBatchBytes) {
            const CLogBatchScope batch;
            const long long end = std::min(n, at + kBatchBytes);
            for (long long i = at; i < end; ++i) {
                decoder.OnByteReceived(chunk[i]);
            }
        }
        done += n;
        if (showProgress) {
            const int percent = static_cast<int>(done * 100 / total);
            if (percent != shown) {
                shown = percent;
                const int bar = percent * 40 / 100;
                char text[64];
                std::snprintf(text, sizeof text, "[%.*s%*s] %3d%%", bar,
                              "========================================", 40 - bar, "", percent);
                status.Show(text);
            }
        }
        if (platform::EndRequested(endRequest)) {
            interrupted = true;
            break;
        }
        watch.TakeReopen();
        if (watch.Changed() && !watch.Check()) {
            result = 1;
            break;
        }
    }
    status.End();
    if (interrupted) {
        watch.Ending();
        status.Message("replay of %s interrupted after %lld bytes", name, done);
        result = 1;
    }
    return result;
}

int List(const Options& options) {
    const auto aliases = ListSerialAliases(options.byIdFolder);
    for (const auto& port : ListSerialPorts(options.sysfsRoot)) {
        // Beside the kernel name, its by-id alias as PORT takes it.
        const auto alias = aliases.find(port);
        std::printf("%s%s%s\n", Utf16ToUtf8(port).c_str(),
                    alias != aliases.end() ? "\tserial/by-id/" : "",
                    alias != aliases.end() ? Utf16ToUtf8(alias->second).c_str() : "");
    }
    return 0;
}

// The port as Open takes it; ends the program for one that is refused.
std::string PortName(std::string port) {
    std::string problem;
    port = platform::PortName(std::move(port), &problem);
    if (!problem.empty()) {
        UsageError(problem);
    }
    return port;
}

// What the command line asks for. Ends the program for --help, --version and bad usage.
Options ParseArgs(int argc, char** argv) {
    enum {
        kOptList = 1000,
        kOptSysfs,
        kOptHelp,
        kOptVersion,
        kOptMarkErrors,
        kOptDwell,
        kOptByIdDir,
        kOptNoReconnect,
        kOptPcap
    };
    static const option kOptions[] = {{"speed", required_argument, nullptr, 's'},
                                      {"mark-errors", no_argument, nullptr, kOptMarkErrors},
                                      {"detect", no_argument, nullptr, 'd'},
                                      {"dwell", required_argument, nullptr, kOptDwell},
                                      {"log", required_argument, nullptr, 'l'},
                                      {"replay", required_argument, nullptr, 'r'},
                                      {"list", no_argument, nullptr, kOptList},
                                      {"sysfs-root", required_argument, nullptr, kOptSysfs},
                                      {"help", no_argument, nullptr, kOptHelp},
                                      {"version", no_argument, nullptr, kOptVersion},
                                      {"by-id-dir", required_argument, nullptr, kOptByIdDir},
                                      {"no-reconnect", no_argument, nullptr, kOptNoReconnect},
                                      {"pcap", required_argument, nullptr, kOptPcap},
                                      {nullptr, 0, nullptr, 0}};
    Options options;
    bool speedGiven = false;
    bool sysfsGiven = false;
    bool dwellGiven = false;
    bool byIdGiven = false;
    opterr = 0;
    int c = 0;
    while ((c = getopt_long(argc, argv, ":s:l:r:d", kOptions, nullptr)) != -1) {
        switch (c) {
        case 's':
            if (!ParseSpeed(optarg, &options.speed)) {
                UsageError(std::string("invalid speed '") + optarg +
                           "': expected a positive whole number of bit/s");
            }
            speedGiven = true;
            break;
        case kOptMarkErrors:
            options.markErrors = true;
            break;
        case 'd':
            options.mode = Mode::Detect;
            break;
        case kOptDwell:
            if (!ParseSpeed(optarg, &options.dwellMs)) {
                UsageError(std::string("invalid dwell '") + optarg +
                           "': expected a positive whole number of milliseconds");
            }
            dwellGiven = true;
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
            sysfsGiven = true;
            break;
        case kOptByIdDir:
            options.byIdFolder = optarg;
            byIdGiven = true;
            break;
        case kOptNoReconnect:
            options.reconnect = false;
            break;
        case kOptPcap:
            options.pcapPath = optarg;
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

    // An option that would do nothing in the mode asked for is a mistake worth hearing of.
    if (options.markErrors && options.mode != Mode::Monitor) {
        UsageError("--mark-errors does nothing but in monitoring a port");
    }
    if (dwellGiven && options.mode != Mode::Detect) {
        UsageError("--dwell is for --detect only");
    }
    if (options.pcapPath && (options.mode == Mode::List || options.mode == Mode::Detect)) {
        UsageError("--pcap does nothing but in monitoring a port or in a replay");
    }
    if (options.pcapPath == "-" && options.logPath == "-") {
        UsageError("--pcap - and --log - cannot both go to standard output");
    }
    switch (options.mode) {
    case Mode::List:
        if (optind != argc) {
            UsageError("--list takes no port");
        }
        if (speedGiven || options.logPath) {
            UsageError(std::string(speedGiven ? "--speed" : "--log") +
                       " does nothing with --list, which only prints the ports");
        }
        if (!options.reconnect) {
            UsageError("--no-reconnect does nothing with --list, which only prints the ports");
        }
        break;
    case Mode::Replay:
        if (optind != argc) {
            UsageError("--replay takes no port");
        }
        if (speedGiven) {
            UsageError("--speed does nothing with --replay: a capture has no line speed");
        }
        if (sysfsGiven) {
            UsageError("--sysfs-root is for --list only");
        }
        if (byIdGiven || !options.reconnect) {
            UsageError(std::string(byIdGiven ? "--by-id-dir" : "--no-reconnect") +
                       " does nothing with --replay: a capture has no port");
        }
        break;
    case Mode::Monitor:
        if (optind != argc - 1) {
            UsageError(optind == argc ? "missing PORT" : "only one PORT may be given");
        }
        if (sysfsGiven) {
            UsageError("--sysfs-root is for --list only");
        }
        options.port = PortName(argv[optind]);
        break;
    case Mode::Detect:
        if (optind != argc - 1) {
            UsageError(optind == argc ? "missing PORT" : "only one PORT may be given");
        }
        if (speedGiven || options.logPath) {
            UsageError(std::string(speedGiven ? "--speed" : "--log") +
                       " does nothing with --detect, which listens at every speed and writes no "
                       "log");
        }
        if (byIdGiven || !options.reconnect) {
            UsageError(std::string(byIdGiven ? "--by-id-dir" : "--no-reconnect") +
                       " does nothing with --detect, which ends when the port goes");
        }
        if (sysfsGiven) {
            UsageError("--sysfs-root is for --list only");
        }
        options.port = PortName(argv[optind]);
        break;
    }
    return options;
}

// Where the pcap file goes, as messages name it.
std::string PcapName(const Options& options) {
    if (options.pcapPath == "-") {
        return "on standard output";
    }
    return options.pcapPath->empty() ? "''" : *options.pcapPath;
}

// Monitors or replays with the log open, and the pcap file when one is asked for; the start
// banner has been written and found to reach the log. Returns the exit status.
int Run(const Options& options, Waitable endRequest, Waitable reopenRequest, CLogWriter& log,
        const std::string& logName, CPcapWriter* pPcap, CStatusLine& status,
        const std::u16string& baseName) {
    CLogWatch watch(status, reopenRequest, baseName);
    watch.Add(log, {logName, "log", "log text"});
    watch.ReopenOnSignal(log, options.logPath == "-");
    if (pPcap != nullptr) {
        watch.Add(pPcap->Writer(), {PcapName(options), "pcap file", "pcap data"});
    }
    int result = options.mode == Mode::Replay ? Replay(options, endRequest, watch, status, pPcap)
                                              : Monitor(options, endRequest, watch, status, pPcap);
    WriteExitBanner(baseName);
    UninstallLogSink(&log);
    log.Close();
    if (pPcap != nullptr) {
        pPcap->Writer().Close();
    }
    watch.Check();
    if (watch.Final() != 0) {
        result = 1;
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    platform::SetUpProcess(&g_stdoutClosed);
    std::vector<std::string> args = platform::Arguments(argc, argv);
    std::vector<char*> argPointers;
    for (std::string& arg : args) {
        argPointers.push_back(arg.data());
    }
    argPointers.push_back(nullptr);
    argv = argPointers.data();
    std::setlocale(LC_ALL, "");
    if (argc > 0 && argv[0] != nullptr) {
        g_progName = platform::ProgramName(argv[0]);
        g_prog = g_progName.c_str();
    }
    const Options options = ParseArgs(argc, argv);
    if (options.mode == Mode::List) {
        return List(options);
    }

    if (options.mode == Mode::Detect) {
        const Waitable endRequest = platform::InstallEndRequest();
        CStatusLine status(platform::IsTerminal(2));
        return Detect(options, endRequest, status);
    }

    const bool toStdout = options.logPath == "-";
    if (toStdout && g_stdoutClosed) {
        std::fprintf(stderr, "%s: cannot write the log on standard output: %s\n", g_prog,
                     std::strerror(EBADF));
        return 1;
    }
    const bool pcapToStdout = options.pcapPath == "-";
    if (pcapToStdout && g_stdoutClosed) {
        std::fprintf(stderr, "%s: cannot write the pcap file on standard output: %s\n", g_prog,
                     std::strerror(EBADF));
        return 1;
    }
    const Waitable endRequest = platform::InstallEndRequest();
    const Waitable reopenRequest = platform::InstallReopenRequest(); // before any thread is made
    const std::u16string baseName = GetProgramBaseName();
    const std::string logPath =
        toStdout ? std::string()
                 : options.logPath.value_or(DefaultLogPath(GetProgramFileBaseName()));
    const std::string logName = LogName(options, logPath);
    CStatusLine status(platform::IsTerminal(2));
    CLogWriter log;
    if (toStdout) {
        log.UseDescriptor(1, platform::IsTerminal(1) ? &status : nullptr);
    } else {
        log.SetLogPath(logPath);
    }
    // A signal ends the program also while this thread waits for a log that nobody reads.
    log.SetEndingDescriptor(platform::EndRequestDescriptor(endRequest));
    InstallLogSink(&log);

    // The log is the product: one that cannot be written is found out now, before a port is
    // opened.
    WriteStartBanner(baseName);
    log.Flush();
    if (const LogHealth h = log.Health(); h.Failing()) {
        UninstallLogSink(&log);
        std::fprintf(stderr, "%s: cannot write the log %s: %s\n", g_prog, logName.c_str(),
                     LogFailureReason(h).c_str());
        if (!toStdout) {
            std::fprintf(stderr, "%s: give another log file with --log FILE\n", g_prog);
        }
        return 1;
    }

    // So is a pcap file that cannot be written: it is opened (and emptied) once the log is
    // known to work.
    std::optional<CPcapWriter> pcap;
    if (options.pcapPath) {
        pcap.emplace();
        if (pcapToStdout) {
            pcap->UseDescriptor(1);
        } else {
            pcap->SetPath(*options.pcapPath);
        }
        pcap->Writer().SetEndingDescriptor(platform::EndRequestDescriptor(endRequest));
        if (const LogHealth h = pcap->Open(); h.Failing()) {
            WriteExitBanner(baseName);
            UninstallLogSink(&log);
            log.Close();
            std::fprintf(stderr, "%s: cannot write the pcap file %s: %s\n", g_prog,
                         PcapName(options).c_str(), LogFailureReason(h).c_str());
            return 1;
        }
    }
    return Run(options, endRequest, reopenRequest, log, logName, pcap ? &*pcap : nullptr, status,
               baseName);
}
