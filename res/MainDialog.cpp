/*
 * Fills in the main dialog's template: a 215 by 161 unit dialog captioned "Varum2 Test" with 22
 * records in tab and drawing order. They hold a version line, a log-file field, a COM port group
 * with the port and speed lists and two counters, a Varum2 data group with three fields, and the
 * Start, Exit and Always on Top controls. The log-file field's record comes after the counters, so
 * Tab reaches it after the wait count even though it is drawn above them. The record count has to
 * match the array size in DialogTemplate, since std::array value-initializes any records left out.
 */
#include "res/MainDialog.h"

#include "res/resource.h"

namespace {

using namespace ControlStyle;
// Fields that only show values: read-only, bordered, scrolled sideways when the text is wider than
// the field, and reachable with Tab.
constexpr uint32_t kField = ReadOnly | AutoHScroll | Border | TabStop;
// Lists to choose from without typing. The cy of their records (110 and 208) is the height of the
// dropped-down list, not of the closed box.
constexpr uint32_t kList = DropDownList | VScroll | TabStop;

} // namespace

// clang-format off
const DialogTemplate g_mainDialog = {
    IDD_MAIN_DIALOG, u"Varum2 Test", 215, 161, {{
        {IDC_VERSION,    ControlKind::Static,       u"Static",                     7,   2,   201, 8,   Center | Group},
        {IDC_STATIC,     ControlKind::GroupBox,     u"Log file (click to change)", 7,   11,  201, 31,  0},
        {IDC_STATIC,     ControlKind::GroupBox,     u"COM port",                   7,   37,  201, 51,  0},
        {IDC_STATIC,     ControlKind::Static,       u"Port:",                      17,  51,  24,  8,   Right | Group},
        {IDC_PORT,       ControlKind::ComboBox,     nullptr,                       46,  50,  48,  110, kList},
        {IDC_STATIC,     ControlKind::Static,       u"Speed:",                     17,  68,  24,  8,   Right | Group},
        {IDC_SPEED,      ControlKind::ComboBox,     nullptr,                       46,  67,  48,  208, kList},
        {IDC_STATIC,     ControlKind::Static,       u"Received bytes:",            99,  51,  52,  8,   Right | Group},
        {IDC_RECEIVED,   ControlKind::Edit,         nullptr,                       156, 49,  40,  14,  kField},
        {IDC_STATIC,     ControlKind::Static,       u"Wait count:",                99,  68,  52,  8,   Right | Group},
        {IDC_WAIT_COUNT, ControlKind::Edit,         nullptr,                       156, 67,  40,  14,  kField},
        {IDC_LOG_FILE,   ControlKind::Edit,         nullptr,                       13,  22,  189, 12,  kField},
        {IDC_STATIC,     ControlKind::GroupBox,     u"Varum2 data",                7,   83,  201, 53,  0},
        {IDC_STATIC,     ControlKind::Static,       u"Period:",                    17,  97,  24,  8,   Right | Group},
        {IDC_PERIOD,     ControlKind::Edit,         nullptr,                       47,  95,  40,  14,  kField},
        {IDC_STATIC,     ControlKind::Static,       u"Break time:",                96,  97,  39,  8,   Right | Group},
        {IDC_BREAK_TIME, ControlKind::Edit,         nullptr,                       140, 95,  56,  14,  kField},
        {IDC_STATIC,     ControlKind::Static,       u"Main time:",                 99,  118, 36,  8,   Right | Group},
        {IDC_MAIN_TIME,  ControlKind::Edit,         nullptr,                       140, 116, 56,  14,  kField},
        {IDC_START,      ControlKind::PushButton,   u"Start",                      7,   141, 50,  14,  TabStop},
        {IDCANCEL,       ControlKind::PushButton,   u"Exit",                       157, 141, 50,  14,  TabStop},
        {IDC_ON_TOP,     ControlKind::AutoCheckBox, u"Always on Top",              74,  143, 69,  10,  TabStop},
    }}};
// clang-format on
