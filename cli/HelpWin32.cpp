/*
 * Supplies the Windows texts of the help in the same four fields, including what is not available
 * there.
 */
#include "cli/Help.h"

const HelpPlatformText& GetHelpPlatformText() {
    static const HelpPlatformText text{
        "PORT is a COM port's name (COM3, COM12), opened as \\\\.\\COM12.\n",
        "%USERPROFILE%\\",
        "Monitoring ends on Ctrl+C or Ctrl+Break, when the console window is closed, and at\n"
        "log-off and shut-down. A port that goes away is tried again every half second and\n"
        "monitored again as soon as it is back.\n"
        "\n"
        "Not on Windows: --detect and --mark-errors (they need Linux's error marks and\n"
        "counters), the line error counts (the status line shows \"errors: n/a\"), live\n"
        "capture from Wireshark (--capture), and --sysfs-root and --by-id-dir (the ports are\n"
        "those of the registry's SERIALCOMM key); there is no SIGUSR1, so the log is not\n"
        "opened anew while the monitor runs.\n"
        "\n",
        "\"Access is denied\" on a port: another program holds it; end that program first.\n",
    };
    return text;
}
