// Command-line parsing through the real executable: console text after the
// banner and the exit status.
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using testutil::afterBanner;
using testutil::runTool;
using testutil::TempDir;

// Compared whole with EXPECT_EQ, so each tab, space and line break here counts. The banner test
// also uses the length of this string to find where the banner ends.
std::string helpText() {
    return "Usage:\n"
           "\tplomert -i input_file [-o output_file] [-t target_file] [-p operation] "
           "[-k numSourceComponents] [-c numTargetComponents] [-f constrainedFactor] [-h]\n"
           "\nOptions:\n"
           "\t-i\tPath to input sound file.\n"
           "\t-o\tPath to output sound file (default: ./out.wav).\n"
           "\t-t\tPath to target sound file for cross-synthesis (only when using option -p "
           "xsynth).\n"
           "\t-p\tOperation to perform. Possible values:\n"
           "\t\t\tscr\t\tscramble (default)\n"
           "\t\t\tcscr\t\tconstrained scramble\n"
           "\t\t\trank\t\tinverse rank\n"
           "\t\t\txsynth\t\tcross-synthesis\n"
           "\t\t\txsynth_inj\tcross-synthesis with injective mapping\n"
           "\t-k\tNumber of components (default: 30).\n"
           "\t-c\tNumber of components for target (only for cross-synthesis) (default: 30).\n"
           "\t-f\tFactor for constrained scramble (default: 0.8).\n"
           "\t-s\tOutput separated input and output components in folder './component_out'.\n"
           "\t-w\tAnalysis window length in seconds (default: 0.08).\n"
           "\t-v\tOverlap factor (default: 0.75).\n"
           "\nExample:\n"
           "\tplomert -i source.wav -t target.wav -p xsynth -k 30 -c 20\n";
}

const std::string kNoInput = "Error: input file not specified.\n";
const std::string kBadK = "Error: parameter k not valid (range: 1-1000).\n";
const std::string kBadC = "Error: parameter c not valid (range: 1-1000).\n";
const std::string kBadF = "Error: parameter f not valid (range: 0-1).\n";
const std::string kBadV = "Error: parameter v not valid (range: 0-0.8).\n";
const std::string kBadOp = "Error: wrong operation name.\n";
const std::string kNoTarget = "Error: cross-synthesis requires a target sound file (option -t).\n";
// Used only as a prefix: the warning does not stop the run, so the table joins it to kRunsOn.
const std::string kIgnoredTarget = "Warning: target sound file will be ignored.\n";
// A parse that succeeds goes on to read the (missing) source.
const std::string kRunsOn = "Reading source file: missing.wav...Couldn't open sound file.\n";

// One command line with the result it must give. The table fills it by position, so the order of
// the fields matters.
struct CliCase {
    // Words after the program name; PrintTo puts the name in front for messages.
    std::vector<std::string> args;
    std::string out;  // after the banner
    // POSIX keeps only the low eight bits of an exit status, so a program that exits with -1 is
    // seen as 255.
    int status;
    // Only the presence of text on standard error is checked, not its wording, which belongs to
    // the C library.
    bool stderrDiagnostic;  // getopt complains on standard error
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// CliCase. Failure messages then show the command line instead of the raw bytes of the struct.
void PrintTo(const CliCase& c, std::ostream* os) {
    *os << "plomert" << testutil::joinedArgs(c.args);
}

// Has no state of its own; it only ties the parameter type to the tests.
class CliTable : public ::testing::TestWithParam<CliCase> {};

// Each row runs the executable in a fresh directory. No sound file is created there, so a command
// line that parses well still ends at the failed open, before any analysis. That keeps the rows
// quick and makes kRunsOn the sign of an accepted command line.
TEST_P(CliTable, PrintsAndExits) {
    const CliCase& c = GetParam();
    TempDir dir;
    testutil::RunResult r = runTool(c.args, dir.path());
    // Equality, not a search: a second error message after the first would fail the row too.
    EXPECT_EQ(afterBanner(r.out), c.out);
    EXPECT_EQ(r.status, c.status);
    // Both sides are bool, so this fails on an unexpected diagnostic as well as on an absent one.
    // The text is added to the failure message.
    EXPECT_EQ(!r.err.empty(), c.stderrDiagnostic) << r.err;
}

// The same name is spelled out inside kRunsOn, so the two must change together.
const std::string kMissing = "missing.wav";

// Numbers are read from their leading part: "12abc" counts as 12 and runs on, while "abc" counts
// as 0, which is refused for -k and -c but lies inside the ranges of -f and -v. 4294967297 is 2^32
// + 1 and would become 1 if cut to 32 bits, so its row demands a range check on the full value.
// Both ends of each range are accepted, and nan is refused. The -w rows show that its value is not
// checked before the source is opened.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliTable,
    ::testing::Values(
        CliCase{{}, helpText(), 0, false},
        // -h takes an argument: alone it lacks one and has no effect.
        CliCase{{"-h"}, kNoInput, 255, true}, CliCase{{"-h", "x"}, helpText(), 0, false},
        CliCase{{"-h", "-i", "in.wav"}, helpText(), 0, false},
        CliCase{{"-k", "5", "-h", "x", "-k", "0"}, helpText(), 0, false},
        CliCase{{"-k", "5"}, kNoInput, 255, false},
        // Range tests, in command-line order; the first rejected value wins.
        CliCase{{"-i", kMissing, "-k", "0"}, kBadK, 255, false},
        CliCase{{"-i", kMissing, "-k", "1001"}, kBadK, 255, false},
        CliCase{{"-i", kMissing, "-k", "abc"}, kBadK, 255, false},
        CliCase{{"-i", kMissing, "-k", "-3"}, kBadK, 255, false},
        CliCase{{"-i", kMissing, "-k", "99999999999"}, kBadK, 255, false},
        CliCase{{"-i", kMissing, "-k", "4294967297"}, kBadK, 255, false},
        CliCase{{"-i", kMissing, "-k", "1000"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "-k", "1"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "-k", "12abc"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "-c", "0"}, kBadC, 255, false},
        CliCase{{"-i", kMissing, "-c", "1001"}, kBadC, 255, false},
        CliCase{{"-i", kMissing, "-c", "abc"}, kBadC, 255, false},
        CliCase{{"-i", kMissing, "-c", "99999999999"}, kBadC, 255, false},
        CliCase{{"-i", kMissing, "-c", "1000"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "-f", "0"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "-f", "1"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "-f", "abc"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "-f", "1.01"}, kBadF, 255, false},
        CliCase{{"-i", kMissing, "-f", "-0.1"}, kBadF, 255, false},
        CliCase{{"-i", kMissing, "-f", "nan"}, kBadF, 255, false},
        CliCase{{"-i", kMissing, "-f", "inf"}, kBadF, 255, false},
        CliCase{{"-i", kMissing, "-v", "0.8"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "-v", "0"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "-v", "abc"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "-v", "0.81"}, kBadV, 255, false},
        CliCase{{"-i", kMissing, "-v", "-0.1"}, kBadV, 255, false},
        CliCase{{"-i", kMissing, "-v", "nan"}, kBadV, 255, false},
        CliCase{{"-i", kMissing, "-v", "-inf"}, kBadV, 255, false},
        CliCase{{"-i", kMissing, "-w", "0"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "-w", "-1"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "-w", "whatever"}, kRunsOn, 255, false},
        // Operation names: exact and case-sensitive.
        CliCase{{"-i", kMissing, "-p", "XSYNTH"}, kBadOp, 255, false},
        CliCase{{"-i", kMissing, "-p", "foo"}, kBadOp, 255, false},
        CliCase{{"-i", kMissing, "-p", "scr"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "-p", "cscr"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "-p", "rank"}, kRunsOn, 255, false},
        CliCase{{"-k", "0", "-p", "foo"}, kBadK, 255, false},
        CliCase{{"-p", "foo", "-k", "0"}, kBadOp, 255, false},
        // End-of-options tests, in their order.
        CliCase{{"-p", "xsynth"}, kNoInput, 255, false},
        CliCase{{"-i", kMissing, "-p", "xsynth"}, kNoTarget, 255, false},
        CliCase{{"-i", kMissing, "-p", "xsynth_inj"}, kNoTarget, 255, false},
        CliCase{{"-i", kMissing, "-t", "t.wav"}, kIgnoredTarget + kRunsOn, 255, false},
        CliCase{
            {"-i", kMissing, "-t", "t.wav", "-p", "rank"}, kIgnoredTarget + kRunsOn, 255, false},
        // The later occurrence wins.
        CliCase{{"-i", "a.wav", "-i", kMissing}, kRunsOn, 255, false},
        // getopt's own diagnostics; parsing goes on.
        CliCase{{"-z", "-i", kMissing}, kRunsOn, 255, true},
        CliCase{{"-i", kMissing, "-s"}, kRunsOn, 255, true}, CliCase{{"-i"}, kNoInput, 255, true},
        // The word after -s is its argument, whatever it is.
        CliCase{{"-s", "-i", kMissing}, kNoInput, 255, false},
        CliCase{{"-sx", "-i", kMissing}, kRunsOn, 255, false},
        // Scanning stops at the first word that is not an option, or at --.
        CliCase{{"extra", "-i", kMissing}, kNoInput, 255, false},
        CliCase{{"-i", kMissing, "--", "-k", "0"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "extra", "-k", "0"}, kRunsOn, 255, false}));

// The help text is the known tail of the output, so whatever stands before it is the banner. This
// test does not go through afterBanner, and so checks the banner itself.
TEST(CliBanner, HasThreeLinesBeforeEverything) {
    TempDir dir;
    testutil::RunResult r = runTool({"-h", "x"}, dir.path());
    // Must stop the test on failure: the sizes are unsigned, and the subtraction below would wrap
    // round to a huge length.
    ASSERT_GE(r.out.size(), helpText().size());
    std::string banner = r.out.substr(0, r.out.size() - helpText().size());
    EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 3);
    // rfind with start position 0 can only match at the very beginning, so this is a "starts with"
    // test.
    EXPECT_EQ(banner.rfind("plomert", 0), 0u);
}

}  // namespace
