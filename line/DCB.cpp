/*
 * Fills a line settings record with the monitor's listen-only line; the members it does not touch,
 * EofChar and EvtChar among them, keep whatever the caller put there.
 */
#include "line/DCB.h"

void SetListenOnly(DCB* pDcb, int nBaudRate) {
    // The cast fits BaudRate's own type in either record.
    pDcb->BaudRate = static_cast<decltype(pDcb->BaudRate)>(nBaudRate);
    pDcb->fBinary = 1;
    pDcb->fParity = 0;
    pDcb->fOutxCtsFlow = 0;
    pDcb->fOutxDsrFlow = 0;
    pDcb->fDtrControl = DTR_CONTROL_DISABLE;
    pDcb->fDsrSensitivity = 0;
    pDcb->fTXContinueOnXoff = 1;
    pDcb->fOutX = 0;
    pDcb->fInX = 0;
    pDcb->fErrorChar = 0;
    pDcb->fNull = 0;
    pDcb->fRtsControl = RTS_CONTROL_DISABLE;
    pDcb->fAbortOnError = 0;
    pDcb->XonLim = 0;
    pDcb->XoffLim = 4096;
    pDcb->ByteSize = 8;
    pDcb->Parity = NOPARITY;
    pDcb->StopBits = ONESTOPBIT;
    pDcb->XonChar = 0;
    pDcb->XoffChar = 0;
    pDcb->ErrorChar = 0;
}
