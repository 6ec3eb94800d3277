// The run's outputs as the tap's socket uses them: a path registered beside the other outputs,
// checked before it is bound and known once it is.
#include "app/RunOutputs.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// A Unix stream socket bound at path; -1 when it cannot be.
int BindAt(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(RunOutputs, TheTapsSocketIsAnOutputOfItsOwn) {
    ScratchDir dir;
    const std::string log = dir.file("log.txt");
    std::ofstream(log) << "log\n";
    {
        // Neither is there yet: the same path all the same.
        CRunOutputs outputs;
        outputs.AddPath("the log", dir.file("tap-log.txt"), kAllowRegular);
        outputs.AddSocket("the tap socket", dir.path().string() + "/./tap-log.txt");
        EXPECT_EQ(outputs.Check(), "the tap socket " + dir.path().string() +
                                       "/./tap-log.txt is the same file as the log " +
                                       dir.file("tap-log.txt") +
                                       ": give each output a file of its own");
    }
    CRunOutputs outputs;
    const CRunOutputs::Id logId = outputs.AddPath("the log", dir.file("new.txt"), kAllowRegular);
    const CRunOutputs::Id tap = outputs.AddSocket("the tap socket", dir.file("tap.sock"));
    const CRunOutputs::Id other = outputs.AddSocket("the other socket", log);
    EXPECT_EQ(outputs.Check(),
              "the other socket " + log + " is a regular file, which the other socket may not be");
    // Nothing there, or a socket (a stale one: the tap decides): it may be bound. A file is never
    // removed for it.
    EXPECT_EQ(outputs.PrepareSocket(tap), 0);
    EXPECT_EQ(outputs.PrepareSocket(other), kOutputRefused);
    const int fd = BindAt(dir.file("tap.sock"));
    ASSERT_GE(fd, 0);
    outputs.NoteBound(tap);
    EXPECT_EQ(outputs.PrepareSocket(tap), 0);
    // The log's name made a link to the bound socket: refused, and said once.
    std::vector<std::string> said;
    outputs.SetBreachListener([&said](const std::string& breach) { said.push_back(breach); });
    ASSERT_EQ(symlink(dir.file("tap.sock").c_str(), dir.file("new.txt").c_str()), 0);
    for (int i = 0; i < 2; ++i) {
        int error = 0;
        bool regular = false;
        EXPECT_EQ(outputs.OpenAppend(logId, &error, &regular), -1);
        EXPECT_EQ(error, kOutputRefused);
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "the log " + dir.file("new.txt") + " is a socket, which the log may not be");
    close(fd);
    EXPECT_EQ(std::ifstream(log).get(), 'l');
}

} // namespace
