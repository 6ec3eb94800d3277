#include "ui/qt/QSettingsStore.h"

#include <QFile>
#include <QSettings>
#include <QStringList>

namespace {

QString Key(std::u16string_view name) {
    return QString::fromUtf16(name.data(), static_cast<qsizetype>(name.size()));
}

// The text after "name=" on the value's own line, outside every group but the general one, as
// it stands in the file.
std::optional<QString> RawValue(const QString& fileName, const QString& name) {
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    bool general = true;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            general = line.compare(QStringLiteral("[General]"), Qt::CaseInsensitive) == 0;
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (general && eq > 0 && line.left(eq).trimmed() == name) {
            return line.mid(eq + 1).trimmed();
        }
    }
    return std::nullopt;
}

// The text of name as the user left it.
std::optional<QString> ReadQText(const QSettings& settings, const QString& name) {
    const QVariant value = settings.value(name);
    if (!value.isValid()) {
        return std::nullopt;
    }
    if (value.typeId() == QMetaType::QStringList) {
        // The program writes a text with commas in quotes; a list comes from a hand edit.
        return RawValue(settings.fileName(), name)
            .value_or(value.toStringList().join(QLatin1Char(',')));
    }
    if (value.typeId() == QMetaType::QByteArray) {
        return QFile::decodeName(value.toByteArray());
    }
    return value.toString();
}

} // namespace

std::optional<std::u16string> CQSettingsStore::ReadText(std::u16string_view name) {
    const QSettings settings;
    const auto text = ReadQText(settings, Key(name));
    return text ? std::optional(text->toStdU16String()) : std::nullopt;
}

void CQSettingsStore::WriteText(std::u16string_view name, std::u16string_view value) {
    QSettings().setValue(Key(name), Key(value));
}

std::optional<int32_t> CQSettingsStore::ReadInt(std::u16string_view name) {
    // A value read back from the file is text, never the int that was written.
    const QVariant value = QSettings().value(Key(name));
    bool ok = false;
    const int n = value.toString().toInt(&ok); // out of range is no number, not its low bits
    return value.isValid() && ok ? std::optional<int32_t>(n) : std::nullopt;
}

void CQSettingsStore::WriteInt(std::u16string_view name, int32_t value) {
    QSettings().setValue(Key(name), value);
}

std::optional<std::string> CQSettingsStore::ReadBytes(std::u16string_view name) {
    const QVariant value = QSettings().value(Key(name));
    if (!value.isValid()) {
        return std::nullopt;
    }
    return value.toByteArray().toStdString();
}

void CQSettingsStore::WriteBytes(std::u16string_view name, std::string_view value) {
    QSettings().setValue(Key(name), QByteArray(value.data(), static_cast<qsizetype>(value.size())));
}

std::optional<std::string> CQSettingsStore::ReadPath(std::u16string_view name) {
    const QSettings settings;
    const QVariant value = settings.value(Key(name));
    if (!value.isValid()) {
        return std::nullopt;
    }
    if (value.typeId() == QMetaType::QByteArray) {
        return value.toByteArray().toStdString();
    }
    return QFile::encodeName(ReadQText(settings, Key(name)).value_or(QString())).toStdString();
}

void CQSettingsStore::WritePath(std::u16string_view name, const std::string& path) {
    const QByteArray bytes(path.data(), static_cast<qsizetype>(path.size()));
    const QString text = QFile::decodeName(bytes);
    QSettings settings;
    if (QFile::encodeName(text) == bytes) {
        settings.setValue(Key(name), text);
    } else {
        settings.setValue(Key(name), bytes); // no UTF-8: a text would not lead back to this file
    }
}
