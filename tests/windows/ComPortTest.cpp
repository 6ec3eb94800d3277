// A real COM port under Wine: scripts/cross/windows maps COM5 and COM12 of the Wine prefix to the
// slave ends of two pty pairs (dosdevices/com5 -> /dev/pts/N) and names them in
// VARUM2_WINE_PORTS ("COM5 COM12"); after the tests it reads the ptys' other ends and requires
// that nothing arrived there, since the monitor never transmits.
//
// What is tested here is the opening: CreateFileW, the line settings, the timeouts, the purge
// and the event mask on a real port, and a second open (which Wine does not refuse). The live wait
// is not: Wine's WaitCommEvent polls TIOCMGET, which a pty does not support, so on a pty every wait
// ends at once with ERROR_OPERATION_ABORTED. PortReaderTest.cpp drives that sequence through a
// scripted port instead.
#include "line/ComPortReader.h"
#include "line/StatusCode.h"
#include "line/Varum2.h"
#include "tests/support/TextCapture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::u16string> MappedPorts() {
    std::vector<std::u16string> ports;
    if (const char* list = std::getenv("VARUM2_WINE_PORTS")) {
        std::istringstream in(list);
        for (std::string name; in >> name;) {
            ports.emplace_back(name.begin(), name.end());
        }
    }
    return ports;
}

// A reader whose thread, once the port is open and set up, holds still in OnStartReading until
// it is let go: the port stays open for as long as the test needs, before Wine's first wait on
// the pty would end with an error.
class CHeldReader final : public CComPortReader {
public:
    ~CHeldReader() {
        LetGo();
        Close();
    }
    void SetupDCB(DCB* pDcb) override { m_decoder.SetupDCB(pDcb); }
    void OnStartReading() override {
        std::unique_lock lock(m_mutex);
        m_bStarted = true;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_bLetGo; });
    }
    void OnByteReceived(uint8_t) override {}
    bool WaitStarted() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_bStarted; });
    }
    void LetGo() {
        std::lock_guard lock(m_mutex);
        m_bLetGo = true;
        m_cv.notify_all();
    }
    CVarum2 m_decoder; // for its line settings

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bStarted = false;
    bool m_bLetGo = false;
};

TEST(WinComPort, APtyMappedPortOpensIsSetUpAndRefusesASecondOpen) {
    const auto ports = MappedPorts();
    if (ports.empty()) {
        GTEST_SKIP() << "VARUM2_WINE_PORTS is not set: run through scripts/cross-test windows";
    }
    TextCapture capture;
    for (const std::u16string& port : ports) {
        SCOPED_TRACE(std::string(port.begin(), port.end()));
        CHeldReader reader;
        reader.m_decoder.m_nBaudRate = 115200;
        ASSERT_EQ(reader.Open(port), 0);
        EXPECT_EQ(reader.DevicePath(), u"\\\\.\\" + port);
        ASSERT_TRUE(reader.WaitStarted());

        // Opened without sharing: on Windows nobody else gets the port while it is monitored.
        // Wine 8 does not enforce that on a COM port; then this says so, and the refusal rests
        // on the share mode asked for (0, checked with the scripted port in PortReaderTest.cpp).
        CHeldReader second;
        const int32_t status = second.Open(port);
        if (status == 0) {
            std::printf("[   NOTE   ] Wine let a second reader open %s: it does not enforce the "
                        "share mode of a COM port, so the refusal (0x80070005) is not tested "
                        "here\n",
                        std::string(port.begin(), port.end()).c_str());
            RecordProperty("second_open", "allowed by Wine: share mode not enforced");
            second.LetGo();
            second.Close();
        } else {
            EXPECT_EQ(status, StatusFromWin32(ERROR_ACCESS_DENIED)) << std::hex << status;
            EXPECT_FALSE(second.HasThread());
        }
        reader.LetGo();
        reader.Close();
        EXPECT_FALSE(reader.IsOpen());

        // Closed, it opens again.
        CHeldReader again;
        EXPECT_EQ(again.Open(port), 0);
    }
}

TEST(WinComPort, APortThatIsNotThereGivesFileNotFound) {
    CVarum2 reader;
    EXPECT_EQ(reader.Open(u"COM200"), StatusFromWin32(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(reader.DevicePath(), u"\\\\.\\COM200");
}

} // namespace
