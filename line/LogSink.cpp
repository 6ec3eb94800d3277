/*
 * Routes texts to one sink held in an atomic pointer, or into a per-thread batch while a
 * CLogBatchScope is open. The outermost scope's end detaches the batch and hands it over in one
 * WriteLogBatch call. It then runs the wake-ups deferred meanwhile, so a woken thread finds the
 * texts delivered.
 */
#include "line/LogSink.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

std::atomic<CLogSink*> g_sink{nullptr};

// The open batch of this thread, nullptr while none is open. The buffer is kept for the next
// scope, so that the reader thread allocates only once.
thread_local CLogBatch* t_pBatch = nullptr;

// The wake-ups deferred to the end of this thread's open batch.
struct DeferredWake {
    void (*wake)(void*);
    void* arg;
};
thread_local std::vector<DeferredWake> t_wakes;

CLogBatch& ThreadBatch() {
    thread_local CLogBatch batch;
    return batch;
}

void Deliver(CLogBatch& batch) {
    if (!batch.Empty()) {
        if (CLogSink* pSink = g_sink.load(std::memory_order_acquire)) {
            pSink->WriteLogBatch(batch);
        }
        // Cleared even with no sink, so undelivered texts are dropped rather than carried into the
        // next scope.
        batch.Clear();
    }
}

} // namespace

void InstallLogSink(CLogSink* pSink) {
    g_sink.store(pSink, std::memory_order_release);
}

CLogSink* InstalledLogSink() {
    return g_sink.load(std::memory_order_acquire);
}

void UninstallLogSink(const CLogSink* pSink) {
    CLogSink* expected = const_cast<CLogSink*>(pSink);
    // Clears the pointer only while it still holds pSink, so a late uninstall cannot remove a
    // newer sink.
    g_sink.compare_exchange_strong(expected, nullptr);
}

void CLogBatch::Grow(size_t n) {
    const size_t capacity = std::max({m_nCapacity * 2, m_nSize + n, size_t{4096}});
    auto text = std::make_unique_for_overwrite<char16_t[]>(capacity);
    std::copy_n(m_pText.get(), m_nSize, text.get());
    m_pText = std::move(text);
    m_nCapacity = capacity;
}

CLogBatch* ThreadLogBatch() {
    return t_pBatch;
}

void WriteLog(std::u16string_view text) {
    if (CLogBatch* pBatch = t_pBatch) {
        pBatch->Add(text);
        return;
    }
    if (CLogSink* pSink = g_sink.load(std::memory_order_acquire)) {
        pSink->WriteLog(text);
    }
}

CLogBatchScope::CLogBatchScope() {
    if (t_pBatch == nullptr) {
        m_bOuter = true;
        t_pBatch = &ThreadBatch();
    }
}

void WakeAfterThreadBatch(void (*wake)(void*), void* arg) {
    if (t_pBatch == nullptr) {
        wake(arg);
        return;
    }
    const auto same = [&](const DeferredWake& w) { return w.wake == wake && w.arg == arg; };
    // A wake-up already queued is skipped, so writing one text at a time still wakes a thread once
    // per batch.
    if (std::none_of(t_wakes.begin(), t_wakes.end(), same)) {
        t_wakes.push_back({wake, arg});
    }
}

CLogBatchScope::~CLogBatchScope() {
    if (m_bOuter) {
        CLogBatch* pBatch = t_pBatch;
        // Cleared before delivery, so texts the sink or a wake-up writes on this thread go out
        // directly.
        t_pBatch = nullptr;
        Deliver(*pBatch);
        for (const DeferredWake& w : t_wakes) {
            w.wake(w.arg);
        }
        t_wakes.clear();
    }
}
