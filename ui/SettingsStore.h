// Where the program's settings live, per user, under the maker's name "Orvanta" and the
// application name: a QSettings file on Linux, the registry on Windows. The values lie directly
// under the application's key. A read gives nothing when the value is missing or cannot be read
// as asked; what the program does then (its defaults) is written once above the store, in
// Settings.h. A failed write goes unnoticed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class CSettingsStore {
public:
    virtual ~CSettingsStore() = default;

    // A text; one that a person edited by hand is read as it stands.
    virtual std::optional<std::u16string> ReadText(std::u16string_view name) = 0;
    virtual void WriteText(std::u16string_view name, std::u16string_view value) = 0;

    // A whole number of 32 bits; nothing for any other value, never the low bits of a larger one.
    virtual std::optional<int32_t> ReadInt(std::u16string_view name) = 0;
    virtual void WriteInt(std::u16string_view name, int32_t value) = 0;

    // Bytes as they were written.
    virtual std::optional<std::string> ReadBytes(std::u16string_view name) = 0;
    virtual void WriteBytes(std::u16string_view name, std::string_view value) = 0;

    // A file path, byte for byte as the system names the file (UTF-8 on Windows).
    virtual std::optional<std::string> ReadPath(std::u16string_view name) = 0;
    virtual void WritePath(std::u16string_view name, const std::string& path) = 0;

protected:
    CSettingsStore() = default;
    CSettingsStore(const CSettingsStore&) = default;
    CSettingsStore& operator=(const CSettingsStore&) = default;
};
