// Identifiers of the program's resources: the dialog template, the icon and the dialog's controls.
#pragma once

#define IDOK 1
#define IDCANCEL 2

#define IDD_MAIN_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_PORT 1000
#define IDC_RECEIVED 1001
#define IDC_START 1002
#define IDC_PERIOD 1003
#define IDC_BREAK_TIME 1004
#define IDC_MAIN_TIME 1005
#define IDC_ON_TOP 1006
#define IDC_WAIT_COUNT 1007
#define IDC_VERSION 1008
#define IDC_SPEED 1009
#define IDC_LOG_FILE 1010

// Labels and group boxes carry no identifier.
#define IDC_STATIC (-1)
