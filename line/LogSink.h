// Where the line monitor's texts go. The decoder writes one text per call; the log writer installs
// itself here and takes each text whole and unchanged. With nothing installed the texts are
// dropped.
//
// A thread that writes many small texts in a row (the reader thread, a read chunk at a time) can
// gather them in a CLogBatchScope: the sink then takes the whole chunk at once, still text for
// text and in order, and no other thread's text lands among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Texts written one after another, kept together with where each one ends.
class CLogBatch {
public:
    void Add(std::u16string_view text) {
        m_text.append(text);
        m_ends.push_back(m_text.size());
    }
    bool Empty() const { return m_ends.empty(); }
    void Clear() {
        m_text.clear();
        m_ends.clear();
    }
    // All texts, joined.
    std::u16string_view Text() const { return m_text; }
    size_t Count() const { return m_ends.size(); }
    // The i-th text.
    std::u16string_view At(size_t i) const {
        const size_t begin = i == 0 ? 0 : m_ends[i - 1];
        return std::u16string_view(m_text).substr(begin, m_ends[i] - begin);
    }

private:
    std::u16string m_text;
    std::vector<size_t> m_ends;
};

class CLogSink {
public:
    // One text, whole and unchanged. Called from any thread.
    virtual void WriteLog(std::u16string_view text) = 0;
    // The texts of a batch, in order, as one unit.
    virtual void WriteLogBatch(const CLogBatch& batch) = 0;

protected:
    CLogSink() = default;
    ~CLogSink() = default;
    CLogSink(const CLogSink&) = default;
    CLogSink& operator=(const CLogSink&) = default;
};

// The sink that WriteLog sends to; nullptr for none. Install before other threads write.
void InstallLogSink(CLogSink* pSink);
CLogSink* InstalledLogSink();
// Uninstalls pSink if it is the one installed.
void UninstallLogSink(const CLogSink* pSink);

// One text to the installed sink, or into this thread's open batch.
void WriteLog(std::u16string_view text);

// While it lives, this thread's texts are gathered instead of written; they go to the sink as one
// batch when it ends, or earlier once they grow large. Scopes do not nest: an inner one gathers
// into the outer one's batch.
class CLogBatchScope {
public:
    CLogBatchScope();
    ~CLogBatchScope();
    CLogBatchScope(const CLogBatchScope&) = delete;
    CLogBatchScope& operator=(const CLogBatchScope&) = delete;

private:
    bool m_bOuter = false;
};
