// Runs with --audition DIR, the real executable as a child: every kind of
// run against the same run without the page (the console, every file's
// bytes), the folder's sounds against what -s, -o and -i hold, the page's
// data against --plan-out and the command line, the checks made before the
// run, and the folder written whole (a failure or a signal leaves DIR as
// it was, and nothing beside it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "test_run.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::listing;
using testutil::readFile;
using testutil::TempDir;
using testutil::temporaries;
using testutil::writeFile;

// Every file below dir (folders descended), by relative path, with its
// bytes.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); ++it) {
        if (it->is_regular_file())
            files[fs::relative(it->path(), dir).string()] = readFile(it->path().string());
        else if (it->is_directory())
            files[fs::relative(it->path(), dir).string() + "/"] = "";
    }
    return files;
}

// The temporaries anywhere below dir.
std::vector<std::string> allTemporaries(const std::string& dir) {
    std::vector<std::string> found = temporaries(dir);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); ++it) {
        if (it->is_directory()) {
            for (const std::string& t : temporaries(it->path().string()))
                found.push_back(fs::relative(it->path(), dir).string() + "/" + t);
        }
    }
    return found;
}

// The data embedded in DIR/index.html.
json pageData(const std::string& dir) {
    const std::string page = readFile(dir + "/index.html");
    const std::string open = "<script type=\"application/json\" id=\"run\">\n";
    const size_t from = page.find(open);
    EXPECT_NE(from, std::string::npos);
    if (from == std::string::npos)
        return json();
    const size_t start = from + open.size();
    const size_t end = page.find("\n</script>", start);
    return json::parse(page.substr(start, end - start));
}

// Standard output without the lines only the page's stage prints: "---"
// before each, "Writing audition sounds (...)...done." and "Writing
// audition page to: DIR...done.".
std::string withoutAuditionLines(const std::string& out) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t nl = out.find('\n', pos);
        const size_t end = nl == std::string::npos ? out.size() : nl + 1;
        lines.push_back(out.substr(pos, end - pos));
        pos = end;
    }
    std::string kept;
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool stage = lines[i].rfind("Writing audition ", 0) == 0;
        const bool ruleBefore = i + 1 < lines.size() && lines[i] == "---\n" &&
                                lines[i + 1].rfind("Writing audition ", 0) == 0;
        if (!stage && !ruleBefore)
            kept += lines[i];
    }
    return kept;
}

// The audition lines a run prints, in order.
std::vector<std::string> auditionLines(const std::string& out) {
    std::vector<std::string> found;
    size_t pos = 0;
    while ((pos = out.find("Writing audition ", pos)) != std::string::npos) {
        const size_t nl = out.find('\n', pos);
        found.push_back(out.substr(pos, nl - pos));
        pos = nl;
    }
    return found;
}

std::vector<int16_t> channelOf(const testutil::WavInfo& w, int c) {
    std::vector<int16_t> out;
    for (size_t i = static_cast<size_t>(c); i < w.samples.size(); i += w.channels)
        out.push_back(w.samples[i]);
    return out;
}

// The correlation of two sounds of the same length: 1 for one the other
// scaled.
double correlation(const std::vector<int16_t>& x, const std::vector<int16_t>& y) {
    EXPECT_EQ(x.size(), y.size());
    double xy = 0, xx = 0, yy = 0;
    for (size_t t = 0; t < std::min(x.size(), y.size()); ++t) {
        xy += double(x[t]) * y[t];
        xx += double(x[t]) * x[t];
        yy += double(y[t]) * y[t];
    }
    return xy / std::sqrt(xx * yy + 1e-300);
}

// RFC 4648 base64 decoded.
std::string decoded(const std::string& text) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char ch : text) {
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = std::strchr(digits, ch);
        if (ch == '=' || at == nullptr || ch == '\0')
            break;
        bits = bits << 6 | static_cast<uint32_t>(at - digits);
        if ((count += 6) >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// The mean distance of two pictures' bytes.
double meanDistance(const std::string& a, const std::string& b) {
    EXPECT_EQ(a.size(), b.size());
    double sum = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        sum += std::abs(static_cast<int>(static_cast<uint8_t>(a[i])) -
                        static_cast<int>(static_cast<uint8_t>(b[i])));
    return sum / static_cast<double>(std::max<size_t>(a.size(), 1));
}

// Two channels that differ in level and content, 1 s at 8 kHz.
std::string stereoSource(double seconds = 1.0, unsigned seed = 7) {
    std::vector<int16_t> s = testutil::testSound(8000, 2, seconds, seed);
    for (size_t i = 1; i < s.size(); i += 2)
        s[i] = static_cast<int16_t>(s[i] / 3);
    return testutil::wavBytes(1, 2, 8000, 16, testutil::pcm16Bytes(s));
}
std::string monoSource(double seconds = 1.0, unsigned seed = 3) {
    return testutil::wavBytes(1, 1, 8000, 16,
                              testutil::pcm16Bytes(testutil::testSound(8000, 1, seconds, seed)));
}

struct RunCase {
    const char* name;
    std::vector<std::string> args;        // besides -i in.wav and --audition page
    std::vector<std::vector<int>> units;  // the channels of each unit
    int variations = 1;
    bool target = false;
    bool loaded = false;  // a first run saves the analysis, this one loads it
    int k = 3;
};
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

const RunCase kRuns[] = {
    {"mono", {"-k", "3"}, {{1}}},
    {"stereo", {"-k", "3", "--variations", "2", "--level", "source"}, {{1}, {2}}, 2},
    {"loaded", {"-k", "3", "--analysis", "a.npz", "--variations", "3"}, {{1}, {2}}, 3, false, true},
    {"linked",
     {"-k", "3", "--stereo-link", "-p", "cscr", "-f", "0.5", "--pad", "--variations", "2"},
     {{1, 2}},
     2},
    {"xsynth", {"-k", "3", "-t", "t.wav", "-p", "xsynth", "-c", "2"}, {{1}, {2}}, 1, true},
    {"oneVariation", {"-k", "3", "--variations", "3", "--variation", "2"}, {{1}, {2}}, 1},
    // More components than are rendered at once.
    {"manyComponents", {"-k", "19"}, {{1}, {2}}, 1, false, false, 19},
};

class AuditionRun : public ::testing::TestWithParam<RunCase> {};

// The run with the page prints the lines of the run without it, with the
// page's own lines added, writes the same bytes in every other file, and
// DIR holds exactly the page's files: the sounds the run's -s, -o and -i
// hold, the data of its --plan-out.
TEST_P(AuditionRun, IsTheRunWithoutItPlusThePage) {
    const RunCase& c = GetParam();
    const bool mono = std::string(c.name) == "mono";
    const bool levelSource = std::find(c.args.begin(), c.args.end(), "source") != c.args.end();
    std::vector<std::string> args = {"-i", "in.wav", "-o",         "take.wav",
                                     "-s", "1",      "--plan-out", "plan.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    TempDir plain, paged;
    for (const TempDir* d : {&plain, &paged}) {
        writeFile(d->file("in.wav"), mono ? monoSource() : stereoSource());
        if (c.target)
            writeFile(d->file("t.wav"), stereoSource(0.6, 9));
        if (c.loaded) {
            const auto first = testutil::runTool(
                {"-i", "in.wav", "-k", "3", "--analysis", "a.npz", "-o", "f.wav"}, d->path());
            ASSERT_EQ(first.status, 0) << first.out;
        }
    }
    const auto without = testutil::runTool(args, plain.path());
    ASSERT_EQ(without.status, 0) << without.out;
    std::vector<std::string> withArgs = args;
    withArgs.insert(withArgs.end(), {"--audition", "page"});
    const auto with = testutil::runTool(withArgs, paged.path());
    ASSERT_EQ(with.status, 0) << with.out << with.err;
    EXPECT_EQ(with.err, without.err);

    // The console: the same lines, and the page's.
    EXPECT_EQ(withoutAuditionLines(with.out), without.out);
    std::vector<std::string> expectedLines;
    for (const std::vector<int>& u : c.units) {
        expectedLines.push_back(u.size() == 2
                                    ? "Writing audition sounds (channels 1 and 2 linked)...done."
                                    : "Writing audition sounds (channel " + std::to_string(u[0]) +
                                          ")...done.");
    }
    expectedLines.push_back("Writing audition page to: page...done.");
    EXPECT_EQ(auditionLines(with.out), expectedLines);

    // Every other file the same bytes; nothing else beside DIR.
    std::map<std::string, std::string> others = tree(paged.path());
    std::map<std::string, std::string> page;
    for (auto it = others.begin(); it != others.end();) {
        if (it->first == "page/") {
            it = others.erase(it);
        } else if (it->first.rfind("page/", 0) == 0) {
            page[it->first.substr(5)] = it->second;
            it = others.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(others, tree(plain.path()));

    // DIR: index.html and the sounds, no other name.
    const json data = pageData(paged.file("page"));
    ASSERT_TRUE(data.is_object());
    std::set<std::string> names = {"index.html", "sounds/", "sounds/source.wav"};
    if (c.target)
        names.insert("sounds/target.wav");
    for (int v = 1; v <= c.variations; ++v)
        names.insert("sounds/output_" + std::to_string(v) + ".wav");
    for (const std::vector<int>& u : c.units) {
        for (int i = 1; i <= c.k; ++i) {
            names.insert("sounds/comp" + std::to_string(i) + "_" +
                         (u.size() == 2 ? std::string("linked") : "chan" + std::to_string(u[0])) +
                         ".wav");
        }
    }
    std::set<std::string> found;
    for (const auto& [name, bytes] : page)
        found.insert(name);
    EXPECT_EQ(found, names);
    EXPECT_EQ(allTemporaries(paged.path()), std::vector<std::string>{});

    // The sounds: the source as read, each output as -o wrote it, each
    // component as -s wrote it (a linked one: the louder half as -s wrote
    // it, the other the same shape at its own level).
    const testutil::WavInfo in = testutil::parseWav(readFile(paged.file("in.wav")));
    EXPECT_EQ(testutil::parseWav(page["sounds/source.wav"]).samples, in.samples);
    const int channels = mono ? 1 : 2;
    for (size_t v = 0; v < data["outputs"].size(); ++v) {
        const std::string output = data["outputs"][v]["output"];
        const testutil::WavInfo written = testutil::readWav(paged.file(output));
        const testutil::WavInfo shown =
            testutil::parseWav(page["sounds/output_" + std::to_string(v + 1) + ".wav"]);
        EXPECT_EQ(shown.samples, written.samples) << output;
        EXPECT_EQ(shown.channels, channels);
    }
    EXPECT_EQ(data["outputs"].size(), static_cast<size_t>(c.variations));
    for (const std::vector<int>& u : c.units) {
        for (int i = 1; i <= c.k; ++i) {
            SCOPED_TRACE("component " + std::to_string(i));
            const std::string n = std::to_string(i);
            if (u.size() == 1) {
                const std::string name = "comp" + n + "_chan" + std::to_string(u[0]) + ".wav";
                const std::string alone = readFile(paged.file("component_out/" + name));
                if (!levelSource) {
                    EXPECT_TRUE(page["sounds/" + name] == alone) << name << " is not the -s file";
                } else {
                    // The page's at the peak rule, -s's at the source's level.
                    EXPECT_GT(correlation(testutil::parseWav(page["sounds/" + name]).samples,
                                          testutil::parseWav(alone).samples),
                              0.999)
                        << name;
                }
                continue;
            }
            const testutil::WavInfo linked =
                testutil::parseWav(page["sounds/comp" + n + "_linked.wav"]);
            ASSERT_EQ(linked.channels, 2);
            size_t same = 0;
            for (int h = 0; h < 2; ++h) {
                const std::vector<int16_t> alone =
                    testutil::readWav(paged.file("component_out/comp" + n + "_chan" +
                                                 std::to_string(h + 1) + ".wav"))
                        .samples;
                const std::vector<int16_t> half = channelOf(linked, h);
                ASSERT_EQ(half.size(), alone.size());
                if (half == alone) {
                    ++same;
                    continue;
                }
                // The same sound at a lower level.
                EXPECT_GT(correlation(half, alone), 0.999) << "half " << h + 1;
            }
            EXPECT_GE(same, 1u) << "the louder half is the -s file";
        }
    }

    // Each output's spectrogram of channel c is channel c's: nearer the
    // source's of that channel than the other's (channel 2 is the quieter,
    // other notes).
    if (!mono && c.units.size() == 2) {
        auto bytes = [](const json& s) { return s["data"].get<std::string>(); };
        const json& sources = data["source_spectrograms"];
        for (const json& out : data["outputs"]) {
            for (int ch = 0; ch < 2; ++ch) {
                const std::string own = decoded(bytes(sources[ch]));
                const std::string other = decoded(bytes(sources[1 - ch]));
                const std::string mine = decoded(bytes(out["spectrograms"][ch]));
                EXPECT_LT(meanDistance(mine, own), meanDistance(mine, other))
                    << "channel " << ch + 1;
            }
        }
    }

    // The data: the plan file, the units, the command.
    EXPECT_EQ(data["plan"], json::parse(readFile(paged.file("plan.json"))));
    ASSERT_EQ(data["units"].size(), c.units.size());
    for (size_t u = 0; u < c.units.size(); ++u) {
        EXPECT_EQ(data["units"][u]["channels"], json(c.units[u]));
        EXPECT_EQ(data["units"][u]["components"].size(), static_cast<size_t>(c.k));
        EXPECT_EQ(data["units"][u]["target_shapes"].is_array(), c.target);
        for (size_t i = 0; i < data["units"][u]["components"].size(); ++i) {
            const json& comp = data["units"][u]["components"][i];
            EXPECT_EQ(comp["number"], i + 1);
            const std::string file = comp["audio"]["file"];
            const std::string own =
                c.units[u].size() == 2 ? "linked" : "chan" + std::to_string(c.units[u][0]);
            EXPECT_EQ(file, "sounds/comp" + std::to_string(i + 1) + "_" + own + ".wav");
            EXPECT_TRUE(page.count(file) == 1) << file;
            EXPECT_EQ(comp["audio"]["channels"], c.units[u].size());
        }
    }
    std::vector<std::string> arguments = {PLOMERT_EXE};
    arguments.insert(arguments.end(), withArgs.begin(), withArgs.end());
    EXPECT_EQ(data["arguments"], json(arguments));
    EXPECT_EQ(data["command"]["source"], "in.wav");
    EXPECT_EQ(data["command"]["cwd"], fs::canonical(paged.path()).string());
    EXPECT_EQ(data["command"]["output_extension"], ".wav");
    EXPECT_EQ(data["analysis"].is_object(), c.loaded);
    EXPECT_EQ(data["target"].is_object(), c.target);
    EXPECT_EQ(data["source"]["channels"], channels);
    EXPECT_EQ(data["sound_format"], "wav");
}

INSTANTIATE_TEST_SUITE_P(Audition, AuditionRun, ::testing::ValuesIn(kRuns),
                         [](const auto& test) { return std::string(test.param.name); });

// The words of the command the page builds: the options a plan file does
// not record, in their order, and -o's extension.
TEST(AuditionCommand, TheOptionsAPlanFileDoesNotRecord) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> options;
        std::string extension;
    };
    const Case cases[] = {
        {{"-o", "x.wav"}, {}, ".wav"},
        {{"-o", "x.flac", "--format", "auto"}, {"--format", "auto"}, ".flac"},
        {{"-o", "noext", "--level", "none", "--bits", "24"},
         {"--bits", "24", "--level", "none"},
         ""},
        {{"-o", "d.x/o", "--dither", "--any-pcm", "--level", "source", "--format", "flac"},
         {"--any-pcm", "--level", "source", "--dither", "--format", "flac"},
         ""},
        {{"-o", "o.aiff", "--format", "aiff", "--level", "peak", "--bits", "16"},
         {"--format", "aiff"},
         ".aiff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testutil::joinedArgs(c.args));
        TempDir dir;
        fs::create_directory(dir.file("d.x"));
        writeFile(dir.file("in.wav"), monoSource(0.5));
        std::vector<std::string> args = {"-i", "in.wav", "-k", "2", "--audition", "page"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = testutil::runTool(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.out;
        const json data = pageData(dir.file("page"));
        EXPECT_EQ(data["command"]["source"], "in.wav");
        EXPECT_EQ(data["command"]["options"], json(c.options));
        EXPECT_EQ(data["command"]["output_extension"], c.extension);
    }
}

// The source, the analysis and -o as the command line names them.
TEST(AuditionCommand, TheFilesAsNamed) {
    TempDir dir;
    fs::create_directories(dir.file("takes/day 1"));
    writeFile(dir.file("takes/day 1/loop.wav"), monoSource(0.5));
    const auto r =
        testutil::runTool({"-i", "takes/day 1/loop.wav", "-k", "2", "--analysis", "takes/loop.npz",
                           "-o", "takes/out.flac", "--format", "auto", "--audition", "takes/page"},
                          dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const json data = pageData(dir.file("takes/page"));
    EXPECT_EQ(data["command"]["source"], "takes/day 1/loop.wav");
    EXPECT_EQ(data["source"]["path"], "takes/day 1/loop.wav");
    EXPECT_EQ(data["command"]["analysis"], "takes/loop.npz");
    EXPECT_EQ(data["analysis"], json({{"path", "takes/loop.npz"}, {"action", "saved"}}));
    EXPECT_EQ(data["command"]["output_extension"], ".flac");
    EXPECT_EQ(data["outputs"][0]["output"], "takes/out.flac");
}

// Refused before the run: the line, status 255, nothing written.
TEST(AuditionCheck, RefusedBeforeTheRun) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"--audition", "afile"}, "Error: --audition afile cannot be written (Not a directory)."},
        {{"--audition", "afile/page"},
         "Error: --audition afile/page cannot be written (Not a directory)."},
        {{"--audition", "missing/page"},
         "Error: --audition missing/page cannot be written (No such file or directory)."},
        {{"--audition", "other"},
         "Error: --audition other holds notes.txt, which is not an audition page's file."},
        {{"--audition", "deep"},
         "Error: --audition deep holds sounds/keep, which is not an audition page's file."},
        {{"--audition", "old/"},
         "Error: --audition old/ holds sounds/comp1_chan3.wav, which is not an audition page's "
         "file."},
        {{"--audition", "page", "-o", "page/out.wav"},
         "Error: the output file (-o page/out.wav) is inside the audition page's folder "
         "(--audition page)."},
        {{"--audition", "page", "--picture", "./page/p.png"},
         "Error: the picture (--picture ./page/p.png) is inside the audition page's folder "
         "(--audition page)."},
        {{"--audition", "page", "--plan-out", "page/sounds/p.json"},
         "Error: the plan file (--plan-out page/sounds/p.json) is inside the audition page's "
         "folder (--audition page)."},
        {{"--audition", "."},
         "Error: the output file (-o ./out.wav) is inside the audition page's folder "
         "(--audition .)."},
        {{"--audition", "in.wav"}, "Error: --audition in.wav is the source (-i in.wav)."},
        {{"--audition", "component_out", "-s", "1"},
         "Error: the folder of the files of -s (./component_out/) is inside the audition page's "
         "folder (--audition component_out)."},
        {{"--audition", "link"}, "Error: --audition link cannot be written (Not a directory)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testutil::joinedArgs(c.args));
        TempDir dir;
        writeFile(dir.file("in.wav"), monoSource(0.5));
        writeFile(dir.file("afile"), "x");
        fs::create_directories(dir.file("other"));
        writeFile(dir.file("other/notes.txt"), "mine");
        fs::create_directories(dir.file("deep/sounds/keep"));
        fs::create_directories(dir.file("old/sounds"));
        writeFile(dir.file("old/sounds/comp1_chan3.wav"), "x");
        fs::create_symlink("afile", dir.file("link"));
        const std::map<std::string, std::string> before = tree(dir.path());
        std::vector<std::string> args = {"-i", "in.wav", "-k", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = testutil::runTool(args, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(testutil::afterBanner(r.out), c.line + "\n");
        EXPECT_EQ(tree(dir.path()), before);
    }
}

// Names that only begin like DIR are beside it, not inside.
TEST(AuditionCheck, BesideIsNotInside) {
    TempDir dir;
    writeFile(dir.file("in.wav"), monoSource(0.5));
    fs::create_directory(dir.file("page.d"));
    const auto r = testutil::runTool({"-i", "in.wav", "-k", "2", "--audition", "page", "-o",
                                      "page2.wav", "--plan-out", "page.d/p.json", "-s", "1"},
                                     dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(testutil::fileExists(dir.file("page/index.html")));
    EXPECT_TRUE(testutil::fileExists(dir.file("page.d/p.json")));
    EXPECT_TRUE(testutil::fileExists(dir.file("page2.wav")));
}

// A page's folder is replaced whole (a sound of the older run gone), its
// permissions kept; through a link, the folder the link names.
TEST(AuditionFolder, AnOlderPageIsReplacedWhole) {
    TempDir dir;
    writeFile(dir.file("in.wav"), monoSource(0.5));
    auto run = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"-i", "in.wav"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = testutil::runTool(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
    };
    fs::create_directory(dir.file("pages"));  // DIR is made, not its parents
    run({"-k", "4", "--audition", "pages/one"});
    ASSERT_TRUE(testutil::fileExists(dir.file("pages/one/sounds/comp4_chan1.wav")));
    ::chmod(dir.file("pages/one").c_str(), 0750);
    fs::create_directory_symlink("pages/one", dir.file("current"));
    run({"-k", "2", "--audition", "current"});
    EXPECT_TRUE(fs::is_symlink(dir.file("current")));
    EXPECT_FALSE(testutil::fileExists(dir.file("pages/one/sounds/comp4_chan1.wav")));
    EXPECT_TRUE(testutil::fileExists(dir.file("pages/one/sounds/comp2_chan1.wav")));
    EXPECT_EQ(pageData(dir.file("pages/one"))["units"][0]["components"].size(), 2u);
    struct stat st;
    ASSERT_EQ(::stat(dir.file("pages/one").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(listing(dir.file("pages")), std::set<std::string>{"one"});
    EXPECT_EQ(listing(dir.path()),
              (std::set<std::string>{"in.wav", "out.wav", "pages", "current"}));
}

// index.html cannot be written (larger than the file-size limit, which
// every sound is below): the run fails after every sound is written, and
// the older page stays as it was, with nothing beside it.
TEST(AuditionFolder, AFailureLeavesTheOlderPage) {
    TempDir dir;
    writeFile(dir.file("in.wav"), monoSource(0.5));
    const auto first =
        testutil::runTool({"-i", "in.wav", "-k", "2", "--audition", "page"}, dir.path());
    ASSERT_EQ(first.status, 0);
    const std::map<std::string, std::string> before = tree(dir.path());
    const size_t pageSize = readFile(dir.file("page/index.html")).size();
    const size_t soundSize = readFile(dir.file("page/sounds/source.wav")).size();
    ASSERT_LT(soundSize * 2, pageSize) << "the fixture's page must be the largest file";
    testutil::ChildSetup setup;
    setup.fileSizeBytes = pageSize / 2;
    const testutil::Outcome o = testutil::run(
        {"-i", "in.wav", "-k", "3", "--audition", "page", "-o", "new.wav"}, dir.path(), setup);
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.out.find("Writing audition sounds (channel 1)...done.\n"), std::string::npos);
    EXPECT_NE(o.out.find("Error: could not write the audition page page.\n"), std::string::npos)
        << o.out;
    std::map<std::string, std::string> after = tree(dir.path());
    after.erase("new.wav");  // written before the page
    EXPECT_EQ(after, before);
}

// The page takes the source's own bytes where a browser plays the file as
// it stands (WAVE or FLAC of 16 or 24 bits, below full scale, whole); else
// it writes the samples it read at 16 bits (a source at full scale by the
// peak rule), in the page's container.
TEST(AuditionSounds, TheSourceFileItselfWhereItPlaysAsItStands) {
    std::vector<int16_t> s = testutil::testSound(8000, 2, 0.5, 5);
    for (size_t i = 1; i < s.size(); i += 2)
        s[i] = static_cast<int16_t>(s[i] / 3);
    std::string pcm24, floats;
    std::vector<int16_t> three, halves;  // three channels; the values halved
    for (size_t i = 0; i < s.size(); ++i) {
        const int16_t v = s[i];
        testutil::putLE(pcm24, static_cast<uint32_t>(static_cast<int32_t>(v) * 256 + 7), 3);
        const float x = static_cast<float>(v / 65536.0);
        floats.append(reinterpret_cast<const char*>(&x), sizeof x);
        halves.push_back(static_cast<int16_t>(v / 2));  // truncated toward zero
        three.push_back(v);
        if (i % 2 == 1)
            three.push_back(static_cast<int16_t>(i));
    }
    std::vector<int16_t> loud = s;
    loud[10] = -32768;  // full scale: the page scales it
    // Data that stop short of what the header claims: the frames held.
    std::string cut = testutil::wavBytes(1, 2, 8000, 16, testutil::pcm16Bytes(s));
    cut.resize(cut.size() - 400);
    const std::vector<int16_t> held(s.begin(), s.end() - 200);
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> options;
        bool taken;
        std::vector<int16_t> expected;  // the page's samples when written
        int16_t peak = 0;               // else their peak
    };
    const Case cases[] = {
        {"pcm16", testutil::wavBytes(1, 2, 8000, 16, testutil::pcm16Bytes(s)), {}, true, {}},
        {"pcm24", testutil::wavBytes(1, 2, 8000, 24, pcm24), {"--any-pcm"}, true, {}},
        {"fullScale",
         testutil::wavBytes(1, 2, 8000, 16, testutil::pcm16Bytes(loud)),
         {},
         false,
         {},
         32735},
        {"float", testutil::wavBytes(3, 2, 8000, 32, floats), {"--any-pcm"}, false, halves},
        {"threeChannels",
         testutil::wavBytes(1, 3, 8000, 16, testutil::pcm16Bytes(three)),
         {},
         false,
         s},
        {"cutShort", cut, {}, false, held},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir.file("in.wav"), c.bytes);
        std::vector<std::string> args = {"-i", "in.wav", "-k", "2", "--audition", "page"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = testutil::runTool(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string shown = readFile(dir.file("page/sounds/source.wav"));
        EXPECT_EQ(shown == c.bytes, c.taken);
        if (c.taken)
            continue;
        const testutil::WavInfo w = testutil::parseWav(shown);
        EXPECT_EQ(w.bits, 16);
        EXPECT_EQ(w.channels, 2);
        if (c.peak == 0) {
            EXPECT_EQ(w.samples, c.expected);
            continue;
        }
        ASSERT_EQ(w.samples.size(), s.size());
        int16_t peak = 0;
        for (int16_t v : w.samples)
            peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(v)));
        EXPECT_EQ(peak, c.peak);
    }
}

// A source named through a symbolic link (relative to its own folder) is
// on the page as the file it leads to.
TEST(AuditionSounds, ASourceThroughALinkIsTheFileItLeadsTo) {
    TempDir dir;
    fs::create_directory(dir.file("takes"));
    const std::string bytes = stereoSource(0.5);
    writeFile(dir.file("takes/real.wav"), bytes);
    fs::create_symlink("takes/real.wav", dir.file("in.wav"));
    const auto r = testutil::runTool({"-i", "in.wav", "-k", "2", "--audition", "page"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::is_symlink(dir.file("page/sounds/source.wav")));
    EXPECT_TRUE(readFile(dir.file("page/sounds/source.wav")) == bytes);
}

// The page keeps its own copy of the source even where it could link it:
// editing the input in place afterwards leaves the page as it was.
TEST(AuditionSounds, TheSourceIsCopiedNotLinked) {
    TempDir dir;
    const std::string bytes = stereoSource(0.5);
    writeFile(dir.file("in.wav"), bytes);
    const auto r = testutil::runTool({"-i", "in.wav", "-k", "2", "--audition", "page"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    struct stat input, shown;
    ASSERT_EQ(::stat(dir.file("in.wav").c_str(), &input), 0);
    ASSERT_EQ(::stat(dir.file("page/sounds/source.wav").c_str(), &shown), 0);
    EXPECT_EQ(input.st_nlink, 1u);
    EXPECT_NE(input.st_ino, shown.st_ino);
    {
        std::FILE* f = std::fopen(dir.file("in.wav").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 100, SEEK_SET);
        std::fputc('x', f);
        std::fclose(f);
    }
    EXPECT_TRUE(readFile(dir.file("page/sounds/source.wav")) == bytes);
}

// Where the page's folder cannot hold a link to the source (another file
// system), it holds a copy of its bytes.
TEST(AuditionSounds, ACopyWhereTheSourceCannotBeLinked) {
    struct stat shm, tmp;
    TempDir dir;
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/shm on another file system";
    }
    char name[] = "/dev/shm/plomert-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::string source = std::string(name) + "/in.wav";
    const std::string bytes = stereoSource(0.5);
    writeFile(source, bytes);
    const auto r = testutil::runTool({"-i", source, "-k", "2", "--audition", "page"}, dir.path());
    struct stat st;
    const bool single = ::stat(source.c_str(), &st) == 0 && st.st_nlink == 1;
    fs::remove_all(name);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(readFile(dir.file("page/sounds/source.wav")) == bytes);
    EXPECT_TRUE(single) << "the source has no second name";
}

// Each output written as WAVE or FLAC is on the page as the run wrote it,
// byte for byte (24 bits too); others (AIFF, standard output) are written
// for the page at 16 bits, their samples the output's.
TEST(AuditionSounds, TheOutputsAsWritten) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* output;  // null: standard output
        const char* shown;
        bool taken;
    };
    const Case cases[] = {
        {"wave", {"--variations", "2"}, "take.wav", "output_2.wav", true},
        {"wave24", {"--bits", "24"}, "take.wav", "output_1.wav", true},
        {"dithered", {"--dither"}, "take.wav", "output_1.wav", true},
        {"flac", {"--format", "flac"}, "take.flac", "output_1.flac", true},
        {"aiff", {"--format", "aiff"}, "take.aiff", "output_1.wav", false},
        {"stdout", {}, nullptr, "output_1.wav", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir.file("in.wav"), stereoSource(0.5));
        std::vector<std::string> args = {
            "-i",         "in.wav", "-k", "2",
            "--audition", "page",   "-o", c.output != nullptr ? c.output : "-"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = testutil::runTool(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string shown = readFile(dir.file(std::string("page/sounds/") + c.shown));
        ASSERT_FALSE(shown.empty()) << c.shown;
        if (c.taken) {
            const json data = pageData(dir.file("page"));
            const json& last = data["outputs"].back();
            EXPECT_EQ(last["audio"]["file"], std::string("sounds/") + c.shown);
            const std::string written = last["output"];
            EXPECT_TRUE(shown == readFile(dir.file(written))) << written;
            continue;
        }
        const testutil::WavInfo w = testutil::parseWav(shown);
        EXPECT_EQ(w.bits, 16);
        EXPECT_EQ(w.channels, 2);
        EXPECT_EQ(w.samples.size(), 2u * 4000u);
        if (c.output == nullptr) {
            EXPECT_EQ(w.samples, testutil::parseWav(r.out).samples);
        }
    }
}

// A source far beyond full scale (float samples at 3 times it): components
// whose peak reaches full scale are written whole with the peak rule, the
// others as they stream, and every one is the -s file's bytes, whatever
// the thread count; the loudest at the rule's peak.
TEST(AuditionComponents, ThoseReachingFullScaleAreScaledAsTheSFiles) {
    std::vector<int16_t> s = testutil::testSound(8000, 2, 1.0, 11);
    std::string floats;
    for (size_t i = 0; i < s.size(); ++i) {
        // Channel 2 ten times quieter: only channel 1's components reach
        // full scale.
        const float x = static_cast<float>(s[i] / 32768.0 * (i % 2 == 0 ? 3.0 : 0.3));
        floats.append(reinterpret_cast<const char*>(&x), sizeof x);
    }
    const std::string source = testutil::wavBytes(3, 2, 8000, 32, floats);
    std::map<std::string, std::string> firstPage;
    for (const char* threads : {"1", "5"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        TempDir dir;
        writeFile(dir.file("in.wav"), source);
        testutil::ChildSetup setup;
        setup.env = {std::string("OMP_NUM_THREADS=") + threads};
        const testutil::Outcome o =
            testutil::run({"-i", "in.wav", "--any-pcm", "-k", "4", "-s", "1", "--audition", "page"},
                          dir.path(), setup);
        ASSERT_EQ(o.status, 0) << o.out;
        int16_t loudest[2] = {0, 0};
        for (int c = 1; c <= 2; ++c) {
            for (int i = 1; i <= 4; ++i) {
                const std::string name =
                    "comp" + std::to_string(i) + "_chan" + std::to_string(c) + ".wav";
                const std::string shown = readFile(dir.file("page/sounds/" + name));
                EXPECT_TRUE(shown == readFile(dir.file("component_out/" + name))) << name;
                for (int16_t v : testutil::parseWav(shown).samples)
                    loudest[c - 1] =
                        std::max<int16_t>(loudest[c - 1], static_cast<int16_t>(std::abs(v)));
                if (firstPage.count(name) == 0)
                    firstPage[name] = shown;
                else
                    EXPECT_TRUE(firstPage[name] == shown) << name << " differs with the threads";
            }
        }
        // 0.999 of full scale, truncated: 32735.
        EXPECT_EQ(loudest[0], 32735) << "channel 1's loudest component is scaled by the rule";
        EXPECT_LT(loudest[1], 32735) << "channel 2's components stay below full scale";
    }
}

// The source's spectrograms are the source's as analysed, however the
// analysis is made: alone, beside --picture (which takes the analysis's
// panels), or loaded (made from the signal, with no analysis): the same
// bytes in each, one per channel, and the channels' differ. Linked too
// (its outputs, which share the spectrograms' reference, differ).
TEST(AuditionSpectrograms, TheSourceAsAnalysedWhateverTheRun) {
    const std::vector<std::vector<std::string>> runs = {
        {"-k", "3"},
        {"-k", "3", "--picture", "p.png"},
        {"-k", "3", "--stereo-link"},
        {"-k", "3", "--analysis", "a.npz"},
        {"-k", "3", "--analysis", "a.npz", "--picture", "p.png"},
    };
    std::vector<std::string> first;
    for (const std::vector<std::string>& extra : runs) {
        SCOPED_TRACE(extra.back());
        TempDir dir;
        writeFile(dir.file("in.wav"), stereoSource());
        if (extra.size() > 2 && extra[2] == "--analysis") {
            const auto save = testutil::runTool(
                {"-i", "in.wav", "-k", "3", "--analysis", "a.npz", "-o", "f.wav"}, dir.path());
            ASSERT_EQ(save.status, 0) << save.out;
        }
        std::vector<std::string> args = {"-i", "in.wav", "-o", "out.wav", "--audition", "page"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = testutil::runTool(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const json data = pageData(dir.file("page"));
        ASSERT_EQ(data["source_spectrograms"].size(), 2u);
        std::vector<std::string> pictures;
        for (const json& s : data["source_spectrograms"])
            pictures.push_back(decoded(s["data"].get<std::string>()));
        for (const std::string& p : pictures) {
            ASSERT_FALSE(p.empty());
            EXPECT_NE(std::count(p.begin(), p.end(), p[0]), static_cast<long>(p.size()))
                << "a spectrogram of one value";
        }
        EXPECT_GT(meanDistance(pictures[0], pictures[1]), 1.0) << "the channels' are alike";
        if (extra.back() == "--stereo-link")
            continue;
        if (first.empty())
            first = pictures;
        else
            EXPECT_TRUE(pictures == first) << "not the first run's spectrograms";
    }
}

}  // namespace
