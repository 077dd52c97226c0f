#include "platform/threads.h"

#include <omp.h>


// The BLAS is the single-threaded BLIS build: nothing to switch off.
void pf_useOwnThreadsOnly() {}

int pf_threadCount() {
    return omp_get_max_threads();
}

void pf_setThreadCount(int threads) {
    omp_set_num_threads(threads < 1 ? 1 : threads);
}
