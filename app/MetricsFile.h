// The metrics file, replaced whole on every write through the run's outputs (RunOutputs.h): the
// text goes into a temporary file of a unique name beside it (ending in ".tmp", which an exporter
// that reads *.prom leaves alone), which is then renamed over the file. A reader sees the old text
// or the new, never a part, also when several monitors share the file. The file can be read by
// everyone (0644 on Linux, whatever the umask): the exporter that reads it runs as a user of its
// own.
#pragma once

#include "app/RunOutputs.h"

#include <memory>
#include <string>
#include <string_view>

class CMetricsFile {
public:
    // The path, byte for byte as the file system takes it (UTF-8 on Windows), as the only output
    // of a set of its own.
    explicit CMetricsFile(std::string path);
    // Output id of outputs, which must outlive this.
    CMetricsFile(CRunOutputs& outputs, CRunOutputs::Id id);

    // Replaces the file's text. Returns 0, or the system's error number (errno, or Windows's
    // error code) of the step that failed, or kOutputRefused when the name now leads to what the
    // outputs refuse (Breach says what); the file then keeps its earlier text, and no temporary
    // file is left.
    int Write(std::string_view text);

    const std::string& Path() const { return m_strPath; }
    std::string Breach() const { return m_pOutputs->LastBreach(m_id); }

private:
    std::unique_ptr<CRunOutputs> m_own;
    CRunOutputs* m_pOutputs;
    CRunOutputs::Id m_id;
    std::string m_strPath;
};
