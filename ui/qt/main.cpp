// Varum2Test: the desktop monitor of a Varum scoreboard's RS485 line, on Qt.
#include "ui/Varum2TestApp.h"
#include "ui/qt/DisplayCheck.h"
#include "ui/qt/QtToolkit.h"

#include <QApplication>

namespace {
// The one application object.
CVarum2TestApp theApp;
} // namespace

int main(int argc, char** argv) {
    if (!CheckDisplay(argc, argv)) {
        return 1;
    }
    QApplication application(argc, argv);
    CQtToolkit toolkit;
    theApp.InitInstance(toolkit);
    return theApp.ExitInstance();
}
