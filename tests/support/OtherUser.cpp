/*
 * Finds the user nobody and checks, in a forked child that becomes that user, whether it can enter
 * the temporary folder; it also copies varum2mon into a scratch folder that every user may read
 * and enter. Nobody must run as root for the child's setgroups, setgid and setuid calls to
 * succeed.
 */
#include "tests/support/OtherUser.h"

#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::optional<OtherUser> Nobody(std::string* whyNot) {
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr) {
        *whyNot = "there is no user nobody";
        return std::nullopt;
    }
    const OtherUser user{pw->pw_uid, pw->pw_gid};
    const std::string temp = fs::temp_directory_path().string();
    const pid_t child = fork();
    // The child drops its extra groups and its group before its user, since once setuid has run it
    // could no longer change them; its exit status carries the answer to the parent.
    if (child == 0) {
        const bool entered = setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 &&
                             setuid(user.uid) == 0 && access(temp.c_str(), X_OK) == 0;
        _exit(entered ? 0 : 1);
    }
    int status = 0;
    // A failed fork, a failed wait, a death by signal or a nonzero exit all count as the folder
    // not being enterable.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        *whyNot = "the user nobody cannot enter the temporary folder " + temp;
        return std::nullopt;
    }
    return user;
}

ProgramForAnyUser::ProgramForAnyUser() {
    std::error_code ec;
    fs::permissions(m_dir.path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    const fs::path copy = m_dir.path() / "varum2mon";
    // On any failure m_path stays empty, which path() reports as no copy made.
    if (ec || !fs::copy_file(VARUM2MON_BINARY, copy, ec)) {
        return;
    }
#ifdef VARUM2_EMULATOR
    // A test, itself emulated, cannot execute the target's binary directly (no binfmt handler).
    const fs::path script = m_dir.path() / "varum2mon-emulated";
    std::ofstream(script) << "#!/bin/sh\nexec " VARUM2_EMULATOR " " << copy.string() << " \"$@\"\n";
    fs::permissions(script,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    if (!ec) {
        m_path = script.string();
    }
#else
    m_path = copy.string();
#endif
}
