// Where the line monitor's texts go. The decoder writes one text per call; the log writer installs
// itself here and takes each text whole and unchanged. With nothing installed the texts are
// dropped.
//
// A thread that writes many small texts in a row (the reader thread, a read chunk at a time) can
// gather them in a CLogBatchScope: the sink then takes the whole chunk at once, still text for
// text and in order, and no other thread's text lands among them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// On Linux, a port that keeps bringing bytes is read at most this often, each read pass handing
// its texts over as one batch: a sink that writes each batch out at once then writes at most that
// often, and neither thread wakes up for every few bytes.
inline constexpr auto kBusyReadGap = std::chrono::milliseconds(5);

// Texts written one after another, kept together with where each one ends.
class CLogBatch {
public:
    void Add(std::u16string_view text) {
        char16_t* p = Reserve(text.size());
        Commit(p + text.copy(p, text.size()));
    }
    // Room at the end for a text of up to n units, to be written there in place and then added by
    // Commit with the end of what was written. Nothing else is added in between.
    char16_t* Reserve(size_t n) {
        if (m_nCapacity - m_nSize < n) {
            Grow(n);
        }
        return m_pText.get() + m_nSize;
    }
    void Commit(const char16_t* end) {
        m_nSize = static_cast<size_t>(end - m_pText.get());
        m_ends.push_back(m_nSize);
    }
    bool Empty() const { return m_ends.empty(); }
    void Clear() {
        m_nSize = 0;
        m_ends.clear();
    }
    // All texts, joined.
    std::u16string_view Text() const { return {m_pText.get(), m_nSize}; }
    size_t Count() const { return m_ends.size(); }
    // Where the i-th text ends in Text().
    size_t End(size_t i) const { return m_ends[i]; }
    // The i-th text.
    std::u16string_view At(size_t i) const {
        const size_t begin = i == 0 ? 0 : m_ends[i - 1];
        return Text().substr(begin, m_ends[i] - begin);
    }

private:
    void Grow(size_t n);

    std::unique_ptr<char16_t[]> m_pText;
    size_t m_nSize = 0;
    size_t m_nCapacity = 0;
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

// This thread's open batch, or nullptr while none is open.
CLogBatch* ThreadLogBatch();

// Writes a text of at most N units that compose(char16_t* out) writes at out, returning its end:
// in place in this thread's open batch, without a copy, or else through WriteLog. For the short
// texts that are written for every byte.
template <size_t N, class Compose> void WriteLogComposed(Compose&& compose) {
    if (CLogBatch* pBatch = ThreadLogBatch()) {
        pBatch->Commit(compose(pBatch->Reserve(N)));
        return;
    }
    char16_t text[N];
    const char16_t* end = compose(text);
    WriteLog(std::u16string_view(text, static_cast<size_t>(end - text)));
}

// Calls wake(arg) once this thread's open batch has gone to the sink, or at once while none is
// open. A writer that wakes a thread of its own for new text defers that wake-up so, and the
// texts and records of a read chunk go out together. A wake-up already waiting is not added
// again.
void WakeAfterThreadBatch(void (*wake)(void*), void* arg);

// While it lives, this thread's texts are gathered instead of written; they go to the sink as one
// batch when it ends, and not before, so a scope is kept to a bounded piece of work such as one
// read chunk. Scopes do not nest: an inner one gathers into the outer one's batch.
class CLogBatchScope {
public:
    CLogBatchScope();
    ~CLogBatchScope();
    CLogBatchScope(const CLogBatchScope&) = delete;
    CLogBatchScope& operator=(const CLogBatchScope&) = delete;

private:
    bool m_bOuter = false;
};
