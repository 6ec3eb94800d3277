// The debugger output on Windows without a debugger: a collector that listens without attaching
// (the DBWIN protocol) gets every text.
#include "app/DebugOutput.h"
#include "tests/support/LogText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <windows.h>

namespace {

using namespace std::chrono_literals;

// A DBWIN listener, as debug output viewers are: the two events and the shared buffer that
// OutputDebugStringW looks for, which holds the writer's process id and then the text in the
// system's code page.
class CDbwinListener {
public:
    CDbwinListener()
        : m_hBuffer(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize,
                                       L"DBWIN_BUFFER")),
          m_hBufferReady(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY")),
          m_hDataReady(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY")) {
        if (m_hBuffer != nullptr) {
            m_pView = static_cast<const char*>(MapViewOfFile(m_hBuffer, FILE_MAP_READ, 0, 0, 0));
        }
        if (m_hBufferReady != nullptr) {
            SetEvent(m_hBufferReady);
        }
    }
    ~CDbwinListener() {
        if (m_pView != nullptr) {
            UnmapViewOfFile(m_pView);
        }
        for (HANDLE h : {m_hBuffer, m_hBufferReady, m_hDataReady}) {
            if (h != nullptr) {
                CloseHandle(h);
            }
        }
    }
    CDbwinListener(const CDbwinListener&) = delete;
    CDbwinListener& operator=(const CDbwinListener&) = delete;

    bool Ok() const { return m_pView != nullptr && m_hBufferReady != nullptr && m_hDataReady; }
    // The text written since the last call, if one came within ms; then ready for the next.
    std::string Next(DWORD ms) {
        if (WaitForSingleObject(m_hDataReady, ms) != WAIT_OBJECT_0) {
            return {};
        }
        const DWORD pid = *reinterpret_cast<const DWORD*>(m_pView);
        std::string text(m_pView + sizeof(DWORD), strnlen(m_pView + sizeof(DWORD), kSize - 4));
        SetEvent(m_hBufferReady);
        return pid == GetCurrentProcessId() ? text : std::string("from another process");
    }

private:
    static constexpr DWORD kSize = 4096;
    HANDLE m_hBuffer;
    HANDLE m_hBufferReady;
    HANDLE m_hDataReady;
    const char* m_pView = nullptr;
};

TEST(WinDebugOutput, ACollectorThatDoesNotAttachGetsTheTexts) {
    ASSERT_FALSE(IsDebuggerPresent());
    CDbwinListener listener;
    ASSERT_TRUE(listener.Ok());
    // It is looked for at most once a second: texts of that second may pass it by.
    std::string got;
    ASSERT_TRUE(PollUntil(
        [&] {
            OutputDebugText(u"probe\n");
            got = listener.Next(0);
            return !got.empty();
        },
        5s));
    EXPECT_EQ(got, "probe\n");
    // From then on every text, whole and as it stands.
    struct Case {
        const char16_t* text;
        const char* received;
    };
    for (const Case& c : {Case{u"Received byte: 0x7E\t~\n", "Received byte: 0x7E\t~\n"},
                          Case{u" 100% %s\r\n", " 100% %s\r\n"}}) {
        OutputDebugText(c.text);
        EXPECT_EQ(listener.Next(2000), c.received);
    }
}

} // namespace
