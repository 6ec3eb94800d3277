/*
 * Supplies the POSIX texts of the help. They say what a PORT under /dev is and put the default log
 * in the home folder. They also cover the signals that end monitoring or reopen the log and which
 * drivers count line errors, and give the dialout hint for a refused port.
 */
#include "cli/Help.h"

const HelpPlatformText& GetHelpPlatformText() {
    // A function-local static is built once, on the first call, and lives until the program ends,
    // so the returned reference stays valid for every caller. The strings fill port,
    // defaultLogFolder, endingAndLineErrors and refusedPort in that order.
    static const HelpPlatformText text{
        "PORT is a name under /dev (ttyUSB0, pts/3, serial/by-id/...) or a path under /dev.\n",
        "~/",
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
        "\n",
        "\"Permission denied\" on a port: add yourself to the dialout group\n"
        "(sudo usermod -aG dialout $USER) and log in again.\n",
    };
    return text;
}
