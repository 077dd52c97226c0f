#include "pf_warmup.h"

#include <vector>

#include "pf_products.h"
#include "pf_threads.h"
#include "pf_vdsp.h"

namespace {

void tinyProduct() {
    const double a[4] = {1.0, 0.0, 0.0, 1.0};
    const double b[4] = {1.0, 2.0, 3.0, 4.0};
    double c[4] = {};
    pf_gemm(false, false, 2, 2, 2, 1.0, a, 2, b, 2, 0.0, c, 2);
}

// A product large enough to take the library's packing path (small ones
// take none), which makes the calling thread's buffer.
void bufferedProduct() {
    constexpr size_t kN = 48;
    static const std::vector<double> a(kN * kN, 0.5);
    std::vector<double> c(kN * kN);
    pf_gemm(false, false, kN, kN, kN, 1.0, a.data(), kN, a.data(), kN, 0.0, c.data(), kN);
}

}  // namespace

void pf_warmUpLibraries() {
    // The product library's kernel set is chosen and checked, and one
    // product takes it through the rest of its setup.
    pf_setUpProducts();
    tinyProduct();
}

void pf_warmUpTeam(int threads) {
    // The threading runtime makes its team, and the product library a
    // buffer for each product that may run at once.
    pf_team(threads, [] { bufferedProduct(); });
}
