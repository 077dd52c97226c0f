// The tile kernels of the factorisation, written once for any vector width.
// ko_nmf.cpp includes this file once per instruction set, inside that set's
// namespace and target region, after defining there:
//   Vec    a vector of Vec::N doubles (Vec::T) and its operations,
//   Lane   the same operations on one double,
//   Part<L> the same on the first L lanes of a vector (L < Vec::N; the
//          others load as zeros and are never stored): a tile's last
//          frames,
//   withPart(n, f) calls f(Part<n>{}) for 0 < n < Vec::N,
//   kModelBins, kGroup, kNumerComps, kNumerWBins, kNumerWVecs: the
//          register blocks (bins and vectors held at once),
// and, once for all sets, Prefetches (next() asks now and then for one
// more line of the window of V the next tile reads).
// No include guard: each inclusion is a new instruction set.
//
// Every value is one chain of fused multiply-adds in index order, started
// from zero (or from the value stored by the previous call of the chain):
// a model over the components, a numerator of H over the bins, one of W
// over the frames. The blocking and the vector width only choose which
// chains run side by side, so every result is the same bits in every
// instruction set, for any tile size and any split of the work.

// Quotients waiting for their division: den = model + eps of one panel,
// divided into V while the next panel's model is formed, so that the
// divider works beside the multiply-adds instead of after them.
template <class S, int M>
struct PendingRatios {
    typename S::T den[M];
    const double* v[M];
    double* r[M];
    int count = 0;

    void divide(int i) { S::store(r[i], S::div(S::load(v[i]), den[i])); }
    void flush() {
        for (int i = 0; i < count; ++i)
            divide(i);
        count = 0;
    }
};

// The model of RB bins by NV vectors of frames (W: row-major with K
// columns; H: rows of ldh), its eps added, left pending for R = V / it;
// the quotients pending before are taken along the way.
template <class S, int RB, int NV, int M>
inline void modelRatioPanel(const double* W, size_t K, const double* H, size_t ldh, const double* V,
                            size_t ldv, double* R, size_t ldr, PendingRatios<S, M>& pending,
                            Prefetches& ahead) {
    typename S::T acc[RB][NV];
    for (int r = 0; r < RB; ++r)
        for (int v = 0; v < NV; ++v)
            acc[r][v] = S::zero();
    const size_t along = std::min(K, static_cast<size_t>(pending.count));
    auto step = [&](size_t c) {
        // The smaller set of operands is held in registers.
        if constexpr (NV <= RB) {
            typename S::T h[NV];
            for (int v = 0; v < NV; ++v)
                h[v] = S::load(H + c * ldh + v * S::N);
            for (int r = 0; r < RB; ++r) {
                const typename S::T w = S::set1(W[r * K + c]);
                for (int v = 0; v < NV; ++v)
                    acc[r][v] = S::fma(w, h[v], acc[r][v]);
            }
        } else {
            typename S::T w[RB];
            for (int r = 0; r < RB; ++r)
                w[r] = S::set1(W[r * K + c]);
            for (int v = 0; v < NV; ++v) {
                const typename S::T h = S::load(H + c * ldh + v * S::N);
                for (int r = 0; r < RB; ++r)
                    acc[r][v] = S::fma(w[r], h, acc[r][v]);
            }
        }
    };
    size_t c = 0;
    for (; c < along; ++c) {
        step(c);
        pending.divide(static_cast<int>(c));
        ahead.next();
    }
    for (; c < K; ++c) {
        step(c);
        ahead.next();
    }
    for (int i = static_cast<int>(along); i < pending.count; ++i)
        pending.divide(i);
    const typename S::T eps = S::set1(kEps);
    pending.count = RB * NV;
    for (int r = 0; r < RB; ++r)
        for (int v = 0; v < NV; ++v) {
            const int i = r * NV + v;
            pending.den[i] = S::add(acc[r][v], eps);
            pending.v[i] = V + r * ldv + v * S::N;
            pending.r[i] = R + r * ldr + v * S::N;
        }
}

template <class S, int RB, int NV>
inline void modelRatioBins(const double* W, size_t K, size_t nb, const double* H, size_t ldh,
                           const double* V, size_t ldv, double* R, size_t ldr, Prefetches& ahead) {
    PendingRatios<S, RB * NV> pending;
    size_t b = 0;
    for (; b + RB <= nb; b += RB)
        modelRatioPanel<S, RB, NV>(W + b * K, K, H, ldh, V + b * ldv, ldv, R + b * ldr, ldr,
                                   pending, ahead);
    for (; b < nb; ++b)
        modelRatioPanel<S, 1, NV>(W + b * K, K, H, ldh, V + b * ldv, ldv, R + b * ldr, ldr, pending,
                                  ahead);
    pending.flush();
}

// The ratio of nb bins (W's rows from the first) by nf frames (H's columns
// and V's from the first) into R (rows of ldr).
void tileModelRatio(const double* W, size_t K, size_t nb, const double* H, size_t ldh, size_t nf,
                    const double* V, size_t ldv, double* R, size_t ldr, Prefetches& ahead) {
    constexpr size_t kFrames = kGroup * Vec::N;
    size_t t = 0;
    for (; t + kFrames <= nf; t += kFrames)
        modelRatioBins<Vec, kModelBins, kGroup>(W, K, nb, H + t, ldh, V + t, ldv, R + t, ldr,
                                                ahead);
    for (; t + Vec::N <= nf; t += Vec::N)
        modelRatioBins<Vec, kModelBins, 1>(W, K, nb, H + t, ldh, V + t, ldv, R + t, ldr, ahead);
    withPart(nf - t, [&](auto part) {
        modelRatioBins<decltype(part), kModelBins, 1>(W, K, nb, H + t, ldh, V + t, ldv, R + t, ldr,
                                                      ahead);
    });
}

// num(c, t) for CB components and NV vectors of frames, the chain over the
// nb bins of R continued (or started when `first`).
template <class S, int CB, int NV>
inline void numerHPanel(const double* W, size_t K, size_t nb, const double* R, size_t ldr,
                        double* num, size_t ldn, bool first, Prefetches& ahead) {
    typename S::T acc[CB][NV];
    for (int j = 0; j < CB; ++j)
        for (int v = 0; v < NV; ++v)
            acc[j][v] = first ? S::zero() : S::load(num + j * ldn + v * S::N);
    for (size_t b = 0; b < nb; ++b) {
        ahead.next();
        if constexpr (CB <= NV) {
            typename S::T w[CB];
            for (int j = 0; j < CB; ++j)
                w[j] = S::set1(W[b * K + j]);
            for (int v = 0; v < NV; ++v) {
                const typename S::T x = S::load(R + b * ldr + v * S::N);
                for (int j = 0; j < CB; ++j)
                    acc[j][v] = S::fma(w[j], x, acc[j][v]);
            }
        } else {
            typename S::T x[NV];
            for (int v = 0; v < NV; ++v)
                x[v] = S::load(R + b * ldr + v * S::N);
            for (int j = 0; j < CB; ++j) {
                const typename S::T w = S::set1(W[b * K + j]);
                for (int v = 0; v < NV; ++v)
                    acc[j][v] = S::fma(w, x[v], acc[j][v]);
            }
        }
    }
    for (int j = 0; j < CB; ++j)
        for (int v = 0; v < NV; ++v)
            S::store(num + j * ldn + v * S::N, acc[j][v]);
}

template <class S, int NV>
inline void numerHComps(const double* W, size_t K, size_t nb, const double* R, size_t ldr,
                        double* num, size_t ldn, bool first, Prefetches& ahead) {
    size_t c = 0;
    for (; c + kNumerComps <= K; c += kNumerComps)
        numerHPanel<S, kNumerComps, NV>(W + c, K, nb, R, ldr, num + c * ldn, ldn, first, ahead);
    for (; c < K; ++c)
        numerHPanel<S, 1, NV>(W + c, K, nb, R, ldr, num + c * ldn, ldn, first, ahead);
}

// The numerator of H over nb bins (W's rows, R's rows) for nf frames into
// num (K rows of ldn): started when `first`, else continued.
void tileNumerH(const double* W, size_t K, size_t nb, const double* R, size_t ldr, size_t nf,
                double* num, size_t ldn, bool first, Prefetches& ahead) {
    constexpr size_t kFrames = kGroup * Vec::N;
    size_t t = 0;
    for (; t + kFrames <= nf; t += kFrames)
        numerHComps<Vec, kGroup>(W, K, nb, R + t, ldr, num + t, ldn, first, ahead);
    for (; t + Vec::N <= nf; t += Vec::N)
        numerHComps<Vec, 1>(W, K, nb, R + t, ldr, num + t, ldn, first, ahead);
    withPart(nf - t, [&](auto part) {
        numerHComps<decltype(part), 1>(W, K, nb, R + t, ldr, num + t, ldn, first, ahead);
    });
}

// num(b, c) for RB bins and CV vectors of components, the chain over nf
// frames continued (or started). Ht: H transposed, rows of ldh.
template <class S, int RB, int CV>
inline void numerWPanel(const double* R, size_t ldr, size_t nf, const double* Ht, size_t ldh,
                        double* num, size_t ldn, bool first, Prefetches& ahead) {
    typename S::T acc[RB][CV];
    for (int r = 0; r < RB; ++r)
        for (int v = 0; v < CV; ++v)
            acc[r][v] = first ? S::zero() : S::load(num + r * ldn + v * S::N);
    for (size_t t = 0; t < nf; ++t) {
        ahead.next();
        if constexpr (CV <= RB) {
            typename S::T h[CV];
            for (int v = 0; v < CV; ++v)
                h[v] = S::load(Ht + t * ldh + v * S::N);
            for (int r = 0; r < RB; ++r) {
                const typename S::T x = S::set1(R[r * ldr + t]);
                for (int v = 0; v < CV; ++v)
                    acc[r][v] = S::fma(x, h[v], acc[r][v]);
            }
        } else {
            typename S::T x[RB];
            for (int r = 0; r < RB; ++r)
                x[r] = S::set1(R[r * ldr + t]);
            for (int v = 0; v < CV; ++v) {
                const typename S::T h = S::load(Ht + t * ldh + v * S::N);
                for (int r = 0; r < RB; ++r)
                    acc[r][v] = S::fma(x[r], h, acc[r][v]);
            }
        }
    }
    for (int r = 0; r < RB; ++r)
        for (int v = 0; v < CV; ++v)
            S::store(num + r * ldn + v * S::N, acc[r][v]);
}

template <class S, int CV>
inline void numerWBins(const double* R, size_t ldr, size_t nb, size_t nf, const double* Ht,
                       size_t ldh, double* num, size_t ldn, bool first, Prefetches& ahead) {
    size_t b = 0;
    for (; b + kNumerWBins <= nb; b += kNumerWBins)
        numerWPanel<S, kNumerWBins, CV>(R + b * ldr, ldr, nf, Ht, ldh, num + b * ldn, ldn, first,
                                        ahead);
    for (; b < nb; ++b)
        numerWPanel<S, 1, CV>(R + b * ldr, ldr, nf, Ht, ldh, num + b * ldn, ldn, first, ahead);
}

// The numerator of W over nf frames (R's columns, Ht's rows) for nb bins
// into num (rows of ldn), for the first `lanes` components (a multiple of
// 8, the lanes past k being Ht's zero padding): started or continued.
void tileNumerW(const double* R, size_t ldr, size_t nb, size_t nf, const double* Ht, size_t ldh,
                size_t lanes, double* num, size_t ldn, bool first, Prefetches& ahead) {
    constexpr size_t kLanes = kNumerWVecs * Vec::N;
    size_t c = 0;
    for (; c + kLanes <= lanes; c += kLanes)
        numerWBins<Vec, kNumerWVecs>(R, ldr, nb, nf, Ht + c, ldh, num + c, ldn, first, ahead);
    for (; c + Vec::N <= lanes; c += Vec::N)
        numerWBins<Vec, 1>(R, ldr, nb, nf, Ht + c, ldh, num + c, ldn, first, ahead);
    for (; c < lanes; ++c)
        numerWBins<Lane, 1>(R, ldr, nb, nf, Ht + c, ldh, num + c, ldn, first, ahead);
}
