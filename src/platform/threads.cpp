#include "platform/threads.h"

#include <omp.h>

#include <cblas.h>

void pf_useOwnThreadsOnly() {
    openblas_set_num_threads(1);
}

int pf_threadCount() {
    return omp_get_max_threads();
}

void pf_setThreadCount(int threads) {
    omp_set_num_threads(threads < 1 ? 1 : threads);
}
