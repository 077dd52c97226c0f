// Banner, help text and command-line parsing.
#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "pl_cli.h"
#include "pl_globals.h"
#include "pl_choice.h"
#include "pl_inputs.h"
#include "pl_variations.h"
#include "pf_products.h"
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
        nullptr,  // the operations
        "\t-k\tNumber of components (default: 30).",
        "\t-c\tNumber of components for target (only for cross-synthesis) (default: 30).",
        "\t-f\tFactor for constrained scramble (default: 0.8).",
        "\t-s\tOutput separated input and output components in folder './component_out'.",
        "\t-w\tAnalysis window length in seconds (default: 0.08).",
        "\t-v\tOverlap factor (default: 0.75).",
        "\nExample:",
        "\tplomert -i source.wav -t target.wav -p xsynth -k 30 -c 20",
    };
    for (const char* line : kHelp) {
        if (line != nullptr) {
            puts(line);
            continue;
        }
        // The values line up at the fifth tab stop.
        const pl_OperationRow* byDefault = pl_operationRow(opScramble, false);
        for (const pl_OperationRow& row : kOperations)
            printf("\t\t\t%s%s%s%s\n", row.argument, std::strlen(row.argument) < 8 ? "\t\t" : "\t",
                   row.help, &row == byDefault ? " (default)" : "");
    }
    pl_displayLongOptions();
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
    bool* given;  // set once the option is stored
};

const RangedOption kRangedOptions[] = {
    {'k', &k, nullptr, 1, 1000, "Error: parameter k not valid (range: 1-1000).",
     &longOptions.given.k},
    {'c', &kTarget, nullptr, 1, 1000, "Error: parameter c not valid (range: 1-1000).",
     &longOptions.given.c},
    {'f', nullptr, &constrainedScrambleFactor, 0.0, 1.0,
     "Error: parameter f not valid (range: 0-1).", &longOptions.given.factor},
    {'v', nullptr, &overlapFactor, 0.0, 0.8, "Error: parameter v not valid (range: 0-0.8).",
     &longOptions.given.overlap},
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

// ---- Long options ---------------------------------------------------------

// How a long option's value is read and where it goes.
enum class ValueKind { flag, count, text, choice, components };

struct LongOption {
    const char* name;
    ValueKind kind;
    const char* valueName;  // in the help text
    const char* help;
    bool* flag;              // flag: set to true
    unsigned long long low;  // count: closed range
    unsigned long long high;
    void (*store)(unsigned long long value);  // count
    const char** text;                        // text
    const char* suffix;                       // text: the ending a name needs, or null
    const char* const* choices;               // choice: null-terminated names
    void (*choose)(int index);                // choice
    pl_ComponentSet* components;              // components: the numbers listed
};

constexpr const char* kProgressChoices[] = {"auto", "always", "never", nullptr};
constexpr const char* kLevelChoices[] = {"peak", "source", "none", nullptr};
constexpr const char* kBitsChoices[] = {"16", "24", nullptr};
constexpr const char* kFormatChoices[] = {"wav", "flac", "aiff", "caf", "auto", nullptr};

LongOption countOption(const char* name, const char* valueName, const char* help,
                       unsigned long long low, unsigned long long high,
                       void (*store)(unsigned long long)) {
    return LongOption{name,  ValueKind::count, valueName, help,    nullptr, low,    high,
                      store, nullptr,          nullptr,   nullptr, nullptr, nullptr};
}
LongOption textOption(const char* name, const char* valueName, const char* help, const char** text,
                      const char* suffix = nullptr) {
    return LongOption{name, ValueKind::text, valueName, help,    nullptr, 0, 0, nullptr,
                      text, suffix,          nullptr,   nullptr, nullptr};
}
LongOption flagOption(const char* name, const char* help, bool* flag) {
    return LongOption{name,    ValueKind::flag, nullptr, help,    flag,    0,      0,
                      nullptr, nullptr,         nullptr, nullptr, nullptr, nullptr};
}
LongOption choiceOption(const char* name, const char* valueName, const char* help,
                        const char* const* choices, void (*choose)(int)) {
    return LongOption{name,    ValueKind::choice, valueName, help,    nullptr, 0,      0,
                      nullptr, nullptr,           nullptr,   choices, choose,  nullptr};
}
LongOption componentsOption(const char* name, const char* help, pl_ComponentSet* components,
                            bool* given) {
    return LongOption{name,      ValueKind::components,
                      "LIST",    help,
                      given,     0,
                      0,         nullptr,
                      nullptr,   nullptr,
                      nullptr,   nullptr,
                      components};
}

// Every long option once: parsing, validation and the help block derive from
// this table. --help and --version are handled before it.
const LongOption kLongOptions[] = {
    countOption("seed", "N",
                "Seed of the random generator, 0-4294967295 (default: unseeded, which is 1).", 0,
                4294967295ull,
                [](unsigned long long v) {
                    longOptions.seeded = true;
                    longOptions.seed = static_cast<unsigned>(v);
                }),
    countOption("variations", "N",
                "Variations from one analysis, 1-1000: files name_1.wav ... name_N.wav "
                "(default: 1).",
                1, 1000,
                [](unsigned long long v) { longOptions.variations = static_cast<int>(v); }),
    textOption("plan-out", "FILE", "Write the plans of the run to FILE (JSON).",
               &longOptions.planOut),
    textOption("plan", "FILE", "Render the plans in FILE instead of drawing new ones.",
               &longOptions.plan),
    textOption("analysis", "FILE",
               "Save the factorisation to FILE (.npz) or, when it exists, load it.",
               &longOptions.analysis),
    flagOption("stereo-link", "Factorise both channels of a stereo source together, with one plan.",
               &longOptions.stereoLink),
    countOption("threads", "N",
                "Threads to use, 0-1024; 0 chooses, at most one per CPU (default: 0). Many "
                "files at once: one run per core, each with --threads 1.",
                0, 1024, [](unsigned long long v) { longOptions.threads = static_cast<int>(v); }),
    textOption("components", "DIR", "Folder for the files of -s (default: ./component_out/).",
               &longOptions.components),
    choiceOption("progress", "WHEN",
                 "Progress on standard error: auto (on a terminal), always or never "
                 "(default: auto).",
                 kProgressChoices,
                 [](int i) { longOptions.progress = static_cast<pl_Progress>(i); }),
    textOption("picture", "FILE.png", "Draw the factorisation and the plan into a PNG file.",
               &longOptions.picture, ".png"),
    flagOption("any-pcm",
               "Accept 8-, 24-, 32-bit integer and 32-, 64-bit float sources and targets.",
               &longOptions.anyPcm),
    choiceOption("bits", "16|24", "Sample depth of the output files (default: 16).", kBitsChoices,
                 [](int i) { longOptions.bits = i == 0 ? 16 : 24; }),
    flagOption("pad", "Pad the signal so analysis and resynthesis cover every sample.",
               &longOptions.pad),
    flagOption("ola-normalise",
               "Divide the overlap-add by the summed squared windows (unit gain at any "
               "overlap).",
               &longOptions.olaNormalise),
    choiceOption("level", "MODE",
                 "Output level: peak (scale down at clipping), source (match the source's "
                 "RMS) or none (default: peak).",
                 kLevelChoices, [](int i) { longOptions.level = static_cast<pl_Level>(i); }),
    flagOption("dither", "TPDF dither at the last bit of the output.", &longOptions.dither),
    countOption("variation", "N",
                "Render only variation N, 1-1000, of --variations or of the --plan file, under "
                "the name it has there.",
                1, 1000, [](unsigned long long v) { longOptions.variation = static_cast<int>(v); }),
    componentsOption("keep",
                     "Render only the components whose shapes LIST names (the first numbers of "
                     "the plan's pairs; ranges such as 1-5,9).",
                     &longOptions.keep, &longOptions.keepGiven),
    componentsOption("mute", "Leave out the components whose shapes LIST names (as --keep).",
                     &longOptions.mute, nullptr),
    choiceOption("format", "wav|flac|aiff|caf|auto",
                 "Container of the output files; auto: from the -o extension, WAVE for any "
                 "other (default: wav).",
                 kFormatChoices, [](int i) { longOptions.format = static_cast<pl_Format>(i); }),
    textOption("summary", "FILE.json",
               "Write a summary of the run to FILE.json: the files written, their levels, "
               "the stage times.",
               &longOptions.summary),
};

constexpr int kLongBase = 256;  // getopt values of the table's options
constexpr int kHelpValue = kLongBase - 2;
constexpr int kVersionValue = kLongBase - 1;

// A whole decimal number in [low, high]; no sign, no trailing text.
bool wholeNumber(const char* text, unsigned long long low, unsigned long long high,
                 unsigned long long* value) {
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    *value = v;
    return true;
}

// A list of component numbers and ranges, "1-5,9": each item N or N-M
// (N <= M), every number 1 .. kMaxComponentNumber, no blanks; added to *set.
bool componentList(const char* text, pl_ComponentSet* set) {
    if (text == nullptr || *text == '\0')
        return false;
    pl_ComponentSet listed;
    const char* at = text;
    while (true) {
        unsigned long long first = 0;
        unsigned long long last = 0;
        char* end = nullptr;
        if (*at < '0' || *at > '9')
            return false;
        first = std::strtoull(at, &end, 10);
        last = first;
        if (*end == '-') {
            at = end + 1;
            if (*at < '0' || *at > '9')
                return false;
            last = std::strtoull(at, &end, 10);
        }
        if (first < 1 || last > kMaxComponentNumber || first > last)
            return false;
        for (unsigned long long n = first; n <= last; ++n)
            listed.set(static_cast<size_t>(n));
        if (*end == '\0')
            break;
        if (*end != ',')
            return false;
        at = end + 1;
    }
    *set |= listed;
    return true;
}

// Whether text ends in suffix, letters in either case.
bool endsWith(const char* text, const char* suffix) {
    const size_t n = std::strlen(text), m = std::strlen(suffix);
    return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

// Stores the option's value, or prints why it is refused and returns false.
bool setLongOption(const LongOption& option, const char* value) {
    switch (option.kind) {
        case ValueKind::flag:
            *option.flag = true;
            return true;
        case ValueKind::count: {
            unsigned long long v = 0;
            if (!wholeNumber(value, option.low, option.high, &v)) {
                printf("Error: option --%s takes a whole number from %llu to %llu.\n", option.name,
                       option.low, option.high);
                return false;
            }
            option.store(v);
            return true;
        }
        case ValueKind::text:
            if (value == nullptr || *value == '\0') {
                printf("Error: option --%s needs a %s.\n", option.name,
                       option.valueName[0] == 'D' ? "folder name" : "file name");
                return false;
            }
            if (option.suffix != nullptr && !endsWith(value, option.suffix)) {
                printf("Error: option --%s needs a file name ending in %s.\n", option.name,
                       option.suffix);
                return false;
            }
            *option.text = value;
            return true;
        case ValueKind::components:
            if (!componentList(value, option.components)) {
                printf(
                    "Error: option --%s takes component numbers from 1 to %d and ranges "
                    "such as 1-5,9.\n",
                    option.name, kMaxComponentNumber);
                return false;
            }
            if (option.flag != nullptr)
                *option.flag = true;
            return true;
        case ValueKind::choice:
            for (int i = 0; option.choices[i] != nullptr; ++i) {
                if (std::strcmp(value, option.choices[i]) == 0) {
                    option.choose(i);
                    return true;
                }
            }
            printf("Error: option --%s takes ", option.name);
            for (int i = 0; option.choices[i] != nullptr; ++i)
                printf("%s%s",
                       i == 0                             ? ""
                       : option.choices[i + 1] == nullptr ? " or "
                                                          : ", ",
                       option.choices[i]);
            puts(".");
            return false;
    }
    return false;
}

// getopt_long's table: the long options, then --help and --version.
const struct option* getoptTable() {
    static struct option table[std::size(kLongOptions) + 3];
    size_t n = 0;
    for (const LongOption& o : kLongOptions) {
        table[n] = {o.name, o.kind == ValueKind::flag ? no_argument : required_argument, nullptr,
                    kLongBase + static_cast<int>(n)};
        ++n;
    }
    table[n++] = {"help", no_argument, nullptr, kHelpValue};
    table[n++] = {"version", no_argument, nullptr, kVersionValue};
    table[n] = {nullptr, 0, nullptr, 0};
    return table;
}

// The word getopt stopped at, without any "=value".
void printUnknownLongOption(const char* word) {
    const char* name = word + 2;
    const size_t length = std::strcspn(name, "=");
    printf("Error: unknown or ambiguous option --%.*s.\n", static_cast<int>(length), name);
}

// Scanning stops at the first word that is not an option, or after "--";
// the words from there on are never read. Says so on standard error, so
// that "-i a.wav out.wav -k 4" does not drop "-k 4" unnoticed. scanned is
// where the last option ended.
void warnUnread(int argc, char* const argv[], int scanned) {
    if (optind >= argc)
        return;
    const bool dashes = optind == scanned + 1 && std::strcmp(argv[scanned], "--") == 0;
    std::string words;
    for (int i = optind; i < argc; ++i)
        words += std::string(i > optind ? " " : "") + argv[i];
    fprintf(stderr, "Warning: options end at \"%s\", so these words are ignored: %s\n",
            dashes ? "--" : argv[optind], words.c_str());
}

}  // namespace

void pl_printVersion() {
    puts(pl_versionText());
    // What the arithmetic runs on, for reports.
    puts(pf_numericBackendLine().c_str());
}

void pl_displayLongOptions() {
    puts("\nLong options (--name value or --name=value):");
    for (const LongOption& o : kLongOptions) {
        if (o.valueName != nullptr)
            printf("\t--%s %s\t%s\n", o.name, o.valueName, o.help);
        else
            printf("\t--%s\t%s\n", o.name, o.help);
    }
    puts("\t--help\tThis help.");
    puts("\t--version\tThe version of plomert.");
}

int pl_parseCommandLine(int argc, char* const argv[]) {
    // '+' keeps glibc from permuting: scanning stops at the first non-option.
    static const char kOptions[] = "+i:o:t:p:k:c:f:h:s:v:w:";
    const struct option* table = getoptTable();
    // The diagnostics are ours: getopt's for letters (unless the caller
    // turned them off through opterr, as getopt allows), one line on
    // standard output for long options.
    struct KeepOpterr {
        int saved = opterr;
        ~KeepOpterr() { opterr = saved; }
    } keep;
    const bool diagnose = keep.saved != 0;
    opterr = 0;
    int option;
    int scanned = optind;  // the words read so far
    while ((option = getopt_long(argc, argv, kOptions, table, nullptr)) != -1) {
        scanned = optind;
        if (option >= kLongBase) {
            if (!setLongOption(kLongOptions[option - kLongBase], optarg))
                return kStatusFailure;
            continue;
        }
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
                operation op = opScramble;
                bool injective = false;
                if (!pl_findOperation(optarg, &op, &injective)) {
                    puts("Error: wrong operation name.");
                    return kStatusFailure;
                }
                myOperation = op;
                if (injective)
                    injectiveXsynth = true;
                longOptions.given.operation = true;
                break;
            }
            case 'w':
                // Checked by the run driver, which knows the sample rate.
                windowLength = static_cast<float>(leadingNumber(optarg));
                longOptions.given.window = true;
                break;
            case 's':
                separateInputComponents = true;
                separateOutputComponents = true;
                break;
            case 'h':
            case kHelpValue:
                pl_displayHelp();
                return kStatusHelpShown;
            case kVersionValue:
                pl_printVersion();
                return kStatusHelpShown;
            case '?':
                // A long option that is unknown or an ambiguous abbreviation
                // leaves optopt 0; one without its value, or a flag given
                // one, leaves its own.
                if (optopt == 0) {
                    printUnknownLongOption(argv[optind - 1]);
                    return kStatusFailure;
                }
                if (optopt >= kLongBase) {
                    const LongOption& o = kLongOptions[optopt - kLongBase];
                    if (o.kind == ValueKind::flag)
                        printf("Error: option --%s takes no value.\n", o.name);
                    else
                        printf("Error: option --%s needs a value.\n", o.name);
                    return kStatusFailure;
                }
                if (optopt == kHelpValue || optopt == kVersionValue) {
                    printf("Error: option --%s takes no value.\n",
                           optopt == kHelpValue ? "help" : "version");
                    return kStatusFailure;
                }
                // An unknown letter, or a letter without its value: getopt's
                // own diagnostic, and parsing goes on with the next word.
                if (!diagnose)
                    break;
                if (optopt != ':' && std::strchr(kOptions + 1, optopt) != nullptr)
                    fprintf(stderr, "%s: option requires an argument -- '%c'\n", argv[0], optopt);
                else
                    fprintf(stderr, "%s: invalid option -- '%c'\n", argv[0], optopt);
                break;
            default:
                if (const RangedOption* ranged = findRanged(option)) {
                    if (!setRanged(*ranged, optarg))
                        return kStatusFailure;
                    *ranged->given = true;
                }
                // Anything else is '?': getopt has printed its own diagnostic,
                // parsing goes on with the next word.
                break;
        }
    }

    if (diagnose)
        warnUnread(argc, argv, scanned);

    if (soundFilePath == nullptr) {
        puts("Error: input file not specified.");
        return kStatusFailure;
    }
    // A plan file may name the operation, its target and k: the run checks
    // them once it has read the file.
    if (longOptions.plan != nullptr)
        return kStatusOk;
    if (int status = pl_checkTargetChoice(targetFilePath, myOperation); status != 0)
        return status;
    return pl_checkRenderChoice(longOptions, pl_operationNeedsTarget(myOperation) ? kTarget : k,
                                pl_operationDraws(myOperation) ? longOptions.variations : 1);
}
