/*
 * Loads and saves the dialog's settings (port, speed, on-top switch, window placement) and,
 * separately, the log path through a CSettingsStore. Absent values load as defaults.
 */
#include "ui/Settings.h"

DialogSettings LoadDialogSettings(CSettingsStore& store) {
    DialogSettings settings;
    settings.strPort = store.ReadText(kSettingPort).value_or(std::u16string());
    settings.nSpeed = store.ReadInt(kSettingSpeed).value_or(kDefaultSpeed);
    // Any nonzero stored value loads as 1, so a stored 5 comes back as 1.
    settings.bOnTop = store.ReadInt(kSettingOnTop).value_or(0) != 0 ? 1 : 0;
    if (const auto bytes = store.ReadBytes(kSettingPos)) {
        settings.placement = WindowPlacement::FromBytes(*bytes);
    }
    return settings;
}

void SaveDialogSettings(CSettingsStore& store, const DialogSettings& settings) {
    store.WriteText(kSettingPort, settings.strPort);
    store.WriteInt(kSettingSpeed, settings.nSpeed);
    store.WriteInt(kSettingOnTop, settings.bOnTop);
    // Pos is written even without a placement, as a default WindowPlacement's bytes.
    const auto bytes = settings.placement.value_or(WindowPlacement{}).ToBytes();
    store.WriteBytes(kSettingPos, std::string_view(bytes.data(), bytes.size()));
}

std::string LoadLogPath(CSettingsStore& store, std::string strDefault) {
    // The default applies only when no path is stored.
    return store.ReadPath(kSettingLogFile).value_or(std::move(strDefault));
}

void SaveLogPath(CSettingsStore& store, const std::string& strPath) {
    store.WritePath(kSettingLogFile, strPath);
}
