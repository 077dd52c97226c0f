// libFuzzer target: arbitrary bytes as an analysis archive and as a .npy
// header. The reader must refuse or deliver, never crash, overread or
// allocate more than the input's size before it has checked the sizes.
#include <cstddef>
#include <cstdint>

#include "file_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static_cast<void>(fuzzAnalysisInput(data, size));
    return 0;
}
