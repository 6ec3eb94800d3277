// Settings kept in memory, as a store that a test fills with any value of any type: a value of
// another type than the one asked for reads as nothing, as an unreadable one does in a real store.
#pragma once

#include "ui/SettingsStore.h"

#include <map>
#include <variant>

class CMemoryStore final : public CSettingsStore {
public:
    // A text, a number, or bytes (a path is bytes too).
    using Value = std::variant<std::u16string, int32_t, std::string>;
    std::map<std::u16string, Value, std::less<>> values;

    std::optional<std::u16string> ReadText(std::u16string_view name) override {
        return Read<std::u16string>(name);
    }
    void WriteText(std::u16string_view name, std::u16string_view value) override {
        values[std::u16string(name)] = std::u16string(value);
    }
    std::optional<int32_t> ReadInt(std::u16string_view name) override {
        return Read<int32_t>(name);
    }
    void WriteInt(std::u16string_view name, int32_t value) override {
        values[std::u16string(name)] = value;
    }
    std::optional<std::string> ReadBytes(std::u16string_view name) override {
        return Read<std::string>(name);
    }
    void WriteBytes(std::u16string_view name, std::string_view value) override {
        values[std::u16string(name)] = std::string(value);
    }
    std::optional<std::string> ReadPath(std::u16string_view name) override {
        return Read<std::string>(name);
    }
    void WritePath(std::u16string_view name, const std::string& path) override {
        values[std::u16string(name)] = path;
    }

private:
    template <typename T> std::optional<T> Read(std::u16string_view name) const {
        const auto it = values.find(name);
        if (it == values.end() || !std::holds_alternative<T>(it->second)) {
            return std::nullopt;
        }
        return std::get<T>(it->second);
    }
};
