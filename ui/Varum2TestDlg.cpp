#include "ui/Varum2TestDlg.h"

#include "app/AppInfo.h"
#include "app/DebugOutput.h"
#include "app/LocaleText.h"
#include "app/MonitorText.h"
#include "line/LineSpeeds.h"
#include "line/WideText.h"
#include "res/MainDialog.h"
#include "res/resource.h"
#include "ui/LogPath.h"
#include "ui/Settings.h"

#include <cinttypes>
#include <filesystem>

namespace {

constexpr int kRefreshTimer = 1;
constexpr int kRefreshMilliseconds = 500;

// Shows the busy cursor for as long as it lives.
class CWaitCursor {
public:
    explicit CWaitCursor(CDialogView& view) : m_view(view) { m_view.BeginWaitCursor(); }
    ~CWaitCursor() { m_view.EndWaitCursor(); }
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;

private:
    CDialogView& m_view;
};

// Replaces the first "%s" of format with each text in turn.
std::u16string Fill(std::u16string format, std::initializer_list<std::u16string_view> texts) {
    size_t at = 0;
    for (std::u16string_view text : texts) {
        at = format.find(u"%s", at);
        format.replace(at, 2, text);
        at += text.size();
    }
    return format;
}

// What a box says of a log that cannot be written.
std::u16string LogBoxText(const LogHealth& health, const std::u16string& strPath) {
    const std::u16string reason = LocaleToUtf16(LogFailureReason(health));
    std::u16string text;
    if (health.state == LogState::CannotOpen) {
        text = Fill(u"The log file cannot be opened:\n%s\n\n%s\n\nMonitoring works, but nothing is "
                    u"logged until the file can be written.",
                    {strPath, reason});
    } else if (health.state == LogState::WriteFailed) {
        text = Fill(u"Writing the log file failed:\n%s\n\n%s\n\nMonitoring works, but log text is "
                    u"lost until the file can be written again.",
                    {strPath, reason});
    } else {
        text = Fill(u"Writing the log file failed for a while:\n%s\n\n%s\n\nIt is written again.",
                    {strPath, reason});
    }
    if (health.bytesLost > 0) {
        text += FormatText(" %" PRIu64 " bytes of log text were lost so far.", health.bytesLost);
    }
    return text + u"\n\nClick the log path to choose another file.";
}

} // namespace

CVarum2TestDlg::CVarum2TestDlg(CSettingsStore& store) : m_store(store) {
    m_reader.SetPacketSink(&m_tap); // it does nothing while it is not served
    // From the reader thread, which must never wait for this one: posted.
    m_session.SetLineNotifier([this] {
        if (m_pView != nullptr) {
            m_pView->Post([this] { OnLineStatusChanged(); });
        }
    });
}

CVarum2TestDlg::~CVarum2TestDlg() {
    // A run that is still going (its window went without OnDestroy) ends before the view is let
    // go, so that the reader thread never meets a view that is gone.
    if (m_session.IsRunning()) {
        m_session.Stop();
    }
    SetView(nullptr);
}

void CVarum2TestDlg::SetView(CDialogView* pView) {
    if (m_pLog != nullptr) {
        m_pLog->SetHealthListener(nullptr); // no longer running once this returns
    }
    m_pView = pView;
    ListenToLog();
}

void CVarum2TestDlg::ListenToLog() {
    if (m_pView != nullptr && m_pLog != nullptr) {
        // Heard on any thread, the reader's too: only posted from there, never waited for.
        m_pLog->SetHealthListener([this] { m_pView->Post([this] { OnLogHealth(); }); });
    }
}

void CVarum2TestDlg::SetPortSource(PortSource source) {
    m_portSource = std::move(source);
}

void CVarum2TestDlg::SetAliasFolder(std::string strFolder) {
    m_strAliasFolder = std::move(strFolder);
    m_reader.SetAliasFolder(m_strAliasFolder);
}

void CVarum2TestDlg::SetLogPath(std::u16string strLogPath) {
    m_strLogPath = std::move(strLogPath);
}

void CVarum2TestDlg::SetLogWriter(CLogWriter* pLog) {
    m_pLog = pLog;
    ListenToLog();
}

void CVarum2TestDlg::SetLogFileChosenHandler(std::function<void()> fnChosen) {
    m_fnLogFileChosen = std::move(fnChosen);
}

// ---- The window

bool CVarum2TestDlg::OnInitDialog() {
    m_strVersion = GetVersionString();
    m_strLogFile = m_strLogPath;
    FillPortList();
    LoadSettings();
    OnTimer(kRefreshTimer);
    if (m_pLog != nullptr) {
        // A log that failed at start is told once the dialog shows.
        m_pView->Post([this] { OnLogHealth(); });
    }
    return true;
}

void CVarum2TestDlg::UpdateData(bool bSaveAndValidate) {
    struct Exchange {
        int nId;
        std::u16string CVarum2TestDlg::*pMember;
    };
    static const Exchange kExchange[] = {
        {IDC_RECEIVED, &CVarum2TestDlg::m_strReceived},
        {IDC_PERIOD, &CVarum2TestDlg::m_strPeriod},
        {IDC_BREAK_TIME, &CVarum2TestDlg::m_strBreakTime},
        {IDC_MAIN_TIME, &CVarum2TestDlg::m_strMainTime},
        {IDC_WAIT_COUNT, &CVarum2TestDlg::m_strWaitCount},
        {IDC_VERSION, &CVarum2TestDlg::m_strVersion},
        {IDC_LOG_FILE, &CVarum2TestDlg::m_strLogFile},
    };
    for (const Exchange& x : kExchange) {
        if (bSaveAndValidate) {
            this->*x.pMember = m_pView->GetItemText(x.nId);
        } else {
            m_pView->SetItemText(x.nId, this->*x.pMember);
        }
    }
}

void CVarum2TestDlg::OnDestroy() {
    if (m_bDestroyed) {
        return;
    }
    m_bDestroyed = true;
    if (m_bRunning != 0) {
        OnStartStop();
    }
    SaveSettings();
}

void CVarum2TestDlg::OnOK() {
    UpdateData(true);
    m_pView->EndDialog(IDOK);
}

// ---- Settings and port list

void CVarum2TestDlg::FillPortList() {
    m_ports = m_portSource ? m_portSource() : ListSerialPorts();
    // Beside each kernel name, its by-id alias, which survives replugging in another socket; the
    // item's text, what GetSelectedPort returns and the "Port" setting stay the kernel name.
    const auto aliases = ListSerialAliases(m_strAliasFolder);
    std::vector<ListItem> items;
    for (const std::u16string& port : m_ports) {
        const auto it = aliases.find(port);
        items.push_back({port, it != aliases.end() ? u"serial/by-id/" + it->second : u""});
    }
    m_pView->SetListItems(IDC_PORT, items);
}

std::u16string CVarum2TestDlg::GetSelectedPort() {
    const int index = m_pView->GetCurSel(IDC_PORT);
    return index >= 0 && static_cast<size_t>(index) < m_ports.size()
               ? m_ports[static_cast<size_t>(index)]
               : std::u16string();
}

void CVarum2TestDlg::LoadSettings() {
    const DialogSettings settings = LoadDialogSettings(m_store);

    // The first listed port of the stored name, else the first one.
    if (!m_ports.empty()) {
        int index = 0;
        for (size_t i = 0; i < m_ports.size(); ++i) {
            if (m_ports[i] == settings.strPort) {
                index = static_cast<int>(i);
                break;
            }
        }
        m_pView->SetCurSel(IDC_PORT, index);
    }

    // A speed that is not listed selects nothing, and is kept.
    m_nSpeed = settings.nSpeed;
    std::vector<ListItem> speeds;
    int selected = -1;
    for (int speed : kLineSpeeds) {
        if (speed == m_nSpeed) {
            selected = static_cast<int>(speeds.size());
        }
        speeds.push_back({FormatText("%d", speed), u""});
    }
    m_pView->SetListItems(IDC_SPEED, speeds);
    m_pView->SetCurSel(IDC_SPEED, selected);

    // Only a record of the window's own size, pulled onto a screen that is present.
    const WindowPlacement now = m_pView->GetPlacement();
    const auto& stored = settings.placement;
    if (stored && stored->Width() == now.Width() && stored->Height() == now.Height()) {
        if (const auto placed = PlaceOnScreens(*stored, m_pView->GetScreens())) {
            m_pView->SetPlacement(*placed);
        }
    }

    m_bOnTop = settings.bOnTop;
    m_pView->SetOnTop(m_bOnTop != 0);
    m_pView->SetCheck(IDC_ON_TOP, m_bOnTop != 0);
}

void CVarum2TestDlg::SaveSettings() {
    DialogSettings settings;
    settings.strPort = GetSelectedPort();
    settings.nSpeed = m_nSpeed;
    settings.bOnTop = m_bOnTop;
    settings.placement = m_pView->GetPlacement();
    SaveDialogSettings(m_store, settings);
}

void CVarum2TestDlg::OnClickedOnTop() {
    m_bOnTop = m_pView->GetCheck(IDC_ON_TOP) ? 1 : 0;
    m_pView->SetOnTop(m_bOnTop != 0);
}

void CVarum2TestDlg::OnSelChangeSpeed() {
    const int index = m_pView->GetCurSel(IDC_SPEED);
    if (index >= 0 && static_cast<size_t>(index) < std::size(kLineSpeeds)) {
        m_nSpeed = kLineSpeeds[static_cast<size_t>(index)];
    }
}

// ---- Start/Stop and status refresh

void CVarum2TestDlg::OnStartStop() {
    std::u16string failure;
    LogHealth logHealth;
    {
        const CWaitCursor wait(*m_pView);
        if (m_bRunning != 0) {
            m_pView->KillTimer(m_nTimer);
            m_session.Stop();
            m_tap.Close();
            m_bRunning = 0;
            OnLineStatusChanged();
            m_pView->SetItemText(IDC_START, u"Start");
            m_pView->EnableItem(IDC_PORT, true);
            m_pView->EnableItem(IDC_SPEED, true);
            return;
        }

        // A log that could not be opened so far gets one more try now, so that the box below
        // tells how things stand as monitoring starts.
        if (m_pLog != nullptr) {
            logHealth = m_pLog->TryOpen();
        }
        failure = m_session.Start(GetSelectedPort(), m_nSpeed);
        if (failure.empty()) {
            ServeTap();
            m_nTimer = m_pView->SetTimer(kRefreshTimer, kRefreshMilliseconds);
            m_bRunning = 1;
            m_pView->SetItemText(IDC_START, u"Stop");
            m_pView->EnableItem(IDC_PORT, false);
            m_pView->EnableItem(IDC_SPEED, false);
        }
    }
    // The boxes come once the wait cursor is gone: they show the normal one.
    if (!failure.empty()) {
        m_pView->ShowBox(failure, BoxKind::Error);
        return;
    }
    WarnIfLogFails(logHealth);
}

void CVarum2TestDlg::ServeTap() {
    const std::string folder = UserTapFolder();
    if (folder.empty()) {
        return; // Windows, or a session without a runtime folder
    }
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    const std::string path = UserTapPath(folder, Utf16ToUtf8(m_session.Port()));
    std::string what;
    if (const int error = m_tap.Open(path, "", &what); error != 0) {
        WriteToDebugger(Utf8ToUtf16("Varum2Test: cannot serve the tap " + path + ": " + what +
                                    ": " + GetErrnoTextLocal(error) + "\n"));
    }
}

void CVarum2TestDlg::OnTimer(int /*nIDEvent: every timer refreshes*/) {
    const MonitorSnapshot s = m_session.Snapshot();
    m_strReceived = FormatText("%" PRId64, s.nBytesReceived);
    m_strWaitCount = FormatText("%" PRId64, s.nWaitCount);
    m_strPeriod = FormatText("%d", s.nPeriod);
    m_strBreakTime = FormatDuration(s.dBreakTime);
    m_strMainTime = FormatDuration(s.dMainTime);
    UpdateData(false);
}

// ---- The log's health

void CVarum2TestDlg::OnLogHealth() {
    if (m_pLog == nullptr || m_bDestroyed || m_bLogBoxOpen) {
        return;
    }
    const LogHealth health = m_pLog->Health();
    // One box for every time writing stopped working; a failure that is already over by now is
    // still told, with the text it cost.
    if (m_logNews.Take(health).bFailed &&
        (health.Failing() || health.state == LogState::Recovered)) {
        ShowLogBox(health);
    }
}

void CVarum2TestDlg::WarnIfLogFails(const LogHealth& health) {
    if (m_pLog != nullptr && !m_bDestroyed && !m_bLogBoxOpen && health.Failing()) {
        ShowLogBox(health);
    }
}

void CVarum2TestDlg::ShowLogBox(const LogHealth& health) {
    m_logNews.MarkTold(health);
    m_bLogBoxOpen = true;
    m_pView->ShowBox(LogBoxText(health, m_strLogPath), BoxKind::Warning);
    m_bLogBoxOpen = false;
    OnLogHealth(); // a failure that came while the box was open
}

// ---- Log-file selection

void CVarum2TestDlg::OnChooseLogFile() {
    if (m_bDestroyed) {
        return; // a press just before the dialog closed
    }
    FileChoice choice;
    choice.title = u"Specify log-file";
    choice.defaultExtension = u"txt";
    choice.filterName = u"Text files (*.txt)";
    choice.filterPattern = u"*.txt";
    choice.initialName = FileNameOf(m_strLogFile);
    const auto chosen = m_pView->AskSaveFile(choice);
    if (!chosen) {
        return;
    }
    m_strLogFile = *chosen;
    UpdateData(false);
    m_pView->ShowBox(u"The program will exit, please restart it.", BoxKind::Notice);
    if (m_fnLogFileChosen) {
        m_fnLogFileChosen();
    }
    OnOK();
}

// ---- A lost port

void CVarum2TestDlg::OnLineStatusChanged() {
    std::u16string caption = g_mainDialog.pszCaption;
    if (m_bRunning != 0 && m_session.GetLineStatus().bLost) {
        caption += u": " + m_session.Port() + u" lost, waiting";
    }
    m_pView->SetCaption(caption);
}
