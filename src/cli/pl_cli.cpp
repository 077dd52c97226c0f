// Banner, help text and command-line parsing, all from the option table
// (pl_optionTable.h).
#include <getopt.h>
#include <strings.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pl_cli.h"
#include "pl_globals.h"
#include "pl_choice.h"
#include "pl_inputs.h"
#include "pl_optionTable.h"
#include "pl_variations.h"
#include "pf_products.h"
#include "pf_soundFile.h"
#include "status.h"

void pl_printInfo() {
    puts("plomert 0.1 - sound transformation by non-negative matrix factorisation");
    puts("Written by the plomert developers.");
    puts("Splits a sound into spectral components and recombines them.");
}

namespace {

using Kind = pl_OptionKind;

// The parse and the help allocate nothing: a failed allocation there would
// have no handler to report it.

// A number of the row's range or default as the help and the messages
// show it: whole numbers in full, others as %g shows them.
struct NumberText {
    char text[32];
};
NumberText numberText(const pl_OptionRow& row, double x) {
    NumberText n;
    std::snprintf(n.text, sizeof n.text, row.kind == Kind::wholeNumber ? "%.0f" : "%g", x);
    return n;
}

void printRange(const pl_OptionRow& row) {
    printf("%s-%s", numberText(row, row.low).text, numberText(row, row.high).text);
}

void printDefault(const pl_OptionRow& row) {
    if (row.shownDefault != nullptr) {
        fputs(row.shownDefault, stdout);
        return;
    }
    switch (row.kind) {
        case Kind::leadingInteger:
        case Kind::leadingNumber:
        case Kind::wholeNumber:
            fputs(numberText(row, row.byDefault.number).text, stdout);
            return;
        case Kind::choice:
            fputs(row.choices[row.byDefault.index], stdout);
            return;
        default:
            fputs(row.byDefault.text != nullptr ? row.byDefault.text : "", stdout);
            return;
    }
}

// The row's help text, "{default}" and "{range}" filled in, and a line end.
void printHelpText(const pl_OptionRow& row) {
    static constexpr char kDefault[] = "{default}";
    static constexpr char kRange[] = "{range}";
    for (const char* at = row.help; *at != '\0';) {
        if (std::strncmp(at, kDefault, sizeof kDefault - 1) == 0) {
            printDefault(row);
            at += sizeof kDefault - 1;
        } else if (std::strncmp(at, kRange, sizeof kRange - 1) == 0) {
            printRange(row);
            at += sizeof kRange - 1;
        } else {
            putchar(*at++);
        }
    }
    putchar('\n');
}

// The operations under -p: each value, its help lined up at the fifth tab
// stop, the default marked.
void printOperations(const pl_OptionRow& row) {
    for (const pl_OperationRow& op : kOperations) {
        const bool byDefault = std::strcmp(op.argument, row.byDefault.text) == 0;
        printf("\t\t\t%s%s%s%s\n", op.argument, std::strlen(op.argument) < 8 ? "\t\t" : "\t",
               op.help, byDefault ? " (default)" : "");
    }
}

}  // namespace

void pl_displayHelp() {
    puts("Usage:");
    puts(
        "\tplomert -i input_file [-o output_file] [-t target_file] [-p operation] "
        "[-k numSourceComponents] [-c numTargetComponents] [-f constrainedFactor] [-h]");
    puts("\nOptions:");
    for (const pl_OptionRow& row : pl_optionRows()) {
        if (row.letter == 0 || row.help == nullptr)
            continue;
        printf("\t-%c\t", row.letter);
        printHelpText(row);
        if (row.kind == Kind::operation)
            printOperations(row);
    }
    puts("\nExample:");
    puts("\tplomert -i source.wav -t target.wav -p xsynth -k 30 -c 20");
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

// NaN fails every comparison, so it is refused; infinities fail the bounds
// on their own.
bool inRange(double value, double low, double high) {
    return !std::isnan(value) && value >= low && value <= high;
}

// A whole decimal number in [low, high]; no sign, no trailing text.
bool wholeNumber(const char* text, double low, double high, double* value) {
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || static_cast<double>(v) < low || static_cast<double>(v) > high)
        return false;
    *value = static_cast<double>(v);
    return true;
}

// A list of component numbers and ranges, "1-5,9": each item N or N-M
// (N <= M), every number 1 .. high, no blanks.
bool componentList(const char* text, unsigned long long high, pl_ComponentSet* listed) {
    if (text == nullptr || *text == '\0')
        return false;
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
        if (first < 1 || last > high || last >= listed->size() || first > last)
            return false;
        for (unsigned long long n = first; n <= last; ++n)
            listed->set(static_cast<size_t>(n));
        if (*end == '\0')
            break;
        if (*end != ',')
            return false;
        at = end + 1;
    }
    return true;
}

// Whether text ends in suffix, letters in either case.
bool endsWith(const char* text, const char* suffix) {
    const size_t n = std::strlen(text), m = std::strlen(suffix);
    return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

// Every option named on the command line takes a value but the long
// flags, --help and --version.
bool takesValue(const pl_OptionRow& row) {
    return row.letter != 0 ||
           (row.kind != Kind::flag && row.kind != Kind::help && row.kind != Kind::version);
}

// Reads text into *value as the row's kind says, or prints why it is
// refused and returns false. listed holds the numbers of a components row.
bool readValue(const pl_OptionRow& row, const char* text, pl_OptionValue* value,
               pl_ComponentSet* listed) {
    switch (row.kind) {
        case Kind::path:
            value->text = text;
            return true;
        case Kind::fileName:
        case Kind::folderName:
            if (text == nullptr || *text == '\0') {
                printf("Error: option --%s needs a %s.\n", row.name,
                       row.kind == Kind::folderName ? "folder name" : "file name");
                return false;
            }
            if (row.suffix != nullptr && !endsWith(text, row.suffix)) {
                printf("Error: option --%s needs a file name ending in %s.\n", row.name,
                       row.suffix);
                return false;
            }
            value->text = text;
            return true;
        case Kind::leadingInteger:
        case Kind::leadingNumber: {
            const double v = row.kind == Kind::leadingInteger
                                 ? static_cast<double>(leadingInteger(text))
                                 : leadingNumber(text);
            const bool ranged = row.kind == Kind::leadingInteger || row.ranged;
            if (ranged && !inRange(v, row.low, row.high)) {
                printf("Error: parameter %c not valid (range: ", row.letter);
                printRange(row);
                puts(").");
                return false;
            }
            value->number = v;
            return true;
        }
        case Kind::wholeNumber:
            if (!wholeNumber(text, row.low, row.high, &value->number)) {
                printf("Error: option --%s takes a whole number from %s to %s.\n", row.name,
                       numberText(row, row.low).text, numberText(row, row.high).text);
                return false;
            }
            return true;
        case Kind::choice:
            for (int i = 0; row.choices[i] != nullptr; ++i) {
                if (std::strcmp(text, row.choices[i]) == 0) {
                    value->index = i;
                    value->text = row.choices[i];
                    return true;
                }
            }
            printf("Error: option --%s takes ", row.name);
            for (int i = 0; row.choices[i] != nullptr; ++i)
                printf("%s%s",
                       i == 0                          ? ""
                       : row.choices[i + 1] == nullptr ? " or "
                                                       : ", ",
                       row.choices[i]);
            puts(".");
            return false;
        case Kind::operation:
            if (pl_findOperationRow(text) == nullptr) {
                puts("Error: wrong operation name.");
                return false;
            }
            value->text = text;
            return true;
        case Kind::components:
            if (!componentList(text, static_cast<unsigned long long>(row.high), listed)) {
                printf(
                    "Error: option --%s takes component numbers from %s to %s and ranges such "
                    "as 1-5,9.\n",
                    row.name, numberText(row, row.low).text, numberText(row, row.high).text);
                return false;
            }
            value->components = listed;
            return true;
        case Kind::flag:
            value->on = true;
            return true;
        case Kind::help:
        case Kind::version:
            return true;
    }
    return false;
}

// Takes one option: prints the help or the version, or stores its value
// into s and marks it given. kStatusOk, kStatusHelpShown, or
// kStatusFailure after the option's message.
int takeOption(const pl_OptionRow& row, const char* text, pl_Settings* s) {
    if (row.kind == Kind::help) {
        pl_displayHelp();
        return kStatusHelpShown;
    }
    if (row.kind == Kind::version) {
        pl_printVersion();
        return kStatusHelpShown;
    }
    pl_OptionValue value;
    pl_ComponentSet listed;
    if (!readValue(row, text, &value, &listed))
        return kStatusFailure;
    row.store(*s, value);
    if (row.mark != nullptr)
        row.mark(*s);
    return kStatusOk;
}

constexpr int kLongBase = 256;  // getopt value of row n: kLongBase + n

// The row getopt's value stands for: a letter, or kLongBase + its index.
const pl_OptionRow* rowOf(int value) {
    const std::span<const pl_OptionRow> rows = pl_optionRows();
    if (value >= kLongBase)
        return static_cast<size_t>(value - kLongBase) < rows.size() ? &rows[value - kLongBase]
                                                                    : nullptr;
    return value > 0 && value < 128 ? pl_findShortOption(static_cast<char>(value)) : nullptr;
}

// getopt's string of letters: '+' keeps glibc from permuting (scanning
// stops at the first non-option); every letter takes a value.
const char* shortOptions() {
    static char letters[2 * kMaxOptionRows + 2];
    if (letters[0] == '\0') {
        size_t n = 0;
        letters[n++] = '+';
        for (const pl_OptionRow& row : pl_optionRows()) {
            if (row.letter != 0) {
                letters[n++] = row.letter;
                letters[n++] = ':';
            }
        }
        letters[n] = '\0';
    }
    return letters;
}

// getopt_long's table of the named rows.
const struct option* longOptionTable() {
    static struct option table[kMaxOptionRows + 1];
    if (table[0].name == nullptr) {
        const std::span<const pl_OptionRow> rows = pl_optionRows();
        size_t t = 0;
        for (size_t n = 0; n < rows.size(); ++n) {
            const pl_OptionRow& row = rows[n];
            if (row.name == nullptr)
                continue;
            const int value = row.letter != 0 ? row.letter : kLongBase + static_cast<int>(n);
            table[t++] = {row.name, takesValue(row) ? required_argument : no_argument, nullptr,
                          value};
        }
        table[t] = {nullptr, 0, nullptr, 0};
    }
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
    for (const pl_OptionRow& row : pl_optionRows()) {
        if (row.name == nullptr || row.help == nullptr)
            continue;
        if (row.valueName != nullptr)
            printf("\t--%s %s\t", row.name, row.valueName);
        else
            printf("\t--%s\t", row.name);
        printHelpText(row);
    }
}

int pl_parseCommandLine(int argc, char* const argv[]) {
    pl_Settings& s = pl_processSettings();
    // The words as given (the audition page shows them): scanning stops at
    // the first word that is not an option, so getopt never reorders them,
    // and nothing is allocated before the out-of-memory handler is in place.
    s.options.arguments = argv;
    s.options.argumentCount = argc;
    const char* const letters = shortOptions();
    const struct option* table = longOptionTable();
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
    while ((option = getopt_long(argc, argv, letters, table, nullptr)) != -1) {
        scanned = optind;
        if (option != '?') {
            // Every value getopt returns but '?' is one of the table's.
            const pl_OptionRow* row = rowOf(option);
            if (row == nullptr)
                continue;
            if (int status = takeOption(*row, optarg, &s); status != kStatusOk)
                return status;
            continue;
        }
        // A long option that is unknown or an ambiguous abbreviation leaves
        // optopt 0; one without its value, or a flag given one, leaves its
        // own.
        if (optopt == 0) {
            printUnknownLongOption(argv[optind - 1]);
            return kStatusFailure;
        }
        if (optopt >= kLongBase) {
            const pl_OptionRow& row = *rowOf(optopt);
            printf("Error: option --%s %s.\n", row.name,
                   takesValue(row) ? "needs a value" : "takes no value");
            return kStatusFailure;
        }
        // An unknown letter, or a letter without its value: getopt's own
        // diagnostic, and parsing goes on with the next word.
        if (!diagnose)
            continue;
        if (optopt != ':' && rowOf(optopt) != nullptr)
            fprintf(stderr, "%s: option requires an argument -- '%c'\n", argv[0], optopt);
        else
            fprintf(stderr, "%s: invalid option -- '%c'\n", argv[0], optopt);
    }

    if (diagnose)
        warnUnread(argc, argv, scanned);

    if (s.soundFilePath == nullptr) {
        puts("Error: input file not specified.");
        return kStatusFailure;
    }
    // Standard input holds one sound, standard output takes one.
    if (pf_isStandardStream(s.soundFilePath) && pf_isStandardStream(s.targetFilePath) &&
        pl_operationNeedsTarget(s.myOperation)) {
        puts("Error: -i - and -t - both read standard input; a file named - is ./-.");
        return kStatusFailure;
    }
    if (pf_isStandardStream(s.outFilePath) && s.options.variations > 1 &&
        s.options.variation == 0) {
        puts("Error: -o - writes one sound; choose one of the variations with --variation.");
        return kStatusFailure;
    }
    // A plan file may name the operation, its target and k: the run checks
    // them once it has read the file.
    if (s.options.plan != nullptr)
        return kStatusOk;
    if (int status = pl_checkTargetChoice(s.targetFilePath, s.myOperation); status != 0)
        return status;
    return pl_checkRenderChoice(s.options, pl_operationNeedsTarget(s.myOperation) ? s.kTarget : s.k,
                                pl_operationDraws(s.myOperation) ? s.options.variations : 1);
}

bool pl_mayNameStandardStreams(int argc, char* const argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-") == 0 || std::strcmp(argv[i], "-o-") == 0)
            return true;
    }
    return false;
}

bool pl_writesStandardOutput() {
    return pf_isStandardStream(pl_processSettings().outFilePath);
}

bool pl_moveTranscriptToStandardError() {
    const int sound = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (sound < 0 || ::dup2(2, 1) < 0)
        return false;
    pf_setSoundOutputDescriptor(sound);
    return true;
}
