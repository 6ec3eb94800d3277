// Running varum2mon as the unprivileged user nobody, wherever the checkout lies. The build folder
// may sit in a folder that others may not enter (root's home is one), so the program runs from a
// copy in a temporary folder of its own that every user may enter.
#pragma once

#include "tests/support/Files.h"

#include <optional>
#include <string>
#include <sys/types.h>

struct OtherUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The user nobody, for a test run as root. Empty, with the reason in *whyNot, when there is no
// such user or when it cannot enter the temporary folder.
std::optional<OtherUser> Nobody(std::string* whyNot);

// A copy of varum2mon that every user may run, gone with the object. Under an emulator the
// program to run is a script that starts the emulator on the copy.
class ProgramForAnyUser {
public:
    ProgramForAnyUser();
    ProgramForAnyUser(const ProgramForAnyUser&) = delete;
    ProgramForAnyUser& operator=(const ProgramForAnyUser&) = delete;

    // The program to run; empty when the copy could not be made.
    const std::string& path() const { return m_path; }

private:
    ScratchDir m_dir;
    std::string m_path;
};
