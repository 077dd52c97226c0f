// Writes a stereo 16-bit test sound of the given length for the end-to-end
// benchmark: plucked harmonic notes with a little noise, different in each
// channel. Usage: make_input SECONDS RATE PATH
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>
#include "ko_wavio.h"

// Synthesises both channels in memory, one after the other from a single seeded generator, then
// writes them in one call. The same arguments give the same notes, while the noise differs between
// channels because the second continues the random sequence.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_input SECONDS RATE PATH\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const double rate = std::atof(argv[2]);
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<double> channels[2] = {std::vector<double>(frames), std::vector<double>(frames)};
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    const double notes[] = {220.0, 277.18, 329.63, 440.0, 392.0, 293.66};
    for (int c = 0; c < 2; ++c) {
        for (size_t f = 0; f < frames; ++f) {
            const double t = static_cast<double>(f) / rate;
            // Three notes a second: t = 0.4 gives note 1, about 0.067 s into its decay.
            const int note = static_cast<int>(t * 3.0);
            const double local = std::fmod(t, 1.0 / 3.0);
            // The second channel plays two notes ahead, 329.63 against 220 at the start.
            const double base = notes[(note + 2 * c) % 6];
            double v = 0.0;
            for (int h = 1; h <= 5; ++h)
                v += std::sin(2.0 * M_PI * base * h * t) / h;
            // The five harmonics sum to at most 2.283, so a sample stays below 0.7.
            channels[c][f] = 0.3 * std::exp(-5.0 * local) * v + 0.01 * noise(gen);
        }
    }
    AudioStreamBasicDescription d{};
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    // Two channels of two bytes each.
    d.mBytesPerPacket = 4;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = 4;
    d.mChannelsPerFrame = 2;
    d.mBitsPerChannel = 16;
    return ko_wavwriteOSX(argv[3], channels[0].data(), channels[1].data(), static_cast<int>(frames),
                          d) == 0
               ? 0
               : 1;
}
