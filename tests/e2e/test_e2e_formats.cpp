// End-to-end runs with the options of the files a run writes: the output
// container (--format), the run summary (--summary), and the warning of
// --level source when the peak rule holds a file below the source's level.
// Every file is read back with libsndfile and measured here.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "pf_vdsp.h"
#include "test_pcm.h"
#include "test_run.h"
#include "test_sound.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::afterBanner;
using testutil::readFile;
using testutil::readSound;
using testutil::RunResult;
using testutil::runTool;
using testutil::SoundFile;
using testutil::TempDir;

constexpr uint32_t kRate = 8000;

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

RunResult run(const std::vector<std::string>& args, const TempDir& dir) {
    RunResult r = runTool(args, dir.path());
    EXPECT_EQ(r.status, 0) << testutil::joinedArgs(args) << "\n" << r.out;
    return r;
}

// A stereo fixture whose channels differ in content and level (channel 2 at
// about half the level of channel 1), or a mono one; gain scales both.
std::vector<int16_t> fixture(uint16_t channels, double seconds, double gain = 1.0) {
    std::vector<int16_t> s = testutil::testSound(kRate, channels, seconds);
    for (size_t i = 0; i < s.size(); ++i) {
        const double g = channels == 2 && i % 2 == 1 ? 0.5 * gain : gain;
        s[i] = static_cast<int16_t>(std::clamp<long>(std::lround(s[i] * g), -32767, 32767));
    }
    return s;
}

// Every file below dir, by path relative to it.
std::set<std::string> filesBelow(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file())
            names.insert(fs::relative(e.path(), dir).string());
    }
    return names;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct Format {
    const char* name;  // the --format value and the component files' extension
    int major;
};
const Format kFormats[] = {{"wav", SF_FORMAT_WAV},
                           {"flac", SF_FORMAT_FLAC},
                           {"aiff", SF_FORMAT_AIFF},
                           {"caf", SF_FORMAT_CAF}};

// ---- --format -----------------------------------------------------------------------

// Each container holds exactly the samples of the WAVE run, at 16 and 24
// bits, for a stereo source whose channels differ; the transcript is the
// WAVE run's.
TEST(E2eFormat, EachContainerHoldsTheSamplesOfTheWaveRun) {
    TempDir dir;
    const std::vector<int16_t> s = fixture(2, 0.8);
    testutil::writeWav16(dir.file("in.wav"), kRate, 2, s);
    for (const char* bits : {"16", "24"}) {
        const std::vector<std::string> args = {"-i", "in.wav", "-k", "3", "--bits", bits};
        const RunResult ref = run(with(args, {"-o", "ref.wav"}), dir);
        const SoundFile wave = readSound(dir.file("ref.wav"));
        ASSERT_TRUE(wave.ok);
        ASSERT_EQ(wave.frames, static_cast<int64_t>(s.size() / 2));
        // The channels of the output differ, as the source's do.
        double level[2] = {0, 0};
        for (size_t i = 0; i < wave.samples.size(); ++i)
            level[i % 2] += std::fabs(wave.samples[i]);
        EXPECT_GT(level[0], 1.5 * level[1]);
        for (const Format& f : kFormats) {
            SCOPED_TRACE(std::string(f.name) + " at " + bits);
            const std::string name = std::string("o.") + f.name;
            const RunResult r = run(with(args, {"--format", f.name, "-o", name}), dir);
            EXPECT_EQ(afterBanner(r.out), replaced(afterBanner(ref.out), "ref.wav", name));
            const SoundFile got = readSound(dir.file(name));
            ASSERT_TRUE(got.ok);
            EXPECT_EQ(got.major, f.major);
            EXPECT_EQ(got.bits, std::stoi(bits));
            EXPECT_EQ(got.channels, 2);
            EXPECT_EQ(got.rate, static_cast<int>(kRate));
            EXPECT_EQ(got.frames, wave.frames);
            EXPECT_EQ(got.samples, wave.samples);
        }
        EXPECT_EQ(readFile(dir.file("o.wav")), readFile(dir.file("ref.wav")));
    }
}

// --format auto takes the container from the output's extension in either
// case, WAVE for any other; without --format every name gets WAVE, byte for
// byte the default run's file.
TEST(E2eFormat, AutoFollowsTheExtension) {
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), kRate, 1, fixture(1, 0.5));
    const std::vector<std::string> args = {"-i", "in.wav", "-k", "2"};
    run(with(args, {"-o", "ref.wav"}), dir);
    const std::string wave = readFile(dir.file("ref.wav"));
    struct Case {
        const char* output;
        int major;
    };
    const Case cases[] = {
        {"a.FLAC", SF_FORMAT_FLAC},    {"b.flac", SF_FORMAT_FLAC},     {"c.aif", SF_FORMAT_AIFF},
        {"d.AIFF", SF_FORMAT_AIFF},    {"e.caf", SF_FORMAT_CAF},       {"f.Caf", SF_FORMAT_CAF},
        {"g.wav", SF_FORMAT_WAV},      {"h", SF_FORMAT_WAV},           {"i.mp3", SF_FORMAT_WAV},
        {"j.flac.wav", SF_FORMAT_WAV}, {"k.wav.flac", SF_FORMAT_FLAC}, {".flac", SF_FORMAT_WAV},
        {"flac", SF_FORMAT_WAV},       {"sub.flac/l", SF_FORMAT_WAV},  {"m.aifc", SF_FORMAT_WAV},
    };
    fs::create_directory(dir.file("sub.flac"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        run(with(args, {"--format", "auto", "-o", c.output}), dir);
        const SoundFile f = readSound(dir.file(c.output));
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.major, c.major);
        if (c.major == SF_FORMAT_WAV) {
            EXPECT_EQ(readFile(dir.file(c.output)), wave);
        }
        // Without the option: WAVE under any name.
        fs::remove(dir.file(c.output));
        run(with(args, {"-o", c.output}), dir);
        EXPECT_EQ(readFile(dir.file(c.output)), wave);
        fs::remove(dir.file(c.output));
    }
}

// The component files of -s take the container and its extension, and hold
// the samples of the WAVE run's component files; with variations the
// output files follow the container too.
TEST(E2eFormat, ComponentAndVariationFilesFollowTheContainer) {
    for (const char* bits : {"16", "24"}) {
        TempDir dir;
        testutil::writeWav16(dir.file("in.wav"), kRate, 2, fixture(2, 0.6));
        const std::vector<std::string> args = {"-i", "in.wav",       "-k", "2",      "-s",
                                               "1",  "--variations", "2",  "--bits", bits};
        run(with(args, {"-o", "w.wav", "--components", "wave"}), dir);
        for (const Format& f : kFormats) {
            SCOPED_TRACE(std::string(f.name) + " at " + bits);
            const std::string folder = std::string("parts_") + f.name;
            run(with(args, {"--format", f.name, "-o", "o.out", "--components", folder}), dir);
            std::set<std::string> expected;
            for (int c = 1; c <= 2; ++c) {
                for (int i = 1; i <= 2; ++i) {
                    const std::string tail = std::to_string(i) + "_chan" + std::to_string(c);
                    expected.insert("comp" + tail + "." + f.name);
                    for (int v = 1; v <= 2; ++v)
                        expected.insert("output_comp" + tail + "_" + std::to_string(v) + "." +
                                        f.name);
                }
            }
            EXPECT_EQ(filesBelow(dir.file(folder)), expected);
            for (const std::string& name : expected) {
                SCOPED_TRACE(name);
                const SoundFile got = readSound(dir.file(folder + "/" + name));
                const SoundFile wave =
                    readSound(dir.file("wave/" + name.substr(0, name.rfind('.')) + ".wav"));
                ASSERT_TRUE(got.ok && wave.ok);
                EXPECT_EQ(got.major, f.major);
                EXPECT_EQ(got.channels, 1);
                EXPECT_EQ(got.bits, std::stoi(bits));
                EXPECT_EQ(got.samples, wave.samples);
            }
            for (int v = 1; v <= 2; ++v) {
                const std::string n = std::to_string(v);
                const SoundFile got = readSound(dir.file("o_" + n + ".out"));
                const SoundFile wave = readSound(dir.file("w_" + n + ".wav"));
                ASSERT_TRUE(got.ok && wave.ok);
                EXPECT_EQ(got.major, f.major);
                EXPECT_EQ(got.samples, wave.samples);
            }
        }
    }
}

TEST(E2eFormat, BadValuesAreRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), kRate, 1, fixture(1, 0.5));
    const std::string message = "Error: option --format takes wav, flac, aiff, caf or auto.\n";
    const std::vector<std::vector<std::string>> cases = {
        {"--format", "mp3"}, {"--format", "FLAC"}, {"--format", ""},
        {"--format=wave"},   {"--format", "aut"},  {"--format", "flac "},
    };
    for (const std::vector<std::string>& c : cases) {
        SCOPED_TRACE(testutil::joinedArgs(c));
        const RunResult r =
            runTool(with({"-i", "in.wav", "-o", "o.flac", "-s", "1"}, c), dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(afterBanner(r.out), message);
        EXPECT_EQ(filesBelow(dir.path()), std::set<std::string>{"in.wav"});
    }
    const RunResult missing = runTool({"-i", "in.wav", "--format"}, dir.path());
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(afterBanner(missing.out), "Error: option --format needs a value.\n");
}

// ---- --level source: the peak rule's shortfall ----------------------------------------

double rmsOf(const std::vector<int32_t>& samples) {
    double sum = 0.0;
    for (int32_t v : samples)
        sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(samples.size())) / 32768.0;
}

std::vector<int32_t> channelOf(const std::vector<int16_t>& interleaved, int channels, int c) {
    std::vector<int32_t> out;
    for (size_t i = static_cast<size_t>(c); i < interleaved.size(); i += channels)
        out.push_back(interleaved[i]);
    return out;
}

// The number in a warning line "... kept X DB dB below ..." and the line
// with the number taken out.
std::pair<double, std::string> heldNumber(const std::string& line) {
    const size_t end = line.find(" dB below");
    const size_t start = line.rfind(' ', end - 1) + 1;
    return {std::stod(line.substr(start, end - start)),
            line.substr(0, start) + "X" + line.substr(end)};
}

// The lines of text, each with its newline.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// A source near full scale: at its RMS the render would clip, so the peak
// rule holds the output down, and a warning after its line says by how
// much: the RMS of the file against the source's, as measured here. A
// quieter source is matched and gets no warning.
TEST(E2eLevel, SourceWarnsWhenThePeakRuleHeldTheOutputBelowTheSource) {
    struct Case {
        const char* name;
        uint16_t channels;
        double gain;
        bool held;
        const char* format;
    };
    const Case cases[] = {
        {"loud stereo", 2, 1.8, true, "wav"},
        {"loud mono, FLAC", 1, 1.8, true, "flac"},
        {"quiet stereo", 2, 0.3, false, "wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::vector<int16_t> s = fixture(c.channels, 1.0, c.gain);
        testutil::writeWav16(dir.file("in.wav"), kRate, c.channels, s);
        const std::vector<std::string> args = {"-i",       "in.wav", "-k", "2",
                                               "--format", c.format, "-o", "o.snd"};
        const RunResult peak = run(args, dir);
        const RunResult source = run(with(args, {"--level", "source"}), dir);
        const SoundFile f = readSound(dir.file("o.snd"));
        ASSERT_TRUE(f.ok);
        std::vector<int32_t> all(s.begin(), s.end());
        const double shortfall = testutil::dB(rmsOf(all) / rmsOf(f.samples));
        std::printf("%s: %.3f dB below the source\n", c.name, shortfall);
        std::fflush(stdout);
        if (!c.held) {
            EXPECT_NEAR(shortfall, 0.0, 0.01);
            EXPECT_EQ(afterBanner(source.out), afterBanner(peak.out));
            continue;
        }
        EXPECT_GT(shortfall, 0.5);
        const std::string out = afterBanner(source.out);
        const std::string before = afterBanner(peak.out);
        ASSERT_EQ(out.substr(0, before.size()), before);
        const auto [number, line] = heldNumber(out.substr(before.size()));
        EXPECT_NEAR(number, shortfall, 0.005 + 1e-9);
        EXPECT_EQ(line,
                  "Warning: the peak rule kept o.snd X dB below the source's level, at which it "
                  "would clip.\n");
    }
}

// Component files: each is matched to its own source channel, and each
// stage that wrote files the peak rule held down gets one line, for the
// largest shortfall among them, measured here.
TEST(E2eLevel, SourceWarnsOncePerStageForHeldComponentFiles) {
    TempDir dir;
    const std::vector<int16_t> s = fixture(2, 0.6);
    testutil::writeWav16(dir.file("in.wav"), kRate, 2, s);
    const RunResult r = run({"-i", "in.wav", "-k", "3", "-s", "1", "--level", "source"}, dir);
    // The expected lines of each stage from the files it wrote.
    auto stageWarning = [&](const std::string& kind, int c) -> std::pair<size_t, double> {
        const double channelRms = rmsOf(channelOf(s, 2, c - 1));
        size_t held = 0;
        double most = 0.0;
        for (int i = 1; i <= 3; ++i) {
            const std::string name =
                "component_out/" + kind + std::to_string(i) + "_chan" + std::to_string(c) + ".wav";
            const SoundFile f = readSound(dir.file(name));
            EXPECT_TRUE(f.ok) << name;
            int32_t largest = 0;
            for (int32_t v : f.samples)
                largest = std::max(largest, std::abs(v));
            // Held by the peak rule: its peak is 0.999 of full scale.
            if (largest == static_cast<int32_t>(0.999 * 32768)) {
                ++held;
                most = std::max(most, testutil::dB(channelRms / rmsOf(f.samples)));
            } else {
                EXPECT_NEAR(testutil::dB(rmsOf(f.samples) / channelRms), 0.0, 0.05) << name;
            }
        }
        return {held, most};
    };
    const std::vector<std::string> lines = linesOf(afterBanner(r.out));
    size_t warnings = 0, heldStages = 0;
    for (int c = 1; c <= 2; ++c) {
        for (const char* kind : {"comp", "output_comp"}) {
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(c));
            const auto [held, most] = stageWarning(kind, c);
            const std::string stageLine =
                std::string(kind) == "comp"
                    ? "Analyzing source sound (channel " + std::to_string(c) + ") with k=3...done."
                    : "Synthesizing output sound (channel " + std::to_string(c) + ")...done.";
            const auto at = std::find(lines.begin(), lines.end(), stageLine);
            ASSERT_NE(at, lines.end());
            ASSERT_NE(at + 1, lines.end());
            if (held == 0) {
                EXPECT_EQ(*(at + 1), "---");
                continue;
            }
            ++heldStages;
            const auto [number, line] = heldNumber(*(at + 1) + "\n");
            EXPECT_NEAR(number, most, 0.005 + 1e-9);
            if (held == 1) {
                EXPECT_EQ(line.substr(0, 36), "Warning: the peak rule kept ./compon");
                EXPECT_NE(line.find(" X dB below the source's level, at which it would clip.\n"),
                          std::string::npos);
            } else {
                EXPECT_EQ(line, "Warning: the peak rule kept " + std::to_string(held) +
                                    " files up to X dB below the source's level, at which they "
                                    "would clip.\n");
            }
        }
    }
    for (const std::string& l : lines)
        warnings += l.rfind("Warning: the peak rule kept", 0) == 0;
    EXPECT_GT(heldStages, 0u);
    // The stages' lines, and one for the output when it is held too.
    EXPECT_GE(warnings, heldStages);
    EXPECT_LE(warnings, heldStages + 1);
}

// ---- --summary -------------------------------------------------------------------------

using Json = nlohmann::json;

const std::map<std::string, int> kMajors = {{"wav", SF_FORMAT_WAV},
                                            {"flac", SF_FORMAT_FLAC},
                                            {"aiff", SF_FORMAT_AIFF},
                                            {"caf", SF_FORMAT_CAF}};

// Every file the summary lists exists as it says, and holds samples whose
// levels are what it says, measured here; returns the listed paths.
std::set<std::string> checkListedFiles(const Json& summary, const TempDir& dir, int bits) {
    std::set<std::string> listed;
    for (const Json& f : summary.at("files")) {
        const std::string path = f.at("path");
        SCOPED_TRACE(path);
        listed.insert(fs::path(path).lexically_normal().string());
        const std::string kind = f.at("kind");
        if (kind == "plan" || kind == "analysis" || kind == "picture") {
            EXPECT_EQ(f.at("format"), kind == "plan" ? "json" : kind == "analysis" ? "npz" : "png");
            EXPECT_TRUE(testutil::fileExists(dir.file(path)));
            continue;
        }
        const SoundFile s = readSound(dir.file(path));
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.major, kMajors.at(f.at("format")));
        EXPECT_EQ(f.at("bits"), bits);
        EXPECT_EQ(s.bits, bits);
        EXPECT_EQ(f.at("channels"), s.channels);
        EXPECT_EQ(f.at("frames"), s.frames);
        EXPECT_EQ(f.at("rate"), s.rate);
        EXPECT_NEAR(f.at("rms_dbfs").get<double>(), testutil::rmsDbfs(s.samples, bits), 1e-9);
        EXPECT_NEAR(f.at("peak_dbfs").get<double>(), testutil::peakDbfs(s.samples, bits), 1e-9);
        // Under the peak rule: either no gain, or the peak at 0.999 of full scale.
        const double gain = f.at("gain");
        EXPECT_NEAR(f.at("gain_db").get<double>(), testutil::dB(gain), 1e-9);
        if (gain < 1.0) {
            EXPECT_NEAR(f.at("peak_dbfs").get<double>(), testutil::dB(0.999), 0.01);
        } else {
            EXPECT_EQ(gain, 1.0);
        }
        EXPECT_EQ(f.at("clipped"), 0);
        EXPECT_EQ(f.contains("channel"), kind != "output");
        EXPECT_EQ(f.contains("variation"), kind != "input_component");
    }
    return listed;
}

Json readSummary(const std::string& path) {
    const std::string text = readFile(path);
    EXPECT_FALSE(text.empty()) << path;
    return Json::parse(text);
}

TEST(E2eSummary, ListsEveryFileWrittenWithItsLevels) {
    struct Case {
        const char* name;
        uint16_t channels;
        std::vector<std::string> args;
        int bits;
        const char* format;
        size_t soundFiles;  // output files and component files
    };
    const Case cases[] = {
        {"mono", 1, {"-k", "3"}, 16, "wav", 1},
        {"stereo, 24-bit FLAC", 2, {"-k", "3", "--bits", "24", "--format", "flac"}, 24, "flac", 1},
        {"stereo with -s", 2, {"-k", "2", "-s", "1"}, 16, "wav", 1 + 2 * (2 + 2)},
        {"mono, variations, CAF, seeded",
         1,
         {"-k", "2", "--variations", "3", "--format", "caf", "--seed", "7", "-s", "1"},
         16,
         "caf",
         3 + 2 + 3 * 2},
        {"stereo, variations, plan and analysis saved",
         2,
         {"-k", "2", "--variations", "2", "--plan-out", "p.json", "--analysis", "a.npz"},
         16,
         "wav",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testutil::writeWav16(dir.file("in.wav"), kRate, c.channels, fixture(c.channels, 0.6));
        const RunResult r =
            run(with(c.args, {"-i", "in.wav", "-o", "o.snd", "--summary", "s.json"}), dir);
        const std::string tail = "---\nWriting summary to: s.json...done.\n";
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
        const Json j = readSummary(dir.file("s.json"));
        EXPECT_EQ(j.at("plomert_summary"), 1);
        EXPECT_EQ(j.at("tool"), "plomert 0.1");
        EXPECT_EQ(j.at("numeric_backend"), pf_numericBackend());
        EXPECT_EQ(j.at("source").at("path"), "in.wav");
        EXPECT_EQ(j.at("source").at("channels"), c.channels);
        EXPECT_EQ(j.at("source").at("frames"), static_cast<int>(0.6 * kRate));
        EXPECT_EQ(j.at("target"), nullptr);
        const bool seeded = std::find(c.args.begin(), c.args.end(), "--seed") != c.args.end();
        EXPECT_EQ(j.at("seed"), seeded ? 7 : 1);
        EXPECT_EQ(j.at("settings").at("format"), c.format);
        EXPECT_EQ(j.at("settings").at("bits"), c.bits);
        EXPECT_EQ(j.at("settings").at("level"), "peak");

        // The files listed are the files the run wrote: all of them.
        std::set<std::string> expected = filesBelow(dir.path());
        expected.erase("in.wav");
        expected.erase("s.json");
        EXPECT_EQ(checkListedFiles(j, dir, c.bits), expected);
        size_t sounds = 0;
        for (const Json& f : j.at("files"))
            sounds += f.at("kind") != "plan" && f.at("kind") != "analysis";
        EXPECT_EQ(sounds, c.soundFiles);
        // Outputs by variation, in order.
        int variation = 0;
        for (const Json& f : j.at("files")) {
            if (f.at("kind") == "output") {
                EXPECT_EQ(f.at("variation"), ++variation);
            }
        }
        const bool saves = std::find(c.args.begin(), c.args.end(), "a.npz") != c.args.end();
        EXPECT_EQ(j.at("plan").at("read"), nullptr);
        EXPECT_EQ(j.at("plan").at("written"), saves ? Json("p.json") : Json(nullptr));
        const Json saved = {{"path", "a.npz"}, {"use", "saved"}};
        EXPECT_EQ(j.at("analysis"), saves ? saved : Json(nullptr));

        // Every stage, in seconds; the total is their sum.
        double sum = 0.0;
        for (const char* stage :
             {"reading", "analysis", "planning", "rendering", "writing", "other"}) {
            const double seconds = j.at("stages").at(stage);
            EXPECT_GE(seconds, 0.0) << stage;
            sum += seconds;
        }
        EXPECT_NEAR(j.at("stages").at("total").get<double>(), sum, 1e-9);
        EXPECT_GT(j.at("stages").at("analysis").get<double>(), 0.0);

        if (!saves)
            continue;
        // Loaded again with the plan: the files used are named, none written.
        const RunResult again = run({"-i", "in.wav", "-k", "2", "--plan", "p.json", "--analysis",
                                     "a.npz", "-o", "again.snd", "--summary", "t.json"},
                                    dir);
        const Json k = readSummary(dir.file("t.json"));
        EXPECT_EQ(k.at("plan").at("read"), "p.json");
        EXPECT_EQ(k.at("plan").at("written"), nullptr);
        const Json loaded = {{"path", "a.npz"}, {"use", "loaded"}};
        EXPECT_EQ(k.at("analysis"), loaded);
        EXPECT_EQ(checkListedFiles(k, dir, 16),
                  (std::set<std::string>{"again_1.snd", "again_2.snd"}));
        for (int v = 1; v <= 2; ++v) {
            const std::string n = std::to_string(v);
            EXPECT_EQ(readFile(dir.file("again_" + n + ".snd")),
                      readFile(dir.file("o_" + n + ".snd")));
        }
    }
}

// Levels as written by --level none: no gain, every value limited to full
// scale counted; by --level source: the gain that matched the source and
// how far the peak rule held the file below it.
TEST(E2eSummary, GainsAndClippedSamplesOfTheLevelModes) {
    TempDir dir;
    const std::vector<int16_t> s = fixture(2, 1.0, 1.8);
    testutil::writeWav16(dir.file("in.wav"), kRate, 2, s);
    // The identity plan of one component renders beyond full scale.
    run({"-i", "in.wav", "-k", "1", "-p", "cscr", "-f", "0", "-o", "clip.wav", "--level", "none",
         "--summary", "clip.json"},
        dir);
    const Json clip = readSummary(dir.file("clip.json")).at("files").at(0);
    const SoundFile c = readSound(dir.file("clip.wav"));
    size_t atFull = 0;
    for (int32_t v : c.samples)
        atFull += std::abs(v) == 32767;
    ASSERT_GT(atFull, 0u);
    EXPECT_EQ(clip.at("gain"), 1.0);
    EXPECT_EQ(clip.at("clipped"), atFull);
    EXPECT_FALSE(clip.contains("held_below_source_db"));

    // A scramble at the source's level would clip: the peak rule holds it.
    const std::vector<std::string> args = {"-i", "in.wav", "-k", "2"};
    run(with(args, {"-o", "none.wav", "--level", "none", "--bits", "24"}), dir);
    run(with(args, {"-o", "src.wav", "--level", "source", "--summary", "src.json"}), dir);
    const Json src = readSummary(dir.file("src.json")).at("files").at(0);
    const SoundFile n = readSound(dir.file("none.wav"));
    const SoundFile f = readSound(dir.file("src.wav"));
    ASSERT_TRUE(n.ok && f.ok);
    std::vector<int32_t> all(s.begin(), s.end());
    const double held = testutil::dB(rmsOf(all) / rmsOf(f.samples));
    EXPECT_GT(held, 0.5);
    EXPECT_NEAR(src.at("held_below_source_db").get<double>(), held, 1e-9);
    EXPECT_EQ(src.at("clipped"), 0);
    // The gain takes the unscaled render (the 24-bit level none file, where
    // it did not clip) to the file.
    double cross = 0.0, power = 0.0;
    for (size_t i = 0; i < f.samples.size(); ++i) {
        if (std::abs(n.samples[i]) == 8388607)
            continue;
        const double x = n.samples[i] / 256.0;
        cross += f.samples[i] * x;
        power += x * x;
    }
    EXPECT_NEAR(cross / power, src.at("gain").get<double>(), 0.001);
    EXPECT_EQ(readSummary(dir.file("src.json")).at("settings").at("level"), "source");
}

// A summary that cannot be written, or a bad name, is refused before
// anything is read (a failure after the check is a fault test's).
TEST(E2eSummary, Refusals) {
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), kRate, 1, fixture(1, 0.5));
    fs::create_directory(dir.file("folder"));
    const std::pair<const char*, const char*> cases[] = {
        {"missing/s.json", "No such file or directory"},
        {"folder", "Is a directory"},
        {"in.wav/s.json", "Not a directory"},
    };
    for (const auto& [summary, reason] : cases) {
        SCOPED_TRACE(summary);
        const RunResult r =
            runTool({"-i", "in.wav", "-k", "2", "-o", "o.wav", "--summary", summary}, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(afterBanner(r.out), "Error: --summary " + std::string(summary) +
                                          " cannot be written (" + reason + ").\n");
        EXPECT_EQ(filesBelow(dir.path()), (std::set<std::string>{"in.wav"}));
    }
    for (const std::vector<std::string>& c :
         std::vector<std::vector<std::string>>{{"--summary", ""}, {"--summary="}}) {
        const RunResult r = runTool(with({"-i", "in.wav", "-o", "o.wav"}, c), dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(afterBanner(r.out), "Error: option --summary needs a file name.\n");
        EXPECT_EQ(filesBelow(dir.path()), std::set<std::string>{"in.wav"});
    }
}

}  // namespace
