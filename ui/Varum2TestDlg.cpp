#include "ui/Varum2TestDlg.h"

#include "app/AppInfo.h"
#include "app/LocaleText.h"
#include "app/MonitorText.h"
#include "line/LineSpeeds.h"
#include "line/PortList.h"
#include "line/WideText.h"
#include "res/MainDialog.h"
#include "res/resource.h"
#include "ui/Settings.h"
#include "ui/WindowPlacement.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTimerEvent>
#include <QTreeView>
#include <algorithm>
#include <cinttypes>
#include <limits>

namespace {

constexpr int kRefreshMilliseconds = 500;

// Shows the busy cursor for as long as it lives.
class CWaitCursor {
public:
    CWaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~CWaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
};

QString ToQString(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

// n * num / den rounded to the nearest whole number, as dialog units are converted.
int MulDiv(int n, int num, int den) {
    const int64_t p = int64_t{n} * num;
    return static_cast<int>(p >= 0 ? (p + den / 2) / den : (p - den / 2) / den);
}

QString TextOf(const QWidget* pWidget) {
    if (const auto* edit = qobject_cast<const QLineEdit*>(pWidget)) {
        return edit->text();
    }
    if (const auto* label = qobject_cast<const QLabel*>(pWidget)) {
        return label->text();
    }
    return {};
}

// Sets a field's text, leaving it alone when it already shows that text, so that a refresh does
// not disturb a selection; a new text is shown from its beginning.
void SetTextOf(QWidget* pWidget, const QString& text) {
    if (auto* edit = qobject_cast<QLineEdit*>(pWidget)) {
        if (edit->text() != text) {
            edit->setText(text);
            edit->setCursorPosition(0);
        }
    } else if (auto* label = qobject_cast<QLabel*>(pWidget)) {
        if (label->text() != text) {
            label->setText(text);
        }
    }
}

} // namespace

CVarum2TestDlg::CVarum2TestDlg() {
    // Every size of the icon that the program carries.
    for (const QFileInfo& file : QDir(QStringLiteral(":/icons")).entryInfoList(QDir::Files)) {
        m_hIcon.addFile(file.filePath());
    }
    CreateControls();
    ConnectSignals();
    // From the reader thread, which must never wait for this one: a queued call.
    m_session.SetLineNotifier([this] {
        QMetaObject::invokeMethod(this, &CVarum2TestDlg::OnLineStatusChanged, Qt::QueuedConnection);
    });
}

CVarum2TestDlg::~CVarum2TestDlg() {
    if (m_pLog != nullptr) {
        m_pLog->SetHealthListener(nullptr);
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
    // Heard on any thread, the reader's too: only queued from there, never waited for.
    connect(this, &CVarum2TestDlg::LogHealthChanged, this, &CVarum2TestDlg::OnLogHealth,
            Qt::QueuedConnection);
    m_pLog->SetHealthListener([this] { emit LogHealthChanged(); });
}

QRect CVarum2TestDlg::MapDialogRect(int x, int y, int cx, int cy) const {
    return {MulDiv(x, m_nBaseX, 4), MulDiv(y, m_nBaseY, 8), MulDiv(cx, m_nBaseX, 4),
            MulDiv(cy, m_nBaseY, 8)};
}

void CVarum2TestDlg::CreateControls() {
    // The dialog font is the desktop's user-interface font. The horizontal base unit is the
    // average width of the Latin letters, the vertical one the font's height.
    const QFontMetrics fm(font());
    m_nBaseX = (fm.horizontalAdvance(
                    QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                    26 +
                1) /
               2;
    m_nBaseY = fm.height();

    setWindowTitle(QString::fromUtf16(g_mainDialog.pszCaption));
    // Its own taskbar entry, minimize but no maximize, no help button, not resizable.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(MapDialogRect(0, 0, g_mainDialog.cx, g_mainDialog.cy).size());

    for (const ControlRecord& rec : g_mainDialog.controls) {
        const QString text = rec.pszText != nullptr ? QString::fromUtf16(rec.pszText) : QString();
        QRect rect = MapDialogRect(rec.x, rec.y, rec.cx, rec.cy);
        QWidget* pWidget = nullptr;
        switch (rec.kind) {
        case ControlKind::Static: {
            auto* label = new QLabel(text, this);
            label->setTextFormat(Qt::PlainText);
            const Qt::Alignment horizontal =
                (rec.nStyle & ControlStyle::Center) != 0  ? Qt::AlignHCenter
                : (rec.nStyle & ControlStyle::Right) != 0 ? Qt::AlignRight
                                                          : Qt::AlignLeft;
            label->setAlignment(horizontal | Qt::AlignTop);
            // The desktop font may be wider than the template allows for: a label grows to its
            // text, away from the side it is aligned to, rather than lose letters.
            const int extra = label->sizeHint().width() - rect.width();
            if (extra > 0) {
                if (horizontal == Qt::AlignRight) {
                    rect.setLeft(rect.left() - extra);
                } else if (horizontal == Qt::AlignHCenter) {
                    rect.adjust(-extra / 2, 0, extra - extra / 2, 0);
                } else {
                    rect.setWidth(rect.width() + extra);
                }
            }
            pWidget = label;
            break;
        }
        case ControlKind::GroupBox:
            pWidget = new QGroupBox(text, this);
            break;
        case ControlKind::ComboBox: {
            auto* combo = new QComboBox(this);
            // The template's height is that of the dropped-down list; the closed box is as high
            // as the style makes it.
            combo->setMaxVisibleItems(std::max(1, (rec.cy - 14) / 8));
            rect.setHeight(combo->sizeHint().height());
            pWidget = combo;
            break;
        }
        case ControlKind::Edit: {
            auto* edit = new QLineEdit(text, this);
            edit->setReadOnly((rec.nStyle & ControlStyle::ReadOnly) != 0);
            edit->setFrame((rec.nStyle & ControlStyle::Border) != 0);
            pWidget = edit;
            break;
        }
        case ControlKind::PushButton: {
            auto* button = new QPushButton(text, this);
            // No default button: Enter is the dialog's own IDOK.
            button->setAutoDefault(false);
            button->setDefault(false);
            pWidget = button;
            break;
        }
        case ControlKind::AutoCheckBox:
            pWidget = new QCheckBox(text, this);
            break;
        }
        pWidget->setGeometry(rect);
        pWidget->setProperty("controlId", rec.nId);
        if ((rec.nStyle & ControlStyle::TabStop) == 0) {
            pWidget->setFocusPolicy(Qt::NoFocus);
        }
        m_controls.push_back(pWidget);
    }
    m_cbPort = qobject_cast<QComboBox*>(GetDlgItem(IDC_PORT));
    m_cbSpeed = qobject_cast<QComboBox*>(GetDlgItem(IDC_SPEED));
    m_pLogField = qobject_cast<QLineEdit*>(GetDlgItem(IDC_LOG_FILE));
}

void CVarum2TestDlg::ConnectSignals() {
    connect(qobject_cast<QPushButton*>(GetDlgItem(IDC_START)), &QPushButton::clicked, this,
            &CVarum2TestDlg::OnStartStop);
    connect(qobject_cast<QPushButton*>(GetDlgItem(IDCANCEL)), &QPushButton::clicked, this,
            &QDialog::reject);
    connect(qobject_cast<QCheckBox*>(GetDlgItem(IDC_ON_TOP)), &QCheckBox::clicked, this,
            &CVarum2TestDlg::OnClickedOnTop);
    // Only a choice of the user's, never one made by the program.
    connect(m_cbSpeed, &QComboBox::activated, this, &CVarum2TestDlg::OnSelChangeSpeed);
    // The closed port list shows the chosen port's by-id alias as its tip.
    connect(m_cbPort, &QComboBox::currentIndexChanged, this,
            [this] { m_cbPort->setToolTip(m_cbPort->currentData(Qt::ToolTipRole).toString()); });
    // A press on the log path asks for the next log file.
    m_pLogField->installEventFilter(this);
}

QWidget* CVarum2TestDlg::GetDlgItem(int nId) const {
    for (size_t i = 0; i < m_controls.size(); ++i) {
        if (g_mainDialog.controls[i].nId == nId) {
            return m_controls[i];
        }
    }
    return nullptr;
}

int CVarum2TestDlg::DoModal() {
    // Not QDialog::exec(): that run ends whenever the window is hidden, and switching the
    // always-on-top flag hides it for a moment. This one ends when the dialog is done.
    setWindowModality(Qt::ApplicationModal);
    setResult(0);
    QEventLoop loop;
    connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
    show();
    if (!m_bDestroyed) {
        loop.exec(QEventLoop::DialogExec);
    }
    return result() == QDialog::Accepted ? IDOK : IDCANCEL;
}

void CVarum2TestDlg::setVisible(bool bVisible) {
    if (bVisible && !m_bInitialized) {
        m_bInitialized = true;
        OnInitDialog();
    }
    QDialog::setVisible(bVisible);
}

void CVarum2TestDlg::OnInitDialog() {
    m_strVersion = GetVersionString();
    m_strLogFile = m_strLogPath;
    setWindowIcon(m_hIcon);
    FillPortList();
    LoadSettings();
    OnTimer(1);
    if (m_pLog != nullptr) {
        emit LogHealthChanged(); // a log that failed at start is told once the dialog shows
    }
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
            this->*x.pMember = TextOf(GetDlgItem(x.nId)).toStdU16String();
        } else {
            SetTextOf(GetDlgItem(x.nId), ToQString(this->*x.pMember));
        }
    }
}

void CVarum2TestDlg::done(int nResult) {
    if (!m_bDestroyed) {
        m_bDestroyed = true;
        OnDestroy();
    }
    QDialog::done(nResult);
}

void CVarum2TestDlg::OnDestroy() {
    if (m_bRunning != 0) {
        OnStartStop();
    }
    SaveSettings();
}

void CVarum2TestDlg::OnOK() {
    UpdateData(true);
    accept();
}

void CVarum2TestDlg::CloseAsCloseBox() {
    // A box or file dialog open over the window would hold the close back until someone
    // answered it: dismiss them first, as nobody will.
    for (QWidget* pWidget : QApplication::topLevelWidgets()) {
        auto* pDialog = qobject_cast<QDialog*>(pWidget);
        if (pDialog != nullptr && pDialog != this && pDialog->isVisible() && pDialog->isModal()) {
            pDialog->reject();
        }
    }
    close();
}

void CVarum2TestDlg::keyPressEvent(QKeyEvent* pEvent) {
    switch (pEvent->key()) {
    case Qt::Key_F1:
        pEvent->accept(); // help requests show nothing
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if ((pEvent->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            // A push button with the focus is pressed, as Space would; elsewhere Enter is IDOK.
            auto* pButton = qobject_cast<QPushButton*>(focusWidget());
            if (pButton != nullptr && pButton->isEnabled()) {
                pButton->click();
            } else {
                OnOK();
            }
            return;
        }
        break;
    default:
        break;
    }
    QDialog::keyPressEvent(pEvent); // Escape: IDCANCEL
}

bool CVarum2TestDlg::eventFilter(QObject* pWatched, QEvent* pEvent) {
    if (pWatched == m_pLogField && pEvent->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(pEvent)->button() == Qt::LeftButton) {
        // Chosen after the press has been handled as usual.
        QMetaObject::invokeMethod(this, &CVarum2TestDlg::OnChooseLogFile, Qt::QueuedConnection);
    }
    return QDialog::eventFilter(pWatched, pEvent);
}

void CVarum2TestDlg::timerEvent(QTimerEvent* pEvent) {
    OnTimer(pEvent->timerId());
}

// ---- Settings and port list

void CVarum2TestDlg::FillPortList() {
    m_cbPort->clear();
    const std::vector<std::u16string> ports =
        m_portSource ? m_portSource() : ListSerialPorts("/sys");
    for (const std::u16string& port : ports) {
        m_cbPort->addItem(ToQString(port));
    }
    m_cbPort->setCurrentIndex(-1);
    ShowPortAliases();
}

void CVarum2TestDlg::ShowPortAliases() {
    // A second column of the dropped-down list, beside each kernel name: the by-id alias, which
    // survives replugging in another socket. The item's own text, what GetSelectedPort returns
    // and the "Port" setting stay the kernel name.
    auto* pModel = qobject_cast<QStandardItemModel*>(m_cbPort->model());
    const auto aliases = ListSerialAliases(m_strAliasFolder);
    if (pModel == nullptr || aliases.empty()) {
        return;
    }
    bool bAny = false;
    for (int row = 0; row < m_cbPort->count(); ++row) {
        const auto it = aliases.find(m_cbPort->itemText(row).toStdU16String());
        if (it == aliases.end()) {
            continue;
        }
        if (!bAny) {
            pModel->setColumnCount(2);
            bAny = true;
        }
        const QString alias = QStringLiteral("serial/by-id/") + ToQString(it->second);
        auto* pItem = new QStandardItem(alias);
        pItem->setToolTip(QStringLiteral("/dev/") + alias);
        pModel->setItem(row, 1, pItem);
        m_cbPort->setItemData(row, QStringLiteral("/dev/") + alias, Qt::ToolTipRole);
    }
    if (!bAny) {
        return;
    }
    auto* pView = new QTreeView(m_cbPort);
    pView->setHeaderHidden(true);
    pView->setRootIsDecorated(false);
    pView->setItemsExpandable(false);
    pView->setAllColumnsShowFocus(true);
    pView->setSelectionBehavior(QAbstractItemView::SelectRows);
    pView->setUniformRowHeights(true);
    m_cbPort->setView(pView);
    // The names, a gap of two letters, the aliases; the list drops down as wide as that,
    // however narrow the closed box is.
    const QAbstractItemView* pItems = pView;
    const int nNames = pItems->sizeHintForColumn(0) + 2 * pView->fontMetrics().averageCharWidth();
    const int nAliases = pItems->sizeHintForColumn(1);
    pView->header()->setStretchLastSection(true);
    pView->header()->resizeSection(0, nNames);
    pView->setMinimumWidth(nNames + nAliases + 2 * pView->frameWidth() +
                           pView->verticalScrollBar()->sizeHint().width());
}

std::u16string CVarum2TestDlg::GetSelectedPort() const {
    const int index = m_cbPort->currentIndex();
    return index >= 0 ? m_cbPort->itemText(index).toStdU16String() : std::u16string();
}

void CVarum2TestDlg::LoadSettings() {
    const DialogSettings settings = LoadDialogSettings(m_store);

    if (m_cbPort->count() > 0) {
        const QString strPort = ToQString(settings.strPort);
        int index = 0;
        for (int i = 0; i < m_cbPort->count(); ++i) {
            if (m_cbPort->itemText(i) == strPort) {
                index = i;
                break;
            }
        }
        m_cbPort->setCurrentIndex(index);
    }

    m_nSpeed = settings.nSpeed;
    m_cbSpeed->clear();
    int selected = -1;
    for (int speed : kLineSpeeds) {
        if (speed == m_nSpeed) {
            selected = m_cbSpeed->count();
        }
        m_cbSpeed->addItem(QString::number(speed));
    }
    m_cbSpeed->setCurrentIndex(selected);

    const auto& placement = settings.placement;
    if (placement && placement->Width() == width() && placement->Height() == height()) {
        PlaceWindow(*placement);
    }

    m_bOnTop = settings.bOnTop;
    ApplyOnTop();
    qobject_cast<QCheckBox*>(GetDlgItem(IDC_ON_TOP))->setChecked(m_bOnTop != 0);
}

void CVarum2TestDlg::PlaceWindow(const WindowPlacement& placement) {
    std::vector<Screen> screens;
    for (const QScreen* pScreen : QGuiApplication::screens()) {
        const QRect g = pScreen->geometry();
        const QRect a = pScreen->availableGeometry();
        screens.push_back(
            {{g.x(), g.y(), g.width(), g.height()}, {a.x(), a.y(), a.width(), a.height()}});
    }
    const auto placed = PlaceOnScreens(placement, screens);
    if (!placed) {
        return;
    }
    move(placed->nLeft, placed->nTop);
    if (placed->nShowCmd == WindowPlacement::kShowMinimized) {
        setWindowState(windowState() | Qt::WindowMinimized);
    }
}

void CVarum2TestDlg::SaveSettings() {
    DialogSettings settings;
    settings.strPort = GetSelectedPort();
    settings.nSpeed = m_nSpeed;
    settings.bOnTop = m_bOnTop;

    // The position of the frame, and the dialog's own size: the frame is the window manager's,
    // and its size is known only once the window is shown.
    WindowPlacement placement;
    placement.nShowCmd =
        isMinimized() ? WindowPlacement::kShowMinimized : WindowPlacement::kShowNormal;
    const QPoint topLeft = pos();
    placement.nLeft = topLeft.x();
    placement.nTop = topLeft.y();
    placement.nRight = topLeft.x() + width();
    placement.nBottom = topLeft.y() + height();
    settings.placement = placement;
    SaveDialogSettings(m_store, settings);
}

void CVarum2TestDlg::OnClickedOnTop() {
    m_bOnTop = qobject_cast<QCheckBox*>(GetDlgItem(IDC_ON_TOP))->isChecked() ? 1 : 0;
    ApplyOnTop();
}

void CVarum2TestDlg::ApplyOnTop() {
    const bool bOnTop = m_bOnTop != 0;
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == bOnTop) {
        return;
    }
    // Changing a window flag hides a shown window; show it again where it was.
    const bool bShown = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, bOnTop);
    if (bShown) {
        show();
    }
}

void CVarum2TestDlg::OnSelChangeSpeed() {
    const int index = m_cbSpeed->currentIndex();
    if (index >= 0) {
        m_nSpeed = m_cbSpeed->itemText(index).toInt();
    }
}

// ---- Start/Stop and status refresh

void CVarum2TestDlg::OnStartStop() {
    std::u16string failure;
    LogHealth logHealth;
    {
        const CWaitCursor wait;
        if (m_bRunning != 0) {
            killTimer(m_nTimer);
            m_session.Stop();
            m_bRunning = 0;
            OnLineStatusChanged();
            qobject_cast<QPushButton*>(GetDlgItem(IDC_START))->setText(QStringLiteral("Start"));
            m_cbPort->setEnabled(true);
            m_cbSpeed->setEnabled(true);
            return;
        }

        // A log that could not be opened so far gets one more try now, so that the box below
        // tells how things stand as monitoring starts.
        if (m_pLog != nullptr) {
            logHealth = m_pLog->TryOpen();
        }
        failure = m_session.Start(GetSelectedPort(), m_nSpeed);
        if (failure.empty()) {
            m_nTimer = startTimer(kRefreshMilliseconds);
            m_bRunning = 1;
            qobject_cast<QPushButton*>(GetDlgItem(IDC_START))->setText(QStringLiteral("Stop"));
            m_cbPort->setEnabled(false);
            m_cbSpeed->setEnabled(false);
        }
    }
    // The boxes come once the wait cursor is gone: they show the normal one.
    if (!failure.empty()) {
        QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                        ToQString(failure), QMessageBox::Ok, this);
        box.exec();
        return;
    }
    WarnIfLogFails(logHealth);
}

// ---- The log's health

void CVarum2TestDlg::OnLogHealth() {
    if (m_pLog == nullptr || m_bDestroyed || m_bLogBoxOpen) {
        return;
    }
    const LogHealth health = m_pLog->Health();
    // One box for every time writing stopped working; a failure that is already over by now
    // is still told, with the text it cost.
    if (health.episode != m_nLogEpisodeShown &&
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
    m_nLogEpisodeShown = health.episode;
    const QString reason = QString::fromStdU16String(LocaleToUtf16(LogFailureReason(health)));
    const QString path = ToQString(m_strLogPath);
    QString text;
    if (health.state == LogState::CannotOpen) {
        text = QStringLiteral("The log file cannot be opened:\n%1\n\n%2\n\nMonitoring works, but "
                              "nothing is logged until the file can be written.")
                   .arg(path, reason);
    } else if (health.state == LogState::WriteFailed) {
        text = QStringLiteral("Writing the log file failed:\n%1\n\n%2\n\nMonitoring works, but "
                              "log text is lost until the file can be written again.")
                   .arg(path, reason);
    } else {
        text = QStringLiteral("Writing the log file failed for a while:\n%1\n\n%2\n\nIt is "
                              "written again.")
                   .arg(path, reason);
    }
    if (health.bytesLost > 0) {
        text += QStringLiteral(" %1 bytes of log text were lost so far.").arg(health.bytesLost);
    }
    text += QStringLiteral("\n\nClick the log path to choose another file.");
    m_bLogBoxOpen = true;
    QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), text,
                    QMessageBox::Ok, this);
    box.exec();
    m_bLogBoxOpen = false;
    OnLogHealth(); // a failure that came while the box was open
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

// ---- Log-file selection

void CVarum2TestDlg::OnChooseLogFile() {
    if (m_bDestroyed) {
        return; // a press just before the dialog closed
    }
    const size_t slash = m_strLogFile.find_last_of(u'/');
    const std::u16string name =
        slash == std::u16string::npos ? m_strLogFile : m_strLogFile.substr(slash + 1);

    QFileDialog dialog(this, QStringLiteral("Specify log-file"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.setNameFilter(QStringLiteral("Text files (*.txt)"));
    dialog.selectFile(ToQString(name));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    m_strLogFile = dialog.selectedFiles().constFirst().toStdU16String();
    UpdateData(false);
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(),
                    QStringLiteral("The program will exit, please restart it."), QMessageBox::Ok,
                    this);
    box.exec();
    emit LogFileChosen();
    OnOK();
}

// ---- A lost port

void CVarum2TestDlg::OnLineStatusChanged() {
    QString caption = QString::fromUtf16(g_mainDialog.pszCaption);
    if (m_bRunning != 0 && m_session.GetLineStatus().bLost) {
        caption +=
            QStringLiteral(": ") + ToQString(m_session.Port()) + QStringLiteral(" lost, waiting");
    }
    if (windowTitle() != caption) {
        setWindowTitle(caption);
    }
}
