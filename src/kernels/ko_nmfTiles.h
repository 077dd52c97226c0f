// The tile kernels of the factorisation, written once for any vector width.
// ko_nmf.cpp includes this file once per instruction set, inside that set's
// namespace and target region, after defining there:
//   Vec    a vector of Vec::N doubles (Vec::T) and its operations,
//   Lane   the same operations on one double (ko_nmfLane.h),
//   Part<L> the same on the first L lanes of a vector (L < Vec::N; the
//          others load as zeros and are never stored): a tile's last
//          frames,
//   withPart(n, f) calls f(Part<n>{}) for 0 < n < Vec::N,
//   kModelBins, kGroup, kNumerComps, kNumerWBins, kNumerWVecs: the
//          register blocks (bins and vectors held at once),
//   kRatioInModel: whether a tile's divisions run beside its own model's
//          multiply-adds (else beside the next numerator's),
//   kLevel: the vector level of the set (ko_nmfVectorLevel's scale),
// and, once for all sets, Prefetches (next() asks now and then for one
// more line of the window of V the next tile reads), Quotients (the
// divisions of a tile of denominators into its window of V, done a vector
// at a time) and TileKernels (the set's kernels and level, kTiles below).
// No include guard: each inclusion is a new instruction set. The
// definitions below land in that set's namespace of ko_nmf.cpp's anonymous
// one, the only file that includes this: one definition per set.
// NOLINTBEGIN(misc-definitions-in-headers)
//
// Every value is one chain of fused multiply-adds in index order, started
// from zero (or from the value stored by the previous call of the chain):
// a model over the components, a numerator of H over the bins, one of W
// over the frames. A ratio is V / (model + eps). The divisions of a tile
// run beside multiply-adds: those of its own model where kRatioInModel
// (every set today: on AVX2 too the numerator's steps were held up by
// them), else those of the numerator that works through the tile before
// it, ending with it. The blocking and the vector width only choose
// which chains run side by side, so every result is the same bits in every instruction set, for any
// tile size and any split of the work.

// Ratios waiting for their division, with a model in the same tile: the
// denominators of one panel, divided into V while the next panel's model
// is formed, so that the divider works beside the multiply-adds.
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
// columns; H: rows of ldh), plus eps, into D (rows of ldd); with Ratio, left
// pending for D = V / it instead (V: rows of ldv), the ratios pending
// before made along the way.
template <class S, int RB, int NV, bool Ratio, int M>
inline void modelPanel(const double* W, size_t K, const double* H, size_t ldh, double* D,
                       size_t ldd, const double* V, size_t ldv, PendingRatios<S, M>& pending,
                       Prefetches& aheadRef) {
    // A copy stays in registers: through the reference the state went to
    // memory and back every step, a chain beside the multiply-adds (the
    // numerators' panels copy theirs for the same reason).
    Prefetches ahead = aheadRef;
    typename S::T acc[RB][NV];
    for (int r = 0; r < RB; ++r)
        for (int v = 0; v < NV; ++v)
            acc[r][v] = S::zero();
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
    const size_t along = Ratio ? std::min(K, static_cast<size_t>(pending.count)) : 0;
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
    aheadRef = ahead;
    const typename S::T eps = S::set1(kEps);
    if constexpr (Ratio) {
        for (int i = static_cast<int>(along); i < pending.count; ++i)
            pending.divide(i);
        pending.count = RB * NV;
        for (int r = 0; r < RB; ++r)
            for (int v = 0; v < NV; ++v) {
                const int i = r * NV + v;
                pending.den[i] = S::add(acc[r][v], eps);
                pending.v[i] = V + r * ldv + v * S::N;
                pending.r[i] = D + r * ldd + v * S::N;
            }
    } else {
        for (int r = 0; r < RB; ++r)
            for (int v = 0; v < NV; ++v)
                S::store(D + r * ldd + v * S::N, S::add(acc[r][v], eps));
    }
}

template <class S, int RB, int NV, bool Ratio>
inline void modelBins(const double* W, size_t K, size_t nb, const double* H, size_t ldh, double* D,
                      size_t ldd, const double* V, size_t ldv, Prefetches& ahead) {
    PendingRatios<S, RB * NV> pending;
    size_t b = 0;
    for (; b + RB <= nb; b += RB)
        modelPanel<S, RB, NV, Ratio>(W + b * K, K, H, ldh, D + b * ldd, ldd, V + b * ldv, ldv,
                                     pending, ahead);
    for (; b < nb; ++b)
        modelPanel<S, 1, NV, Ratio>(W + b * K, K, H, ldh, D + b * ldd, ldd, V + b * ldv, ldv,
                                    pending, ahead);
    pending.flush();
}

// The model plus eps of nb bins (W's rows from the first) by nf frames
// (H's columns from the first) into D (rows of ldd): the denominators of the
// ratios q holds (D being q's), divided later beside a numerator's work
// (tileNumerH, tileNumerW, tileDivide); or, where kRatioInModel, divided
// here beside the model's own multiply-adds, leaving q with none to make.
void tileModel(const double* W, size_t K, size_t nb, const double* H, size_t ldh, size_t nf,
               double* D, size_t ldd, Quotients& q, Prefetches& ahead) {
    constexpr size_t kFrames = kGroup * Vec::N;
    constexpr bool kRatio = kRatioInModel;
    size_t t = 0;
    for (; t + kFrames <= nf; t += kFrames)
        modelBins<Vec, kModelBins, kGroup, kRatio>(W, K, nb, H + t, ldh, D + t, ldd, q.V + t, q.ldv,
                                                   ahead);
    for (; t + Vec::N <= nf; t += Vec::N)
        modelBins<Vec, kModelBins, 1, kRatio>(W, K, nb, H + t, ldh, D + t, ldd, q.V + t, q.ldv,
                                              ahead);
    withPart(nf - t, [&](auto part) {
        modelBins<decltype(part), kModelBins, 1, kRatio>(W, K, nb, H + t, ldh, D + t, ldd, q.V + t,
                                                         q.ldv, ahead);
    });
    if (kRatio)
        q = Quotients{};
}

// The next whole vector of q's window: D = V / D, row by row (the
// quotients past a row's last whole vector are left to tileDivide).
__attribute__((always_inline)) inline void divideNext(Quotients& q) {
    if (q.row >= q.rows || q.cols < Vec::N)
        return;
    double* d = q.D + q.row * q.ldd + q.col;
    Vec::store(d, Vec::div(Vec::load(q.V + q.row * q.ldv + q.col), Vec::load(d)));
    q.col += Vec::N;
    if (q.col + Vec::N > q.cols) {
        q.col = 0;
        ++q.row;
    }
}

// Every division q still holds.
void tileDivide(Quotients& q) {
    while (q.row < q.rows && q.cols >= Vec::N)
        divideNext(q);
    const size_t tail = q.cols % Vec::N;
    withPart(tail, [&](auto part) {
        using P = decltype(part);
        for (size_t r = 0; r < q.rows; ++r) {
            double* d = q.D + r * q.ldd + (q.cols - tail);
            P::store(d, P::div(P::load(q.V + r * q.ldv + (q.cols - tail)), P::load(d)));
        }
    });
    q.row = q.rows;
    q.cols = 0;
}

// num(c, t) for CB components and NV vectors of frames, the chain over the
// nb bins of R continued (or started when `first`).
template <class S, int CB, int NV>
inline void numerHPanel(const double* W, size_t K, size_t nb, const double* R, size_t ldr,
                        double* num, size_t ldn, bool first, Quotients& qRef,
                        Prefetches& aheadRef) {
    Quotients q = qRef;
    Prefetches ahead = aheadRef;
    typename S::T acc[CB][NV];
    for (int j = 0; j < CB; ++j)
        for (int v = 0; v < NV; ++v)
            acc[j][v] = first ? S::zero() : S::load(num + j * ldn + v * S::N);
    for (size_t b = 0; b < nb; ++b) {
        ahead.next();
        divideNext(q);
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
    qRef = q;
    aheadRef = ahead;
}

template <class S, int NV>
inline void numerHComps(const double* W, size_t K, size_t nb, const double* R, size_t ldr,
                        double* num, size_t ldn, bool first, Quotients& q, Prefetches& ahead) {
    size_t c = 0;
    for (; c + kNumerComps <= K; c += kNumerComps)
        numerHPanel<S, kNumerComps, NV>(W + c, K, nb, R, ldr, num + c * ldn, ldn, first, q, ahead);
    for (; c < K; ++c)
        numerHPanel<S, 1, NV>(W + c, K, nb, R, ldr, num + c * ldn, ldn, first, q, ahead);
}

// The numerator of H over nb bins (W's rows, R's rows) for nf frames into
// num (K rows of ldn): started when `first`, else continued.
void tileNumerH(const double* W, size_t K, size_t nb, const double* R, size_t ldr, size_t nf,
                double* num, size_t ldn, bool first, Quotients& q, Prefetches& ahead) {
    constexpr size_t kFrames = kGroup * Vec::N;
    size_t t = 0;
    for (; t + kFrames <= nf; t += kFrames)
        numerHComps<Vec, kGroup>(W, K, nb, R + t, ldr, num + t, ldn, first, q, ahead);
    for (; t + Vec::N <= nf; t += Vec::N)
        numerHComps<Vec, 1>(W, K, nb, R + t, ldr, num + t, ldn, first, q, ahead);
    withPart(nf - t, [&](auto part) {
        numerHComps<decltype(part), 1>(W, K, nb, R + t, ldr, num + t, ldn, first, q, ahead);
    });
    tileDivide(q);
}

// num(b, c) for RB bins and CV vectors of components, the chain over nf
// frames continued (or started). Ht: H transposed, rows of ldh.
template <class S, int RB, int CV>
inline void numerWPanel(const double* R, size_t ldr, size_t nf, const double* Ht, size_t ldh,
                        double* num, size_t ldn, bool first, Quotients& qRef,
                        Prefetches& aheadRef) {
    Quotients q = qRef;
    Prefetches ahead = aheadRef;
    typename S::T acc[RB][CV];
    for (int r = 0; r < RB; ++r)
        for (int v = 0; v < CV; ++v)
            acc[r][v] = first ? S::zero() : S::load(num + r * ldn + v * S::N);
    for (size_t t = 0; t < nf; ++t) {
        ahead.next();
        divideNext(q);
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
    qRef = q;
    aheadRef = ahead;
}

template <class S, int CV>
inline void numerWBins(const double* R, size_t ldr, size_t nb, size_t nf, const double* Ht,
                       size_t ldh, double* num, size_t ldn, bool first, Quotients& q,
                       Prefetches& ahead) {
    size_t b = 0;
    for (; b + kNumerWBins <= nb; b += kNumerWBins)
        numerWPanel<S, kNumerWBins, CV>(R + b * ldr, ldr, nf, Ht, ldh, num + b * ldn, ldn, first, q,
                                        ahead);
    for (; b < nb; ++b)
        numerWPanel<S, 1, CV>(R + b * ldr, ldr, nf, Ht, ldh, num + b * ldn, ldn, first, q, ahead);
}

// The numerator of W over nf frames (R's columns, Ht's rows) for nb bins
// into num (rows of ldn), for the first `lanes` components (a multiple of
// 8, the lanes past k being Ht's zero padding): started or continued.
void tileNumerW(const double* R, size_t ldr, size_t nb, size_t nf, const double* Ht, size_t ldh,
                size_t lanes, double* num, size_t ldn, bool first, Quotients& q,
                Prefetches& ahead) {
    constexpr size_t kLanes = kNumerWVecs * Vec::N;
    size_t c = 0;
    for (; c + kLanes <= lanes; c += kLanes)
        numerWBins<Vec, kNumerWVecs>(R, ldr, nb, nf, Ht + c, ldh, num + c, ldn, first, q, ahead);
    for (; c + Vec::N <= lanes; c += Vec::N)
        numerWBins<Vec, 1>(R, ldr, nb, nf, Ht + c, ldh, num + c, ldn, first, q, ahead);
    for (; c < lanes; ++c)
        numerWBins<Lane, 1>(R, ldr, nb, nf, Ht + c, ldh, num + c, ldn, first, q, ahead);
    tileDivide(q);
}

// The set's kernels, labelled with its own level.
const TileKernels kTiles{kLevel, tileModel, tileDivide, tileNumerH, tileNumerW};
// NOLINTEND(misc-definitions-in-headers)
