// The platform calls of the port reader, gathered in one place. Every function returns 0 or an
// errno value. None of them ever writes to the port, sends a break, enables input flow control
// (which would transmit XOFF/XON), hardware handshake, or touches the RS485 settings.
#pragma once

#include "line/DCB.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tty {

// Opens path read-only, without making it the controlling terminal, and takes it for this process
// alone (an flock that cooperating programs and root respect, plus the terminal's own exclusive
// mode). A port held elsewhere gives EBUSY; a file that is not a terminal gives ENOTTY. DTR and
// RTS, which the open raised, are lowered at once, then the terminal is put into raw mode (a fresh
// tty echoes what it receives, and its stored settings may have the adapter's XON/XOFF handshake
// on). On failure nothing is left open.
int OpenExclusive(const std::string& path, int* pFd);

// The port's current line settings.
int ReadSettings(int fd, DCB* pDcb);

// Puts the settings into effect: framing first, the speed last (a stale termios would undo a
// custom speed), then DTR and RTS are lowered again, since a speed change raises them. Reads
// return at once with what has arrived (VMIN 1, VTIME 0 on a non-blocking descriptor). Settings
// that would make the port transmit or drive a line, or that this platform cannot honour, and a
// speed that the driver does not take exactly or that its chip cannot run
// (adapter::ChipRefusesSpeed), give EINVAL.
int ApplySettings(int fd, const DCB& dcb);

// Discards whatever the driver has received and not yet handed out.
int PurgeInput(int fd);

// Reads what the driver holds, in chunks of up to kChunkSize bytes, and hands each to onChunk
// until it returns false or the driver holds nothing more. The line discipline hands a reader at
// most the 4 KiB that it holds: a chunk of that size takes all of it in one call. A short read
// took all there was, so the pass ends without asking again only to hear that nothing is left;
// bytes that came in meanwhile wake the next wait at once. Returns 0, or the errno that shows the
// other side gone (EIO for the end of the file).
constexpr size_t kChunkSize = 4096;
int ReadChunks(int fd, const std::function<bool(const uint8_t* pData, size_t nSize)>& onChunk);

// Gives up the exclusive hold and closes the descriptor.
void Release(int fd);

} // namespace tty
