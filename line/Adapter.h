// What a serial port's adapter and its driver tell of themselves on Linux: the latency timer of a
// USB adapter, and the speeds that its chip cannot run although the driver takes them.
#pragma once

namespace adapter {

// A USB adapter hands the bytes it received to the host when its buffer fills or when its latency
// timer runs out, so a byte can reach the port up to that long after it came off the line.

// The latency timer of the open port's adapter in milliseconds (the latency_timer attribute that
// ftdi_sio gives the port in sysfs), or -1 where the driver has none (a UART, a pty) or it cannot
// be read.
int LatencyTimerMs(int fd);

// Asks the port's driver for a 1 ms latency timer: ASYNC_LOW_LATENCY through TIOCSSERIAL, which
// ftdi_sio honours for anyone who may open the port, also where /sys is read-only (a sandboxed
// service). It holds until the adapter is unplugged. Nothing is sent on the line. Returns 0 or an
// errno value (ENOTTY or EINVAL where the driver has no such setting).
int SetLowLatency(int fd);

// True when the port's driver takes nRate but its chip cannot run it: FTDI chips run nothing
// below 183 bit/s (3 MHz over the largest divisor), yet ftdi_sio takes 110 and reads it back
// as set, while the chip runs some 275 bit/s.
bool ChipRefusesSpeed(int fd, int nRate);

} // namespace adapter
