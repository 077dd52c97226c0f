// Banner, help text and command-line parsing.
#include <getopt.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pl_cli.h"
#include "pl_globals.h"
#include "status.h"

void pl_printInfo() {
    puts("plomert 0.1 - sound transformation by non-negative matrix factorisation");
    puts("Written by the plomert developers.");
    puts("Splits a sound into spectral components and recombines them.");
}

void pl_displayHelp() {
    static const char* const kHelp[] = {
        "Usage:",
        "\tplomert -i input_file [-o output_file] [-t target_file] [-p operation] "
        "[-k numSourceComponents] [-c numTargetComponents] [-f constrainedFactor] [-h]",
        "\nOptions:",
        "\t-i\tPath to input sound file.",
        "\t-o\tPath to output sound file (default: ./out.wav).",
        "\t-t\tPath to target sound file for cross-synthesis (only when using option -p xsynth).",
        "\t-p\tOperation to perform. Possible values:",
        "\t\t\tscr\t\tscramble (default)",
        "\t\t\tcscr\t\tconstrained scramble",
        "\t\t\trank\t\tinverse rank",
        "\t\t\txsynth\t\tcross-synthesis",
        "\t\t\txsynth_inj\tcross-synthesis with injective mapping",
        "\t-k\tNumber of components (default: 30).",
        "\t-c\tNumber of components for target (only for cross-synthesis) (default: 30).",
        "\t-f\tFactor for constrained scramble (default: 0.8).",
        "\t-s\tOutput separated input and output components in folder './component_out'.",
        "\t-w\tAnalysis window length in seconds (default: 0.08).",
        "\t-v\tOverlap factor (default: 0.75).",
        "\nExample:",
        "\tplomert -i source.wav -t target.wav -p xsynth -k 30 -c 20",
    };
    for (const char* line : kHelp)
        puts(line);
}

namespace {

// The leading decimal integer of text, as atoi reads it (0 when there is
// none), but without wrapping: a value beyond the range of long saturates,
// so it can only fail the range test.
long leadingInteger(const char* text) {
    return std::strtol(text, nullptr, 10);
}

// The leading floating-point number of text, as atof reads it (0 when there
// is none).
double leadingNumber(const char* text) {
    return std::strtod(text, nullptr);
}

bool inRange(long value, long low, long high) {
    return value >= low && value <= high;
}

// NaN fails every comparison, so it is tested explicitly; infinities fail the
// bounds on their own.
bool inRange(double value, double low, double high) {
    return !std::isnan(value) && value >= low && value <= high;
}

struct OperationName {
    const char* name;
    operation op;
    bool injective;
};

constexpr OperationName kOperationNames[] = {
    {"scr", opScramble, false},     {"cscr", opConstrainedScramble, false},
    {"rank", opInverseRank, false}, {"xsynth", opXsynth, false},
    {"xsynth_inj", opXsynth, true},
};

// The options whose value is range-checked: an integer (read like atoi) or a
// floating-point number (read like atof), its closed range and the message
// that rejects it.
struct RangedOption {
    char letter;
    int* integerSetting;
    double* numberSetting;
    double low;
    double high;
    const char* message;
};

const RangedOption kRangedOptions[] = {
    {'k', &k, nullptr, 1, 1000, "Error: parameter k not valid (range: 1-1000)."},
    {'c', &kTarget, nullptr, 1, 1000, "Error: parameter c not valid (range: 1-1000)."},
    {'f', nullptr, &constrainedScrambleFactor, 0.0, 1.0,
     "Error: parameter f not valid (range: 0-1)."},
    {'v', nullptr, &overlapFactor, 0.0, 0.8, "Error: parameter v not valid (range: 0-0.8)."},
};

// Stores the option's value, or prints its message and returns false.
bool setRanged(const RangedOption& option, const char* text) {
    if (option.integerSetting != nullptr) {
        long value = leadingInteger(text);
        if (!inRange(value, static_cast<long>(option.low), static_cast<long>(option.high))) {
            puts(option.message);
            return false;
        }
        *option.integerSetting = static_cast<int>(value);
        return true;
    }
    double value = leadingNumber(text);
    if (!inRange(value, option.low, option.high)) {
        puts(option.message);
        return false;
    }
    *option.numberSetting = value;
    return true;
}

const RangedOption* findRanged(int letter) {
    for (const RangedOption& option : kRangedOptions) {
        if (option.letter == letter)
            return &option;
    }
    return nullptr;
}

}  // namespace

int pl_parseCommandLine(int argc, char* const argv[]) {
    // '+' keeps glibc from permuting: scanning stops at the first non-option.
    static const char kOptions[] = "+i:o:t:p:k:c:f:h:s:v:w:";
    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        switch (option) {
            case 'i':
                soundFilePath = optarg;
                break;
            case 'o':
                outFilePath = optarg;
                break;
            case 't':
                targetFilePath = optarg;
                break;
            case 'p': {
                const OperationName* found = nullptr;
                for (const OperationName& entry : kOperationNames) {
                    if (std::strcmp(optarg, entry.name) == 0)
                        found = &entry;
                }
                if (found == nullptr) {
                    puts("Error: wrong operation name.");
                    return kStatusFailure;
                }
                myOperation = found->op;
                if (found->injective)
                    injectiveXsynth = true;
                break;
            }
            case 'w':
                // Checked by the run driver, which knows the sample rate.
                windowLength = static_cast<float>(leadingNumber(optarg));
                break;
            case 's':
                separateInputComponents = true;
                separateOutputComponents = true;
                break;
            case 'h':
                pl_displayHelp();
                return kStatusHelpShown;
            default:
                if (const RangedOption* ranged = findRanged(option)) {
                    if (!setRanged(*ranged, optarg))
                        return kStatusFailure;
                }
                // Anything else is '?': getopt has printed its own diagnostic,
                // parsing goes on with the next word.
                break;
        }
    }

    if (soundFilePath == nullptr) {
        puts("Error: input file not specified.");
        return kStatusFailure;
    }
    if (myOperation == opXsynth && targetFilePath == nullptr) {
        puts("Error: cross-synthesis requires a target sound file (option -t).");
        return kStatusFailure;
    }
    if (myOperation != opXsynth && targetFilePath != nullptr) {
        puts("Warning: target sound file will be ignored.");
    }
    return kStatusOk;
}
