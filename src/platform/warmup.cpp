#include "platform/warmup.h"

#include <cblas.h>

void pf_warmUpLibraries() {
    // One tiny product takes BLIS through its initialisation.
    const double a[4] = {1.0, 0.0, 0.0, 1.0};
    const double b[4] = {1.0, 2.0, 3.0, 4.0};
    double c[4] = {};
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 2, 2, 2, 1.0, a, 2, b, 2, 0.0, c, 2);
}
