// The two modal prompts of the Win32 view, the message box and the save-file chooser, behind one
// small interface, so that a test can answer them in process: each blocks the thread that a
// test would answer from. CSystemPrompts calls MessageBoxW and GetSaveFileNameW.
#pragma once

#include <windows.h>

#include <commdlg.h>
#include <string>

class CPrompts {
public:
    virtual ~CPrompts() = default;
    // MessageBoxW: the button that closed the box (IDOK).
    virtual int ShowMessageBox(HWND hOwner, const std::u16string& text,
                               const std::u16string& caption, UINT nType) = 0;
    // GetSaveFileNameW: TRUE when the user chose a file, whose path is then in ofn.lpstrFile.
    virtual BOOL AskSaveFileName(OPENFILENAMEW& ofn) = 0;

protected:
    CPrompts() = default;
    CPrompts(const CPrompts&) = default;
    CPrompts& operator=(const CPrompts&) = default;
};

class CSystemPrompts final : public CPrompts {
public:
    int ShowMessageBox(HWND hOwner, const std::u16string& text, const std::u16string& caption,
                       UINT nType) override;
    BOOL AskSaveFileName(OPENFILENAMEW& ofn) override;
};
