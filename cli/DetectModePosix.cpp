/*
 * Detects a port's line speed. It opens the port through a source that also watches the end
 * request, then listens at each line speed in turn while the status line shows progress.
 * Afterwards it prints the speed table and the verdict. It exits 0 only on a clear verdict; an
 * open failure, an interruption, a lost port or any other verdict gives 1.
 */
#include "cli/Modes.h"

#include "app/MonitorText.h"
#include "app/SpeedReport.h"
#include "line/LineSpeeds.h"
#include "line/PortSpeedSource.h"
#include "line/WideText.h"

#include <cerrno>
#include <cstdio>

int RunDetect(const Options& options, platform::Waitable endRequest, CStatusLine& status) {
    CPortSpeedSource source(static_cast<int>(endRequest));
    if (const int error = source.Open(Utf8ToUtf16(options.port)); error != 0) {
        status.Message("cannot open the port /dev/%s: %s", options.port.c_str(),
                       GetErrnoTextLocal(error).c_str());
        if (const char* advice = platform::PortAdvice(error);
            advice != nullptr && error != EINVAL) {
            status.Message("%s", advice);
        }
        return 1;
    }
    const ListenLimits limits{options.dwellMs, kDetectEnoughBytes};
    const SpeedDetection result = DetectSpeed(source, limits, [&](size_t index, int speed) {
        char text[64];
        // The index counts from 0, so the first speed shows as 1 of the list's size.
        std::snprintf(text, sizeof text, "listening at %d bit/s (%zu of %zu)", speed, index + 1,
                      kLineSpeeds.size());
        status.Show(text);
    });
    status.End();
    if (result.verdict == SpeedVerdict::Interrupted) {
        status.Message("speed detection interrupted");
        return 1;
    }
    // The table and the verdict print even when the port was lost; the port's error then follows
    // on the status line.
    std::printf("%s\n%s", FormatSpeedTable(result).c_str(), FormatSpeedVerdict(result).c_str());
    std::fflush(stdout);
    if (result.verdict == SpeedVerdict::PortLost) {
        status.Message("port %s lost: %s", options.port.c_str(),
                       Utf16ToUtf8(GetErrnoText(result.nLostError)).c_str());
    }
    return result.verdict == SpeedVerdict::Clear ? 0 : 1;
}
