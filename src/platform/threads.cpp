#include "platform/threads.h"

#include <cblas.h>

void pf_useOwnThreadsOnly() {
    openblas_set_num_threads(1);
}
