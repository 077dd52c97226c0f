// Times the picture of a 600 s stereo run at 44.1 kHz with the defaults
// (FFT 4096, hop 1024: 2049 bins x 25800 frames, k = 30): pooling the
// source and output spectrograms of both channels (whole row-major, in the
// factorisation's 32-frame blocks, and one frame at a time), then drawing
// and writing the PNG. Usage: picture_rate [OUT.png]
// Prints: "pool_whole_s A pool_blocked_s B pool_frames_s C draw_s D threads N".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "pl_picture.h"
#include "pf_threads.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Values spread over some 60 dB, cheap to make.
void fill(std::vector<double>& values, uint64_t seed) {
    for (double& v : values) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        v = 1e-3 + static_cast<double>(seed >> 40) / static_cast<double>(1u << 24);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* out = argc > 1 ? argv[1] : "/tmp/picture_rate.png";
    const size_t numBins = 2049, numFrames = 25800, k = 30;
    const pl_PictureAxes axes{44100.0, 4096, 1024, numFrames, 1};
    // One spectrogram-sized buffer read as all four spectrograms.
    std::vector<double> V(numBins * numFrames);
    fill(V, 1);
    std::vector<pl_PicturePanel> panels(4, pl_picturePanel(axes, pf_threadCount()));

    auto start = std::chrono::steady_clock::now();
    for (pl_PicturePanel& p : panels)
        pl_picturePanelAddSpectrogram(p, V.data(), 0);
    const double whole = seconds(start);

    panels.assign(4, pl_picturePanel(axes, pf_threadCount()));
    start = std::chrono::steady_clock::now();
    for (pl_PicturePanel& p : panels)
        pl_picturePanelAddSpectrogram(p, V.data(), 32);
    const double blocked = seconds(start);

    panels.assign(4, pl_picturePanel(axes, pf_threadCount()));
    start = std::chrono::steady_clock::now();
    for (pl_PicturePanel& p : panels)
        for (size_t t = 0; t < numFrames; ++t)
            pl_picturePanelAdd(p, V.data() + t * numBins, t, 1);
    const double frames = seconds(start);

    std::vector<double> W(numBins * k), H(k * numFrames);
    fill(W, 2);
    fill(H, 3);
    std::vector<uint64_t> basisIndex(k), activationIndex(k);
    for (size_t i = 0; i < k; ++i) {
        basisIndex[i] = i;
        activationIndex[i] = (i * 7) % k;
    }
    pl_PictureRow rows[2];
    const char* labels[2] = {"channel 1", "channel 2"};
    for (size_t c = 0; c < 2; ++c) {
        rows[c].label = labels[c];
        rows[c].source = &panels[2 * c];
        rows[c].output = &panels[2 * c + 1];
        rows[c].W = W.data();
        rows[c].H = H.data();
        rows[c].k = k;
        rows[c].basisIndex = basisIndex.data();
        rows[c].activationIndex = activationIndex.data();
        rows[c].planSize = k;
    }
    pl_PictureRun run;
    run.title = "in600.wav  scramble  k=30  window 0.08 s  overlap 0.75";
    run.axes = axes;
    run.rows = rows;
    run.numRows = 2;
    start = std::chrono::steady_clock::now();
    if (pl_writePicture(out, run) != 0)
        return 1;
    const double draw = seconds(start);
    std::printf("pool_whole_s %.3f pool_blocked_s %.3f pool_frames_s %.3f draw_s %.3f threads %d\n",
                whole, blocked, frames, draw, pf_threadCount());
    return 0;
}
