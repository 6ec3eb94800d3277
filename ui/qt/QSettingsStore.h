// The settings in QSettings's file of the organization and application names that
// QCoreApplication has: ~/.config/Orvanta/<application name>.conf, the values under [General].
// Each call reads or writes the file as it stands, so a value written is on disk when the call
// returns. A text that a person edited by hand and left with unquoted commas, which the file's
// syntax reads as a list, is the text of its line. A path that is no UTF-8 is kept as bytes.
#pragma once

#include "ui/SettingsStore.h"

class CQSettingsStore final : public CSettingsStore {
public:
    std::optional<std::u16string> ReadText(std::u16string_view name) override;
    void WriteText(std::u16string_view name, std::u16string_view value) override;
    std::optional<int32_t> ReadInt(std::u16string_view name) override;
    void WriteInt(std::u16string_view name, int32_t value) override;
    std::optional<std::string> ReadBytes(std::u16string_view name) override;
    void WriteBytes(std::u16string_view name, std::string_view value) override;
    std::optional<std::string> ReadPath(std::u16string_view name) override;
    void WritePath(std::u16string_view name, const std::string& path) override;
};
