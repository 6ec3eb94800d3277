/*
 * Hands each prompt to its system call unchanged and returns that call's result, so all blocking
 * happens inside those calls.
 */
#include "ui/win32/Prompts.h"

#include "ui/win32/WideChars.h"

int CSystemPrompts::ShowMessageBox(HWND hOwner, const std::u16string& text,
                                   const std::u16string& caption, UINT nType) {
    return MessageBoxW(hOwner, W(text), W(caption), nType);
}

BOOL CSystemPrompts::AskSaveFileName(OPENFILENAMEW& ofn) {
    return GetSaveFileNameW(&ofn);
}
