// libFuzzer target: arbitrary bytes as a plan file, parsed, checked against
// runs of every shape and written back. The reader must refuse or deliver,
// never crash, overread or build more than a plan file can hold.
#include <cstddef>
#include <cstdint>

#include "file_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static_cast<void>(fuzzPlanInput(data, size));
    return 0;
}
