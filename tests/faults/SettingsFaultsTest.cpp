// The desktop program started on a garbage settings file: every value that cannot be read takes
// its default, the program runs and ends cleanly, and writes its settings back.
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/LogText.h"
#include "tests/support/TextCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The settings file as the program writes it: "key=value" lines.
std::map<std::string, std::string> ReadSettings(const fs::path& path) {
    std::map<std::string, std::string> values;
    std::string text = ReadWhole(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        if (const size_t eq = line.find('='); eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        start = end + 1;
    }
    return values;
}

// Bytes of every value, with a few pieces that look like the file's syntax.
std::string Junk() {
    std::string junk = "\x7F"
                       "ELF";
    uint32_t x = 2025;
    for (int i = 0; i < 512; ++i) {
        x = x * 1103515245u + 12345u;
        junk.push_back(static_cast<char>(x >> 24));
    }
    junk += "\n[General\nSpeed=\xC3\x28\nPos=@ByteArray(\n";
    return junk;
}

class SettingsFaults : public ::testing::Test {
protected:
    SettingsFaults()
        : m_home(m_scratch.path() / "home"),
          m_settings(m_home / ".config" / "Orvanta" /
                     (fs::path(VARUM2TEST_PROGRAM).stem().string() + ".conf")),
          m_defaultLog(m_home / (fs::path(VARUM2TEST_PROGRAM).stem().string() + ".txt")) {
        fs::create_directories(m_settings.parent_path());
    }

    // Starts the program on the settings file's content, lets it come up, ends it as a session
    // ending would (SIGTERM) and returns its exit status.
    int RunOn(const std::string& settings) {
        {
            const int fd = open(m_settings.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            EXPECT_EQ(write(fd, settings.data(), settings.size()),
                      static_cast<ssize_t>(settings.size()));
            close(fd);
        }
        ChildOptions options;
        options.program = VARUM2TEST_PROGRAM;
        options.env = {{"HOME", m_home.string()},
                       {"XDG_CONFIG_HOME", (m_home / ".config").string()},
                       {"QT_QPA_PLATFORM", "offscreen"}};
        ChildProcess program(m_scratch.path(), "program", {}, options);
        EXPECT_TRUE(PollUntil([&] { return program.handles(SIGTERM); })) << program.err();
        const int status = program.stop(SIGTERM);
        m_err = program.err();
        return status;
    }

    ScratchDir m_scratch;
    fs::path m_home;
    fs::path m_settings;
    fs::path m_defaultLog;
    std::string m_err;
};

TEST_F(SettingsFaults, UnreadableValuesTakeTheirDefaults) {
    struct Case {
        const char* name;
        std::string settings;
    };
    const Case cases[] = {
        {"non-numeric Speed", "[General]\nSpeed=fast\nOnTop=yes please\n"},
        {"truncated Pos", "[General]\nSpeed=9600x\nPos=@ByteArray(,\\0\\0\\0\\x2\\0)\n"},
        {"binary junk", Junk()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_defaultLog);
        ASSERT_EQ(RunOn(c.settings), 0) << m_err;
        // The log went to the default path, with both banners.
        const std::string log = ReadWhole(m_defaultLog);
        EXPECT_EQ(CountOf(log, " launched !!!!!\r\n"), 1U) << log;
        EXPECT_EQ(CountOf(log, " exit _____\r\n"), 1U) << log;
        // Written back with the defaults of what could not be read.
        auto values = ReadSettings(m_settings);
        EXPECT_EQ(values["Speed"], "115200");
        EXPECT_EQ(values["OnTop"], "0");
        EXPECT_EQ(values["LogFile"], m_defaultLog.string());
        // A whole placement record again: its first field, the length 44, reads as ",".
        EXPECT_NE(values["Pos"].find("@ByteArray(,"), std::string::npos) << values["Pos"];
    }
}

TEST_F(SettingsFaults, ALogFileThatIsAFolderIsNeverWrittenInto) {
    const fs::path folder = m_scratch.path() / "a folder";
    fs::create_directories(folder);
    ASSERT_EQ(RunOn("[General]\nLogFile=" + folder.string() + "\nSpeed=9600\n"), 0) << m_err;
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_FALSE(fs::exists(m_defaultLog));
    auto values = ReadSettings(m_settings);
    EXPECT_EQ(values["LogFile"], folder.string()); // kept for the next run, as it was
    EXPECT_EQ(values["Speed"], "9600");
}

} // namespace
