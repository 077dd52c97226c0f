/*
 * Forwards thread queries to OpenMP; a requested count below 1 becomes 1.
 */
#include "platform/threads.h"

#include <omp.h>

int pf_threadCount() {
    return omp_get_max_threads();
}

void pf_setThreadCount(int threads) {
    omp_set_num_threads(threads < 1 ? 1 : threads);
}

int pf_teamThread() {
    return omp_get_thread_num();
}
