// Settings values read as the user left them. A text value holds any text: one that a person
// edited by hand and left with unquoted commas, which the settings file's syntax reads as a list,
// is taken as the line's text. A file path is kept byte for byte: one that is no UTF-8 is stored
// as bytes.
#pragma once

#include <QString>
#include <string>

class QSettings;

// The text of name; fallback when it is missing.
QString ReadSettingText(const QSettings& settings, const QString& name, const QString& fallback);

// The file path of name, byte for byte; fallback when it is missing.
std::string ReadSettingPath(const QSettings& settings, const QString& name,
                            const std::string& fallback);
void WriteSettingPath(QSettings& settings, const QString& name, const std::string& path);
