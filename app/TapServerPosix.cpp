#include "app/PcapWriter.h"
#include "app/TapServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One connected reader. pending, inFlight and behindSince are guarded by the tap's lock; out and
// sent belong to the serving thread.
struct Reader {
    explicit Reader(int socket) : fd(socket) {}
    int fd;
    std::string pending;                          // records queued by the reader thread
    size_t inFlight = 0;                          // bytes taken out to be sent and not yet sent
    std::optional<Clock::time_point> behindSince; // the first record dropped since it was empty
    std::string out;                              // what is being sent
    size_t sent = 0;
    bool bDead = false; // gone, or failed: removed at the end of the pass
};

// 0, or errno after filling addr with path.
int Address(const std::string& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        return ENAMETOOLONG;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return 0;
}

// Whether a monitor serves the socket at addr now.
bool Served(const sockaddr_un& addr) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true; // cannot tell: leave the file alone
    }
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int error = errno;
    close(fd);
    return rc == 0 || error != ECONNREFUSED;
}

// Binds fd to addr, replacing a socket file that nobody serves. 0 or errno.
int Bind(int fd, const sockaddr_un& addr) {
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        return 0;
    }
    if (errno != EADDRINUSE) {
        return errno;
    }
    struct stat st {};
    if (lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode) || Served(addr)) {
        return EADDRINUSE;
    }
    unlink(addr.sun_path);
    return bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

// Gives the socket file its group and mode. 0 or errno.
int SetAccess(const char* path, const std::string& groupName) {
    if (!groupName.empty()) {
        std::vector<char> buffer(16384);
        struct group g {};
        struct group* found = nullptr;
        const int rc = getgrnam_r(groupName.c_str(), &g, buffer.data(), buffer.size(), &found);
        if (found == nullptr) {
            return rc != 0 ? rc : ENOENT;
        }
        if (chown(path, static_cast<uid_t>(-1), found->gr_gid) != 0) {
            return errno;
        }
    }
    return chmod(path, groupName.empty() ? 0600 : 0660) == 0 ? 0 : errno;
}

} // namespace

struct CTapServer::Impl {
    explicit Impl(TapLimits l) : limits(l) {}

    TapLimits limits;
    std::string header = pcap::FileHeader();
    std::string record; // the reader thread's, kept to spare an allocation per packet
    std::mutex mutex;
    // Changed by the serving thread only, under the lock; the reader thread reads it under the
    // lock.
    std::vector<std::unique_ptr<Reader>> readers;
    int listenFd = -1;
    int wakeFd = -1; // raised by the reader thread when a reader's queue gets its first record
    int stopFd = -1;
    ino_t socketInode = 0;
    Clock::time_point acceptPausedUntil{};
    // When the queued records go out: kGather after the wake that brought the first of them, so
    // that the packets of one read of the port, handed over within microseconds, go to each
    // reader in one write rather than one write each (at line rate that is a third of the
    // writes: the port's reader reads a busy line every 5 ms).
    std::optional<Clock::time_point> flushAt;
    static constexpr auto kGather = std::chrono::milliseconds(1);
    std::atomic<int64_t> nReaders{0};
    std::atomic<int64_t> nDropped{0};
    std::atomic<int64_t> nDisconnected{0};
    std::atomic<int64_t> nRefused{0};
    std::atomic<int64_t> nServed{0};
    // Serves the readers: accepts them and moves their queued records into their sockets. A
    // thread of its own because neither thread of the program may do it: the reader thread must
    // never wait for a socket, and the user-interface thread's loop (Qt's, or varum2mon's wait on
    // a fixed set of events) would have to carry up to kMaxReaders sockets and their deadlines.
    // It waits only in poll, and only the tap's short lock is shared with the reader thread.
    std::thread server;

    void Serve();
    void Accept();
    void Pump(Reader& r);
    int Timeout();
    void Sweep();
    void Raise(int fd) const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
    }
};

void CTapServer::Impl::Serve() {
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({wakeFd, POLLIN, 0});
        const bool bAccept = Clock::now() >= acceptPausedUntil;
        fds.push_back({bAccept ? listenFd : -1, POLLIN, 0});
        for (const auto& r : readers) {
            fds.push_back({r->fd, static_cast<short>(r->sent < r->out.size() ? POLLOUT : 0), 0});
        }
        if (poll(fds.data(), fds.size(), Timeout()) < 0 && errno != EINTR) {
            return; // cannot happen with valid descriptors; readers then see the end at Close
        }
        if ((fds[0].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(wakeFd, &count, sizeof count);
            flushAt = flushAt.value_or(Clock::now() + kGather);
        }
        const bool bFlush = flushAt && Clock::now() >= *flushAt;
        for (size_t i = 0; i < readers.size(); ++i) {
            const short events = fds[3 + i].revents;
            if ((events & (POLLHUP | POLLERR)) != 0) {
                readers[i]->bDead = true;
            } else if (bFlush || (events & POLLOUT) != 0) {
                Pump(*readers[i]);
            }
        }
        if (bFlush) {
            flushAt.reset();
        }
        Sweep();
        if ((fds[2].revents & POLLIN) != 0) {
            Accept();
        }
    }
}

void CTapServer::Impl::Accept() {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
            // Out of descriptors, say: tried again in a second rather than at once.
            acceptPausedUntil = Clock::now() + std::chrono::seconds(1);
        }
        return;
    }
    shutdown(fd, SHUT_RD); // nothing comes in: the reader's writes fail
    if (readers.size() >= kMaxReaders) {
        close(fd);
        ++nRefused;
        return;
    }
    auto r = std::make_unique<Reader>(fd);
    r->out = header;
    {
        const std::lock_guard lock(mutex);
        r->inFlight = header.size();
        readers.push_back(std::move(r));
    }
    ++nReaders;
    ++nServed;
    Pump(*readers.back());
}

void CTapServer::Impl::Pump(Reader& r) {
    for (;;) {
        if (r.sent == r.out.size()) {
            const std::lock_guard lock(mutex);
            r.out.swap(r.pending);
            r.pending.clear();
            r.sent = 0;
            r.inFlight = r.out.size();
            if (r.out.empty()) {
                r.behindSince.reset(); // caught up
                return;
            }
        }
        const ssize_t n =
            send(r.fd, r.out.data() + r.sent, r.out.size() - r.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            r.sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            r.bDead = true; // the reader has gone
        }
        const std::lock_guard lock(mutex);
        r.inFlight = r.out.size() - r.sent;
        return;
    }
}

// Until the records go out, or the first reader that is behind reaches the limit; -1 when
// neither is due.
int CTapServer::Impl::Timeout() {
    std::optional<Clock::time_point> first;
    {
        const std::lock_guard lock(mutex);
        for (const auto& r : readers) {
            if (r->behindSince && (!first || *r->behindSince < *first)) {
                first = r->behindSince;
            }
        }
    }
    auto until = first ? *first + limits.behindLimit : Clock::time_point::max();
    if (Clock::now() < acceptPausedUntil) {
        until = std::min(until, acceptPausedUntil);
    }
    if (flushAt) {
        until = std::min(until, *flushAt);
    }
    if (until == Clock::time_point::max()) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// Removes the readers that have gone and those that stayed behind too long.
void CTapServer::Impl::Sweep() {
    const auto now = Clock::now();
    std::vector<int> closing;
    {
        const std::lock_guard lock(mutex);
        for (auto& r : readers) {
            if (!r->bDead && r->behindSince && now - *r->behindSince >= limits.behindLimit) {
                r->bDead = true;
                ++nDisconnected;
            }
            if (r->bDead) {
                closing.push_back(r->fd);
            }
        }
        std::erase_if(readers, [](const auto& r) { return r->bDead; });
    }
    for (const int fd : closing) {
        close(fd);
        --nReaders;
    }
}

CTapServer::CTapServer(TapLimits limits) : m_impl(std::make_unique<Impl>(limits)) {}

CTapServer::~CTapServer() {
    Close();
}

int CTapServer::Open(const std::string& path, const std::string& group, std::string* pWhat) {
    Close();
    auto say = [pWhat](const std::string& what) {
        if (pWhat != nullptr) {
            *pWhat = what;
        }
    };
    say("socket " + path);
    sockaddr_un addr{};
    if (const int error = Address(path, addr); error != 0) {
        return error;
    }
    Impl& d = *m_impl;
    d.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (d.listenFd < 0) {
        return errno;
    }
    int error = Bind(d.listenFd, addr);
    if (error == 0) {
        error = SetAccess(path.c_str(), group);
        if (error != 0) {
            say("group " + group);
            unlink(path.c_str());
        }
    }
    struct stat st {};
    if (error == 0 && (stat(path.c_str(), &st) != 0 || listen(d.listenFd, 64) != 0)) {
        error = errno;
        unlink(path.c_str());
    }
    d.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    d.stopFd = eventfd(0, EFD_CLOEXEC);
    if (error == 0 && (d.wakeFd < 0 || d.stopFd < 0)) {
        error = errno;
        unlink(path.c_str());
    }
    if (error != 0) {
        for (int* fd : {&d.listenFd, &d.wakeFd, &d.stopFd}) {
            if (*fd >= 0) {
                close(*fd);
            }
            *fd = -1;
        }
        return error;
    }
    d.socketInode = st.st_ino;
    m_strPath = path;
    d.server = std::thread([&d] { d.Serve(); });
    return 0;
}

void CTapServer::Close() {
    Impl& d = *m_impl;
    if (!d.server.joinable()) {
        return;
    }
    d.Raise(d.stopFd);
    d.server.join();
    // Removes the socket file unless another has taken its place.
    struct stat st {};
    if (stat(m_strPath.c_str(), &st) == 0 && st.st_ino == d.socketInode) {
        unlink(m_strPath.c_str());
    }
    close(d.listenFd);
    // What each reader's socket still takes goes out; then it sees the end.
    for (const auto& r : d.readers) {
        d.Pump(*r);
        r->bDead = true;
    }
    d.Sweep();
    close(d.wakeFd);
    close(d.stopFd);
    d.listenFd = d.wakeFd = d.stopFd = -1;
    m_strPath.clear();
}

bool CTapServer::IsOpen() const {
    return m_impl->server.joinable();
}

void CTapServer::WritePacket(const PacketRecord& packet) {
    Impl& d = *m_impl;
    if (d.nReaders.load(std::memory_order_relaxed) == 0) {
        return;
    }
    pcap::Record(packet, d.record);
    bool bWake = false;
    {
        const std::lock_guard lock(d.mutex);
        for (const auto& r : d.readers) {
            if (r->pending.size() + r->inFlight + d.record.size() > d.limits.queueBytes) {
                ++d.nDropped;
                if (!r->behindSince) {
                    r->behindSince = Clock::now();
                    bWake = true; // the server's deadline changes
                }
                continue;
            }
            bWake = bWake || r->pending.empty();
            r->pending += d.record;
        }
    }
    if (bWake) {
        d.Raise(d.wakeFd);
    }
}

TapCounts CTapServer::Counts() const {
    const Impl& d = *m_impl;
    return {d.nReaders.load(), d.nDropped.load(), d.nDisconnected.load(), d.nRefused.load(),
            d.nServed.load()};
}

std::string UserTapFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
        return {};
    }
    return std::string(runtime) + "/varum2mon";
}

std::string UserTapPath(const std::string& folder, const std::string& port) {
    std::string name = port;
    std::replace(name.begin(), name.end(), '/', '-');
    return folder + "/" + name + ".tap";
}
