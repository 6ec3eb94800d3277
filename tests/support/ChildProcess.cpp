/*
 * Starts a program in a forked child with its standard streams redirected, an optional environment
 * and an optional change of user and group. reap, stop and the destructor share m_status, so the
 * child is waited for once and is killed only while unreaped. handles inspects the child's signal
 * masks under /proc.
 */
#include "tests/support/ChildProcess.h"

#include "tests/support/Files.h"
#include "tests/support/LogText.h"
#include "tests/support/OtherUser.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

ChildProcess::ChildProcess(const std::filesystem::path& dir, const std::string& name,
                           std::vector<std::string> args, ChildOptions options)
    : m_out(dir / (name + ".out")), m_err(dir / (name + ".err")) {
    if (options.uid && options.program == VARUM2MON) {
        m_copy = std::make_unique<ProgramForAnyUser>();
        // m_copy keeps the copy for as long as this object exists.
        options.program = m_copy->path();
    }
    std::vector<std::string> argv{options.program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    // These paths are built before fork, so the child only opens strings that are ready.
    const std::string out = options.outputPath.empty() ? m_out.string() : options.outputPath;
    const std::string err = options.outputPath.empty() ? m_err.string() : options.outputPath;
    m_pid = fork();
    if (m_pid == 0) {
        const int flags =
            options.outputPath.empty() ? O_WRONLY | O_CREAT | O_TRUNC : O_RDWR | O_NOCTTY;
        const int o = open(out.c_str(), flags, 0666);
        const int e = open(err.c_str(), flags, 0666);
        const int in = open(options.stdinPath.c_str(), O_RDONLY);
        if (o < 0 || e < 0 || in < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(in, 0) < 0) {
            // 126 marks a redirection failure, 125 a failed change of group or user and 127 a
            // failed execv; _exit skips the exit handlers and stream buffers copied from the
            // parent.
            _exit(126);
        }
        for (const auto& [key, value] : options.env) {
            setenv(key.c_str(), value.c_str(), 1);
        }
        sigset_t none;
        sigemptyset(&none);
        // The child starts with no signals blocked, whatever the test process had blocked.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Groups are dropped and the group is set before setuid, since a process that has given up
        // root may no longer change them.
        if (options.gid && (setgroups(0, nullptr) != 0 || setgid(*options.gid) != 0)) {
            _exit(125);
        }
        if (options.uid && setuid(*options.uid) != 0) {
            _exit(125);
        }
        execv(cargv[0], cargv.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0 && !m_status) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

bool ChildProcess::reap() {
    int status = 0;
    // WNOHANG keeps this from blocking, and a status is taken only once.
    if (!m_status && waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = status;
    }
    return m_status.has_value();
}

int ChildProcess::stop(int sig, std::chrono::milliseconds deadline) {
    if (sig != 0 && !reap()) {
        kill(m_pid, sig);
    }
    PollUntil([this] { return reap(); }, deadline);
    if (!m_status) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        // -1 marks a child that had to be killed, so the return below is -1.
        m_status = -1;
    }
    return (*m_status >= 0 && WIFEXITED(*m_status)) ? WEXITSTATUS(*m_status) : -1;
}

bool ChildProcess::handles(int sig) const {
    const std::string status = ReadWhole("/proc/" + std::to_string(m_pid) + "/status");
    // For SIGTERM (15) the bit is 1 << 14, which is 0x4000 in the hex masks; if the status file
    // cannot be read, neither field is found and the result is false.
    const unsigned long long bit = 1ULL << (sig - 1);
    for (const char* field : {"\nSigBlk:\t", "\nSigCgt:\t"}) {
        const size_t at = status.find(field);
        if (at != std::string::npos &&
            (std::stoull(status.substr(at + std::strlen(field), 16), nullptr, 16) & bit) != 0) {
            return true;
        }
    }
    return false;
}

std::string ChildProcess::out() const {
    return ReadWhole(m_out);
}

std::string ChildProcess::err() const {
    return ReadWhole(m_err);
}
