#include "cli/TapFollow.h"

#include "app/MonitorText.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Who may read the socket at path, as its mode and owners say.
std::string WhoMayRead(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return {};
    }
    if ((st.st_mode & S_IWGRP) != 0) {
        const group* g = getgrgid(st.st_gid);
        const std::string name = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
        return ": only root and the members of the group " + name + " may read it";
    }
    const passwd* p = getpwuid(st.st_uid);
    return ": only root and " +
           (p != nullptr ? std::string(p->pw_name) : std::to_string(st.st_uid)) +
           ", who serves it, may read it";
}

// Why a tap cannot be connected to, in words.
std::string ConnectProblem(const std::string& path, int error) {
    std::string text = "cannot read the tap " + path + ": " + GetErrnoTextLocal(error);
    if (error == EACCES || error == EPERM) {
        text += WhoMayRead(path);
    } else if (error == ENOENT) {
        text += ": no monitor serves a tap there (varum2mon --tap PATH, or the service)";
    } else if (error == ECONNREFUSED) {
        text += ": the monitor that served it has ended";
    }
    return text;
}

// Connects to the tap; the socket, or -1 with *pError set.
int Connect(const std::string& path, int* pError) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        *pError = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        *pError = errno;
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    shutdown(fd, SHUT_WR); // nothing goes to the monitor
    return fd;
}

// Waits until out takes bytes (*pReady set), or until its reader goes, the end is requested or
// readerGone turns ready: then returns which.
FollowEnd WaitWritable(int out, int endFd, int goneFd, bool* pReady) {
    pollfd fds[3] = {{out, POLLOUT, 0}, {endFd, POLLIN, 0}, {goneFd, POLLIN, 0}};
    *pReady = false;
    while (poll(fds, 3, -1) < 0) {
        if (errno != EINTR) {
            return FollowEnd::ReaderGone;
        }
    }
    if ((fds[1].revents & POLLIN) != 0) {
        return FollowEnd::EndRequested;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0 || fds[2].revents != 0) {
        return FollowEnd::ReaderGone;
    }
    *pReady = true;
    return FollowEnd::MonitorEnded;
}

// Writes all of data to out, a pipe's atomic size at a time so that a write never blocks past
// the request to end. False, with *pEnd set, when it cannot.
bool WriteAll(int out, const char* data, size_t size, int endFd, int goneFd, FollowEnd* pEnd) {
    while (size > 0) {
        bool bReady = false;
        *pEnd = WaitWritable(out, endFd, goneFd, &bReady);
        if (!bReady) {
            return false;
        }
        const ssize_t n = write(out, data, std::min<size_t>(size, PIPE_BUF));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *pEnd = FollowEnd::ReaderGone; // EPIPE: the reader has gone; other errors end it too
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

FollowResult FollowTap(const std::string& path, int outFd, platform::Waitable endRequest,
                       platform::Waitable readerGone) {
    int error = 0;
    const int tap = Connect(path, &error);
    if (tap < 0) {
        return {FollowEnd::Failed, ConnectProblem(path, error)};
    }
    const int endFd = platform::EndRequestDescriptor(endRequest);
    const int goneFd = static_cast<int>(readerGone);
    // The output is watched too: a pipe whose reader has gone shows POLLERR while the line is
    // idle.
    pollfd fds[4] = {{tap, POLLIN, 0}, {endFd, POLLIN, 0}, {goneFd, POLLIN, 0}, {outFd, 0, 0}};
    char buffer[65536];
    size_t total = 0;
    FollowResult result{FollowEnd::MonitorEnded, {}};
    for (;;) {
        if (poll(fds, 4, -1) < 0 && errno != EINTR) {
            result = {FollowEnd::Failed,
                      "cannot wait for the tap " + path + ": " + GetErrnoTextLocal(errno)};
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            result.end = FollowEnd::EndRequested;
            break;
        }
        if (fds[2].revents != 0 || (fds[3].revents & (POLLERR | POLLHUP)) != 0) {
            result.end = FollowEnd::ReaderGone;
            break;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        const ssize_t n = read(tap, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (total == 0) {
                result = {FollowEnd::Failed, "the tap " + path +
                                                 " closed before its first byte: its monitor is " +
                                                 "ending, or serves as many readers as it takes"};
            }
            break;
        }
        total += static_cast<size_t>(n);
        if (!WriteAll(outFd, buffer, static_cast<size_t>(n), endFd, goneFd, &result.end)) {
            break;
        }
    }
    close(tap);
    return result;
}
