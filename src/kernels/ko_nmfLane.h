// One double with the operations of a tile kernel's vector (ko_nmfTiles.h).
// ko_nmf.cpp includes this inside each instruction set's namespace and
// target region, so that __builtin_fma is that set's fused multiply-add (the
// C library's fma where the processor has none). No include guard: each
// inclusion is a new set.
// NOLINTBEGIN(misc-definitions-in-headers)
struct Lane {
    using T = double;
    static constexpr size_t N = 1;
    static T zero() { return 0.0; }
    static T load(const double* p) { return *p; }
    static void store(double* p, T x) { *p = x; }
    static T set1(double x) { return x; }
    static T fma(T a, T b, T c) { return __builtin_fma(a, b, c); }
    static T add(T a, T b) { return a + b; }
    static T div(T a, T b) { return a / b; }
};
// NOLINTEND(misc-definitions-in-headers)
