// Command-line parsing through the real executable: console text after the
// banner and the exit status.
#include <gtest/gtest.h>

#include "pf_products.h"
#include "test_util.h"

namespace {

using testutil::afterBanner;
using testutil::runTool;
using testutil::TempDir;

// The help text as the base tool prints it.
std::string baseHelpText() {
    // Adjacent literals are joined by the compiler into one string, so each line break in the
    // output comes from an explicit \n and the source wrapping has no effect. The tables compare
    // this text in full through helpText(), so a changed tab, space or default value in the tool's
    // help fails the help cases until the same change is made here.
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

// What -h, --help and the call without arguments print: the base help text,
// then the long options in the same style.
std::string helpText() {
    // baseHelpText() returns a std::string, which is what lets + append the literals after it;
    // those are joined into one literal first. Besides being the expected output of the help
    // cases, the length of this text is what CliBanner uses to cut the banner off the front of the
    // output, so it has to run to the very last newline the tool prints.
    return baseHelpText() +
           "\nLong options (--name value or --name=value):\n"
           "\t--seed N\tSeed of the random generator, 0-4294967295 (default: unseeded, which is "
           "1).\n"
           "\t--variations N\tVariations from one analysis, 1-1000: files name_1.wav ... "
           "name_N.wav (default: 1).\n"
           "\t--plan-out FILE\tWrite the plans of the run to FILE (JSON).\n"
           "\t--plan FILE\tRender the plans in FILE instead of drawing new ones.\n"
           "\t--analysis FILE\tSave the factorisation to FILE (.npz) or, when it exists, load "
           "it.\n"
           "\t--stereo-link\tFactorise both channels of a stereo source together, with one "
           "plan.\n"
           "\t--threads N\tThreads to use, 0-1024; 0 chooses, at most one per CPU (default: "
           "0). Many files at once: one run per core, each with --threads 1.\n"
           "\t--components DIR\tFolder for the files of -s (default: ./component_out/).\n"
           "\t--progress WHEN\tProgress on standard error: auto (on a terminal), always or "
           "never (default: auto).\n"
           "\t--picture FILE.png\tDraw the factorisation and the plan into a PNG file.\n"
           "\t--any-pcm\tAccept 8-, 24-, 32-bit integer and 32-, 64-bit float sources and "
           "targets.\n"
           "\t--bits 16|24\tSample depth of the output files (default: 16).\n"
           "\t--pad\tPad the signal so analysis and resynthesis cover every sample.\n"
           "\t--ola-normalise\tDivide the overlap-add by the summed squared windows (unit gain "
           "at any overlap).\n"
           "\t--level MODE\tOutput level: peak (scale down at clipping), source (match the "
           "source's RMS) or none (default: peak).\n"
           "\t--dither\tTPDF dither at the last bit of the output.\n"
           "\t--variation N\tRender only variation N, 1-1000, of --variations or of the "
           "--plan file, under the name it has there.\n"
           "\t--keep LIST\tRender only the components whose shapes LIST names (the first "
           "numbers of the plan's pairs; ranges such as 1-5,9).\n"
           "\t--mute LIST\tLeave out the components whose shapes LIST names (as --keep).\n"
           "\t--format wav|flac|aiff|caf|auto\tContainer of the output files; auto: from the -o "
           "extension, WAVE for any other (default: wav).\n"
           "\t--summary FILE.json\tWrite a summary of the run to FILE.json: the files written, "
           "their levels, the stage times.\n"
           "\t--audition DIR\tWrite a page to listen to the run and choose a plan: "
           "DIR/index.html and its sounds.\n"
           "\t--help\tThis help.\n"
           "\t--version\tThe version of plomert.\n";
}

// Expected only once the options have been gone through: "-k 5" alone ends here, but "-k 0 -p
// foo", which has no -i either, reports the bad k. It also comes before the target check, as "-p
// xsynth" without -i and -t gives this message and not kNoTarget.
const std::string kNoInput = "Error: input file not specified.\n";
// Both ends are accepted: 1 and 1000 run on, 0 and 1001 do not. Text after leading digits is
// tolerated, so "12abc" passes while "abc" is refused. The case 4294967297 is 2^32 + 1, which
// would turn into a valid 1 if it were cut to 32 bits before the range test; expecting this error
// pins that it is not.
const std::string kBadK = "Error: parameter k not valid (range: 1-1000).\n";
// Same limits as k, tested even when no cross-synthesis is asked for: the cases for -c give no -p,
// and a bad value still ends the run.
const std::string kBadC = "Error: parameter c not valid (range: 1-1000).\n";
// The limits 0 and 1 themselves are valid, and so is "abc", unlike for -k and -c, where it is
// refused. The nan case matters because every ordered comparison with NaN is false: a test written
// as f < 0 || f > 1 would let it through, so the range check must be one that NaN fails.
const std::string kBadF = "Error: parameter f not valid (range: 0-1).\n";
// The upper limit is itself valid: 0.8 runs on and 0.81 does not. That boundary is sensitive to
// types, since 0.8 held as a float is slightly above 0.8 as a double and would be refused if the
// two were compared. As for -f, nan must be refused and "abc" is accepted.
const std::string kBadV = "Error: parameter v not valid (range: 0-0.8).\n";
// Reported when the -p option is reached, not after the parse: "-p foo -k 0" gives this message,
// while "-k 0 -p foo" gives kBadK.
const std::string kBadOp = "Error: wrong operation name.\n";
// Applies to xsynth and xsynth_inj alike and comes before any reading, so the expected output has
// no "Reading source file" line in front of it.
const std::string kNoTarget = "Error: cross-synthesis requires a target sound file (option -t).\n";
// A warning does not end the run, so the cases expect it joined with kRunsOn, in that order: first
// the warning, then the attempt to read the source.
const std::string kIgnoredTarget = "Warning: target sound file will be ignored.\n";
// A parse that succeeds goes on to read the (missing) source.
const std::string kRunsOn = "Reading source file: missing.wav...Couldn't open sound file.\n";

// An aggregate, filled by position in the tables: args, out, status, stderrDiagnostic. Reordering
// the fields means reordering the values of every case.
struct CliCase {
    // The words after the program name, one element each; an empty list is the call without
    // arguments. Elements may hold a leading space or be empty, as in the --seed cases " 5" and
    // "", and such words have to reach the tool unchanged.
    std::vector<std::string> args;
    // The complete text, not a fragment. The tool's own error lines belong here, because they are
    // expected on standard output and not on standard error.
    std::string out;  // after the banner
    // In these tables 0 stands only with help and version. An accepted command line also ends in
    // 255, because its source file does not exist, so it is the text in out that tells an accepted
    // value from a refused one.
    int status;
    // getopt complains on standard error, or words left unread are named
    // there.
    bool stderrDiagnostic;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as CliCase. Without it a failing case would be shown as a dump of the object's bytes
// instead of a command line that can be read and repeated.
void PrintTo(const CliCase& c, std::ostream* os) {
    *os << "plomert" << testutil::joinedArgs(c.args);
}

// The fixture holds no state of its own; it ties the one test body to both tables, Cli and Long.
// Cases are named by their position by default, so inserting one in the middle renumbers those
// after it.
class CliTable : public ::testing::TestWithParam<CliCase> {};

// Runs once for each row of both tables. The three checks are EXPECT, not ASSERT, so one failing
// run reports the text, the status and the diagnostic together.
TEST_P(CliTable, PrintsAndExits) {
    const CliCase& c = GetParam();
    // Each case gets its own directory. The rows count on missing.wav and the folder dir not
    // existing, which is what produces kRunsOn and the "No such file or directory" line.
    TempDir dir;
    testutil::RunResult r = runTool(c.args, dir.path());
    EXPECT_EQ(afterBanner(r.out), c.out);
    EXPECT_EQ(r.status, c.status);
    // Only the presence of standard error output is compared, because the wording of getopt's
    // messages depends on the C library. It works both ways: a row with false also demands that
    // nothing was written there. The text is shown on failure, since the comparison itself would
    // print only two booleans.
    EXPECT_EQ(!r.err.empty(), c.stderrDiagnostic) << r.err;
}

// kRunsOn spells this name out in its expected text, so the two must be changed together.
const std::string kMissing = "missing.wav";

// Most rows begin with a valid -i so that the option under test alone decides the result: a
// refused value prints its error, an accepted one reaches kRunsOn. In "-h -i in.wav" the word -i
// is taken as the argument of -h, and help is printed. In "-k 5 -h x -k 0" help ends the parse
// before the bad k is seen.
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
        // The word after -s is its argument, whatever it is (here the
        // scanning then stops at missing.wav).
        CliCase{{"-s", "-i", kMissing}, kNoInput, 255, true},
        CliCase{{"-sx", "-i", kMissing}, kRunsOn, 255, false},
        // Scanning stops at the first word that is not an option, or at --.
        CliCase{{"extra", "-i", kMissing}, kNoInput, 255, true},
        CliCase{{"-i", kMissing, "--", "-k", "0"}, kRunsOn, 255, true},
        CliCase{{"-i", kMissing, "extra", "-k", "0"}, kRunsOn, 255, true}));

// Long options: a bad value, an unknown or ambiguous name, a missing value
// or a value given to a flag is one error line and status 255, before
// anything is read; good values go on to the run.
INSTANTIATE_TEST_SUITE_P(
    Long, CliTable,
    ::testing::Values(
        CliCase{{"--help"}, helpText(), 0, false},
        CliCase{{"-i", kMissing, "--help"}, helpText(), 0, false},
        CliCase{{"--version"}, "plomert 0.1\n" + pf_numericBackendLine() + "\n", 0, false},
        CliCase{{"--help=x"}, "Error: option --help takes no value.\n", 255, false},
        CliCase{{"--sede", "2", "-i", kMissing},
                "Error: unknown or ambiguous option --sede.\n",
                255,
                false},
        CliCase{{"-i", kMissing, "--sede=2"},
                "Error: unknown or ambiguous option --sede.\n",
                255,
                false},
        // --p could be --plan, --plan-out, --progress, --picture or --pad.
        CliCase{
            {"-i", kMissing, "--p", "x"}, "Error: unknown or ambiguous option --p.\n", 255, false},
        CliCase{{"-i", kMissing, "--seed"}, "Error: option --seed needs a value.\n", 255, false},
        CliCase{{"-i", kMissing, "--pad=1"}, "Error: option --pad takes no value.\n", 255, false},
        CliCase{{"-i", kMissing, "--seed", "0"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "--seed=4294967295"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "--see", "3"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "--seed", "4294967296"},
                "Error: option --seed takes a whole number from 0 to 4294967295.\n",
                255,
                false},
        CliCase{{"-i", kMissing, "--seed", "12abc"},
                "Error: option --seed takes a whole number from 0 to 4294967295.\n",
                255,
                false},
        CliCase{{"-i", kMissing, "--seed", "-1"},
                "Error: option --seed takes a whole number from 0 to 4294967295.\n",
                255,
                false},
        CliCase{{"-i", kMissing, "--seed", " 5"},
                "Error: option --seed takes a whole number from 0 to 4294967295.\n",
                255,
                false},
        CliCase{{"-i", kMissing, "--seed", ""},
                "Error: option --seed takes a whole number from 0 to 4294967295.\n",
                255,
                false},
        CliCase{{"-i", kMissing, "--variations", "0"},
                "Error: option --variations takes a whole number from 1 to 1000.\n",
                255,
                false},
        CliCase{{"-i", kMissing, "--variations", "1001"},
                "Error: option --variations takes a whole number from 1 to 1000.\n",
                255,
                false},
        CliCase{{"-i", kMissing, "--threads", "1025"},
                "Error: option --threads takes a whole number from 0 to 1024.\n",
                255,
                false},
        CliCase{{"-i", kMissing, "--threads", "0"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "--progress", "maybe"},
                "Error: option --progress takes auto, always or never.\n",
                255,
                false},
        CliCase{{"-i", kMissing, "--progress", "never"}, kRunsOn, 255, false},
        CliCase{{"-i", kMissing, "--level", "Peak"},
                "Error: option --level takes peak, source or none.\n",
                255,
                false},
        CliCase{
            {"-i", kMissing, "--bits", "20"}, "Error: option --bits takes 16 or 24.\n", 255, false},
        CliCase{{"-i", kMissing, "--plan-out="},
                "Error: option --plan-out needs a file name.\n",
                255,
                false},
        CliCase{{"-i", kMissing, "--components", ""},
                "Error: option --components needs a folder name.\n",
                255,
                false},
        // A picture is a PNG file; its name says so.
        CliCase{{"-i", kMissing, "--picture", "p.wav"},
                "Error: option --picture needs a file name ending in .png.\n",
                255,
                false},
        CliCase{{"--picture=png", "-i", kMissing},
                "Error: option --picture needs a file name ending in .png.\n",
                255,
                false},
        CliCase{{"-i", kMissing, "--picture", "P.PNG"}, kRunsOn, 255, false},
        // Its folder must be one a file can be written in.
        CliCase{{"-i", kMissing, "--picture", "dir/.png"},
                "Error: --picture dir/.png cannot be written (No such file or directory).\n",
                255,
                false},
        // The first refused option ends the parse, short or long.
        CliCase{{"-k", "0", "--seed", "x"}, kBadK, 255, false},
        CliCase{{"--seed", "x", "-k", "0"},
                "Error: option --seed takes a whole number from 0 to 4294967295.\n",
                255,
                false},
        // Once scanning has stopped, a long option is just a word.
        CliCase{{"-i", kMissing, "--", "--sede"}, kRunsOn, 255, true},
        CliCase{{"-i", kMissing, "extra", "--sede"}, kRunsOn, 255, true}));

// The table test strips the banner before comparing, so its shape is checked here. Help is used
// because its text is known in full and needs no sound file.
TEST(CliBanner, HasThreeLinesBeforeEverything) {
    TempDir dir;
    // The word x only serves as the argument -h requires; without one, -h has no effect and the
    // output would not end in the help text.
    testutil::RunResult r = runTool({"-h", "x"}, dir.path());
    // Must stop the test on failure: the sizes are unsigned, so with a shorter output the
    // subtraction below would wrap to a huge count and substr would return the whole output as the
    // banner.
    ASSERT_GE(r.out.size(), helpText().size());
    // What remains after dropping the length of the help text from the end. The cut goes by length
    // alone; that the tail really is the help text is checked by the same command line in the Cli
    // table.
    std::string banner = r.out.substr(0, r.out.size() - helpText().size());
    // Counts newline characters, so the third line must be ended by one too; a blank line counts
    // like any other.
    EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 3);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test; otherwise it returns npos.
    EXPECT_EQ(banner.rfind("plomert", 0), 0u);
}

}  // namespace
