// The line errors that a serial driver sees at the UART: its error counters (TIOCGICOUNT), the
// mode in which the line discipline marks every erroneous byte in the stream (PARMRK), and the
// tally of one monitoring run.
//
// Which drivers count (checked in the drivers' sources):
// - 8250/16550 UARTs (serial_core, ttyS) and FTDI adapters (ftdi_sio) always count framing,
//   parity, overrun and break; 8250 also counts the driver's buffer overruns.
// - CP210x adapters (cp210x) report errors only while INPCK is set, so they count only with error
//   marks on.
// - PL2303 and CH341 adapters and ptys keep no counts: TIOCGICOUNT answers ENOTTY or EINVAL.
#pragma once

#include <cstdint>

// The driver's error counters, or their growth over a run.
struct LineErrorCounts {
    int64_t nFrame = 0;
    int64_t nParity = 0;
    int64_t nOverrun = 0;       // the UART's receive register overran
    int64_t nBufferOverrun = 0; // the driver's buffer was full
    int64_t nBreak = 0;

    bool operator==(const LineErrorCounts&) const = default;
    bool Any() const { return nFrame || nParity || nOverrun || nBufferOverrun || nBreak; }
};

namespace tty {

// Reads the driver's error counters of fd. Returns 0 or an errno value; see DriverKeepsNoCounts.
int ReadErrorCounts(int fd, LineErrorCounts* pCounts);

// True for the answer of a driver that keeps no error counters (ENOTTY, EINVAL).
bool DriverKeepsNoCounts(int err);

// Turns the error marks on: INPCK and PARMRK set, IGNPAR, IGNBRK and BRKINT cleared (BRKINT would
// flush the queues on a break). From then on the line discipline delivers a byte received with a
// framing or parity error as FF 00 X, a break as FF 00 00, and a data byte FF as FF FF. Keeps the
// line speed. Returns 0 or an errno value.
int MarkErrors(int fd);

} // namespace tty

// The error counts of one run: the growth of the driver's counters since the run began. A
// reading that fails after the first (the port is gone) keeps the latest counts; a counter that
// goes down (a replugged adapter counts afresh) starts a new stretch that adds to the earlier ones.
class CLineErrorTally {
public:
    // The first reading of a run: err and counts as tty::ReadErrorCounts gave them.
    void Begin(int err, const LineErrorCounts& counts);
    // A later reading.
    void Update(int err, const LineErrorCounts& counts);

    // The driver counts: the first reading succeeded.
    bool Counted() const { return m_bCounted; }
    // The growth since Begin; all 0 when the driver does not count.
    LineErrorCounts Since() const;

private:
    bool m_bCounted = false;
    LineErrorCounts m_done;   // the growth of earlier stretches
    LineErrorCounts m_base;   // the counters where this stretch began
    LineErrorCounts m_latest; // the latest successful reading
};
