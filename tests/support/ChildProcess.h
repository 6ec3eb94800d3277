// A program run as a child process, varum2mon by default: its standard output and error go to
// files, its standard input comes from a file (/dev/null by default). Every wait has a deadline;
// a child still running when the object goes is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct ChildOptions {
    std::string program = VARUM2MON;
    std::string stdinPath = "/dev/null";
    std::string outputPath; // standard output and error both go here, when set (a terminal, say)
    // Run as this user, with this group and no others, when set; varum2mon then runs from a copy
    // that every user may reach (tests/support/OtherUser.h).
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::vector<std::pair<std::string, std::string>> env; // set in the child's environment
};

class ProgramForAnyUser;

class ChildProcess {
public:
    // Starts options.program with args; its output goes to dir/name.out and dir/name.err.
    ChildProcess(const std::filesystem::path& dir, const std::string& name,
                 std::vector<std::string> args, ChildOptions options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Sends sig (none for 0) and waits for the end, at most deadline; then kills the child.
    // Returns the exit status, or -1 when it was ended by a signal or had to be killed.
    int stop(int sig, std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Waits for the child to end by itself, as stop(0, deadline).
    int wait(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        return stop(0, deadline);
    }

    // True once the child has taken over sig (a handler, or blocked for a signal descriptor):
    // from then on it ends cleanly on that signal.
    bool handles(int sig) const;

    pid_t pid() const { return m_pid; }
    std::string out() const;
    std::string err() const;

private:
    bool reap();

    std::unique_ptr<ProgramForAnyUser> m_copy;
    std::filesystem::path m_out;
    std::filesystem::path m_err;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};
