// In-process figures of the per-byte path: the decoder alone (texts formatted, then discarded as
// by a debugger output with no listener), the decoder through the log writer text by text and in
// 4 KiB batches, and one log text, also into a log file that another monitor holds.
// The capture is made in memory by the same rules as varum2-gen-capture's.
#include "app/LogWriter.h"
#include "line/Varum2.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

// The capture file named by VARUM2_BENCH_CAPTURE, its first MiB; or a fixed mix of packets.
const std::vector<uint8_t>& Capture() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> out;
        if (const char* path = std::getenv("VARUM2_BENCH_CAPTURE")) {
            if (FILE* f = std::fopen(path, "rb")) {
                out.resize(1 << 20);
                out.resize(std::fread(out.data(), 1, out.size(), f));
                std::fclose(f);
            }
        }
        while (out.size() < (1 << 20)) {
            const uint8_t packet[] = {0x7E, 0x7E, 0x0F, 0x01, 0xFF, 0x00, 0x21, 'H',
                                      'O',  'M',  'E',  ' ',  '1',  '2',  0x7D, 0x5E,
                                      0x03, ':',  '4',  '5',  0x7E, 0x00, 0x13};
            out.insert(out.end(), std::begin(packet), std::end(packet));
        }
        return out;
    }();
    return data;
}

void Decode(benchmark::State& state, CVarum2& decoder) {
    const std::vector<uint8_t>& data = Capture();
    decoder.OnStartReading();
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        for (const uint8_t b : data) {
            decoder.OnByteReceived(b);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void BM_DecoderTextsDiscarded(benchmark::State& state) {
    CVarum2 decoder;
    Decode(state, decoder);
}
BENCHMARK(BM_DecoderTextsDiscarded)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The log goes to /dev/null: conversion, CR LF, buffering and writes, without a disk's speed.
void BM_DecoderIntoLogWriter(benchmark::State& state) {
    CLogWriter log;
    log.SetLogFile(u"/dev/null");
    InstallLogSink(&log);
    CVarum2 decoder;
    Decode(state, decoder);
    InstallLogSink(nullptr);
}
BENCHMARK(BM_DecoderIntoLogWriter)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The same in batches of 4 KiB of input, as the port reader and the replay hand texts over.
void BM_DecoderIntoLogWriterBatched(benchmark::State& state) {
    constexpr size_t kChunk = 4096;
    CLogWriter log;
    log.SetLogFile(u"/dev/null");
    InstallLogSink(&log);
    CVarum2 decoder;
    decoder.OnStartReading();
    const std::vector<uint8_t>& data = Capture();
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        for (size_t at = 0; at < data.size(); at += kChunk) {
            const CLogBatchScope batch;
            const size_t end = std::min(data.size(), at + kChunk);
            for (size_t i = at; i < end; ++i) {
                decoder.OnByteReceived(data[i]);
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
    InstallLogSink(nullptr);
}
BENCHMARK(BM_DecoderIntoLogWriterBatched)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_WriteLogPerByteLine(benchmark::State& state) {
    CLogWriter log;
    log.SetLogFile(u"/dev/null");
    const std::u16string line = u"Received byte: 0x41\tA\n";
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        log.WriteLog(line);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLogPerByteLine)->MinTime(1.0);

// The same line while another monitor holds the log file: the text is still formatted and
// buffered, and the file is tried again once a second, not at every text.
void BM_WriteLogToAHeldFile(benchmark::State& state) {
    char path[] = "/tmp/varum2-bench-held-XXXXXX";
    const int holder = mkstemp(path);
    flock(holder, LOCK_EX | LOCK_NB);
    {
        CLogWriter log;
        log.SetLogPath(path);
        const std::u16string line = u"Received byte: 0x41\tA\n";
        for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
            log.WriteLog(line);
        }
        state.SetItemsProcessed(state.iterations());
    }
    close(holder);
    unlink(path);
}
BENCHMARK(BM_WriteLogToAHeldFile)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
