// The log file's calls on Windows. The file is opened through the Win32 file API with a
// share mode that lets readers in and keeps every other writer out, so a second monitor on the
// same log gets ERROR_SHARING_VIOLATION ("in use by another monitor"). m_nFd is a C runtime
// descriptor that owns the file's handle; every call goes to that handle. Error numbers are
// Win32 ones.
#include "app/LogFile.h"

#include "line/WideText.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

HANDLE HandleOf(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

} // namespace

// Nothing here waits for a slow reader: writes to a pipe block as the pipe does.
CLogFile::CLogFile() : m_hWake(-1) {}

CLogFile::~CLogFile() {
    Close();
}

void CLogFile::WakeWaitingWrite() {}

void CLogFile::UseDescriptor(int fd, CLogTerminal* pTerminal) {
    if (m_nFd < 0) {
        TakeDescriptor(fd, false, pTerminal);
    }
}

int CLogFile::Open(bool* pInUse) {
    if (m_bLeftAlone) {
        *pInUse = m_bOpenInUse;
        return m_nOpenError;
    }
    *pInUse = false;
    m_nextOpen = std::chrono::steady_clock::now() + kRetryInterval;
    if (m_pOutputs == nullptr) {
        return OpenFailed(ERROR_PATH_NOT_FOUND, false); // no path was ever given
    }
    // The outputs open it: readers may open it, no other writer may, and deleting stays possible.
    int openError = 0;
    bool regular = false;
    const auto h =
        reinterpret_cast<HANDLE>(m_pOutputs->OpenAppend(m_nOutput, &openError, &regular));
    if (h == INVALID_HANDLE_VALUE) {
        *pInUse = openError == ERROR_SHARING_VIOLATION;
        return OpenFailed(openError, *pInUse);
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        CloseHandle(h);
        return OpenFailed(ERROR_TOO_MANY_OPEN_FILES, false);
    }
    // A binary file is emptied only now that it is ours: another monitor's stays as it is.
    if (m_bEmptyOnOpen && regular && !SetEndOfFile(h)) {
        const DWORD error = GetLastError();
        _close(fd);
        return OpenFailed(static_cast<int>(error), false);
    }
    TakeOpenedFile(fd, regular);
    return 0;
}

void CLogFile::Close() {
    if (m_nFd >= 0 && m_bOwnsFd) {
        _close(m_nFd); // closes the handle too
    }
    m_nFd = -1;
    m_bOwnsFd = false;
    m_bRegular = false;
}

bool CLogFile::FileWasRemoved() const {
    FILE_STANDARD_INFO info{};
    return GetFileInformationByHandleEx(HandleOf(m_nFd), FileStandardInfo, &info, sizeof info) &&
           info.DeletePending;
}

int64_t CLogFile::FileEnd() const {
    LARGE_INTEGER size{};
    return GetFileSizeEx(HandleOf(m_nFd), &size) ? size.QuadPart : -1;
}

int CLogFile::WriteParts(Part* parts, int count, size_t* pDone) {
    const HANDLE h = HandleOf(m_nFd);
    size_t done = 0;
    int error = 0;
    if (m_bRegular) {
        // Appended: this handle is the file's only writer, so its end is where the text goes.
        const LARGE_INTEGER zero{};
        if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) {
            *pDone = 0;
            return static_cast<int>(GetLastError());
        }
    }
    for (int i = 0; i < count && error == 0; ++i) {
        const char* data = parts[i].data;
        size_t left = parts[i].size;
        while (left > 0) {
            const DWORD ask = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
            DWORD wrote = 0;
            if (!WriteFile(h, data, ask, &wrote, nullptr)) {
                error = static_cast<int>(GetLastError());
                break;
            }
            if (wrote == 0) {
                error = ERROR_WRITE_FAULT;
                break;
            }
            done += wrote;
            data += wrote;
            left -= wrote;
        }
    }
    *pDone = done;
    return error;
}

bool CLogFile::CutBack(int64_t size) {
    const HANDLE h = HandleOf(m_nFd);
    LARGE_INTEGER at{};
    at.QuadPart = size;
    return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}
