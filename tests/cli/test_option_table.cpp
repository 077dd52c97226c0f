// The option table: every row documented in the README and the manual page,
// the defaults it gives, the reset back to them, and every range enforced
// at its boundary pair, in-process through pl_parseCommandLine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pl_cli.h"
#include "pl_globals.h"
#include "pl_optionTable.h"
#include "status.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

fs::path sourceFolder() {
    return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The item lines of the manual page: the line after each .TP.
std::set<std::string> manualItems() {
    const std::vector<std::string> page =
        lines(testutil::readFile((sourceFolder() / "docs" / "plomert.1").string()));
    std::set<std::string> items;
    for (size_t i = 0; i + 1 < page.size(); ++i) {
        if (page[i] == ".TP")
            items.insert(page[i + 1]);
    }
    return items;
}

// Whether the manual has an item for the word, as roff writes it (every
// '-' as "\-"): ".B word" or ".BI word ...".
bool manualHasItem(const std::set<std::string>& items, const std::string& word) {
    std::string roff;
    for (char c : word)
        roff += c == '-' ? std::string("\\-") : std::string(1, c);
    for (const std::string& item : items) {
        for (const char* macro : {".B ", ".BI "}) {
            const std::string head = macro + roff;
            if (item == head || item.rfind(head + " ", 0) == 0)
                return true;
        }
    }
    return false;
}

// Whether a row of one of the README's tables names the word in its first
// cell: "`word`" or "`word VALUE`".
bool readmeHasRow(const std::vector<std::string>& readme, const std::string& word) {
    for (const std::string& line : readme) {
        if (line.rfind("| ", 0) != 0)
            continue;
        const std::string first = line.substr(0, line.find(" |", 1));
        if (first.find("`" + word + "`") != std::string::npos ||
            first.find("`" + word + " ") != std::string::npos)
            return true;
    }
    return false;
}

std::string optionWord(const pl_OptionRow& row) {
    return row.name != nullptr ? "--" + std::string(row.name) : "-" + std::string(1, row.letter);
}

TEST(OptionTableDocs, EveryOptionIsInTheReadmeAndTheManual) {
    const std::vector<std::string> readme =
        lines(testutil::readFile((sourceFolder() / "README.md").string()));
    const std::set<std::string> items = manualItems();
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(items.empty());
    for (const pl_OptionRow& row : pl_optionRows()) {
        const std::string word = optionWord(row);
        EXPECT_TRUE(readmeHasRow(readme, word)) << word << " has no row in a README table";
        EXPECT_TRUE(manualHasItem(items, word)) << word << " has no item in docs/plomert.1";
    }
}

TEST(OptionTableDocs, EveryOperationIsInTheReadmeAndTheManual) {
    const std::vector<std::string> readme =
        lines(testutil::readFile((sourceFolder() / "README.md").string()));
    const std::set<std::string> items = manualItems();
    for (const pl_OperationRow& row : kOperations) {
        EXPECT_TRUE(readmeHasRow(readme, row.argument)) << row.argument;
        EXPECT_TRUE(manualHasItem(items, row.argument)) << row.argument;
    }
}

// Names once each; every row but help and version stores something, and
// every one the user can name is in the help.
TEST(OptionTable, RowsAreWhole) {
    std::set<std::string> words;
    for (const pl_OptionRow& row : pl_optionRows()) {
        const std::string word = optionWord(row);
        SCOPED_TRACE(word);
        EXPECT_TRUE(words.insert(word).second);
        EXPECT_TRUE(row.letter != 0 || row.name != nullptr);
        const bool prints = row.kind == pl_OptionKind::help || row.kind == pl_OptionKind::version;
        EXPECT_EQ(row.store == nullptr, prints);
        if (row.name != nullptr) {
            EXPECT_NE(row.help, nullptr);
        }
        if (row.kind == pl_OptionKind::choice) {
            EXPECT_NE(row.choices, nullptr);
        }
    }
}

// The defaults, as the base tool and the long options' help promise them.
void expectDefaults(const pl_Settings& s) {
    EXPECT_EQ(s.soundFilePath, nullptr);
    EXPECT_EQ(s.targetFilePath, nullptr);
    EXPECT_STREQ(s.outFilePath, "./out.wav");
    EXPECT_STREQ(s.componentOutPath, "./component_out/");
    EXPECT_EQ(s.myOperation, opScramble);
    EXPECT_FALSE(s.injectiveXsynth);
    EXPECT_EQ(s.k, 30);
    EXPECT_EQ(s.kTarget, 30);
    EXPECT_EQ(s.constrainedScrambleFactor, 0.8);
    EXPECT_EQ(s.overlapFactor, 0.75);
    EXPECT_EQ(s.windowLength, 0.08f);
    EXPECT_FALSE(s.separateInputComponents);
    EXPECT_FALSE(s.separateOutputComponents);
    const pl_Options& o = s.options;
    EXPECT_FALSE(o.seeded);
    EXPECT_EQ(o.seed, 1u);
    EXPECT_EQ(o.variations, 1);
    EXPECT_EQ(o.planOut, nullptr);
    EXPECT_EQ(o.plan, nullptr);
    EXPECT_EQ(o.analysis, nullptr);
    EXPECT_FALSE(o.stereoLink);
    EXPECT_EQ(o.threads, 0);
    EXPECT_EQ(o.components, nullptr);
    EXPECT_EQ(o.progress, pl_Progress::automatic);
    EXPECT_EQ(o.picture, nullptr);
    EXPECT_FALSE(o.anyPcm);
    EXPECT_EQ(o.bits, 16);
    EXPECT_FALSE(o.pad);
    EXPECT_FALSE(o.olaNormalise);
    EXPECT_EQ(o.level, pl_Level::peak);
    EXPECT_FALSE(o.dither);
    EXPECT_EQ(o.variation, 0);
    EXPECT_FALSE(o.keepGiven);
    EXPECT_TRUE(o.keep.none());
    EXPECT_TRUE(o.mute.none());
    EXPECT_FALSE(o.given.k || o.given.c || o.given.operation || o.given.factor || o.given.window ||
                 o.given.overlap);
    EXPECT_EQ(o.format, pl_Format::wav);
    EXPECT_EQ(o.summary, nullptr);
}

// Parses the words (after the program's name) in-process into the
// process-wide settings; returns the status and, in *out, what it printed.
// The settings point into the words, which are kept until the next parse.
int parse(const std::vector<std::string>& given, std::string* out) {
    static std::vector<std::string> words;
    pl_resetSettings();
    words = given;
    words.insert(words.begin(), "plomert");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int savedOpterr = opterr;
    opterr = 0;
    int status = -9;
    *out = testutil::captureStdout(
        [&] { status = pl_parseCommandLine(static_cast<int>(words.size()), argv.data()); });
    opterr = savedOpterr;
    return status;
}

TEST(OptionTableDefaults, TheTableGivesTheDocumentedDefaults) {
    expectDefaults(pl_defaultSettings());
    pl_resetSettings();
    expectDefaults(pl_snapshotSettings());
}

// Every setting moved off its default, then the reset: all defaults again.
TEST(OptionTableDefaults, ResetUndoesEveryOption) {
    std::vector<std::string> words = {"-i",
                                      "a.wav",
                                      "-o",
                                      "b.wav",
                                      "-t",
                                      "t.wav",
                                      "-p",
                                      "xsynth_inj",
                                      "-p",
                                      "xsynth",
                                      "-k",
                                      "3",
                                      "-c",
                                      "4",
                                      "-f",
                                      "0.5",
                                      "-s",
                                      "1",
                                      "-w",
                                      "0.04",
                                      "-v",
                                      "0.5",
                                      "--seed",
                                      "7",
                                      "--variations",
                                      "2",
                                      "--plan-out",
                                      "p.json",
                                      "--analysis",
                                      "a.npz",
                                      "--stereo-link",
                                      "--threads",
                                      "3",
                                      "--components",
                                      "parts",
                                      "--progress",
                                      "never",
                                      "--picture",
                                      "p.png",
                                      "--any-pcm",
                                      "--bits",
                                      "24",
                                      "--pad",
                                      "--ola-normalise",
                                      "--level",
                                      "none",
                                      "--dither",
                                      "--variation",
                                      "1",
                                      "--keep",
                                      "1-2",
                                      "--mute",
                                      "3",
                                      "--format",
                                      "flac",
                                      "--summary",
                                      "s.json"};
    std::string out;
    ASSERT_EQ(parse(words, &out), kStatusOk) << out;
    const pl_Settings s = pl_snapshotSettings();
    EXPECT_STREQ(s.soundFilePath, "a.wav");
    EXPECT_EQ(s.myOperation, opXsynth);
    EXPECT_TRUE(s.injectiveXsynth);  // a later -p xsynth keeps it
    EXPECT_EQ(s.k, 3);
    EXPECT_EQ(s.windowLength, 0.04f);
    EXPECT_TRUE(s.options.seeded);
    EXPECT_EQ(s.options.seed, 7u);
    EXPECT_EQ(s.options.bits, 24);
    EXPECT_EQ(s.options.level, pl_Level::none);
    EXPECT_EQ(s.options.format, pl_Format::flac);
    EXPECT_EQ(s.options.progress, pl_Progress::never);
    EXPECT_TRUE(s.options.keepGiven);
    EXPECT_TRUE(s.options.keep.test(1) && s.options.keep.test(2) && !s.options.keep.test(3));
    EXPECT_TRUE(s.options.mute.test(3));
    EXPECT_TRUE(s.options.given.k && s.options.given.c && s.options.given.operation &&
                s.options.given.factor && s.options.given.window && s.options.given.overlap);
    // Every row's setting differs from its default in this parse.
    EXPECT_TRUE(s.separateInputComponents && s.options.stereoLink && s.options.anyPcm &&
                s.options.pad && s.options.olaNormalise && s.options.dither);
    pl_resetSettings();
    expectDefaults(pl_snapshotSettings());
}

// --keep and --mute add to what they listed before.
TEST(OptionTableDefaults, ComponentListsAccumulate) {
    std::string out;
    ASSERT_EQ(parse({"-i", "a.wav", "--keep", "1", "--keep", "3-4", "--mute", "2"}, &out),
              kStatusOk)
        << out;
    const pl_Options o = pl_snapshotSettings().options;
    EXPECT_EQ(o.keep.count(), 3u);
    EXPECT_TRUE(o.keep.test(1) && o.keep.test(3) && o.keep.test(4));
    EXPECT_EQ(o.mute.count(), 1u);
    pl_resetSettings();
}

std::string shortest(double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", x);
    return text;
}

// The words that put a row's value in place, with what the end-of-parse
// checks need for the highest values (enough components, variations).
std::vector<std::string> withValue(const pl_OptionRow& row, const std::string& value) {
    std::vector<std::string> w = {"-i", "a.wav", "-k", "1000", "--variations", "1000"};
    if (row.letter != 0) {
        w.push_back("-" + std::string(1, row.letter));
    } else {
        w.push_back("--" + std::string(row.name));
    }
    w.push_back(value);
    return w;
}

// The one line a value outside the row's range gets, in the tool's words.
std::string refusal(const pl_OptionRow& row) {
    char text[256];
    const long long low = std::llround(row.low), high = std::llround(row.high);
    switch (row.kind) {
        case pl_OptionKind::leadingInteger:
        case pl_OptionKind::leadingNumber:
            std::snprintf(text, sizeof text, "Error: parameter %c not valid (range: %g-%g).\n",
                          row.letter, row.low, row.high);
            break;
        case pl_OptionKind::wholeNumber:
            std::snprintf(text, sizeof text,
                          "Error: option --%s takes a whole number from %lld to %lld.\n", row.name,
                          low, high);
            break;
        default:
            std::snprintf(text, sizeof text,
                          "Error: option --%s takes component numbers from %lld to %lld and "
                          "ranges such as 1-5,9.\n",
                          row.name, low, high);
            break;
    }
    return text;
}

// Every ranged row: its bounds accepted, the values just outside refused
// with its line.
TEST(OptionTableRanges, EveryRangeHoldsAtItsBoundaryPair) {
    size_t ranged = 0;
    for (const pl_OptionRow& row : pl_optionRows()) {
        const bool numbers = row.kind == pl_OptionKind::leadingInteger ||
                             row.kind == pl_OptionKind::wholeNumber ||
                             (row.kind == pl_OptionKind::leadingNumber && row.ranged);
        if (!numbers && row.kind != pl_OptionKind::components)
            continue;
        ++ranged;
        SCOPED_TRACE(optionWord(row));
        const bool whole = row.kind != pl_OptionKind::leadingNumber;
        const std::string inside[] = {shortest(row.low), shortest(row.high)};
        const std::string outside[] = {
            whole ? shortest(row.low - 1) : shortest(std::nextafter(row.low, -INFINITY)),
            whole ? shortest(row.high + 1) : shortest(std::nextafter(row.high, INFINITY))};
        std::string out;
        for (const std::string& v : inside) {
            EXPECT_EQ(parse(withValue(row, v), &out), kStatusOk) << v << ": " << out;
        }
        for (const std::string& v : outside) {
            // A whole number below 0 has a sign, which is not a whole number.
            EXPECT_EQ(parse(withValue(row, v), &out), kStatusFailure) << v;
            EXPECT_EQ(out, refusal(row)) << v;
        }
    }
    EXPECT_EQ(ranged, 10u);  // -k -c -f -v, seed variations threads variation, keep mute
    pl_resetSettings();
}

}  // namespace
