// Which table of pinned output hashes belongs to the numeric backend this
// process runs. Backends whose product kernels round alike share a table:
// the AVX2 kernel sets (Haswell, and Zen, which runs the same kernels) and
// the AVX-512 ones (SkylakeX, and Cooperlake, the same kernels again).
// Any other backend is held to the AVX2 table, and told apart when its
// bytes differ.
#pragma once

#include <string>

#include "pf_products.h"
#include "pf_vdsp.h"

namespace golden {

enum class Table { avx2, avx512 };

inline Table tableOf(const std::string& kernels) {
    return kernels == "SkylakeX" || kernels == "Cooperlake" ? Table::avx512 : Table::avx2;
}

inline Table currentTable() {
    return tableOf(pf_productKernels().name);
}

inline const char* tableName(Table t) {
    return t == Table::avx512 ? "the AVX-512 kernels (SkylakeX, Cooperlake)"
                              : "the AVX2 kernels (Haswell, Zen)";
}

// Whether this backend is one a table was pinned on.
inline bool pinnedHere() {
    const std::string k = pf_productKernels().name;
    return k == "Haswell" || k == "Zen" || k == "SkylakeX" || k == "Cooperlake";
}

}  // namespace golden
