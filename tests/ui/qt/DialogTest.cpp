// The monitor dialog as built from its template: controls, texts, tab order, window shape, the
// first display, F1, and the always-on-top switch on the running dialog.
#include "UiTestSupport.h"

#include "res/MainDialog.h"
#include "res/resource.h"
#include "ui/Varum2TestApp.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Turns the record's UTF-16 text into a QString. A record with no text gives an empty QString, so
// a control built without a caption must show empty text to pass.
QString RecordText(const ControlRecord& rec) {
    return rec.pszText != nullptr ? QString::fromUtf16(rec.pszText) : QString();
}

class DialogTest : public testing::Test {
protected:
    // The names are set in the body, after env and dlgParts are already built. They are not passed
    // to the dialog's construction. The port source hands back the same two names each time it is
    // asked.
    DialogTest() {
        QCoreApplication::setOrganizationName(QStringLiteral("Orvanta"));
        QCoreApplication::setApplicationName(QStringLiteral("DialogTest"));
        dlg.Dialog().SetPortSource([] {
            return std::vector<std::u16string>{u"ttyS0", u"ttyUSB0"};
        });
    }

    TestEnvironment env;
    TestDialog dlgParts;
    // This is a reference into dlgParts. It is declared after dlgParts, so it binds to a member
    // that is already constructed.
    CQtDialogView& dlg = dlgParts.view;
};

// Controls and records are paired by index, so the i-th widget must come from the i-th record. The
// size assertion comes first so the loop cannot index past either vector.
TEST_F(DialogTest, EveryControlIsBuiltFromItsRecord) {
    ASSERT_EQ(dlg.Controls().size(), g_mainDialog.controls.size());
    const QRect client(QPoint(0, 0), dlg.size());
    for (size_t i = 0; i < g_mainDialog.controls.size(); ++i) {
        const ControlRecord& rec = g_mainDialog.controls[i];
        QWidget* w = dlg.Controls()[i];
        // The trace numbers controls from 1. For example, i = 0 prints "control 1".
        SCOPED_TRACE(testing::Message() << "control " << i + 1 << " id " << rec.nId);
        EXPECT_EQ(w->property("controlId").toInt(), rec.nId);
        // This is the record's rectangle in dialog units, converted to pixels by the view. Each
        // kind below compares against it as strictly as its widget allows.
        const QRect templ = dlg.MapDialogRect(rec.x, rec.y, rec.cx, rec.cy);
        // The client area runs from (0,0) to the dialog's size. Any control reaching past it fails
        // here, whatever its kind.
        EXPECT_TRUE(client.contains(w->geometry())) << "outside the dialog";
        switch (rec.kind) {
        case ControlKind::Static: {
            const auto* label = qobject_cast<QLabel*>(w);
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->text(), RecordText(rec));
            // Never narrower than the template, and wide enough for its text.
            EXPECT_TRUE(w->geometry().contains(templ));
            EXPECT_GE(w->width(), label->sizeHint().width());
            break;
        }
        case ControlKind::GroupBox:
            ASSERT_NE(qobject_cast<QGroupBox*>(w), nullptr);
            EXPECT_EQ(qobject_cast<QGroupBox*>(w)->title(), RecordText(rec));
            EXPECT_EQ(w->geometry(), templ);
            break;
        // Only the top-left corner and the width are compared. The combo's height is left to the
        // widget.
        case ControlKind::ComboBox:
            ASSERT_NE(qobject_cast<QComboBox*>(w), nullptr);
            EXPECT_FALSE(qobject_cast<QComboBox*>(w)->isEditable());
            EXPECT_EQ(w->pos(), templ.topLeft());
            EXPECT_EQ(w->width(), templ.width());
            break;
        case ControlKind::Edit:
            ASSERT_NE(qobject_cast<QLineEdit*>(w), nullptr);
            EXPECT_TRUE(qobject_cast<QLineEdit*>(w)->isReadOnly());
            EXPECT_EQ(w->geometry(), templ);
            break;
        // With neither flag set, focusing this button does not make it the dialog's default.
        case ControlKind::PushButton: {
            const auto* button = qobject_cast<QPushButton*>(w);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->text(), RecordText(rec));
            EXPECT_FALSE(button->autoDefault());
            EXPECT_FALSE(button->isDefault());
            EXPECT_EQ(w->geometry(), templ);
            break;
        }
        case ControlKind::AutoCheckBox:
            ASSERT_NE(qobject_cast<QCheckBox*>(w), nullptr);
            EXPECT_EQ(qobject_cast<QCheckBox*>(w)->text(), RecordText(rec));
            EXPECT_EQ(w->geometry(), templ);
            break;
        }
    }
}

// The expected list holds the ids of the records with the TabStop style, in template order. The
// template is required to have exactly 11 of them before the chain is compared.
TEST_F(DialogTest, TabOrderFollowsTheTemplate) {
    std::vector<int> expected;
    for (const ControlRecord& rec : g_mainDialog.controls) {
        if ((rec.nStyle & ControlStyle::TabStop) != 0) {
            expected.push_back(rec.nId);
        }
    }
    ASSERT_EQ(expected.size(), 11u);
    std::vector<int> chain;
    // Qt's focus chain is circular, so the walk starts after the dialog and stops on reaching it
    // again. Widgets without tab focus are skipped rather than ending the walk.
    for (QWidget* w = dlg.nextInFocusChain(); w != &dlg; w = w->nextInFocusChain()) {
        if ((w->focusPolicy() & Qt::TabFocus) != 0) {
            chain.push_back(w->property("controlId").toInt());
        }
    }
    EXPECT_EQ(chain, expected);
}

// The dialog size is 215 by 161 dialog units mapped to pixels. Setting minimum and maximum to that
// same size is what makes the window unresizable.
TEST_F(DialogTest, WindowIsFixedWithMinimizeAndNoMaximizeOrHelp) {
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Varum2 Test"));
    const QSize size = dlg.MapDialogRect(0, 0, 215, 161).size();
    EXPECT_EQ(dlg.size(), size);
    EXPECT_EQ(dlg.minimumSize(), size);
    EXPECT_EQ(dlg.maximumSize(), size);
    const Qt::WindowFlags flags = dlg.windowFlags();
    // Masking keeps only the window-type bits. Those must be plain Qt::Window, not Qt::Dialog or
    // Qt::Tool.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Window); // its own taskbar entry
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowContextHelpButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowStaysOnTopHint));
}

// The log path is set before show(), and every field is read after it. The values checked are
// therefore those of the first display, not of the constructor.
TEST_F(DialogTest, FirstDisplayShowsVersionLogPathAndRefreshedFields) {
    dlg.Dialog().SetLogPath(u"/var/log/board/monitor.txt");
    EXPECT_EQ(dlg.Dialog().m_strVersion, u"Version 1.0");
    dlg.show();
    // Read-only fields are QLineEdits and the rest are QLabels. Any other widget type would make
    // the second cast null.
    auto text = [&](int id) {
        const QWidget* w = dlg.GetDlgItem(id);
        if (const auto* edit = qobject_cast<const QLineEdit*>(w)) {
            return edit->text();
        }
        return qobject_cast<const QLabel*>(w)->text();
    };
    EXPECT_EQ(text(IDC_VERSION), QStringLiteral("Version 1, 0, 0, 0"));
    EXPECT_EQ(text(IDC_LOG_FILE), QStringLiteral("/var/log/board/monitor.txt"));
    EXPECT_EQ(text(IDC_RECEIVED), QStringLiteral("0"));
    EXPECT_EQ(text(IDC_WAIT_COUNT), QStringLiteral("0"));
    EXPECT_EQ(text(IDC_PERIOD), QStringLiteral("0"));
    EXPECT_EQ(text(IDC_BREAK_TIME), QStringLiteral("00:00:00.00"));
    EXPECT_EQ(text(IDC_MAIN_TIME), QStringLiteral("00:00:00.00"));
    EXPECT_FALSE(dlg.windowIcon().isNull());
    EXPECT_EQ(qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_START))->text(),
              QStringLiteral("Start"));
    dlg.hide();
}

// The keys are sent from a zero timer, so they arrive inside DoModal's own event loop. F1 goes
// both to the focused widget and to the dialog itself.
TEST_F(DialogTest, F1DoesNothing) {
    bool stillOpen = false;
    QTimer::singleShot(0, &dlg, [&] {
        QWidget* focus = dlg.focusWidget() != nullptr ? dlg.focusWidget() : &dlg;
        QTest::keyClick(focus, Qt::Key_F1);
        QTest::keyClick(&dlg, Qt::Key_F1);
        QCoreApplication::processEvents(); // whatever the keys posted has run now
        // If F1 had opened any other modal window, the active modal widget would no longer be the
        // dialog.
        stillOpen = dlg.isVisible() && QApplication::activeModalWidget() == &dlg;
        dlg.reject();
    });
    // reject() makes DoModal return IDCANCEL. That also shows the modal run lasted until the timer
    // callback ended it.
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(stillOpen);
}

// Changing a window flag hides the window for a moment; that must neither end the modal run nor
// move the window. Each step returns to the event loop, where an ended run would return.
TEST_F(DialogTest, AlwaysOnTopSwitchKeepsTheRunningDialog) {
    auto* box = qobject_cast<QCheckBox*>(dlg.GetDlgItem(IDC_ON_TOP));
    // The point 4 pixels in, at half the height, lands on the check box's left part, where its
    // indicator is drawn.
    auto click = [box] {
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
    };
    QPoint where;
    bool closedByTest = false;
    // This is the last step: the switch is off again, the flag is cleared and the position is
    // unchanged. Only here does the test close the dialog itself.
    auto checkedOff = [&] {
        EXPECT_EQ(dlg.Dialog().m_bOnTop, 0);
        EXPECT_FALSE(dlg.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(dlg.pos(), where);
        closedByTest = true;
        dlg.reject();
    };
    auto checkedOn = [&] {
        EXPECT_EQ(dlg.Dialog().m_bOnTop, 1);
        EXPECT_TRUE(dlg.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(dlg.pos(), where);
        click();
        QTimer::singleShot(0, &dlg, checkedOff);
    };
    // Each step clicks and then schedules the next step with a zero timer, so control returns to
    // the event loop between clicks. The order is: record the position and switch on, then check
    // on and switch off, then check off and close. If the modal run ended early, DoModal would
    // return before checkedOff and closedByTest would stay false.
    QTimer::singleShot(0, &dlg, [&] {
        where = dlg.pos();
        click();
        QTimer::singleShot(0, &dlg, checkedOn);
    });
    dlg.DoModal();
    EXPECT_TRUE(closedByTest) << "the modal run ended when the flag changed";
}

} // namespace
