#include "platform/warmup.h"

#include "platform/threads.h"
#include "platform/vdsp.h"

namespace {

void tinyProduct() {
    const double a[4] = {1.0, 0.0, 0.0, 1.0};
    const double b[4] = {1.0, 2.0, 3.0, 4.0};
    double c[4] = {};
    pf_gemm(false, false, 2, 2, 2, 1.0, a, 2, b, 2, 0.0, c, 2);
}

}  // namespace

void pf_warmUpLibraries() {
    // One tiny product takes BLIS through its initialisation.
    tinyProduct();
}

void pf_warmUpTeam(int threads) {
    // The threading runtime makes its team, and BLIS its buffers for as many
    // products at once as the run will have.
    pf_team(threads, [] { tinyProduct(); });
}
