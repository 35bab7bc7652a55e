// A fuzz target that crashes on purpose, on the first input that is not empty: the test
// script runs it through scripts/run-fuzz.sh to show that a crashing target fails the run.
// It lives outside the folder's *_fuzz.cpp pattern so no regular fuzz run picks it up.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto copy = std::make_unique<uint8_t[]>(size);
    // One byte too many: a heap overflow that AddressSanitizer reports.
    std::memcpy(copy.get(), data, size + 1);
    return copy[0];
}
