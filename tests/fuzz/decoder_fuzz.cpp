// libFuzzer target for the line decoder: every input is a byte stream as the reader thread would
// hand it over, checked byte by byte (DecoderChecker). A broken rule aborts with its description,
// and libFuzzer keeps the input that did it.
#include "tests/fuzz/DecoderChecker.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DecoderChecker checker;
    checker.Reset();
    const std::string fault = checker.FeedAll(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "decoder rule broken %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
