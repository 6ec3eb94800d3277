// The line settings record that a port reader fills from the port, lets its derived class adjust
// and then applies. It carries the members of the classic serial "device control block" that the
// line monitor sets; the numbering of the enumerated values is that record's.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h> // the system's own record and constants
#else
constexpr uint8_t NOPARITY = 0;
constexpr uint8_t ODDPARITY = 1;
constexpr uint8_t EVENPARITY = 2;
constexpr uint8_t ONESTOPBIT = 0;
constexpr uint8_t ONE5STOPBITS = 1;
constexpr uint8_t TWOSTOPBITS = 2;
constexpr uint32_t DTR_CONTROL_DISABLE = 0;
constexpr uint32_t DTR_CONTROL_ENABLE = 1;
constexpr uint32_t RTS_CONTROL_DISABLE = 0;
constexpr uint32_t RTS_CONTROL_ENABLE = 1;

struct DCB {
    int32_t BaudRate = 0;
    uint32_t fBinary = 1;
    uint32_t fParity = 0;
    uint32_t fOutxCtsFlow = 0;
    uint32_t fOutxDsrFlow = 0;
    uint32_t fDtrControl = DTR_CONTROL_DISABLE;
    uint32_t fDsrSensitivity = 0;
    uint32_t fTXContinueOnXoff = 1;
    uint32_t fOutX = 0;
    uint32_t fInX = 0;
    uint32_t fErrorChar = 0;
    uint32_t fNull = 0;
    uint32_t fRtsControl = RTS_CONTROL_DISABLE;
    uint32_t fAbortOnError = 0;
    uint16_t XonLim = 0;
    uint16_t XoffLim = 0;
    uint8_t ByteSize = 8;
    uint8_t Parity = NOPARITY;
    uint8_t StopBits = ONESTOPBIT;
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
};
#endif

// The monitor's line: 8N1 at nBaudRate, binary, no flow control of any kind, no error character,
// DTR and RTS low; nothing in it could ever make the port transmit or drive a line. Parity is not
// checked: with the error marks on, the port reader turns the check on itself.
void SetListenOnly(DCB* pDcb, int nBaudRate);
