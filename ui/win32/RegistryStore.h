// The settings in the registry: the values of HKEY_CURRENT_USER\Software\Orvanta\<application
// name>, as MFC's profile functions keep them: a text as REG_SZ, a number as REG_DWORD, bytes as
// REG_BINARY. A path is a REG_SZ too, turned into UTF-8 and back. A value of another type reads
// as nothing; the key is made at the first write.
#pragma once

#include "ui/SettingsStore.h"

#include <windows.h>

class CRegistryStore final : public CSettingsStore {
public:
    // The key below HKEY_CURRENT_USER, e.g. "Software\Orvanta\Varum2Test".
    void SetKey(std::u16string strKey) { m_strKey = std::move(strKey); }
    const std::u16string& Key() const { return m_strKey; }

    std::optional<std::u16string> ReadText(std::u16string_view name) override;
    void WriteText(std::u16string_view name, std::u16string_view value) override;
    std::optional<int32_t> ReadInt(std::u16string_view name) override;
    void WriteInt(std::u16string_view name, int32_t value) override;
    std::optional<std::string> ReadBytes(std::u16string_view name) override;
    void WriteBytes(std::u16string_view name, std::string_view value) override;
    std::optional<std::string> ReadPath(std::u16string_view name) override;
    void WritePath(std::u16string_view name, const std::string& path) override;

private:
    // The value's data when it has the type asked for.
    std::optional<std::string> Read(std::u16string_view name, DWORD nType);
    void Write(std::u16string_view name, DWORD nType, const void* pData, size_t nSize);

    std::u16string m_strKey;
};
