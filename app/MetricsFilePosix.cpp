/*
 * POSIX form of the write. The text goes into the file TemporaryPath names, which is then renamed
 * over the metrics file. On any failure the temporary file is unlinked and the errno of the failed
 * step is returned.
 */
#include "app/MetricsFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int CMetricsFile::Write(std::string_view text) {
    const std::string temporary = TemporaryPath();
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return errno;
    }
    // fchmod sets 0644 outright, because open's mode is reduced by the umask.
    int error = fchmod(fd, 0644) == 0 ? 0 : errno;
    for (size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // EINTR and a zero-byte write both loop again; only another error ends the loop.
        if (n < 0 && errno != EINTR) {
            error = errno;
        } else if (n > 0) {
            done += static_cast<size_t>(n);
        }
    }
    // A close error is kept only when no earlier step failed.
    if (close(fd) != 0 && error == 0 && errno != EINTR) {
        error = errno;
    }
    if (error == 0 && rename(temporary.c_str(), m_strPath.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temporary.c_str());
    }
    return error;
}
