// A picture of one run in one PNG file: for every channel (or linked pair) a
// row of panels showing the source's spectrogram, the spectral shapes, the
// envelopes, the plan that joins them and the output's spectrogram.
//
// Layout (pixels; x to the right, y down). The picture is kPictureWidth wide
// and pl_pictureHeight(rows) high: a title band of kPictureTitleHeight, then
// kPictureRowHeight per row. In a row, the top band holds, left to right,
// the shapes (one vertical strip per basis column), the source spectrogram
// and the output spectrogram, all on one log-frequency axis; below the
// shapes sits the plan (rows: envelopes, columns: shapes), beside it the
// envelopes (one lane per row of H, time across, on the source's time axis),
// and below the output a legend. A linked pair splits the frequency band
// into two halves, channel 1 above channel 2, each with the full axis.
//
// Frequency axis: a band of P pixel rows spans fLow = max(40 Hz,
// sampleRate / FFTSize), at most fHigh / 2, to fHigh = sampleRate / 2 on a
// log scale; pixel row y (0 at the top) spans u in [P-1-y, P-y) with
// u(f) = P ln(f / fLow) / ln(fHigh / fLow). A pixel row shows the largest
// magnitude among the bins whose band (centre b sampleRate / FFTSize, half
// a bin either side) overlaps its own. Time and indices: n items over w
// pixels, pixel p shows items floor(p n / w) <= i < max(floor((p+1) n / w),
// floor(p n / w) + 1), the largest value among them; frame t is drawn at
// its start t hop / sampleRate. So any length draws in the same time and
// little memory.
//
// Colours: one perceptual map of 256 entries, dark to light. Spectrograms
// span 80 dB below the largest pixel of the row's two panels; each shape 60
// dB below its own peak; the envelopes 60 dB below the largest of them once
// each is scaled by its shape's peak (so a quiet component looks quiet).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pl_console.h"

inline constexpr int kPictureWidth = 1600;
inline constexpr int kPictureTitleHeight = 36;
inline constexpr int kPictureRowHeight = 588;

// kPictureTitleHeight + rows * kPictureRowHeight.
int pl_pictureHeight(size_t rows);

struct pl_PictureRect {
    int x, y, width, height;
};
struct pl_PictureRowLayout {
    pl_PictureRect shapes, source, output;  // the frequency band
    pl_PictureRect plan, envelopes, legend;
};
// Where the panels of row `row` (0 first) sit in the picture.
pl_PictureRowLayout pl_pictureRowLayout(size_t row);
// Pixel rows of one frequency axis, and the first pixel row of half `half`
// within the band: the whole band for stack 1, two halves with a gap for 2.
int pl_pictureAxisRows(size_t stack);
int pl_pictureAxisTop(size_t stack, size_t half);

// The colour map: 256 entries 0xRRGGBB, from the darkest (the bottom of a
// panel's range and below) to the lightest (0 dB), interpolated in CIELAB between ten published
// samples of the magma map.
const uint32_t* pl_pictureColourMap();

// The geometry every panel of a run shares.
struct pl_PictureAxes {
    double sampleRate = 0.0;
    size_t FFTSize = 0;  // numBins = FFTSize / 2 + 1 per channel
    size_t hopSize = 0;
    size_t numFrames = 0;
    size_t stack = 1;  // 2: a linked pair, spectra of 2 * numBins rows, channel 1's first
};

// A magnitude spectrogram pooled to the pixels of a spectrogram panel: the
// peak magnitude per pixel, filled a block of frames at a time, so the
// caller may hand over frames as it makes them and never hold the whole
// spectrogram. Pooling takes the maximum, so the order of blocks and the
// number of threads never change the result.
struct pl_PicturePanel {
    pl_PictureAxes axes;
    int threads = 1;  // the team that pools into it; never changes a pixel
    size_t axisRows = 0, columns = 0;
    std::vector<double> peak;  // stack x axisRows x columns, row 0 the top (fHigh)
    // Bins [binFirst[r], binEnd[r]) of pixel row r, frames of each column.
    std::vector<uint32_t> binFirst, binEnd, frameFirst, frameEnd;
};
// An empty panel (every pixel 0) for spectrograms of these axes, pooled on
// up to `threads` threads.
pl_PicturePanel pl_picturePanel(const pl_PictureAxes& axes, int threads = 1);
// Pools frames [firstFrame, firstFrame + frames) of every bin from block,
// which holds bin b, frame firstFrame + j at b * frames + j for the
// stack * numBins bins. A whole row-major spectrogram is one block of all
// frames; a single frame is a block of one.
void pl_picturePanelAdd(pl_PicturePanel& panel, const double* block, size_t firstFrame,
                        size_t frames);
// Pools frames [firstFrame, firstFrame + frames) from V, laid out in blocks
// of frameBlock frames (block f holds frames firstFrame + f * frameBlock
// ... of every bin, bin after bin), on the panel's threads.
void pl_picturePanelAddBlocks(pl_PicturePanel& panel, const double* V, size_t frameBlock,
                              size_t firstFrame, size_t frames);
// Pools a whole spectrogram laid out in blocks of frameBlock frames (block f
// holds frames [f * frameBlock, ...) of every bin, bin after bin); a
// frameBlock of 0 or of numFrames or more means row-major.
void pl_picturePanelAddSpectrogram(pl_PicturePanel& panel, const double* V, size_t frameBlock);

// One row of panels: a channel, or a linked pair (axes.stack 2).
struct pl_PictureRow {
    const char* label = "";  // e.g. "channel 1"
    const pl_PicturePanel* source = nullptr;
    const pl_PicturePanel* output = nullptr;
    // The factorisation, row-major: W (stack * numBins x k), H (k x numFrames).
    const double* W = nullptr;
    const double* H = nullptr;
    size_t k = 0;
    // The plan: entry i drives column basisIndex[i] of the basis in use with
    // row activationIndex[i] of H.
    const uint64_t* basisIndex = nullptr;
    const uint64_t* activationIndex = nullptr;
    size_t planSize = 0;
    // The basis in use (stack * numBins x basisColumns): W itself (basis
    // null), or the target's after cross-synthesis. The shapes drawn are
    // its columns.
    const double* basis = nullptr;
    size_t basisColumns = 0;
    bool basisIsTarget = false;
};

struct pl_PictureRun {
    const char* title = "";  // one line: the file name and the settings
    pl_PictureAxes axes;
    const pl_PictureRow* rows = nullptr;
    size_t numRows = 0;
};

// Draws the run and writes it to path as PNG (through a temporary renamed
// over path). 0, or -1 after printing "Error: could not write picture
// <path>." on console (the reason on standard error). The bytes depend only
// on the run, not on the number of threads.
[[nodiscard]] int pl_writePicture(const char* path, const pl_PictureRun& run,
                                  const pl_Console& console = pl_standardConsole());
