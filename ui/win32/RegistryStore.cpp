/*
 * Every read opens the key below HKEY_CURRENT_USER for querying, fetches the value's bytes through
 * Read only when the stored type matches, and closes the key again. Every write creates or opens
 * the key, sets one value and closes it. The typed functions only frame those bytes: texts as
 * UTF-16 with a closing NUL, numbers as four bytes, paths as texts converted between UTF-8 and
 * UTF-16. Failed writes are dropped without a result.
 */
#include "ui/win32/RegistryStore.h"

#include "line/WideText.h"
#include "ui/win32/WideChars.h"

#include <cstring>

std::optional<std::string> CRegistryStore::Read(std::u16string_view name, DWORD nType) {
    HKEY key = nullptr;
    // A missing key, as before the first write, reads as nothing rather than as an error.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, W(m_strKey), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const std::u16string valueName(name);
    std::optional<std::string> data;
    DWORD type = 0;
    DWORD size = 0;
    // The size first; a value that grows between the two calls reads as nothing.
    if (RegQueryValueExW(key, W(valueName), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == nType) {
        // Sized from the first query; the second query may report fewer bytes in size.
        std::string bytes(size, '\0');
        if (RegQueryValueExW(key, W(valueName), nullptr, &type,
                             reinterpret_cast<BYTE*>(bytes.data()), &size) == ERROR_SUCCESS &&
            type == nType) {
            // Only the bytes the second query reported are kept.
            bytes.resize(size);
            data = std::move(bytes);
        }
    }
    RegCloseKey(key);
    return data;
}

void CRegistryStore::Write(std::u16string_view name, DWORD nType, const void* pData, size_t nSize) {
    HKEY key = nullptr;
    // Makes the whole key path when it is missing; if that fails the value is not written and
    // nothing reports it.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, W(m_strKey), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    const std::u16string valueName(name);
    RegSetValueExW(key, W(valueName), 0, nType, static_cast<const BYTE*>(pData),
                   static_cast<DWORD>(nSize));
    RegCloseKey(key);
}

std::optional<std::u16string> CRegistryStore::ReadText(std::u16string_view name) {
    const auto data = Read(name, REG_SZ);
    if (!data) {
        return std::nullopt;
    }
    // Up to the first NUL: a string written without its NUL is read whole.
    std::u16string text(data->size() / 2, u'\0');
    // An odd byte count drops the last byte: 7 bytes give 3 characters.
    std::memcpy(text.data(), data->data(), text.size() * 2);
    // For example, 8 bytes holding "ab", a NUL and one more character give 4 characters, cut to
    // "ab".
    text.resize(std::u16string_view(text.c_str()).size());
    return text;
}

void CRegistryStore::WriteText(std::u16string_view name, std::u16string_view value) {
    const std::u16string text(value); // with its NUL
    // The size is in bytes and counts the NUL: "ab" is written as 6 bytes.
    Write(name, REG_SZ, text.c_str(), (text.size() + 1) * 2);
}

std::optional<int32_t> CRegistryStore::ReadInt(std::u16string_view name) {
    const auto data = Read(name, REG_DWORD);
    // Anything but exactly four bytes reads as nothing, even under REG_DWORD.
    if (!data || data->size() != 4) {
        return std::nullopt;
    }
    uint32_t value = 0;
    std::memcpy(&value, data->data(), 4);
    // The bits are kept as they are: 0xFFFFFFFF reads as -1, the reverse of WriteInt's cast.
    return static_cast<int32_t>(value);
}

void CRegistryStore::WriteInt(std::u16string_view name, int32_t value) {
    // A negative number is stored by its bit pattern, so -1 becomes 0xFFFFFFFF.
    const auto dword = static_cast<DWORD>(value);
    Write(name, REG_DWORD, &dword, sizeof dword);
}

std::optional<std::string> CRegistryStore::ReadBytes(std::u16string_view name) {
    return Read(name, REG_BINARY);
}

void CRegistryStore::WriteBytes(std::u16string_view name, std::string_view value) {
    Write(name, REG_BINARY, value.data(), value.size());
}

std::optional<std::string> CRegistryStore::ReadPath(std::u16string_view name) {
    const auto text = ReadText(name);
    // A missing or mistyped value stays nothing; otherwise the UTF-16 text is converted to UTF-8.
    return text ? std::optional<std::string>(Utf16ToUtf8(*text)) : std::nullopt;
}

void CRegistryStore::WritePath(std::u16string_view name, const std::string& path) {
    WriteText(name, Utf8ToUtf16(path));
}
