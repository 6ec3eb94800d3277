// The run's outputs on Linux: stat(2) and fstat(2) for what a name leads to, open(2) without
// blocking, and mkostemps(3) with O_NOFOLLOW for the temporary file of a file replaced whole.
#include "app/RunOutputs.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

FileKind KindOfStat(const struct stat& st, int fd) {
    if (S_ISREG(st.st_mode)) {
        return FileKind::Regular;
    }
    if (S_ISDIR(st.st_mode)) {
        return FileKind::Folder;
    }
    if (S_ISFIFO(st.st_mode)) {
        return fd >= 0 ? FileKind::Pipe : FileKind::Fifo;
    }
    if (S_ISSOCK(st.st_mode)) {
        return FileKind::Socket;
    }
    // /dev/null, /dev/zero and /dev/full: they keep nothing, whoever writes to them.
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
        (minor(st.st_rdev) == 3 || minor(st.st_rdev) == 5 || minor(st.st_rdev) == 7)) {
        return FileKind::Null;
    }
    if (fd >= 0 && isatty(fd) != 0) {
        return FileKind::Terminal;
    }
    return FileKind::OtherDevice;
}

// A device is the same device under any of its nodes; any other file is its inode.
FileIdentity IdentityOf(const struct stat& st) {
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return {S_ISCHR(st.st_mode) ? ~uint64_t{0} : ~uint64_t{1}, st.st_rdev, true};
    }
    return {st.st_dev, st.st_ino, true};
}

// What the open descriptor is: a named FIFO counts as a FIFO, not a pipe.
FileKind KindOfOpened(int fd, FileIdentity* pId) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return FileKind::Missing;
    }
    *pId = IdentityOf(st);
    const FileKind kind = KindOfStat(st, fd);
    return kind == FileKind::Pipe ? FileKind::Fifo : kind;
}

} // namespace

FileKind CRunOutputs::KindAt(const std::string& path, FileIdentity* pId) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        return FileKind::Missing;
    }
    *pId = IdentityOf(st);
    return KindOfStat(st, -1);
}

FileKind CRunOutputs::KindOfStream(int stream, FileIdentity* pId) {
    struct stat st {};
    if (fstat(stream, &st) != 0) {
        return FileKind::Missing;
    }
    *pId = IdentityOf(st);
    return KindOfStat(st, stream);
}

std::string CRunOutputs::Resolved(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    const auto resolved = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal().string() : resolved.string();
}

intptr_t CRunOutputs::OpenAppend(Id id, int* pError, bool* pRegular) {
    std::unique_lock lock(m_mutex);
    const auto index = static_cast<size_t>(id);
    const std::string path = m_entries[index].path;
    // Looked at before it is opened: opening a serial port's node would already raise its lines.
    FileIdentity before;
    if (std::string breach = BreachLocked(index, KindAt(path, &before), before); !breach.empty()) {
        *pError = RefuseLocked(lock, index, std::move(breach));
        return -1;
    }
    // Not blocking: a FIFO that nobody reads gives ENXIO at once instead of holding us forever.
    const int fd =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        *pError = errno;
        return -1;
    }
    // The name may have been swapped between the look and the open.
    FileIdentity opened;
    const FileKind kind = KindOfOpened(fd, &opened);
    if (std::string breach = BreachLocked(index, kind, opened); !breach.empty()) {
        close(fd);
        *pError = RefuseLocked(lock, index, std::move(breach));
        return -1;
    }
    WorkedLocked(index, opened);
    *pRegular = kind == FileKind::Regular;
    return fd;
}

intptr_t CRunOutputs::OpenFifo(Id id, int* pError) {
    std::unique_lock lock(m_mutex);
    const auto index = static_cast<size_t>(id);
    const std::string path = m_entries[index].path;
    FileIdentity before;
    if (std::string breach = BreachLocked(index, KindAt(path, &before), before); !breach.empty()) {
        *pError = RefuseLocked(lock, index, std::move(breach));
        return -1;
    }
    // No O_CREAT: Wireshark makes the FIFO; anything else at the name is not written.
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *pError = errno;
        return -1;
    }
    FileIdentity opened;
    const FileKind kind = KindOfOpened(fd, &opened);
    if (std::string breach = BreachLocked(index, kind, opened); !breach.empty()) {
        close(fd);
        *pError = RefuseLocked(lock, index, std::move(breach));
        return -1;
    }
    WorkedLocked(index, opened);
    return fd;
}

int CRunOutputs::ReplaceWhole(Id id, std::string_view text) {
    std::unique_lock lock(m_mutex);
    const auto index = static_cast<size_t>(id);
    m_entries[index].bReplaced = true;
    const std::string path = m_entries[index].path;
    // The rename replaces the name itself: a link there is replaced, not followed, while anything
    // but a regular file (a FIFO, a device) or a file that is another output is left alone.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        if (std::string breach = BreachLocked(index, KindOfStat(st, -1), IdentityOf(st));
            !breach.empty()) {
            return RefuseLocked(lock, index, std::move(breach));
        }
    }
    // A name of its own in the same folder, made here and now: nothing planted at it is written.
    // Not *.prom: an exporter that reads those leaves it alone.
    std::string temporary = path + ".XXXXXX.tmp";
    const int fd = mkostemps(temporary.data(), 4, O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return errno;
    }
    int error = fchmod(fd, 0644) == 0 ? 0 : errno;
    for (size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) {
            error = errno;
        } else if (n > 0) {
            done += static_cast<size_t>(n);
        }
    }
    FileIdentity written;
    KindOfOpened(fd, &written);
    if (close(fd) != 0 && error == 0 && errno != EINTR) {
        error = errno;
    }
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temporary.c_str());
        return error;
    }
    WorkedLocked(index, written);
    return 0;
}

int CRunOutputs::PrepareSocket(Id id) {
    std::unique_lock lock(m_mutex);
    const auto index = static_cast<size_t>(id);
    struct stat st {};
    if (lstat(m_entries[index].path.c_str(), &st) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (S_ISLNK(st.st_mode)) {
        return EEXIST; // a socket is bound at its own name, never through a link
    }
    if (std::string breach = BreachLocked(index, KindOfStat(st, -1), IdentityOf(st));
        !breach.empty()) {
        return RefuseLocked(lock, index, std::move(breach));
    }
    return 0;
}

void CRunOutputs::NoteBound(Id id) {
    std::unique_lock lock(m_mutex);
    const auto index = static_cast<size_t>(id);
    FileIdentity bound;
    KindAt(m_entries[index].path, &bound);
    WorkedLocked(index, bound);
}
