// The application's start and end, written once above the toolkit, on a fake toolkit: the start
// banner, the dialog, the exit banner and the stored log path; a new log file chosen in the
// dialog; SIGUSR1's reopen; a log that cannot be written, told when the dialog shows and when
// monitoring starts.
#include "FakeView.h"
#include "MemoryStore.h"
#include "TestFolder.h"

#include "app/AppInfo.h"
#include "line/WideText.h"
#include "res/resource.h"
#include "ui/Settings.h"
#include "ui/Varum2TestApp.h"

#include <gtest/gtest.h>
#include <optional>
#ifndef _WIN32
#include "tests/support/Pty.h"

#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The toolkit's part in memory: the settings, the requests and a fake view for the dialog's run.
class CFakeToolkit final : public CAppToolkit {
public:
    CSettingsStore& OpenSettings(const std::u16string& strAppName) override {
        appName = strAppName;
        return store;
    }
    void WatchRequests(std::function<void()> fnReopen) override { reopen = std::move(fnReopen); }
    void StopRequests() override { reopen = nullptr; }
    int DoModal(CVarum2TestDlg& dlg) override {
        CFakeView view(dlg);
        view.Show();
        if (act) {
            act(view);
        }
        if (!view.result) {
            view.Close();
        }
        boxes = view.boxes;
        return *view.result;
    }

    CMemoryStore store;
    std::u16string appName;
    std::function<void()> reopen;
    std::function<void(CFakeView&)> act; // what the user does while the dialog runs
    std::vector<CFakeView::Box> boxes;
};

class AppTest : public testing::Test {
protected:
    // Runs the program with its log at path; none: where it goes when nothing is stored.
    void Run(const std::optional<std::string>& path) {
        if (path) {
            toolkit.store.values[std::u16string(kSettingLogFile)] = *path;
        }
        CVarum2TestApp app;
        app.m_portSource = [this] { return ports; };
        EXPECT_FALSE(app.InitInstance(toolkit));
        bLogFileChanged = app.m_bLogFileChanged;
        EXPECT_EQ(app.ExitInstance(), 0);
    }
    std::string StoredLogPath() {
        return std::get<std::string>(toolkit.store.values[std::u16string(kSettingLogFile)]);
    }

    TestFolder folder;
    std::vector<std::u16string> ports = {u"ttyS0", u"ttyUSB0"};
    CFakeToolkit toolkit;
    int32_t bLogFileChanged = -1;
};

TEST_F(AppTest, ARunWritesBothBannersAndStoresItsSettings) {
    const std::string path = folder.Path("board.txt");
    toolkit.act = [](CFakeView& view) { view.SetCurSel(IDC_PORT, 1); };
    Run(path);
    EXPECT_EQ(toolkit.appName, GetProgramBaseName());
    const std::string log = TestFolder::Read(path);
    const std::string name = Utf16ToUtf8(GetProgramBaseName()) + " Version 1, 0, 0, 0 ";
    const size_t start = log.find(name + "launched !!!!!\r\n");
    const size_t exit = log.find(name + "exit _____\r\n");
    EXPECT_EQ(log.rfind("\r\n!!!!! ", 0), 0U) << log;
    EXPECT_NE(start, std::string::npos) << log;
    EXPECT_NE(exit, std::string::npos) << log;
    EXPECT_LT(start, exit);
    EXPECT_EQ(StoredLogPath(), path);
    EXPECT_EQ(std::get<std::u16string>(toolkit.store.values[std::u16string(kSettingPort)]),
              u"ttyUSB0");
    EXPECT_EQ(bLogFileChanged, 0);
    EXPECT_FALSE(toolkit.reopen) << "the requests are no longer watched";
}

// A new log file chosen in the dialog: the dialog ends, the exit banner still goes to the old
// file, the new path is stored, and the next run logs to it.
TEST_F(AppTest, ANewLogFileIsStoredAndUsedFromTheNextRun) {
    const std::string old = folder.Path("old.txt");
    const std::string chosen = folder.Path("new, chosen.txt");
    toolkit.act = [&](CFakeView& view) {
        view.fileAnswers.push_back(Utf8ToUtf16(chosen));
        view.PressLogPath();
        view.RunPosted();
    };
    Run(old);
    EXPECT_EQ(bLogFileChanged, 1);
    EXPECT_NE(TestFolder::Read(old).find("exit _____"), std::string::npos);
    EXPECT_TRUE(TestFolder::Read(chosen).empty());
    EXPECT_EQ(StoredLogPath(), chosen);

    toolkit.act = nullptr;
    Run(StoredLogPath());
    EXPECT_NE(TestFolder::Read(chosen).find("launched !!!!!"), std::string::npos);
    EXPECT_EQ(TestFolder::Read(old).find("launched", TestFolder::Read(old).find("exit")),
              std::string::npos);
}

TEST_F(AppTest, AReopenRequestOpensTheLogAnewAndEndsNothing) {
    const std::string path = folder.Path("board.txt");
    toolkit.act = [&](CFakeView& view) {
        std::filesystem::rename(std::filesystem::u8path(path),
                                std::filesystem::u8path(path + ".1"));
        toolkit.reopen();
        EXPECT_FALSE(view.result);
    };
    Run(path);
    EXPECT_NE(TestFolder::Read(path + ".1").find("launched !!!!!"), std::string::npos);
    const std::string now = TestFolder::Read(path);
    EXPECT_NE(now.find(" log reopened &&&&&\r\n"), std::string::npos) << now;
    EXPECT_NE(now.find("exit _____"), std::string::npos);
}

#ifndef _WIN32

// Makes a file that even root cannot write (immutable) or, for a user, a read-only one; undone
// when it goes. Empty reason() when neither is possible here.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(std::string path) : m_path(std::move(path)) {
        m_fd = open(m_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (geteuid() != 0) {
            chmod(m_path.c_str(), 0444);
            m_reason = std::strerror(EACCES);
            return;
        }
        int flags = 0;
        if (ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            if (ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0) {
                m_reason = std::strerror(EPERM);
            }
        }
    }
    ~ReadOnlyFile() {
        int flags = 0;
        if (geteuid() == 0 && ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(m_fd, FS_IOC_SETFLAGS, &flags);
        }
        close(m_fd);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    const std::string& reason() const { return m_reason; }

private:
    std::string m_path;
    int m_fd = -1;
    std::string m_reason;
};

// A log that cannot be written: a box when the program starts and one when monitoring starts,
// each with the path, the system's reason and the way out; monitoring works all the same, and
// the user's path is kept for the next run.
TEST_F(AppTest, ALogThatCannotBeWrittenIsToldAndMonitoringStillWorks) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    const std::string fifo = folder.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string held = folder.Path("held.txt");
    const int holder = open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0); // as a running monitor holds its log
    const std::string readOnlyPath = folder.Path("read-only.txt");
    const ReadOnlyFile readOnly(readOnlyPath);
    const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ports = {Utf8ToUtf16(pty.portName())};

    struct Case {
        const char* what;
        std::optional<std::string> logFile; // the stored "LogFile"; none: the default
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"missing folder", folder.Path("no/such/dir/x.txt"), "No such file or directory"},
        {"a folder", folder.Path(""), "Is a directory"},
        {"/dev/full", "/dev/full", "No space left on device"},
        {"empty path", "", "No such file or directory"},
        {"HOME that does not exist", std::nullopt, "No such file or directory"},
        {"held by another monitor", held, "in use by another monitor"},
        {"read-only file", readOnlyPath, readOnly.reason()},
        {"FIFO that nobody reads", fifo, "No such device or address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.reason.empty()) {
            continue; // no read-only file can be made here
        }
        toolkit.store.values.clear();
        setenv("HOME", folder.Path("no-home").c_str(), 1);
        const std::string shown = c.logFile.value_or(folder.Path("no-home/") +
                                                     Utf16ToUtf8(GetProgramBaseName()) + ".txt");
        bool bRunning = false;
        toolkit.act = [&](CFakeView& view) {
            ASSERT_TRUE(view.RunPostedUntil([&] { return view.boxes.size() == 1; }));
            view.Click(IDC_START);
            bRunning = view.texts[IDC_START] == u"Stop";
            EXPECT_EQ(view.boxes.size(), 2U) << "no box when monitoring started";
        };
        Run(c.logFile);
        setenv("HOME", home.c_str(), 1);
        EXPECT_TRUE(bRunning);
        ASSERT_EQ(toolkit.boxes.size(), 2U);
        for (const CFakeView::Box& box : toolkit.boxes) {
            const std::string text = Utf16ToUtf8(box.text);
            EXPECT_EQ(box.kind, BoxKind::Warning);
            EXPECT_FALSE(box.bWaitCursor);
            EXPECT_NE(text.find(shown), std::string::npos) << text;
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
            EXPECT_NE(text.find("Click the log path to choose another file."), std::string::npos);
        }
        if (c.logFile) {
            EXPECT_EQ(StoredLogPath(), *c.logFile);
        }
    }
    close(holder);
    EXPECT_EQ(TestFolder::Read(held), "");
    EXPECT_TRUE(pty.drainTransmitted().empty());
}

#endif

} // namespace
