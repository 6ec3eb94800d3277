/*
 * Prints the help, the version line and the words of bad usage. The help is one printf format
 * whose %s slots take the program's name and the four platform paragraphs from
 * GetHelpPlatformText, so a single text serves every platform that supplies them. Help and version
 * go to standard output, and usage errors go to standard error.
 */
#include "cli/Help.h"

#include "app/AppInfo.h"
#include "cli/Options.h"
#include "version.h"

#include <cstdio>

namespace {

// The help, with the program's name for each %s but the platform's texts (the port, the default
// log, how monitoring ends and what the line errors are, the hint on a refused port), and
// kDetectEnoughBytes for the %zu.
constexpr const char kHelpFormat[] =
    "Usage: %s [--speed N] [--mark-errors] [--low-latency] [--log FILE] [--pcap FILE]\n"
    "          [--metrics FILE] [--tap PATH [--tap-group GROUP]] PORT\n"
    "  or:  %s --detect [--dwell MS] PORT\n"
    "  or:  %s --replay FILE [--log FILE] [--pcap FILE]\n"
    "  or:  %s --list\n"
    "  or:  %s --follow PATH\n"
    "  or:  %s --extcap-interfaces | --extcap-dlts | --extcap-config | --capture ...\n"
    "Listen to a Varum scoreboard's RS485 line without ever transmitting, and write a\n"
    "time-stamped log of every byte and every packet.\n"
    "\n"
    "%s"
    "\n"
    "  -s, --speed=N        line speed in bit/s (default 115200)\n"
    "      --mark-errors    log a line before every byte received with a framing or parity\n"
    "                       error (\">>>>> hh:mm:ss.mmm Line error at byte 0xXX\") and\n"
    "                       at every break (\"Line break\", then the byte 00); the decoder\n"
    "                       still gets exactly the line's bytes\n"
    "      --low-latency    set a USB adapter's latency timer to 1 ms at every open (Linux,\n"
    "                       ftdi_sio); at more than 1 ms the log says how late a byte's\n"
    "                       time may be (\"$$$$$ ... latency timer N ms ...\")\n"
    "  -d, --detect         find the line's speed: listen at each of the 15 speeds in turn,\n"
    "                       print a ranked table (speed, bytes, packets, errors, score) and\n"
    "                       the best speed with its confidence\n"
    "      --dwell=MS       how long --detect listens at each speed (default 1000), less once\n"
    "                       %zu bytes arrived; below 1200 bit/s a second carries few\n"
    "                       packets: give more (10000 at 110 bit/s)\n"
    "  -l, --log=FILE       log file, appended to (default %s);\n"
    "                       '-' writes the log to standard output\n"
    "      --pcap=FILE      also write every packet that the log reports to FILE, a pcap\n"
    "                       capture for Wireshark (link type 147, USER0; load the\n"
    "                       dissector tools/wireshark/varum2.lua); FILE is replaced;\n"
    "                       '-' writes it to standard output, as in\n"
    "                       %s --pcap - PORT | wireshark -k -i -\n"
    "      --metrics=FILE   write the monitor's counts for Prometheus to FILE, in the text\n"
    "                       format of node_exporter's textfile collector; FILE is\n"
    "                       replaced whole every 5 seconds, when the port goes or comes\n"
    "                       back, and at the end\n"
    "      --tap=PATH       serve the packets live on a Unix socket at PATH: each reader\n"
    "                       (up to 32 at once; --follow PATH is one) gets a pcap stream\n"
    "                       as --pcap writes it, from the moment it connects; a reader\n"
    "                       that lags loses whole records and never slows the monitor\n"
    "      --tap-group=GROUP  the members of GROUP may read the tap too (mode 0660);\n"
    "                       without it only its owner and root may (mode 0600)\n"
    "      --follow=PATH    copy the tap at PATH to standard output, a pcap stream,\n"
    "                       until its monitor ends or the output's reader goes away\n"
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
    "Wireshark's extcap calls, made by Wireshark when the program is in its extcap folder:\n"
    "each serial port of --list is the interface %s-PORT, and %s alone is a\n"
    "port that is not listed, given by --port; a capture goes into Wireshark's FIFO as\n"
    "--pcap writes it, writes no log and ends when Wireshark stops it.\n"
    "      --extcap-interfaces  print the interfaces (--sysfs-root and --by-id-dir apply)\n"
    "      --extcap-dlts        print an interface's link type (147, USER0)\n"
    "      --extcap-config      print an interface's options: --speed, --mark-errors, --port\n"
    "      --capture            monitor an interface's port into the FIFO\n"
    "      --extcap-interface=INTERFACE  the interface of the call\n"
    "      --fifo=FIFO          where the capture goes\n"
    "      --port=PATH          monitor this port instead of the interface's own\n"
    "      --extcap-version=V   Wireshark's version (the answers are the same for all)\n"
    "      --extcap-capture-filter=FILTER  refused: capture filters are not supported\n"
    "\n"
    "%s"
    "Exit status: 0 if OK; 1 if the port, the capture, the log or the pcap file cannot be\n"
    "opened, if the metrics file cannot be written at the start, if log text or pcap\n"
    "data was lost, if a replay was interrupted, if --detect found no clearly best speed\n"
    "(a silent line, no packets, scores too close, interrupted), or if the port went away\n"
    "with --no-reconnect; 2 for bad usage, also outputs that are one file, the capture, the\n"
    "port or a device.\n"
    "%s";

} // namespace

// Fills kHelpFormat's fourteen conversions in their order of appearance, so an argument added,
// removed or moved here must move with its conversion in the format.
void PrintHelp(const std::string& prog) {
    // The pointer from c_str stays valid because prog outlives the printf call below.
    const char* p = prog.c_str();
    const HelpPlatformText& text = GetHelpPlatformText();
    // The platform's folder joined to the program's base name and ".txt". On POSIX a base name
    // such as varum2mon gives ~/varum2mon.txt; on Windows it gives %USERPROFILE%\varum2mon.txt.
    const std::string defaultLog = text.defaultLogFolder + GetProgramFileBaseName() + ".txt";
    // The order is six names for the usage lines, then the PORT paragraph, then kDetectEnoughBytes
    // for %zu under --dwell, then the default log, then the name in the --pcap example, then two
    // names for the extcap interfaces, then the ending and line-error text, then the refused-port
    // hint last. Paragraphs passed as %s arguments are printed as they stand, so a % inside them
    // is never read as a conversion.
    std::printf(kHelpFormat, p, p, p, p, p, p, text.port, kDetectEnoughBytes, defaultLog.c_str(), p,
                p, p, text.endingAndLineErrors, text.refusedPort);
}

// One line with the name, the product name in parentheses and the dotted version, then the
// description on a second line.
void PrintVersion(const std::string& prog) {
    std::printf("%s (Varum2Test) %s\n%s\n", prog.c_str(), VARUM2_VERSION_DOTTED,
                VARUM2_DESCRIPTION);
}

void PrintUsageError(const std::string& prog, const std::string& message) {
    // The name appears twice: as the prefix of the message and inside the --help hint.
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", prog.c_str(),
                 message.c_str(), prog.c_str());
}
