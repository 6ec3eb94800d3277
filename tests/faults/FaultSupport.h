// Helpers for the tests that break the world around the monitor: a capture of the debugger
// output, a scratch folder, bounded waits, and varum2mon run as a child process.
#pragma once

#include "line/WideText.h"
#include "tests/support/Files.h"
#include "tests/support/TextCapture.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace faults {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Polls until done() holds; false after the deadline. Keeps a broken build from hanging a test.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline bool FileContains(const fs::path& path, const std::string& text) {
    return ReadWhole(path).find(text) != std::string::npos;
}

// How a child program is started.
struct ChildOptions {
    std::optional<uid_t> uid; // run as this user, with its group, when set
    std::optional<gid_t> gid;
    std::string program = VARUM2MON;
    std::vector<std::pair<std::string, std::string>> env; // set in the child's environment
    std::string stdinPath = "/dev/null";                  // opened for reading as standard input
};

// varum2mon, or another program, as a child process, its standard output and error in files.
class Monitor {
public:
    using Options = ChildOptions;

    Monitor(const fs::path& dir, const std::string& name, std::vector<std::string> args,
            Options options = {})
        : m_out(dir / (name + ".out")), m_err(dir / (name + ".err")) {
        std::vector<std::string> argv{options.program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) {
            cargv.push_back(a.data());
        }
        cargv.push_back(nullptr);
        const std::string out = m_out.string();
        const std::string err = m_err.string();
        const std::string input = options.stdinPath;
        m_pid = fork();
        if (m_pid == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            const int in = open(input.c_str(), O_RDONLY);
            if (o < 0 || e < 0 || in < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(in, 0) < 0) {
                _exit(126);
            }
            for (const auto& [key, value] : options.env) {
                setenv(key.c_str(), value.c_str(), 1);
            }
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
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
    ~Monitor() {
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Sends sig (if any) and waits for the end, at most the deadline; then kills it.
    // Returns the exit status, or -1 when it had to be killed or ended by a signal.
    int stop(int sig = SIGINT, std::chrono::milliseconds deadline = 20s) {
        if (sig != 0 && !m_status) {
            kill(m_pid, sig);
        }
        WaitUntil([this] { return reap(); }, deadline);
        if (!m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_status = -2;
        }
        return (*m_status >= 0 && WIFEXITED(*m_status)) ? WEXITSTATUS(*m_status) : -1;
    }
    int wait(std::chrono::milliseconds deadline = 20s) { return stop(0, deadline); }

    // True once the program has taken over the signal (a handler, or blocked for a signalfd):
    // from then on it ends cleanly on that signal.
    bool handles(int sig) const {
        const std::string status = ReadWhole("/proc/" + std::to_string(m_pid) + "/status");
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

    std::string out() const { return ReadWhole(m_out); }
    std::string err() const { return ReadWhole(m_err); }

private:
    bool reap() {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = status;
        }
        return m_status.has_value();
    }

    fs::path m_out;
    fs::path m_err;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

} // namespace faults
