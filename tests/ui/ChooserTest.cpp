// Choosing the next run's log file on a fake view: what the chooser is asked, the file-name part
// it starts from, a cancel that changes nothing, and a confirmed choice that says the program
// will exit, tells the application and ends the dialog.
#include "FakeView.h"
#include "MemoryStore.h"

#include "line/WideText.h"
#include "res/resource.h"
#include "ui/LogPath.h"
#include "ui/Settings.h"

#include <gtest/gtest.h>

namespace {

class ChooserTest : public testing::Test {
protected:
    void Open(std::u16string strLogPath) {
        dlg.SetPortSource([] { return std::vector<std::u16string>{u"ttyS0"}; });
        dlg.SetAliasFolder("no/such/by-id/folder");
        dlg.SetLogPath(std::move(strLogPath));
        dlg.SetLogFileChosenHandler([this] { ++chosen; });
        view.Show();
    }

    int chosen = 0;
    CMemoryStore store;
    CVarum2TestDlg dlg{store};
    CFakeView view{dlg};
};

TEST_F(ChooserTest, CancelChangesNothing) {
    Open(u"/no/such/folder/board.txt");
    view.PressLogPath();
    view.RunPosted();
    ASSERT_EQ(view.fileChoices.size(), 1U);
    const FileChoice& choice = view.fileChoices[0];
    EXPECT_EQ(choice.title, u"Specify log-file");
    EXPECT_EQ(choice.defaultExtension, u"txt");
    EXPECT_EQ(choice.filterName, u"Text files (*.txt)");
    EXPECT_EQ(choice.filterPattern, u"*.txt");
    EXPECT_EQ(choice.initialName, u"board.txt"); // the folder is gone: the name alone
    EXPECT_EQ(view.texts[IDC_LOG_FILE], u"/no/such/folder/board.txt");
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_FALSE(view.result);
    EXPECT_EQ(chosen, 0);
    EXPECT_TRUE(store.values.empty());
}

// Confirmed, also the very path in use and while monitoring would run: the field shows the new
// path, the notice says the program will exit, the application is told, and the dialog ends
// with IDOK after saving its settings.
TEST_F(ChooserTest, ConfirmingSaysTheProgramWillExitAndEndsTheDialog) {
    Open(u"/var/log/board.txt");
    view.fileAnswers.push_back(u"/var/log/board.txt");
    view.onBox = [this](const CFakeView::Box& box) {
        EXPECT_EQ(box.kind, BoxKind::Notice);
        EXPECT_EQ(box.text, u"The program will exit, please restart it.");
        EXPECT_EQ(view.texts[IDC_LOG_FILE], u"/var/log/board.txt") << "shown before the notice";
        EXPECT_EQ(chosen, 0) << "told after the notice";
    };
    view.PressLogPath();
    view.RunPosted();
    EXPECT_EQ(view.boxes.size(), 1U);
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(view.result, IDOK);
    EXPECT_EQ(dlg.m_strLogFile, u"/var/log/board.txt");
    EXPECT_EQ(std::get<std::u16string>(store.values.at(std::u16string(kSettingPort))), u"ttyS0");

    // A press that arrives as the dialog closes opens nothing.
    view.PressLogPath();
    view.RunPosted();
    EXPECT_EQ(view.fileChoices.size(), 1U);
}

TEST_F(ChooserTest, TheChooserStartsFromTheFileNameAlone) {
    const struct {
        std::u16string path;
        std::u16string name;
    } cases[] = {
        {u"", u""},
        {u"board.txt", u"board.txt"},
        {u"/home/u/log, old.txt", u"log, old.txt"},
        {u"/home/u/", u""},
#ifdef _WIN32
        {u"C:\\logs\\board.txt", u"board.txt"},
#else
        {u"/home/u/a\\b.txt", u"a\\b.txt"}, // a backslash is a letter of a Linux file name
#endif
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileNameOf(c.path), c.name) << Utf16ToUtf8(c.path);
    }
}

} // namespace
