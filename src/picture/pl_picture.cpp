// The picture of a run: pooling spectra and factors to pixels, painting them
// through the colour map, and the axes, labels and legend around them.
#include "pl_picture.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <string>

#include "pf_files.h"
#include "pf_pictureCanvas.h"
#include "pf_threads.h"

namespace {

// ---- Layout ---------------------------------------------------------------
constexpr int kAxisMargin = 64;    // frequency labels, lane numbers
constexpr int kShapesWidth = 200;  // shapes above, plan below
// The left edges run 64 + 200 + 8 = 272 for the source and 272 + 640 + 24 = 936 for the output.
// The assertion below closes the sum at 1600, so widening one part means changing another or
// kPictureWidth.
constexpr int kSpectrogramX = kAxisMargin + kShapesWidth + 8;
constexpr int kSpectrogramWidth = 640;
constexpr int kOutputX = kSpectrogramX + kSpectrogramWidth + 24;
static_assert(kOutputX + kSpectrogramWidth + 24 == kPictureWidth);
// Rows of a row: titles, frequency band, time ticks, titles, lower band, ticks.
constexpr int kTopTitle = 18;
constexpr int kBandHeight = 300;
constexpr int kTicks = 18;
constexpr int kLowerTitle = 18;
constexpr int kLowerHeight = 200;
constexpr int kBandY = kTopTitle;
// The lower band starts at 18 + 300 + 18 + 18 = 354. With its 200 pixels, its ticks and 16 spare
// pixels the row comes to 588, which the assertion ties to kPictureRowHeight.
constexpr int kLowerY = kBandY + kBandHeight + kTicks + kLowerTitle;
static_assert(kLowerY + kLowerHeight + kTicks + 16 == kPictureRowHeight);
constexpr int kHalfGap = 8;  // between the halves of a linked pair

// Spectrograms span 80 dB; the factors 60, as their low-level detail is
// mostly fitting noise.
constexpr double kSpectrogramRangeDb = 80.0;
// legend writes both ranges out as fixed text (-80, -40 and -60, -30), so a change to either range
// needs the same change there.
constexpr double kFactorRangeDb = 60.0;
// Between strips or lanes of at least 4 pixels.
constexpr uint32_t kSeparator = 0x34303c;
constexpr uint32_t kPage = 0xffffff;
constexpr uint32_t kInk = 0x202020;
constexpr uint32_t kTickInk = 0x707070;

// ---- Pixels and items -------------------------------------------------------
// Items [first, end) that pixel p of w shows, n items in all.
struct Span {
    size_t first, end;
};
// For n >= w the spans tile the items without gap or overlap: 3 items on 2 pixels give [0, 1) and
// [1, 3). For n < w the max keeps a span from being empty, so neighbouring pixels repeat an item:
// of 100 items on 640 pixels, pixels 0 to 6 all show item 0. n must be at least 1, or the span
// names an item that does not exist. Both ends never decrease as p grows, which columnsOfFrames
// needs.
Span itemsOfPixel(size_t p, size_t n, size_t w) {
    const size_t first = p * n / w;
    return {first, std::max((p + 1) * n / w, first + 1)};
}

// The log-frequency axis of one band of P pixel rows.
struct FrequencyAxis {
    double fLow, fHigh;
    int rows;
};
// The axis runs from 40 Hz, or one bin width where that is larger, up to half the sample rate. At
// 44100 Hz and FFT 4096 a bin is about 10.8 Hz wide, so it spans 40 to 22050 Hz. At FFT 2 a bin is
// 22050 Hz wide, and the cap brings the low end down to 11025 Hz.
FrequencyAxis frequencyAxis(const pl_PictureAxes& axes) {
    const double binHz = axes.sampleRate / static_cast<double>(axes.FFTSize);
    const double fHigh = axes.sampleRate / 2.0;
    // At least an octave, for the shortest transforms and lowest rates.
    return {std::min(std::max(40.0, binHz), fHigh / 2.0), fHigh, pl_pictureAxisRows(axes.stack)};
}
// Height above the bottom of the band, in pixels, of frequency f.
double heightOf(const FrequencyAxis& a, double f) {
    return a.rows * std::log(f / a.fLow) / std::log(a.fHigh / a.fLow);
}
// Inverse of heightOf: height 0 gives fLow and height a.rows gives fHigh, with equal frequency
// ratios per pixel between them.
double frequencyAt(const FrequencyAxis& a, double height) {
    return a.fLow * std::pow(a.fHigh / a.fLow, height / a.rows);
}

// Bins whose band overlaps pixel row y of the axis, for every y.
void binsOfRows(const pl_PictureAxes& axes, std::vector<uint32_t>& first,
                std::vector<uint32_t>& end) {
    const FrequencyAxis a = frequencyAxis(axes);
    const double binHz = axes.sampleRate / static_cast<double>(axes.FFTSize);
    const double numBins = static_cast<double>(axes.FFTSize / 2 + 1);
    first.resize(static_cast<size_t>(a.rows));
    end.resize(static_cast<size_t>(a.rows));
    // Row 0 is the top of the band, so row y spans heights a.rows - 1 - y to a.rows - y. The two
    // outer edges are taken straight from the axis, so rounding in the power cannot move them.
    for (int y = 0; y < a.rows; ++y) {
        const double lo = y == a.rows - 1 ? a.fLow : frequencyAt(a, a.rows - 1 - y);
        const double hi = y == 0 ? a.fHigh : frequencyAt(a, a.rows - y);
        // Bin b covers [(b - 1/2) binHz, (b + 1/2) binHz).
        const double b0 = std::clamp(std::floor(lo / binHz - 0.5) + 1.0, 0.0, numBins - 1.0);
        // Worked example at 44100 Hz, FFT 4096 and 300 rows: the bottom row spans 40 to about 40.9
        // Hz, or 3.72 to 3.79 bins, giving b0 = 4 and b1 = 5. Low rows are narrower than a bin, so
        // several of them can name the same one. The lower clamp bound b0 + 1 gives each row at
        // least one bin, and b0 <= numBins - 1 keeps that bound within numBins.
        const double b1 = std::clamp(std::ceil(hi / binHz + 0.5), b0 + 1.0, numBins);
        first[static_cast<size_t>(y)] = static_cast<uint32_t>(b0);
        end[static_cast<size_t>(y)] = static_cast<uint32_t>(b1);
    }
}

// Bins of one half. A linked pair stacks two such sets, so buffers hold axes.stack times this many
// bin rows.
size_t numBinsOf(const pl_PictureAxes& axes) {
    return axes.FFTSize / 2 + 1;
}

// ---- Pooling -------------------------------------------------------------------
// The columns whose frames meet frames [firstFrame, firstFrame + frames).
Span columnsOfFrames(const pl_PicturePanel& panel, size_t firstFrame, size_t frames) {
    const auto& first = panel.frameFirst;
    const auto& end = panel.frameEnd;
    return {static_cast<size_t>(std::upper_bound(end.begin(), end.end(), firstFrame) - end.begin()),
            static_cast<size_t>(std::lower_bound(first.begin(), first.end(), firstFrame + frames) -
                                first.begin())};
}

// Pixel row r (over both halves) of one block of frames, over the columns
// cols: the largest of the row's bins frame by frame, then per column.
// scratch holds frames doubles.
void poolRow(pl_PicturePanel& panel, size_t r, const double* block, size_t firstFrame,
             size_t frames, Span cols, double* scratch) {
    const size_t half = r / panel.axisRows, y = r % panel.axisRows;
    // A block is stored bin by bin with its own width as the stride: bin b of frame t lies at b *
    // frames + t, and the second half's bins follow all of the first half's.
    const double* bins = block + half * numBinsOf(panel.axes) * frames;
    std::copy_n(bins + panel.binFirst[y] * frames, frames, scratch);
    // Taking the maximum over bins first walks the block along its stored rows, and lets several
    // columns that show the same frame reuse one result in scratch.
    for (size_t b = panel.binFirst[y] + 1; b < panel.binEnd[y]; ++b)
        for (size_t t = 0; t < frames; ++t)
            scratch[t] = std::max(scratch[t], bins[b * frames + t]);
    double* out = panel.peak.data() + r * panel.columns;
    for (size_t c = cols.first; c < cols.end; ++c) {
        // A column's frames may reach beyond this block on either side, so they are clipped to it
        // and made relative to its start.
        const size_t t0 = std::max<size_t>(panel.frameFirst[c], firstFrame) - firstFrame;
        const size_t t1 = std::min<size_t>(panel.frameEnd[c], firstFrame + frames) - firstFrame;
        // Starting from the stored value joins a column whose frames are split over several
        // blocks. As a maximum does not depend on order, blocks may arrive in any order.
        double m = out[c];
        for (size_t t = t0; t < t1; ++t)
            m = std::max(m, scratch[t]);
        out[c] = m;
    }
}

// A block of a few frames: each row's largest bin frame by frame, straight
// into the frame's columns.
void poolFewFrames(pl_PicturePanel& panel, const double* block, size_t firstFrame, size_t frames) {
    // The branch in pl_picturePanelAdd uses the same limit of 8. Raising the limit there alone
    // would overrun cols.
    constexpr size_t kMost = 8;
    assert(frames <= kMost);
    // The columns of a frame do not depend on the pixel row, so they are looked up once per frame
    // before the row loop.
    Span cols[kMost];
    for (size_t t = 0; t < frames; ++t)
        cols[t] = columnsOfFrames(panel, firstFrame + t, 1);
    for (size_t r = 0; r < panel.axes.stack * panel.axisRows; ++r) {
        const size_t half = r / panel.axisRows, y = r % panel.axisRows;
        const double* bins = block + half * numBinsOf(panel.axes) * frames;
        double* out = panel.peak.data() + r * panel.columns;
        for (size_t t = 0; t < frames; ++t) {
            // Starting at 0 loses nothing, since the panel's peaks start at 0 too.
            double m = 0.0;
            for (size_t b = panel.binFirst[y]; b < panel.binEnd[y]; ++b)
                m = std::max(m, bins[b * frames + t]);
            for (size_t c = cols[t].first; c < cols[t].end; ++c)
                out[c] = std::max(out[c], m);
        }
    }
}

// Pools frames [firstFrame, firstFrame + frames) laid out in blocks of
// frameBlock frames from V. Each thread takes a band of pixel rows with
// about as many bins as the others (a band's bins are one stretch of each
// block); rows never share a result, so the thread count changes nothing.
void poolBlocks(pl_PicturePanel& panel, const double* V, size_t frameBlock, size_t firstFrame,
                size_t frames) {
    const size_t bins = panel.axes.stack * numBinsOf(panel.axes);
    const size_t rows = panel.axes.stack * panel.axisRows;
    // Rounded up, so a shorter last block counts: 10 frames in blocks of 4 make 3 blocks of 4, 4
    // and 2 frames. frameBlock must not be 0 here; the three callers see to that.
    const size_t blocks = (frames + frameBlock - 1) / frameBlock;
    std::vector<Span> cols(blocks);
    for (size_t f = 0; f < blocks; ++f)
        cols[f] = columnsOfFrames(panel, firstFrame + f * frameBlock,
                                  std::min(frameBlock, frames - f * frameBlock));
    // Running total of bins: cost[r] is the number of bins in the rows before r. A row has at
    // least one bin, so the totals strictly increase and the search for a band's edge has one
    // answer.
    std::vector<size_t> cost(rows + 1, 0);
    for (size_t r = 0; r < rows; ++r) {
        const size_t y = r % panel.axisRows;
        cost[r + 1] = cost[r] + panel.binEnd[y] - panel.binFirst[y];
    }
    const size_t threads = static_cast<size_t>(std::max(1, panel.threads));
    pf_parallelFor(static_cast<int>(threads), threads, [&](size_t band) {
        // First row of a band, found where the running total reaches that band's share. Rows of 1,
        // 1, 2 and 4 bins give totals 0, 1, 2, 4, 8; for two threads the middle share is 4, so the
        // bands are rows [0, 3) and [3, 4) with four bins apiece. One band's end is the next one's
        // start, so no row is missed or taken twice.
        const auto rowAt = [&](size_t part) {
            return static_cast<size_t>(
                std::lower_bound(cost.begin(), cost.end(), cost[rows] * part / threads) -
                cost.begin());
        };
        const size_t r0 = rowAt(band), r1 = std::min(rowAt(band + 1), rows);
        // One buffer per band, as poolRow overwrites it for each row; sharing it between threads
        // would mix their maxima.
        std::vector<double> scratch(frameBlock);
        for (size_t f = 0; f < blocks; ++f) {
            // The blocks before f are all full, so block f starts at first * bins. The last
            // block's stride is its own, smaller width.
            const size_t first = f * frameBlock;
            const size_t width = std::min(frameBlock, frames - first);
            for (size_t r = r0; r < r1; ++r)
                poolRow(panel, r, V + first * bins, firstFrame + first, width, cols[f],
                        scratch.data());
        }
    });
}

// Whether pixel p of w starts a new one of n items wide enough to set apart.
bool startsItem(size_t p, size_t n, size_t w) {
    // The marked pixel is the first of its item and gives up its data to the separator. With 10
    // items on 200 pixels the marks fall at 20, 40 and so on to 180. With 51 items an item has
    // less than 4 pixels and nothing is marked, as the lines would hide too much.
    return w >= 4 * n && p > 0 && itemsOfPixel(p, n, w).first != itemsOfPixel(p - 1, n, w).first;
}

// Colour map entry of value against ref: 0 dB the last, -range dB and below the first.
uint32_t colourOf(double value, double ref, double range) {
    // Written as negated comparisons so that a NaN, too, takes the lowest colour instead of
    // reaching the cast to int. A silent panel has ref 0 and comes out wholly in that colour.
    if (!(value > 0.0) || !(ref > 0.0))
        return pl_pictureColourMap()[0];
    // Half of ref is about -6 dB: over 80 dB the level is 0.925 and the entry 236, over 60 dB it
    // is 0.9 and the entry 230. A value equal to ref gives 256, which the clamp brings to 255.
    const double level = 1.0 + 20.0 * std::log10(value / ref) / range;
    const int index = static_cast<int>(std::clamp(level * 256.0, 0.0, 255.0));
    return pl_pictureColourMap()[index];
}

// ---- Colour map -------------------------------------------------------------
struct Lab {
    double L, a, b;
};
// The sRGB transfer curve, taking a channel in 0 to 1 to linear light; toGamma goes the other way.
double toLinear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double toGamma(double c) {
    // A colour blended in Lab can fall slightly outside what sRGB can show. Without the clamp a
    // channel could leave 0 to 255 and spill into its neighbours when rgbOf packs it.
    c = std::clamp(c, 0.0, 1.0);
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}
// The D65 white point. The rows of the matrix in labOf sum to these values, so white has three
// ratios of 1 and comes out as L = 100, a = b = 0.
constexpr double kD65[3] = {0.95047, 1.0, 1.08883};
constexpr double kDelta = 6.0 / 29.0;
// Cube root with a straight piece near zero, where the root would become infinitely steep. The
// pieces meet at t = kDelta cubed, where the result is kDelta; that is why labFInverse switches at
// kDelta itself.
double labF(double t) {
    return t > kDelta * kDelta * kDelta ? std::cbrt(t) : t / (3 * kDelta * kDelta) + 4.0 / 29.0;
}
double labFInverse(double t) {
    return t > kDelta ? t * t * t : 3 * kDelta * kDelta * (t - 4.0 / 29.0);
}
Lab labOf(uint32_t rgb) {
    const double r = toLinear(((rgb >> 16) & 0xff) / 255.0);
    const double g = toLinear(((rgb >> 8) & 0xff) / 255.0);
    const double b = toLinear((rgb & 0xff) / 255.0);
    const double x = labF((0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / kD65[0]);
    const double y = labF((0.2126729 * r + 0.7151522 * g + 0.0721750 * b) / kD65[1]);
    const double z = labF((0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / kD65[2]);
    return {116.0 * y - 16.0, 500.0 * (x - y), 200.0 * (y - z)};
}
uint32_t rgbOf(const Lab& c) {
    const double fy = (c.L + 16.0) / 116.0;
    const double x = kD65[0] * labFInverse(fy + c.a / 500.0);
    const double y = kD65[1] * labFInverse(fy);
    const double z = kD65[2] * labFInverse(fy - c.b / 200.0);
    const double lin[3] = {3.2404542 * x - 1.5371385 * y - 0.4985314 * z,
                           -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
                           0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
    uint32_t rgb = 0;
    // Red is shifted in first and ends in the top byte, matching the 0xRRGGBB order that labOf
    // unpacks.
    for (double v : lin)
        rgb = (rgb << 8) | static_cast<uint32_t>(std::lround(255.0 * toGamma(v)));
    return rgb;
}
// Blends neighbouring samples in Lab rather than RGB, so that equal steps in level look about
// equally large.
std::array<uint32_t, 256> makeColourMap() {
    // magma at 0, 1/9, ..., 1.
    constexpr uint32_t kSamples[10] = {0x000004, 0x180f3e, 0x451077, 0x721f81, 0x9f2f7f,
                                       0xcd4071, 0xf1605d, 0xfd9567, 0xfec98d, 0xfcfdbf};
    std::array<uint32_t, 256> map{};
    for (size_t i = 0; i < map.size(); ++i) {
        const double t = 9.0 * static_cast<double>(i) / 255.0;
        // Entry 85 gives t = 3 and lands on sample 3; entry 100 gives t = 3.53, about 53% of the
        // way from sample 3 to sample 4. Entry 255 gives t = 9, and the cap at 8 makes it the far
        // end of the last interval (u = 1) instead of reading past the samples.
        const size_t s = std::min<size_t>(static_cast<size_t>(t), 8);
        const double u = t - static_cast<double>(s);
        const Lab a = labOf(kSamples[s]), b = labOf(kSamples[s + 1]);
        map[i] = rgbOf({a.L + u * (b.L - a.L), a.a + u * (b.a - a.a), a.b + u * (b.b - a.b)});
    }
    return map;
}

// ---- Painting -----------------------------------------------------------------
struct Pixels {
    uint32_t* data;
    size_t stride;
    void set(int x, int y, uint32_t colour) const {
        data[static_cast<size_t>(y) * stride + static_cast<size_t>(x)] = colour;
    }
};

// Never below 0, and 0 for an empty list, which colourOf as ref turns into the lowest colour.
double largest(const std::vector<double>& values) {
    double m = 0.0;
    for (double v : values)
        m = std::max(m, v);
    return m;
}

// Copies the panel one value to one pixel. The size comes from the panel, not from r, so
// panel.columns has to equal the rectangle's width; pl_picturePanel sets both from
// kSpectrogramWidth. Between the halves of a linked pair the page colour shows through.
void paintSpectrogram(const Pixels& px, const pl_PictureRect& r, const pl_PicturePanel& panel,
                      double ref) {
    for (size_t s = 0; s < panel.axes.stack; ++s) {
        const int top = r.y + pl_pictureAxisTop(panel.axes.stack, s);
        for (size_t y = 0; y < panel.axisRows; ++y) {
            const double* row = panel.peak.data() + (s * panel.axisRows + y) * panel.columns;
            for (size_t c = 0; c < panel.columns; ++c)
                px.set(r.x + static_cast<int>(c), top + static_cast<int>(y),
                       colourOf(row[c], ref, kSpectrogramRangeDb));
        }
    }
}

// The shapes a row is drawn with, borrowed from the row. Values are stored bin by bin: column j of
// bin b is at b * columns + j.
struct BasisInUse {
    const double* values;
    size_t columns;
};
// A row without a basis of its own shows W, with k columns. One marked as a target must bring a
// basis, or W would be titled as target shapes.
BasisInUse basisOf(const pl_PictureRow& row) {
    assert(row.basis != nullptr || !row.basisIsTarget);
    return row.basis != nullptr ? BasisInUse{row.basis, row.basisColumns}
                                : BasisInUse{row.W, row.k};
}

// Each basis column in dB re its own peak, one strip per column.
void paintShapes(const Pixels& px, const pl_PictureRect& r, const pl_PictureAxes& axes,
                 const BasisInUse& shapes, const std::vector<uint32_t>& binFirst,
                 const std::vector<uint32_t>& binEnd) {
    const double* basis = shapes.values;
    const size_t columns = shapes.columns;
    const size_t rows = axes.stack * numBinsOf(axes);
    // The peak is taken over both halves of a linked pair, so a shape that is weaker in one
    // channel also looks weaker there.
    std::vector<double> peak(columns, 0.0);
    for (size_t b = 0; b < rows; ++b)
        for (size_t j = 0; j < columns; ++j)
            peak[j] = std::max(peak[j], basis[b * columns + j]);
    const size_t axisRows = binFirst.size();
    for (int p = 0; p < r.width; ++p) {
        const Span items = itemsOfPixel(static_cast<size_t>(p), columns, r.width);
        const bool separator = startsItem(static_cast<size_t>(p), columns, r.width);
        for (size_t s = 0; s < axes.stack; ++s) {
            const int top = r.y + pl_pictureAxisTop(axes.stack, s);
            for (size_t y = 0; y < axisRows; ++y) {
                double level = 0.0;  // the largest value / peak among the items
                for (size_t j = items.first; j < items.end; ++j) {
                    // An all-zero column is left out, which avoids 0 / 0; alone in a pixel, it
                    // shows the lowest colour.
                    if (!(peak[j] > 0.0))
                        continue;
                    for (size_t b = binFirst[y]; b < binEnd[y]; ++b) {
                        const double v = basis[(s * numBinsOf(axes) + b) * columns + j];
                        // Dividing before comparing gives columns that share a pixel equal weight,
                        // however loud they are.
                        level = std::max(level, v / peak[j]);
                    }
                }
                px.set(r.x + p, top + static_cast<int>(y),
                       separator ? kSeparator : colourOf(level, 1.0, kFactorRangeDb));
            }
        }
    }
}

// One lane per row of H, each scaled by its shape's peak, in dB re the largest.
void paintEnvelopes(const Pixels& px, const pl_PictureRect& r, const pl_PicturePanel& layout,
                    const pl_PictureRow& row) {
    const size_t k = row.k, frames = layout.axes.numFrames;
    const size_t shapeRows = layout.axes.stack * numBinsOf(layout.axes);
    // Only the product of a shape and its envelope fixes the loudness, as a factor can move from
    // one to the other. Multiplying by the shape's peak removes that freedom: peak 2 with envelope
    // 3 and peak 0.5 with envelope 12 both give 6. The scale comes from W even where another basis
    // is drawn, because H belongs to W.
    std::vector<double> scale(k, 0.0);
    for (size_t b = 0; b < shapeRows; ++b)
        for (size_t i = 0; i < k; ++i)
            scale[i] = std::max(scale[i], row.W[b * k + i]);
    // Each lane pooled to the columns first.
    const size_t columns = layout.columns;
    std::vector<double> pooled(k * columns, 0.0);
    for (size_t i = 0; i < k; ++i)
        for (size_t c = 0; c < columns; ++c) {
            double m = 0.0;
            for (size_t t = layout.frameFirst[c]; t < layout.frameEnd[c]; ++t)
                m = std::max(m, row.H[i * frames + t]);
            pooled[i * columns + c] = m * scale[i];
        }
    // One reference for all lanes, so their brightness can be compared; the shapes, by contrast,
    // are set against their own peaks.
    const double ref = largest(pooled);
    for (int p = 0; p < r.height; ++p) {
        const Span lanes = itemsOfPixel(static_cast<size_t>(p), k, r.height);
        const bool separator = startsItem(static_cast<size_t>(p), k, r.height);
        for (size_t c = 0; c < columns; ++c) {
            double m = 0.0;
            for (size_t i = lanes.first; i < lanes.end; ++i)
                m = std::max(m, pooled[i * columns + c]);
            px.set(r.x + static_cast<int>(c), r.y + p,
                   separator ? kSeparator : colourOf(m, ref, kFactorRangeDb));
        }
    }
}

// Rows: envelopes (as the lanes beside), columns: shapes (as the strips above).
void paintPlan(const Pixels& px, const pl_PictureRect& r, const pl_PictureRow& row,
               size_t columns) {
    // A table of k rows by columns, marked from the plan's index pairs. A repeated pair sets the
    // same cell again, and a pixel that covers several cells is lit if one of them is joined.
    std::vector<char> joined(row.k * columns, 0);
    for (size_t i = 0; i < row.planSize; ++i) {
        assert(row.activationIndex[i] < row.k && row.basisIndex[i] < columns);
        joined[row.activationIndex[i] * columns + row.basisIndex[i]] = 1;
    }
    const uint32_t lit = pl_pictureColourMap()[230];
    const uint32_t dark = pl_pictureColourMap()[0];
    // Cell edges where the strips above and the lanes beside are set apart.
    for (int y = 0; y < r.height; ++y) {
        const Span lanes = itemsOfPixel(static_cast<size_t>(y), row.k, r.height);
        const bool edgeY = startsItem(static_cast<size_t>(y), row.k, r.height);
        for (int x = 0; x < r.width; ++x) {
            const Span shapes = itemsOfPixel(static_cast<size_t>(x), columns, r.width);
            const bool edgeX = startsItem(static_cast<size_t>(x), columns, r.width);
            bool on = false;
            for (size_t i = lanes.first; i < lanes.end && !on; ++i)
                for (size_t j = shapes.first; j < shapes.end && !on; ++j)
                    on = joined[i * columns + j] != 0;
            px.set(r.x + x, r.y + y, edgeX || edgeY ? kSeparator : (on ? lit : dark));
        }
    }
}

// Spreads the 256 entries over the width: at 320 pixels, pixel 160 shows entry 128 and pixel 319
// entry 255, which fits the labels legend puts at 0, 160 and 320.
void paintColourBar(const Pixels& px, int x, int y, int width, int height) {
    for (int p = 0; p < width; ++p) {
        const uint32_t colour = pl_pictureColourMap()[static_cast<size_t>(p) * 256 / width];
        for (int q = 0; q < height; ++q)
            px.set(x + p, y + q, colour);
    }
}

// ---- Text and axes -------------------------------------------------------------
pf_TextStyle style(double size, double align = 0.0, bool bold = false, uint32_t colour = kInk) {
    pf_TextStyle s;
    s.size = size;
    s.align = align;
    s.bold = bold;
    s.colour = colour;
    return s;
}

// Gives 500 as "500", 1000 as "1k" and 20000 as "20k".
std::string frequencyLabel(double f) {
    char text[32];
    if (f >= 1000.0)
        std::snprintf(text, sizeof text, "%gk", f / 1000.0);
    else
        std::snprintf(text, sizeof text, "%g", f);
    return text;
}

// The smallest 1, 2 or 5 x 10^n not below minimum.
double niceStep(double minimum) {
    // Starts at the power of ten at or below minimum, which must be positive for the logarithm.
    // For 23 it tries 10 and 20 and returns 50; for 60 it passes 50 and returns 100 from the next
    // decade. The small tolerance keeps rounding from skipping a step that equals minimum.
    double decade = std::pow(10.0, std::floor(std::log10(minimum)));
    for (;; decade *= 10.0)
        for (double m : {1.0, 2.0, 5.0})
            if (m * decade >= minimum * (1.0 - 1e-9))
                return m * decade;
}

// Ticks at 20, 50, 100, 200, 500 ... Hz on each half of the band, labelled
// in the margin where they are far enough apart.
void frequencyTicks(pf_Canvas* canvas, int bandY, const pl_PictureAxes& axes) {
    const FrequencyAxis a = frequencyAxis(axes);
    const int marks[] = {kAxisMargin, kSpectrogramX, kOutputX};
    for (size_t s = 0; s < axes.stack; ++s) {
        const int top = bandY + pl_pictureAxisTop(axes.stack, s);
        // Larger than any real position, so the lowest tick of a half gets its label. Frequencies
        // then rise and y falls, and a label needs 13 pixels to the one before.
        double lastLabel = 1e9;
        for (double decade = 10.0; decade < a.fHigh; decade *= 10.0)
            for (double step : {1.0, 2.0, 5.0}) {
                const double f = decade * step;
                if (f < a.fLow || f > a.fHigh)
                    continue;
                // The middle of the pixel row that holds f, by the same mapping as binsOfRows.
                // With an axis of 40 to 22050 Hz on 300 rows, 1000 Hz has height 152.98 and is
                // drawn at top + 147.5.
                const double y = top + a.rows - 1 - std::floor(heightOf(a, f)) + 0.5;
                for (int x : marks)
                    pf_canvasLine(canvas, x - 5, y, x, y, 1.0, kTickInk);
                if (lastLabel - y >= 13.0) {
                    pf_canvasText(canvas, kAxisMargin - 8, y + 4, frequencyLabel(f).c_str(),
                                  style(11, 1.0));
                    lastLabel = y;
                }
            }
    }
}

// A tick every 1, 2 or 5 x 10^n seconds, at least 60 pixels apart.
void timeTicks(pf_Canvas* canvas, const pl_PictureRect& r, const pl_PictureAxes& axes) {
    const double seconds = static_cast<double>(axes.numFrames * axes.hopSize) / axes.sampleRate;
    const double perSecond = r.width / seconds;
    // For 10 seconds on 640 pixels a second takes 64 pixels, the minimum is 0.94 s, and the ticks
    // come every second.
    const double step = niceStep(60.0 / perSecond);
    const double bottom = r.y + r.height;
    for (int i = 0;; ++i) {
        // Multiplied out instead of summed, so rounding errors do not build up along the axis.
        const double t = i * step;
        const double x = r.x + std::floor(t * perSecond) + 0.5;
        if (x > r.x + r.width)
            break;
        pf_canvasLine(canvas, x, bottom, x, bottom + 4, 1.0, kTickInk);
        char text[32];
        std::snprintf(text, sizeof text, "%g s", t);
        pf_canvasText(canvas, x, bottom + 15, text, style(11, i == 0 ? 0.0 : 0.5));
    }
}

// 1-based numbers of the lanes (vertical) or strips (horizontal) of n
// items over the extent, every 1, 2, 5, 10 ... so labels keep apart.
void itemNumbers(pf_Canvas* canvas, int start, int extent, size_t n, bool vertical, int at) {
    const double pitch = static_cast<double>(extent) / static_cast<double>(n);
    const double room = vertical ? 12.0 : 26.0;
    // 40 lanes on 200 pixels have a pitch of 5; 12 / 5 = 2.4 becomes step 5, with labels 1, 5, 10,
    // 15 and so on. The lower bound of 1 keeps the step a whole number of at least 1, so the loop
    // moves on.
    const size_t step = static_cast<size_t>(niceStep(std::max(1.0, room / pitch)));
    // 1, then the multiples of step far enough from it.
    const size_t second = (step - 1) * pitch >= room ? step : 2 * step;
    for (size_t i = 0; i < n; i = (i == 0 && step > 1) ? second - 1 : i + step) {
        const double centre = start + (static_cast<double>(i) + 0.5) * pitch;
        char text[24];
        std::snprintf(text, sizeof text, "%zu", i + 1);
        if (vertical)
            pf_canvasText(canvas, at, centre + 4, text, style(10, 1.0, false, kTickInk));
        else
            pf_canvasText(canvas, centre, at, text, style(10, 0.5, false, kTickInk));
    }
}

// The colour bar's two scales, and (in the first row) what the panels show.
void legend(pf_Canvas* canvas, const pl_PictureRect& r, bool explain) {
    const char* scales[2][4] = {{"-80", "-40", "0 dB", "spectrograms"},
                                {"-60", "-30", "0 dB", "shapes, envelopes"}};
    // The label positions assume the 320-pixel bar that pl_writePicture paints at the same left
    // edge.
    for (int i = 0; i < 2; ++i) {
        const double y = r.y + 29 + 14 * i;
        pf_canvasText(canvas, r.x, y, scales[i][0], style(11, 0.0));
        pf_canvasText(canvas, r.x + 160, y, scales[i][1], style(11, 0.5));
        pf_canvasText(canvas, r.x + 320, y, scales[i][2], style(11, 1.0));
        pf_canvasText(canvas, r.x + 332, y, scales[i][3], style(11, 0.0, false, kTickInk));
    }
    if (!explain)
        return;
    const char* lines[] = {
        "Spectrograms: dB re the loudest pixel of the row's source and output;",
        "log frequency, time across.",
        "Shapes: each in dB re its own peak, on the same frequency axis.",
        "Envelopes: one lane per component in analysed order, each scaled by",
        "its shape's peak, in dB re the loudest.",
        "Plan: a lit cell joins an envelope (its row) to the shape it drives (its column).",
        "A pixel shows the largest value among the bins and frames it covers.",
    };
    double y = r.y + 70;
    for (const char* line : lines) {
        pf_canvasText(canvas, r.x, y, line, style(12));
        y += 17;
    }
}

void title(pf_Canvas* canvas, const pl_PictureRun& run) {
    const pl_PictureAxes& a = run.axes;
    char geometry[160];
    std::snprintf(geometry, sizeof geometry, "%g Hz, FFT %zu, hop %zu, %zu frames (%.2f s)",
                  a.sampleRate, a.FFTSize, a.hopSize, a.numFrames,
                  static_cast<double>(a.numFrames * a.hopSize) / a.sampleRate);
    const pf_TextStyle right = style(12, 1.0);
    const double geometryWidth = pf_canvasTextWidth(canvas, geometry, right);
    pf_canvasText(canvas, kPictureWidth - 12, 23, geometry, right);
    // The title shrinks to fit beside the geometry, down to 10 px, then is cut.
    const double room = kPictureWidth - 12 - geometryWidth - 24 - 12;
    pf_TextStyle t = style(15, 0.0, true);
    const char* text = run.title != nullptr ? run.title : "";
    const double width = pf_canvasTextWidth(canvas, text, t);
    if (width > room)
        t.size = std::max(10.0, t.size * room / width);
    // The clip does the cutting where even 10 px is too wide. It has to be lifted again, or the
    // row texts drawn next would be confined to the title strip.
    pf_canvasClip(canvas, 0, 0, 12 + room, kPictureTitleHeight);
    pf_canvasText(canvas, 12, 23, text, t);
    pf_canvasUnclip(canvas);
}

void rowText(pf_Canvas* canvas, size_t index, const pl_PictureRun& run, const BasisInUse& basis) {
    const pl_PictureRow& row = run.rows[index];
    const pl_PictureRowLayout l = pl_pictureRowLayout(index);
    const size_t columns = basis.columns;
    // Steps back from the band to the top of the row, where the headings stand.
    const int y0 = l.source.y - kBandY;
    const pl_PictureAxes& a = run.axes;
    const pf_TextStyle head = style(12, 0.0, true);
    std::string label = row.label != nullptr ? row.label : "";
    if (!label.empty())
        label += ": ";
    pf_canvasText(canvas, l.source.x, y0 + 14, (label + "source").c_str(), head);
    pf_canvasText(canvas, l.output.x, y0 + 14, (label + "output").c_str(), head);
    char shapes[64];
    std::snprintf(shapes, sizeof shapes, "%s (%zu)", row.basisIsTarget ? "target shapes" : "shapes",
                  columns);
    pf_canvasText(canvas, l.shapes.x, y0 + 14, shapes, head);
    pf_canvasText(canvas, kAxisMargin - 8, y0 + 14, "Hz", style(11, 1.0));
    char envelopes[64];
    std::snprintf(envelopes, sizeof envelopes, "envelopes (%zu, analysed order)", row.k);
    pf_canvasText(canvas, l.envelopes.x, l.envelopes.y - 5, envelopes, head);
    pf_canvasText(canvas, l.plan.x, l.plan.y + l.plan.height + 15, "plan: envelope -> shape", head);
    if (a.stack == 2)
        for (size_t s = 0; s < 2; ++s)
            for (const pl_PictureRect* r : {&l.source, &l.output}) {
                const pf_TextStyle tag = style(10, 0.0, false, 0xe8e8e8);
                pf_canvasText(canvas, r->x + 4, r->y + pl_pictureAxisTop(2, s) + 12,
                              s == 0 ? "ch 1" : "ch 2", tag);
            }
    frequencyTicks(canvas, l.source.y, a);
    timeTicks(canvas, l.source, a);
    timeTicks(canvas, l.output, a);
    timeTicks(canvas, l.envelopes, a);
    // The plan shares its vertical extent with the envelopes and its horizontal extent with the
    // shapes, so these two sets of numbers serve the neighbouring panels as well.
    itemNumbers(canvas, l.plan.y, l.plan.height, row.k, true, kAxisMargin - 4);
    itemNumbers(canvas, l.plan.x, l.plan.width, columns, false, l.plan.y - 5);
    legend(canvas, l.legend, index == 0);
}

}  // namespace

// ---- Interface ------------------------------------------------------------------
int pl_pictureHeight(size_t rows) {
    // Must agree with pl_pictureRowLayout, which places row i at the title's height plus i row
    // heights.
    return kPictureTitleHeight + static_cast<int>(rows) * kPictureRowHeight;
}

pl_PictureRowLayout pl_pictureRowLayout(size_t row) {
    const int y0 = kPictureTitleHeight + static_cast<int>(row) * kPictureRowHeight;
    // The record is filled by position, so this order has to follow its declaration: shapes,
    // source and output above, then plan, envelopes and legend below.
    return {{kAxisMargin, y0 + kBandY, kShapesWidth, kBandHeight},
            {kSpectrogramX, y0 + kBandY, kSpectrogramWidth, kBandHeight},
            {kOutputX, y0 + kBandY, kSpectrogramWidth, kBandHeight},
            {kAxisMargin, y0 + kLowerY, kShapesWidth, kLowerHeight},
            {kSpectrogramX, y0 + kLowerY, kSpectrogramWidth, kLowerHeight},
            {kOutputX, y0 + kLowerY, kSpectrogramWidth, kLowerHeight}};
}

int pl_pictureAxisRows(size_t stack) {
    // A linked pair gets (300 - 8) / 2 = 146 rows per half; the second half then starts at 146 + 8
    // = 154 and ends exactly at 300.
    return stack == 2 ? (kBandHeight - kHalfGap) / 2 : kBandHeight;
}

int pl_pictureAxisTop(size_t stack, size_t half) {
    return half == 0 ? 0 : pl_pictureAxisRows(stack) + kHalfGap;
}

const uint32_t* pl_pictureColourMap() {
    // Built on the first call and kept until the program ends, so callers may hold the pointer.
    // The language makes this initialisation happen once even if threads call together.
    static const std::array<uint32_t, 256> map = makeColourMap();
    return map.data();
}

// Prepares an empty panel: zero peaks, and the tables that map pixel rows to bins and columns to
// frames. The pl_picturePanelAdd functions then raise the peaks from the spectra, and
// pl_writePicture reads them once all frames are in.
pl_PicturePanel pl_picturePanel(const pl_PictureAxes& axes, int threads) {
    assert(axes.sampleRate > 0.0 && axes.FFTSize >= 2 && axes.hopSize >= 1 && axes.numFrames >= 1 &&
           (axes.stack == 1 || axes.stack == 2));
    pl_PicturePanel panel;
    panel.axes = axes;
    panel.threads = threads;
    panel.axisRows = static_cast<size_t>(pl_pictureAxisRows(axes.stack));
    panel.columns = kSpectrogramWidth;
    panel.peak.assign(axes.stack * panel.axisRows * panel.columns, 0.0);
    binsOfRows(axes, panel.binFirst, panel.binEnd);
    panel.frameFirst.resize(panel.columns);
    panel.frameEnd.resize(panel.columns);
    for (size_t c = 0; c < panel.columns; ++c) {
        const Span frames = itemsOfPixel(c, axes.numFrames, panel.columns);
        panel.frameFirst[c] = static_cast<uint32_t>(frames.first);
        panel.frameEnd[c] = static_cast<uint32_t>(frames.end);
    }
    return panel;
}

// Takes one block whose stride is frames. Small blocks stay on the calling thread and larger ones
// are shared out by poolBlocks. Adding the same frames again changes nothing, but calls that meet
// in a column must not run at the same time, since both update its peaks.
void pl_picturePanelAdd(pl_PicturePanel& panel, const double* block, size_t firstFrame,
                        size_t frames) {
    assert(firstFrame + frames <= panel.axes.numFrames);
    if (frames <= 8) {
        poolFewFrames(panel, block, firstFrame, frames);
        return;
    }
    poolBlocks(panel, block, frames, firstFrame, frames);
}

void pl_picturePanelAddBlocks(pl_PicturePanel& panel, const double* V, size_t frameBlock,
                              size_t firstFrame, size_t frames) {
    assert(firstFrame + frames <= panel.axes.numFrames && frameBlock >= 1);
    // With no frames the block size would become 0, and poolBlocks divides by it.
    if (frames > 0)
        poolBlocks(panel, V, std::min(frameBlock, frames), firstFrame, frames);
}

void pl_picturePanelAddSpectrogram(pl_PicturePanel& panel, const double* V, size_t frameBlock) {
    const size_t frames = panel.axes.numFrames;
    // A frameBlock of 0 means the whole spectrogram is one block, as does one that is at least as
    // long as the run.
    poolBlocks(panel, V, frameBlock == 0 || frameBlock >= frames ? frames : frameBlock, 0, frames);
}

// Paints the panels of all rows as raw pixels, then draws title, labels and ticks over them, and
// writes the PNG. Returns 0, or -1 after printing a message. The panels must already hold their
// frames.
int pl_writePicture(const char* path, const pl_PictureRun& run, const pl_Console& console) {
    assert(run.numRows >= 1);
    const pl_PictureAxes& axes = run.axes;
    std::vector<uint32_t> binFirst, binEnd;
    binsOfRows(axes, binFirst, binEnd);
    pf_CanvasPtr canvas = pf_canvasCreate(kPictureWidth, pl_pictureHeight(run.numRows), kPage);
    int reason = 0;
    if (canvas) {
        Pixels px;
        px.data = pf_canvasPixels(canvas.get(), &px.stride);
        for (size_t i = 0; i < run.numRows; ++i) {
            const pl_PictureRow& row = run.rows[i];
            assert(row.source != nullptr && row.output != nullptr && row.W != nullptr &&
                   row.H != nullptr && row.k >= 1);
            const pl_PicturePanel& source = *row.source;
            // The shapes are painted with the bin tables of the run's axes and the envelopes with
            // the source panel's frame columns, so the panels have to share the run's geometry for
            // the pictures to line up.
            assert(source.axes.FFTSize == axes.FFTSize && source.axes.stack == axes.stack &&
                   source.axes.numFrames == axes.numFrames &&
                   row.output->axes.numFrames == axes.numFrames);
            const pl_PictureRowLayout l = pl_pictureRowLayout(i);
            // Source and output share one reference, so a change in loudness stays visible: an
            // output peaking at half the source's level tops out at about -6 dB.
            const double ref = std::max(largest(source.peak), largest(row.output->peak));
            paintSpectrogram(px, l.source, source, ref);
            paintSpectrogram(px, l.output, *row.output, ref);
            const BasisInUse basis = basisOf(row);
            paintShapes(px, l.shapes, axes, basis, binFirst, binEnd);
            paintEnvelopes(px, l.envelopes, source, row);
            paintPlan(px, l.plan, row, basis.columns);
            paintColourBar(px, l.legend.x, l.legend.y + 4, 320, 12);
        }
        // Direct pixel writing ends here, before the first text call, so that labels and ticks lie
        // on top of the painted panels.
        pf_canvasPixelsDone(canvas.get());
        title(canvas.get(), run);
        for (size_t i = 0; i < run.numRows; ++i)
            rowText(canvas.get(), i, run, basisOf(run.rows[i]));
        reason = pf_canvasWritePng(canvas.get(), path);
        if (reason == 0)
            return 0;
    }
    // Reached when the canvas could not be made, with reason still 0, or when writing the PNG gave
    // a non-zero reason.
    pl_print(console, "Error: could not write picture %s.\n", path);
    pf_reportFileError(path, reason);
    return -1;
}
