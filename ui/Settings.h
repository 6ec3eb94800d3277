// The program's settings above the store: their names, their defaults and how each value is
// read back. The application owns "LogFile"; the dialog owns "Port", "Speed", "OnTop" and "Pos".
#pragma once

#include "ui/SettingsStore.h"
#include "ui/WindowPlacement.h"

#include <optional>
#include <string>

inline constexpr std::u16string_view kSettingLogFile = u"LogFile";
inline constexpr std::u16string_view kSettingPort = u"Port";
inline constexpr std::u16string_view kSettingSpeed = u"Speed";
inline constexpr std::u16string_view kSettingOnTop = u"OnTop";
inline constexpr std::u16string_view kSettingPos = u"Pos";

inline constexpr int32_t kDefaultSpeed = 115200;

// The dialog's settings as they were stored.
struct DialogSettings {
    std::u16string strPort;                   // empty when none is stored
    int32_t nSpeed = kDefaultSpeed;           // any 32-bit number, listed or not
    int32_t bOnTop = 0;                       // 1 for any stored value but 0
    std::optional<WindowPlacement> placement; // only a record of exactly 44 bytes
};

DialogSettings LoadDialogSettings(CSettingsStore& store);
// Writes all four, the port even when it is empty.
void SaveDialogSettings(CSettingsStore& store, const DialogSettings& settings);

// The log path, byte for byte; strDefault when none is stored.
std::string LoadLogPath(CSettingsStore& store, std::string strDefault);
void SaveLogPath(CSettingsStore& store, const std::string& strPath);
