// The metrics file, replaced whole on every write: the text goes into a temporary file beside it
// (the path with ".tmp" added, which an exporter that reads *.prom leaves alone), which is then
// renamed over the file. A reader sees the old text or the new, never a part. The file can be
// read by everyone (0644 on Linux, whatever the umask): the exporter that reads it runs as a
// user of its own.
#pragma once

#include <string>
#include <string_view>

class CMetricsFile {
public:
    // The path, byte for byte as the file system takes it (UTF-8 on Windows).
    explicit CMetricsFile(std::string path) : m_strPath(std::move(path)) {}

    // Replaces the file's text. Returns 0, or the system's error number (errno, or Windows's
    // error code) of the step that failed; the file then keeps its earlier text, and the
    // temporary file is removed.
    int Write(std::string_view text);

    const std::string& Path() const { return m_strPath; }
    std::string TemporaryPath() const { return m_strPath + ".tmp"; }

private:
    std::string m_strPath;
};
