// The audition page's data, part by part, against expectations computed
// here: the level scale at its boundaries, the thumbnails' bands, the
// facts of hand-made factors (one tone a shape, known envelopes), the
// spectrogram bytes of a known panel, base64's test vectors, the escaping,
// the page assembled from the embedded files, and which folders the page
// may replace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "pl_audition.h"
#include "test_run.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

fs::path sourceFolder() {
    return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// The level of L dB below the reference.
double below(double db) {
    return std::pow(10.0, -db / 20.0);
}

TEST(AuditionLevel, TheScaleAndItsEnds) {
    struct Case {
        double m, reference;
        int value;
    };
    // floor(256 (1 + L / 60)): 255 at the reference and above, 0 from
    // -60 dB down; value v from L = 60 (v / 256 - 1) on.
    const double step = 60.0 / 256.0;
    const Case cases[] = {
        {1.0, 1.0, 255},
        {4.0, 1.0, 255},
        {below(60.0 - step * 1.0001), 1.0, 1},
        {below(60.0 - step * 0.9999), 1.0, 0},
        {below(60.0), 1.0, 0},
        {below(90.0), 1.0, 0},
        {below(30.0), 1.0, 128},
        {below(30.0 + 1e-9), 1.0, 127},
        {below(step * 0.999), 1.0, 255},
        {below(step * 1.001), 1.0, 254},
        {0.0, 1.0, 0},
        {0.5, 0.0, 0},
        {std::nan(""), 1.0, 0},
        {-1.0, 1.0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pl_auditionLevel(c.m, c.reference, 60.0), c.value) << c.m;
    // The spectrograms' 80 dB.
    EXPECT_EQ(pl_auditionLevel(below(40.0), 1.0, 80.0), 128);
    EXPECT_EQ(pl_auditionLevel(below(80.0), 1.0, 80.0), 0);
}

// The band of bin b: [(b - 1/2), (b + 1/2)) bins.
bool overlaps(double lo, double hi, size_t b, double binHz) {
    return (static_cast<double>(b) - 0.5) * binHz < hi &&
           (static_cast<double>(b) + 0.5) * binHz > lo;
}

TEST(AuditionThumbnails, EachPointHoldsTheBinsWhoseBandsMeetIt) {
    struct Case {
        double rate;
        size_t fft;
    };
    for (const Case c : {Case{22050, 2048}, Case{44100, 4096}, Case{8000, 1024}, Case{8000, 64}}) {
        const size_t P = 64;
        const std::vector<pl_BinSpan> spans = pl_thumbnailBins(c.rate, c.fft, P);
        ASSERT_EQ(spans.size(), P);
        const double binHz = c.rate / static_cast<double>(c.fft);
        const double fHigh = c.rate / 2;
        const double fLow = std::min(std::max(40.0, binHz), fHigh / 2);
        const size_t numBins = c.fft / 2 + 1;
        for (size_t j = 0; j < P; ++j) {
            // Point j: u in [j, j + 1) with u = 64 ln(f / fLow) / ln(fHigh / fLow).
            const double lo = fLow * std::pow(fHigh / fLow, static_cast<double>(j) / P);
            const double hi = fLow * std::pow(fHigh / fLow, static_cast<double>(j + 1) / P);
            ASSERT_LT(spans[j].first, spans[j].end) << j;
            ASSERT_LE(spans[j].end, numBins);
            for (size_t b = 0; b < numBins; ++b) {
                const bool taken = b >= spans[j].first && b < spans[j].end;
                EXPECT_EQ(taken, overlaps(lo, hi, b, binHz))
                    << c.rate << " Hz, " << c.fft << " points: point " << j << ", bin " << b;
            }
        }
        EXPECT_EQ(spans[P - 1].end, numBins);
    }
}

// Shapes of one tone each (bin bins[i] with value peaks[i]), H given.
struct Tones {
    size_t numBins = 1025, k = 0, frames = 0;
    std::vector<double> W, H, W2;
};
Tones tones(const std::vector<size_t>& bins, const std::vector<double>& peaks, size_t frames) {
    Tones t;
    t.k = bins.size();
    t.frames = frames;
    t.W.assign(t.numBins * t.k, 0.0);
    t.H.assign(t.k * frames, 0.0);
    for (size_t i = 0; i < t.k; ++i)
        t.W[bins[i] * t.k + i] = peaks[i];
    return t;
}

TEST(AuditionComponents, ToneShapesPeakAtTheirFrequency) {
    const double rate = 22050;
    const size_t fft = 2048;
    const double binHz = rate / fft;
    // 220, 1000 and 5000 Hz near enough, the second half as loud.
    const std::vector<size_t> bins = {20, 93, 464};
    Tones t = tones(bins, {1.0, 0.5, 0.25}, 200);
    // Envelopes: component 1 in the first half, 2 in the second, 3 all
    // along at a quarter.
    for (size_t f = 0; f < 200; ++f) {
        t.H[0 * 200 + f] = f < 100 ? 2.0 : 0.0;
        t.H[1 * 200 + f] = f >= 100 ? 1.0 : 0.0;
        t.H[2 * 200 + f] = 0.25;
    }
    pl_AuditionFactors f;
    f.W[0] = t.W.data();
    f.numBins = t.numBins;
    f.columns = t.k;
    f.H = t.H.data();
    f.numFrames = t.frames;
    const std::vector<pl_AuditionComponent> c = pl_describeComponents(f, rate, fft);
    ASSERT_EQ(c.size(), 3u);
    const double fLow = 40.0, fHigh = rate / 2;
    // The energies: (Σ W²)(Σ H²) by hand.
    const double E[3] = {1.0 * (100 * 4.0), 0.25 * 100, 0.0625 * (200 * 0.0625)};
    const double total = E[0] + E[1] + E[2];
    double shares = 0.0;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c[i].number, static_cast<int>(i) + 1);
        EXPECT_NEAR(c[i].centroidHz, static_cast<double>(bins[i]) * binHz, 1e-9);
        EXPECT_NEAR(c[i].energyShare, E[i] / total, 1e-12);
        shares += c[i].energyShare;
        ASSERT_EQ(c[i].shape.size(), 1u);
        ASSERT_EQ(c[i].shape[0].size(), 64u);
        // The tone's point holds its own peak (255); every other point is
        // empty.
        const double fTone = static_cast<double>(bins[i]) * binHz;
        const int point =
            static_cast<int>(std::floor(64 * std::log(fTone / fLow) / std::log(fHigh / fLow)));
        for (int j = 0; j < 64; ++j) {
            if (c[i].shape[0][static_cast<size_t>(j)] != 0) {
                EXPECT_LE(std::abs(j - point), 1) << "point " << j;
            }
        }
        EXPECT_EQ(c[i].shape[0][static_cast<size_t>(point)], 255);
        ASSERT_EQ(c[i].envelope.size(), 128u);
    }
    EXPECT_NEAR(shares, 1.0, 1e-12);
    // Envelopes scaled by their shapes' peaks: 2, 0.5 and 0.0625; the
    // largest (component 1's) is the reference.
    EXPECT_EQ(c[0].envelope[0], 255);
    EXPECT_EQ(c[0].envelope[127], 0);
    EXPECT_EQ(c[1].envelope[0], 0);
    EXPECT_EQ(c[1].envelope[127], pl_auditionLevel(0.5, 2.0, 60.0));
    EXPECT_EQ(c[1].envelope[127], 204);  // -12.04 dB: floor(256 x 0.7993)
    EXPECT_EQ(c[2].envelope[64], pl_auditionLevel(0.0625, 2.0, 60.0));
    // Points 63 and 64 of 128 over 200 frames: frames 98-99 and 100-101.
    EXPECT_EQ(c[0].envelope[63], 255);
    EXPECT_EQ(c[0].envelope[64], 0);
}

TEST(AuditionComponents, LinkedHalvesAndEmptyShapes) {
    const double rate = 8000;
    const size_t fft = 1024;
    const double binHz = rate / fft;
    Tones t = tones({40, 100}, {1.0, 1.0}, 50);
    // Half 2: shape 1 a tenth as loud at another bin; shape 2 silent.
    t.W2.assign(t.numBins * 2, 0.0);
    t.W2[200 * 2 + 0] = 0.1;
    std::fill(t.H.begin(), t.H.end(), 1.0);
    // A third, all-zero shape.
    pl_AuditionFactors f;
    std::vector<double> W1(t.numBins * 3, 0.0), W2(t.numBins * 3, 0.0), H(3 * 50, 1.0);
    for (size_t b = 0; b < t.numBins; ++b) {
        W1[b * 3 + 0] = t.W[b * 2 + 0];
        W1[b * 3 + 1] = t.W[b * 2 + 1];
        W2[b * 3 + 0] = t.W2[b * 2 + 0];
    }
    f.W[0] = W1.data();
    f.W[1] = W2.data();
    f.halves = 2;
    f.numBins = t.numBins;
    f.columns = 3;
    f.H = H.data();
    f.numFrames = 50;
    const std::vector<pl_AuditionComponent> c = pl_describeComponents(f, rate, fft);
    ASSERT_EQ(c.size(), 3u);
    // The centroid of the halves added: (40 + 0.1 * 200) / 1.1 bins.
    EXPECT_NEAR(c[0].centroidHz, (40.0 + 0.1 * 200.0) / 1.1 * binHz, 1e-9);
    ASSERT_EQ(c[0].shape.size(), 2u);
    // The quieter half against the shape's own peak: -20 dB.
    uint8_t loudest[2] = {0, 0};
    for (size_t h = 0; h < 2; ++h) {
        for (uint8_t v : c[0].shape[h])
            loudest[h] = std::max(loudest[h], v);
    }
    EXPECT_EQ(loudest[0], 255);
    EXPECT_EQ(loudest[1], pl_auditionLevel(0.1, 1.0, 60.0));
    EXPECT_EQ(loudest[1], 170);
    // Energies over both halves: 1.01 * 50, 1 * 50, 0.
    EXPECT_NEAR(c[0].energyShare, 1.01 / 2.01, 1e-12);
    EXPECT_NEAR(c[1].energyShare, 1.0 / 2.01, 1e-12);
    EXPECT_EQ(c[2].energyShare, 0.0);
    EXPECT_TRUE(std::isnan(c[2].centroidHz));
    for (const std::vector<uint8_t>& half : c[2].shape)
        EXPECT_EQ(half, std::vector<uint8_t>(64, 0));
    EXPECT_EQ(c[2].envelope, std::vector<uint8_t>(128, 0));
    // Fewer frames than points: each point shows a frame.
    EXPECT_EQ(c[1].envelope, std::vector<uint8_t>(128, 255));

    // Nothing at all: no share is anything but 0; target shapes have no
    // envelope.
    std::vector<double> zeros(t.numBins * 2, 0.0), zeroH(2 * 50, 0.0);
    pl_AuditionFactors none;
    none.W[0] = zeros.data();
    none.numBins = t.numBins;
    none.columns = 2;
    none.H = zeroH.data();
    none.numFrames = 50;
    for (const pl_AuditionComponent& x : pl_describeComponents(none, rate, fft))
        EXPECT_EQ(x.energyShare, 0.0);
    none.H = nullptr;
    for (const pl_AuditionComponent& x : pl_describeComponents(none, rate, fft))
        EXPECT_TRUE(x.envelope.empty());
}

TEST(AuditionSpectrogram, BytesRowByRowAndOneColumnPerFrameWhenFew) {
    for (const size_t frames : {size_t{100}, size_t{639}, size_t{640}, size_t{2000}}) {
        SCOPED_TRACE(frames);
        const pl_PictureAxes axes{8000.0, 256, 64, frames, 1};
        pl_PicturePanel panel = pl_picturePanel(axes, 1);
        // Frame t: magnitude (t + 1) in every bin, and 0 in bin 0 ... up to
        // the first rows' bins: a known level per column.
        const size_t numBins = 129;
        std::vector<double> V(numBins * frames);
        for (size_t b = 0; b < numBins; ++b) {
            for (size_t t = 0; t < frames; ++t)
                V[b * frames + t] = static_cast<double>(t + 1);
        }
        pl_picturePanelAddSpectrogram(panel, V.data(), 0);
        EXPECT_EQ(pl_panelPeak(panel), static_cast<double>(frames));
        size_t columns = 0;
        const double reference = 2.0 * static_cast<double>(frames);
        const std::string bytes = pl_spectrogramBytes(panel, reference, &columns);
        const size_t wanted = std::min<size_t>(frames, 640);
        ASSERT_EQ(columns, wanted);
        ASSERT_EQ(bytes.size(), panel.axisRows * columns);
        for (size_t r = 0; r < panel.axisRows; r += 37) {
            for (size_t p = 0; p < columns; ++p) {
                // The loudest frame of the column: the last one it spans.
                const size_t last =
                    frames < 640 ? p : std::max((p + 1) * frames / 640, p * frames / 640 + 1) - 1;
                ASSERT_EQ(static_cast<uint8_t>(bytes[r * columns + p]),
                          pl_auditionLevel(static_cast<double>(last + 1), reference, 80.0))
                    << "row " << r << " column " << p;
            }
        }
    }
}

// Rows made on the panel's threads: each row's bytes its own pixels',
// whatever the threads, on a panel whose every pixel differs.
TEST(AuditionSpectrogram, BytesTheSameOnTheThreadsOfThePanel) {
    const pl_PictureAxes axes{8000.0, 256, 64, 300, 1};
    for (const int threads : {1, 3, 16}) {
        SCOPED_TRACE(threads);
        pl_PicturePanel panel = pl_picturePanel(axes, threads);
        const size_t C = panel.columns;
        for (size_t i = 0; i < panel.peak.size(); ++i)
            panel.peak[i] = 1.0 + static_cast<double>((i * 7919) % 1000);
        size_t columns = 0;
        const std::string bytes = pl_spectrogramBytes(panel, 1000.0, &columns);
        ASSERT_EQ(columns, 300u);
        for (size_t r = 0; r < panel.axisRows; ++r) {
            for (size_t p = 0; p < columns; ++p) {
                const size_t column = (p * C + 299) / 300;
                const double m = 1.0 + static_cast<double>(((r * C + column) * 7919) % 1000);
                ASSERT_EQ(static_cast<uint8_t>(bytes[r * columns + p]),
                          pl_auditionLevel(m, 1000.0, 80.0))
                    << "row " << r << " column " << p;
            }
        }
    }
}

TEST(AuditionText, Base64TestVectorsAndEscapes) {
    const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"},
                                                           {std::string("\0\xff\xfe", 3), "AP/+"}};
    for (const auto& [in, out] : vectors)
        EXPECT_EQ(pl_base64(in), out) << in;
    EXPECT_EQ(pl_escapeAuditionData(R"({"a":"</script><b>&amp;"})"),
              R"({"a":"\u003c/script\u003e\u003cb\u003e\u0026amp;"})");
    EXPECT_EQ(pl_escapeAuditionData("plain \"text\" \\u0041"), "plain \"text\" \\u0041");
}

TEST(AuditionText, ThePageIsTheTemplateWithTheEmbeddedFiles) {
    const fs::path dir = sourceFolder() / "src" / "audition";
    const std::string html = readFile((dir / "page.html").string());
    const std::string css = readFile((dir / "audition.css").string());
    const std::string js = readFile((dir / "audition.js").string());
    const std::string data = R"({"plomert_audition":1,"x":"@@PLOMERT_SCRIPT@@"})";
    const std::string page = pl_assembleAuditionPage(data);
    // Split where the markers stood, the texts joined in, nothing searched.
    std::string expected = html;
    const char* markers[] = {"@@PLOMERT_STYLE@@", "@@PLOMERT_DATA@@", "@@PLOMERT_SCRIPT@@"};
    const std::string texts[] = {css, data, js};
    size_t from = 0;
    for (int m = 0; m < 3; ++m) {
        const size_t at = expected.find(markers[m], from);
        ASSERT_NE(at, std::string::npos);
        expected.replace(at, std::strlen(markers[m]), texts[m]);
        from = at + texts[m].size();
    }
    EXPECT_EQ(page, expected);
    EXPECT_NE(page.find("<script type=\"application/json\" id=\"run\">\n" + data + "\n</script>"),
              std::string::npos);
}

TEST(AuditionFolder, WhatThePageMayReplace) {
    TempDir dir;
    auto check = [&](const std::string& name, std::string* entry = nullptr) {
        std::string found;
        const int reason = pl_checkAuditionFolder(dir.file(name).c_str(), &found);
        if (entry != nullptr)
            *entry = found;
        return reason;
    };
    std::string entry;
    EXPECT_EQ(check("new"), 0) << "missing, in a folder we may write";
    EXPECT_EQ(check("new/"), 0);
    EXPECT_EQ(check("missing/new"), ENOENT);
    writeFile(dir.file("file"), "x");
    EXPECT_EQ(check("file"), ENOTDIR);
    EXPECT_EQ(check("file/new"), ENOTDIR);
    fs::create_directory(dir.file("empty"));
    EXPECT_EQ(check("empty"), 0);

    // A page's folder, with every name a page may hold.
    const std::string page = dir.file("page");
    fs::create_directories(page + "/sounds");
    writeFile(page + "/index.html", "<html>");
    for (const char* name : {"source.wav", "target.flac", "output_1.wav", "output_12.flac",
                             "comp1_chan1.wav", "comp30_chan2.wav", "comp7_linked.flac"})
        writeFile(page + "/sounds/" + name, "x");
    EXPECT_EQ(check("page"), 0);
    EXPECT_EQ(check("page/"), 0);
    fs::create_directory_symlink(page, dir.file("link"));
    EXPECT_EQ(check("link"), 0) << "a link to a page's folder: the folder is replaced";

    // Every other name is refused, with its name.
    struct Case {
        const char* name;
        bool folder;
    };
    for (const Case c :
         {Case{"notes.txt", false}, Case{"sounds/comp0_chan1.wav", false},
          Case{"sounds/comp1_chan3.wav", false}, Case{"sounds/comp01_chan1.wav", false},
          Case{"sounds/output_.wav", false}, Case{"sounds/source.mp3", false},
          Case{"sounds/.plomert-abcdef", false}, Case{"sounds/more", true}, Case{"other", true}}) {
        SCOPED_TRACE(c.name);
        const std::string path = page + "/" + c.name;
        if (c.folder)
            fs::create_directory(path);
        else
            writeFile(path, "x");
        EXPECT_EQ(check("page", &entry), kNotAuditionFolder);
        EXPECT_EQ(entry, c.name);
        fs::remove(path);
        EXPECT_EQ(check("page"), 0);
    }
    // index.html must be a file, sounds a folder.
    fs::remove(page + "/index.html");
    fs::create_directory(page + "/index.html");
    EXPECT_EQ(check("page", &entry), kNotAuditionFolder);
    EXPECT_EQ(entry, "index.html");
}

// A page the run did not finish goes with its stage, whatever it holds.
TEST(AuditionFolder, AnUnfinishedPageGoes) {
    TempDir dir;
    fs::create_directory(dir.file("page"));
    writeFile(dir.file("page/index.html"), "older");
    {
        pl_Audition audition;
        ASSERT_EQ(pf_createNewFolder(dir.file("page").c_str(), &audition.folder), 0);
        fs::create_directory(audition.folder.temporary + "/sounds");
        writeFile(audition.folder.temporary + "/sounds/source.wav", "x");
        EXPECT_EQ(testutil::listing(dir.path()).size(), 2u);
    }
    EXPECT_EQ(testutil::listing(dir.path()), std::set<std::string>{"page"});
    EXPECT_EQ(readFile(dir.file("page/index.html")), "older");
}

}  // namespace
