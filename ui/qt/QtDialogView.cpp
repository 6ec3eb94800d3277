#include "ui/qt/QtDialogView.h"

#include "res/resource.h"
#include "ui/Varum2TestDlg.h"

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

namespace {

QString ToQString(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

// n * num / den rounded to the nearest whole number, as dialog units are converted.
int MulDiv(int n, int num, int den) {
    const int64_t p = int64_t{n} * num;
    return static_cast<int>(p >= 0 ? (p + den / 2) / den : (p - den / 2) / den);
}

// A label grows to its text, away from the side it is aligned to, rather than lose letters: the
// desktop font may be wider than the template allows for.
QWidget* CreateLabel(QWidget* pParent, const QString& text, uint32_t nStyle, QRect& rect) {
    auto* label = new QLabel(text, pParent);
    label->setTextFormat(Qt::PlainText);
    const Qt::Alignment horizontal = (nStyle & ControlStyle::Center) != 0  ? Qt::AlignHCenter
                                     : (nStyle & ControlStyle::Right) != 0 ? Qt::AlignRight
                                                                           : Qt::AlignLeft;
    label->setAlignment(horizontal | Qt::AlignTop);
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
    return label;
}

// The template's height is that of the dropped-down list; the closed box is as high as the
// style makes it.
QWidget* CreateComboBox(QWidget* pParent, int nListHeight, QRect& rect) {
    auto* combo = new QComboBox(pParent);
    combo->setMaxVisibleItems(std::max(1, (nListHeight - 14) / 8));
    rect.setHeight(combo->sizeHint().height());
    return combo;
}

QWidget* CreateEdit(QWidget* pParent, const QString& text, uint32_t nStyle) {
    auto* edit = new QLineEdit(text, pParent);
    edit->setReadOnly((nStyle & ControlStyle::ReadOnly) != 0);
    edit->setFrame((nStyle & ControlStyle::Border) != 0);
    return edit;
}

// No default button: Enter is the dialog's own IDOK.
QWidget* CreateButton(QWidget* pParent, const QString& text) {
    auto* button = new QPushButton(text, pParent);
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QString TextOf(const QWidget* pWidget) {
    if (const auto* edit = qobject_cast<const QLineEdit*>(pWidget)) {
        return edit->text();
    }
    if (const auto* label = qobject_cast<const QLabel*>(pWidget)) {
        return label->text();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(pWidget)) {
        return button->text();
    }
    return {};
}

} // namespace

CQtDialogView::CQtDialogView(CVarum2TestDlg& dlg) : m_dlg(dlg) {
    // Every size of the icon that the program carries.
    for (const QFileInfo& file : QDir(QStringLiteral(":/icons")).entryInfoList(QDir::Files)) {
        m_icon.addFile(file.filePath());
    }
    setWindowIcon(m_icon);
    CreateControls();
    ConnectSignals();
    m_dlg.SetView(this);
}

CQtDialogView::~CQtDialogView() {
    if (m_bInitialized && !m_bDestroyed) {
        m_bDestroyed = true;
        m_dlg.OnDestroy(); // the window goes now, however it ends
    }
    m_dlg.SetView(nullptr);
}

QRect CQtDialogView::MapDialogRect(int x, int y, int cx, int cy) const {
    return {MulDiv(x, m_nBaseX, 4), MulDiv(y, m_nBaseY, 8), MulDiv(cx, m_nBaseX, 4),
            MulDiv(cy, m_nBaseY, 8)};
}

void CQtDialogView::CreateControls() {
    // The dialog font is the desktop's user-interface font. The horizontal base unit is the
    // average width of the Latin letters, the vertical one the font's height.
    const QFontMetrics fm(font());
    const int letters = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_nBaseX = (letters / 26 + 1) / 2;
    m_nBaseY = fm.height();

    setWindowTitle(QString::fromUtf16(g_mainDialog.pszCaption));
    // Its own taskbar entry, minimize but no maximize, no help button, not resizable.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(MapDialogRect(0, 0, g_mainDialog.cx, g_mainDialog.cy).size());

    for (const ControlRecord& rec : g_mainDialog.controls) {
        QRect rect = MapDialogRect(rec.x, rec.y, rec.cx, rec.cy);
        QWidget* pWidget = CreateControl(rec, rect);
        pWidget->setGeometry(rect);
        pWidget->setProperty("controlId", rec.nId);
        if ((rec.nStyle & ControlStyle::TabStop) == 0) {
            pWidget->setFocusPolicy(Qt::NoFocus);
        }
        m_controls.push_back(pWidget);
    }
    m_pLogField = qobject_cast<QLineEdit*>(GetDlgItem(IDC_LOG_FILE));
}

QWidget* CQtDialogView::CreateControl(const ControlRecord& rec, QRect& rect) {
    const QString text = rec.pszText != nullptr ? QString::fromUtf16(rec.pszText) : QString();
    switch (rec.kind) {
    case ControlKind::Static:
        return CreateLabel(this, text, rec.nStyle, rect);
    case ControlKind::GroupBox:
        return new QGroupBox(text, this);
    case ControlKind::ComboBox:
        return CreateComboBox(this, rec.cy, rect);
    case ControlKind::Edit:
        return CreateEdit(this, text, rec.nStyle);
    case ControlKind::PushButton:
        return CreateButton(this, text);
    case ControlKind::AutoCheckBox:
        return new QCheckBox(text, this);
    }
    return new QWidget(this);
}

void CQtDialogView::ConnectSignals() {
    connect(qobject_cast<QPushButton*>(GetDlgItem(IDC_START)), &QPushButton::clicked, this,
            [this] { m_dlg.OnStartStop(); });
    connect(qobject_cast<QPushButton*>(GetDlgItem(IDCANCEL)), &QPushButton::clicked, this,
            &QDialog::reject);
    connect(qobject_cast<QCheckBox*>(GetDlgItem(IDC_ON_TOP)), &QCheckBox::clicked, this,
            [this] { m_dlg.OnClickedOnTop(); });
    // Only a choice of the user's, never one made by the program.
    connect(ComboBox(IDC_SPEED), &QComboBox::activated, this, [this] { m_dlg.OnSelChangeSpeed(); });
    // The closed port list shows the chosen port's by-id alias as its tip.
    QComboBox* pPort = ComboBox(IDC_PORT);
    connect(pPort, &QComboBox::currentIndexChanged, this,
            [pPort] { pPort->setToolTip(pPort->currentData(Qt::ToolTipRole).toString()); });
    // A press on the log path asks for the next log file.
    m_pLogField->installEventFilter(this);
}

QWidget* CQtDialogView::GetDlgItem(int nId) const {
    for (size_t i = 0; i < m_controls.size(); ++i) {
        if (g_mainDialog.controls[i].nId == nId) {
            return m_controls[i];
        }
    }
    return nullptr;
}

QComboBox* CQtDialogView::ComboBox(int nId) const {
    return qobject_cast<QComboBox*>(GetDlgItem(nId));
}

int CQtDialogView::DoModal() {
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

void CQtDialogView::setVisible(bool bVisible) {
    if (bVisible && !m_bInitialized) {
        m_bInitialized = true;
        m_dlg.OnInitDialog();
    }
    QDialog::setVisible(bVisible);
}

void CQtDialogView::done(int nResult) {
    if (!m_bDestroyed) {
        m_bDestroyed = true;
        m_dlg.OnDestroy();
    }
    QDialog::done(nResult);
}

void CQtDialogView::CloseAsCloseBox() {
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

void CQtDialogView::keyPressEvent(QKeyEvent* pEvent) {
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
                m_dlg.OnOK();
            }
            return;
        }
        break;
    default:
        break;
    }
    QDialog::keyPressEvent(pEvent); // Escape: IDCANCEL
}

bool CQtDialogView::eventFilter(QObject* pWatched, QEvent* pEvent) {
    if (pWatched == m_pLogField && pEvent->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(pEvent)->button() == Qt::LeftButton) {
        // Chosen after the press has been handled as usual.
        Post([this] { m_dlg.OnChooseLogFile(); });
    }
    return QDialog::eventFilter(pWatched, pEvent);
}

void CQtDialogView::timerEvent(QTimerEvent* pEvent) {
    const auto it = m_timers.find(pEvent->timerId());
    if (it != m_timers.end()) {
        m_dlg.OnTimer(it->second);
    }
}

// ---- CDialogView

void CQtDialogView::SetItemText(int nId, const std::u16string& text) {
    // Left alone when it already shows the text, so that a refresh does not disturb a selection.
    QWidget* pWidget = GetDlgItem(nId);
    const QString qtext = ToQString(text);
    if (auto* edit = qobject_cast<QLineEdit*>(pWidget)) {
        if (edit->text() != qtext) {
            edit->setText(qtext);
            edit->setCursorPosition(0);
        }
    } else if (auto* label = qobject_cast<QLabel*>(pWidget)) {
        if (label->text() != qtext) {
            label->setText(qtext);
        }
    } else if (auto* button = qobject_cast<QAbstractButton*>(pWidget)) {
        button->setText(qtext);
    }
}

std::u16string CQtDialogView::GetItemText(int nId) {
    return TextOf(GetDlgItem(nId)).toStdU16String();
}

void CQtDialogView::EnableItem(int nId, bool bEnable) {
    GetDlgItem(nId)->setEnabled(bEnable);
}

void CQtDialogView::SetCheck(int nId, bool bChecked) {
    qobject_cast<QCheckBox*>(GetDlgItem(nId))->setChecked(bChecked);
}

bool CQtDialogView::GetCheck(int nId) {
    return qobject_cast<QCheckBox*>(GetDlgItem(nId))->isChecked();
}

void CQtDialogView::SetListItems(int nId, const std::vector<ListItem>& items) {
    QComboBox* pCombo = ComboBox(nId);
    pCombo->clear();
    for (const ListItem& item : items) {
        pCombo->addItem(ToQString(item.text));
    }
    pCombo->setCurrentIndex(-1);
    ShowDetails(pCombo, items);
}

void CQtDialogView::ShowDetails(QComboBox* pCombo, const std::vector<ListItem>& items) {
    auto* pModel = qobject_cast<QStandardItemModel*>(pCombo->model());
    const bool bAny = std::any_of(items.begin(), items.end(),
                                  [](const ListItem& item) { return !item.detail.empty(); });
    if (pModel == nullptr || !bAny) {
        return;
    }
    pModel->setColumnCount(2);
    for (size_t row = 0; row < items.size(); ++row) {
        if (!items[row].detail.empty()) {
            const QString detail = ToQString(items[row].detail);
            auto* pItem = new QStandardItem(detail);
            pItem->setToolTip(QStringLiteral("/dev/") + detail);
            pModel->setItem(static_cast<int>(row), 1, pItem);
            pCombo->setItemData(static_cast<int>(row), QStringLiteral("/dev/") + detail,
                                Qt::ToolTipRole);
        }
    }
    auto* pView = new QTreeView(pCombo);
    pView->setHeaderHidden(true);
    pView->setRootIsDecorated(false);
    pView->setItemsExpandable(false);
    pView->setAllColumnsShowFocus(true);
    pView->setSelectionBehavior(QAbstractItemView::SelectRows);
    pView->setUniformRowHeights(true);
    pCombo->setView(pView);
    // The names, a gap of two letters, the details; the list drops down as wide as that, however
    // narrow the closed box is.
    const QAbstractItemView* pItems = pView;
    const int nNames = pItems->sizeHintForColumn(0) + 2 * pView->fontMetrics().averageCharWidth();
    const int nDetails = pItems->sizeHintForColumn(1);
    pView->header()->setStretchLastSection(true);
    pView->header()->resizeSection(0, nNames);
    pView->setMinimumWidth(nNames + nDetails + 2 * pView->frameWidth() +
                           pView->verticalScrollBar()->sizeHint().width());
}

int CQtDialogView::GetCurSel(int nId) {
    return ComboBox(nId)->currentIndex();
}

void CQtDialogView::SetCurSel(int nId, int nIndex) {
    ComboBox(nId)->setCurrentIndex(nIndex);
}

void CQtDialogView::SetCaption(const std::u16string& caption) {
    if (windowTitle() != ToQString(caption)) {
        setWindowTitle(ToQString(caption));
    }
}

void CQtDialogView::SetOnTop(bool bOnTop) {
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

WindowPlacement CQtDialogView::GetPlacement() {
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
    return placement;
}

void CQtDialogView::SetPlacement(const WindowPlacement& placement) {
    move(placement.nLeft, placement.nTop);
    if (placement.nShowCmd == WindowPlacement::kShowMinimized) {
        setWindowState(windowState() | Qt::WindowMinimized);
    }
}

std::vector<Screen> CQtDialogView::GetScreens() {
    std::vector<Screen> screens;
    for (const QScreen* pScreen : QGuiApplication::screens()) {
        const QRect g = pScreen->geometry();
        const QRect a = pScreen->availableGeometry();
        screens.push_back(
            {{g.x(), g.y(), g.width(), g.height()}, {a.x(), a.y(), a.width(), a.height()}});
    }
    return screens;
}

int CQtDialogView::SetTimer(int nIDEvent, int nMilliseconds) {
    const int id = startTimer(nMilliseconds);
    m_timers[id] = nIDEvent;
    return id;
}

void CQtDialogView::KillTimer(int nTimer) {
    killTimer(nTimer);
    m_timers.erase(nTimer);
}

void CQtDialogView::BeginWaitCursor() {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

void CQtDialogView::EndWaitCursor() {
    QGuiApplication::restoreOverrideCursor();
}

void CQtDialogView::ShowBox(const std::u16string& text, BoxKind kind) {
    const QMessageBox::Icon icon = kind == BoxKind::Error     ? QMessageBox::Critical
                                   : kind == BoxKind::Warning ? QMessageBox::Warning
                                                              : QMessageBox::NoIcon;
    QMessageBox box(icon, QCoreApplication::applicationName(), ToQString(text), QMessageBox::Ok,
                    this);
    box.exec();
}

std::optional<std::u16string> CQtDialogView::AskSaveFile(const FileChoice& choice) {
    QFileDialog dialog(this, ToQString(choice.title));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(ToQString(choice.defaultExtension));
    dialog.setNameFilter(ToQString(choice.filterName));
    dialog.selectFile(ToQString(choice.initialName));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().constFirst().toStdU16String();
}

void CQtDialogView::EndDialog(int nResult) {
    done(nResult == IDOK ? QDialog::Accepted : QDialog::Rejected);
}

void CQtDialogView::Post(std::function<void()> fn) {
    // Queued to this object: dropped, never run, when the window is gone by then.
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}
