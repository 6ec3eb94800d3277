#include "ui/SettingsValues.h"

#include <QFile>
#include <QSettings>
#include <QStringList>
#include <optional>

namespace {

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

} // namespace

QString ReadSettingText(const QSettings& settings, const QString& name, const QString& fallback) {
    const QVariant value = settings.value(name);
    if (!value.isValid()) {
        return fallback;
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

std::string ReadSettingPath(const QSettings& settings, const QString& name,
                            const std::string& fallback) {
    const QVariant value = settings.value(name);
    if (!value.isValid()) {
        return fallback;
    }
    if (value.typeId() == QMetaType::QByteArray) {
        return value.toByteArray().toStdString();
    }
    return QFile::encodeName(ReadSettingText(settings, name, QString())).toStdString();
}

void WriteSettingPath(QSettings& settings, const QString& name, const std::string& path) {
    const QByteArray bytes(path.data(), static_cast<qsizetype>(path.size()));
    const QString text = QFile::decodeName(bytes);
    if (QFile::encodeName(text) == bytes) {
        settings.setValue(name, text);
    } else {
        settings.setValue(name, bytes); // no UTF-8: a text would not lead back to this file
    }
}
