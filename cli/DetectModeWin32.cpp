/*
 * Speed detection is refused on this platform and always exits 1.
 */
#include "cli/Modes.h"

int RunDetect(const Options&, platform::Waitable, CStatusLine& status) {
    status.Message("--detect needs Linux: it reads the line errors that a tty's driver marks");
    return 1;
}
