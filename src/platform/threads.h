// Threading of the numeric layer.
#pragma once

// Our own loops spread the work over the cores (OpenMP, limited by
// OMP_NUM_THREADS); the BLAS must then run single-threaded inside them, or
// the threads crowd each other out. Call once before the first product.
void pf_useOwnThreadsOnly();

// Threads our parallel loops may use.
int pf_threadCount();
void pf_setThreadCount(int threads);
