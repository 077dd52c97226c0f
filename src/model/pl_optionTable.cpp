// The table of options and the default settings it gives.
#include "pl_optionTable.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

using Kind = pl_OptionKind;
using Value = pl_OptionValue;

// A name's position is its meaning: the option's store casts the index straight to pl_Progress, so
// "never" at 2 has to match the enumerator 2. The row gives no default, which leaves index 0, so
// the first name is also the default. The closing null ends the list, since a row holds only a
// pointer to it and no length.
constexpr const char* kProgressChoices[] = {"auto", "always", "never", nullptr};
// Cast to pl_Level by position in the same way; "peak" is the default because it stands first.
constexpr const char* kLevelChoices[] = {"peak", "source", "none", nullptr};
// These names are not tied to an enumeration: the store of --bits reads the number out of the
// text, so their order matters only in that the first, 16, is the default.
constexpr const char* kBitsChoices[] = {"16", "24", nullptr};
// "auto" stands last, at index 4, and is not the default; "wav" is, at index 0. A new container
// placed before "auto" has to be placed likewise in pl_Format, and the 4 in the assertion below
// the table then moves with it.
constexpr const char* kFormatChoices[] = {"wav", "flac", "aiff", "caf", "auto", nullptr};

// The choices of --progress, --level and --format are in the order of
// their enumerators.
constexpr pl_OptionRow kOptionRows[] = {
    // ---- The base options, in the order of the help text ----
    {.letter = 'i',
     .kind = Kind::path,
     .help = "Path to input sound file.",
     .store = [](pl_Settings& s, const Value& v) { s.soundFilePath = v.text; }},
    {.letter = 'o',
     .kind = Kind::path,
     .help = "Path to output sound file (default: {default}).",
     .byDefault = {.text = "./out.wav"},
     .store = [](pl_Settings& s, const Value& v) { s.outFilePath = v.text; }},
    {.letter = 't',
     .kind = Kind::path,
     .help = "Path to target sound file for cross-synthesis (only when using option -p xsynth).",
     .store = [](pl_Settings& s, const Value& v) { s.targetFilePath = v.text; }},
    {.letter = 'p',
     .kind = Kind::operation,
     .help = "Operation to perform. Possible values:",
     .byDefault = {.text = "scr"},
     // Nothing clears the injective flag once a value has set it.
     .store =
         [](pl_Settings& s, const Value& v) {
             // The text must already be known to be a -p value of the operation table: the lookup
             // gives null for anything else, and the row is used at once. The default "scr" has a
             // row, so storing the defaults meets this too.
             const pl_OperationRow* row = pl_findOperationRow(v.text);
             s.myOperation = row->op;
             // The operation itself follows the last -p, but this flag accumulates. After -p
             // xsynth_inj and then -p xsynth the operation is opXsynth and the flag is still true,
             // so the injective row stays selected. After -p xsynth_inj and then -p scr the flag
             // is true as well, but pl_operationRow falls back to the plain row, as scramble has
             // no injective one.
             s.injectiveXsynth = s.injectiveXsynth || row->injective;
         },
     .mark = [](pl_Settings& s) { s.options.given.operation = true; }},
    {.letter = 'k',
     .kind = Kind::leadingInteger,
     .help = "Number of components (default: {default}).",
     .byDefault = {.number = 30},
     .low = 1,
     .high = kMaxComponentNumber,
     .store = [](pl_Settings& s, const Value& v) { s.k = static_cast<int>(v.number); },
     .mark = [](pl_Settings& s) { s.options.given.k = true; }},
    {.letter = 'c',
     .kind = Kind::leadingInteger,
     .help = "Number of components for target (only for cross-synthesis) (default: {default}).",
     .byDefault = {.number = 30},
     .low = 1,
     .high = kMaxComponentNumber,
     .store = [](pl_Settings& s, const Value& v) { s.kTarget = static_cast<int>(v.number); },
     .mark = [](pl_Settings& s) { s.options.given.c = true; }},
    {.letter = 'f',
     .kind = Kind::leadingNumber,
     .help = "Factor for constrained scramble (default: {default}).",
     .byDefault = {.number = 0.8},
     .low = 0,
     .high = 1,
     .ranged = true,
     .store = [](pl_Settings& s, const Value& v) { s.constrainedScrambleFactor = v.number; },
     .mark = [](pl_Settings& s) { s.options.given.factor = true; }},
    {.letter = 's',
     .kind = Kind::flag,
     .help = "Output separated input and output components in folder './component_out'.",
     .store =
         [](pl_Settings& s, const Value& v) {
             // One flag drives both settings, so the input and the output components are switched
             // on or off together. Storing the row's default, whose on is false, starts both as
             // off.
             s.separateInputComponents = v.on;
             s.separateOutputComponents = v.on;
         }},
    // The window is checked by the run, which knows the sample rate.
    {.letter = 'w',
     .kind = Kind::leadingNumber,
     .help = "Analysis window length in seconds (default: {default}).",
     .byDefault = {.number = 0.08},
     .store = [](pl_Settings& s, const Value& v) { s.windowLength = static_cast<float>(v.number); },
     .mark = [](pl_Settings& s) { s.options.given.window = true; }},
    {.letter = 'v',
     .kind = Kind::leadingNumber,
     .help = "Overlap factor (default: {default}).",
     .byDefault = {.number = 0.75},
     .low = 0,
     .high = 0.8,
     .ranged = true,
     .store = [](pl_Settings& s, const Value& v) { s.overlapFactor = v.number; },
     .mark = [](pl_Settings& s) { s.options.given.overlap = true; }},
    {.letter = 'h', .kind = Kind::help},

    // ---- The long options, in the order of their help block ----
    {.name = "seed",
     .kind = Kind::wholeNumber,
     .valueName = "N",
     .help = "Seed of the random generator, {range} (default: unseeded, which is {default}).",
     .byDefault = {.number = 1},
     .low = 0,
     .high = 4294967295.0,
     .store = [](pl_Settings& s,
                 const Value& v) { s.options.seed = static_cast<unsigned>(v.number); },
     .mark = [](pl_Settings& s) { s.options.seeded = true; }},
    {.name = "variations",
     .kind = Kind::wholeNumber,
     .valueName = "N",
     .help = "Variations from one analysis, {range}: files name_1.wav ... name_N.wav (default: "
             "{default}).",
     .byDefault = {.number = 1},
     .low = 1,
     .high = 1000,
     .store = [](pl_Settings& s,
                 const Value& v) { s.options.variations = static_cast<int>(v.number); }},
    {.name = "plan-out",
     .kind = Kind::fileName,
     .valueName = "FILE",
     .help = "Write the plans of the run to FILE (JSON).",
     .store = [](pl_Settings& s, const Value& v) { s.options.planOut = v.text; }},
    {.name = "plan",
     .kind = Kind::fileName,
     .valueName = "FILE",
     .help = "Render the plans in FILE instead of drawing new ones.",
     .store = [](pl_Settings& s, const Value& v) { s.options.plan = v.text; }},
    {.name = "analysis",
     .kind = Kind::fileName,
     .valueName = "FILE",
     .help = "Save the factorisation to FILE (.npz) or, when it exists, load it.",
     .store = [](pl_Settings& s, const Value& v) { s.options.analysis = v.text; }},
    {.name = "stereo-link",
     .kind = Kind::flag,
     .help = "Factorise both channels of a stereo source together, with one plan.",
     .store = [](pl_Settings& s, const Value& v) { s.options.stereoLink = v.on; }},
    {.name = "threads",
     .kind = Kind::wholeNumber,
     .valueName = "N",
     .help = "Threads to use, {range}; 0 chooses, at most one per CPU (default: {default}). Many "
             "files at once: one run per core, each with --threads 1.",
     .low = 0,
     .high = 1024,
     .store = [](pl_Settings& s,
                 const Value& v) { s.options.threads = static_cast<int>(v.number); }},
    {.name = "components",
     .kind = Kind::folderName,
     .valueName = "DIR",
     .help = "Folder for the files of -s (default: {default}).",
     .shownDefault = kComponentFolder,
     .store = [](pl_Settings& s, const Value& v) { s.options.components = v.text; }},
    {.name = "progress",
     .kind = Kind::choice,
     .valueName = "WHEN",
     .help = "Progress on standard error: auto (on a terminal), always or never (default: "
             "{default}).",
     .choices = kProgressChoices,
     .store = [](pl_Settings& s,
                 const Value& v) { s.options.progress = static_cast<pl_Progress>(v.index); }},
    {.name = "picture",
     .kind = Kind::fileName,
     .valueName = "FILE.png",
     .help = "Draw the factorisation and the plan into a PNG file.",
     .suffix = ".png",
     .store = [](pl_Settings& s, const Value& v) { s.options.picture = v.text; }},
    {.name = "any-pcm",
     .kind = Kind::flag,
     .help = "Accept 8-, 24-, 32-bit integer and 32-, 64-bit float sources and targets.",
     .store = [](pl_Settings& s, const Value& v) { s.options.anyPcm = v.on; }},
    {.name = "bits",
     .kind = Kind::choice,
     .valueName = "16|24",
     .help = "Sample depth of the output files (default: {default}).",
     .choices = kBitsChoices,
     .store =
         [](pl_Settings& s, const Value& v) {
             // Goes through the index and not v.text, because the row's default has no text: its
             // index 0 selects "16" and stores 16, while index 1 stores 24. The index must stay
             // below 2, where the closing null stands.
             s.options.bits = static_cast<int>(std::strtol(kBitsChoices[v.index], nullptr, 10));
         }},
    {.name = "pad",
     .kind = Kind::flag,
     .help = "Pad the signal so analysis and resynthesis cover every sample.",
     .store = [](pl_Settings& s, const Value& v) { s.options.pad = v.on; }},
    {.name = "ola-normalise",
     .kind = Kind::flag,
     .help = "Divide the overlap-add by the summed squared windows (unit gain at any overlap).",
     .store = [](pl_Settings& s, const Value& v) { s.options.olaNormalise = v.on; }},
    {.name = "level",
     .kind = Kind::choice,
     .valueName = "MODE",
     .help = "Output level: peak (scale down at clipping), source (match the source's RMS) or "
             "none (default: {default}).",
     .choices = kLevelChoices,
     .store = [](pl_Settings& s,
                 const Value& v) { s.options.level = static_cast<pl_Level>(v.index); }},
    {.name = "dither",
     .kind = Kind::flag,
     .help = "TPDF dither at the last bit of the output.",
     .store = [](pl_Settings& s, const Value& v) { s.options.dither = v.on; }},
    // 0, outside the range, renders every variation.
    {.name = "variation",
     .kind = Kind::wholeNumber,
     .valueName = "N",
     .help = "Render only variation N, {range}, of --variations or of the --plan file, under the "
             "name it has there.",
     .low = 1,
     .high = 1000,
     .store = [](pl_Settings& s,
                 const Value& v) { s.options.variation = static_cast<int>(v.number); }},
    {.name = "keep",
     .kind = Kind::components,
     .valueName = "LIST",
     .help = "Render only the components whose shapes LIST names (the first numbers of the "
             "plan's pairs; ranges such as 1-5,9).",
     .low = 1,
     .high = kMaxComponentNumber,
     .store =
         [](pl_Settings& s, const Value& v) {
             // The default value carries no set, so storing it must add nothing. Given values are
             // united: --keep 1-3 followed by --keep 7 leaves 1, 2, 3 and 7. Assigning here
             // instead would lose the earlier lists.
             if (v.components != nullptr)
                 s.options.keep |= *v.components;
         },
     .mark = [](pl_Settings& s) { s.options.keepGiven = true; }},
    {.name = "mute",
     .kind = Kind::components,
     .valueName = "LIST",
     .help = "Leave out the components whose shapes LIST names (as --keep).",
     .low = 1,
     .high = kMaxComponentNumber,
     .store =
         [](pl_Settings& s, const Value& v) {
             // The pointer is null when the default is stored, as for --keep, and repeated lists
             // add up in the same way. This row has no mark, so the option records nothing beyond
             // the numbers in the set.
             if (v.components != nullptr)
                 s.options.mute |= *v.components;
         }},
    {.name = "format",
     .kind = Kind::choice,
     .valueName = "wav|flac|aiff|caf|auto",
     .help = "Container of the output files; auto: from the -o extension, WAVE for any other "
             "(default: {default}).",
     .choices = kFormatChoices,
     .store = [](pl_Settings& s,
                 const Value& v) { s.options.format = static_cast<pl_Format>(v.index); }},
    {.name = "summary",
     .kind = Kind::fileName,
     .valueName = "FILE.json",
     .help = "Write a summary of the run to FILE.json: the files written, their levels, the "
             "stage times.",
     .store = [](pl_Settings& s, const Value& v) { s.options.summary = v.text; }},
    {.name = "audition",
     .kind = Kind::folderName,
     .valueName = "DIR",
     .help = "Write a page to listen to the run and choose a plan: DIR/index.html and its "
             "sounds.",
     .store = [](pl_Settings& s, const Value& v) { s.options.audition = v.text; }},
    {.name = "help", .kind = Kind::help, .help = "This help."},
    {.name = "version", .kind = Kind::version, .help = "The version of plomert."},
};

// Tables sized by kMaxOptionRows must have room for each row, so a table that outgrows it stops
// the build here until the constant is raised.
static_assert(std::size(kOptionRows) <= kMaxOptionRows);

// The enumerators the choices stand for, by position.
static_assert(static_cast<int>(pl_Progress::never) == 2 && static_cast<int>(pl_Level::none) == 2 &&
              static_cast<int>(pl_Format::automatic) == 4);

}  // namespace

// The span views the static table itself, without a copy, so it stays valid for the whole run. The
// two lookups below return pointers into the same array, so a found row's position is its distance
// from the start of the span.
std::span<const pl_OptionRow> pl_optionRows() {
    return kOptionRows;
}

// The match is exact and case-sensitive, and the first row with the letter wins, so a letter must
// not be used by two rows.
const pl_OptionRow* pl_findShortOption(char letter) {
    for (const pl_OptionRow& row : kOptionRows) {
        // Rows with only a long name have letter 0. Without the first test, a search for 0 would
        // return the first of them, the row of --seed, instead of null.
        if (letter != 0 && row.letter == letter)
            return &row;
    }
    return nullptr;
}

// The names in the table have no leading dashes, so name is the bare word and must be a
// zero-terminated string, not null. The whole word has to match: "variation" and "variations", or
// "plan" and "plan-out", are different options, and an abbreviation such as "var" finds nothing.
const pl_OptionRow* pl_findLongOption(const char* name) {
    for (const pl_OptionRow& row : kOptionRows) {
        // Rows with only a letter have a null name, which strcmp must not be given, so the null
        // test has to come first.
        if (row.name != nullptr && std::strcmp(row.name, name) == 0)
            return &row;
    }
    return nullptr;
}

// Defaults take the same path as values from the command line, through each row's store, so
// conversions such as the window length to float apply to both. The marks are not called: the seed
// starts as 1 while seeded stays unset, which keeps a default apart from the same value given by
// the user.
pl_Settings pl_defaultSettings() {
    // The braces give the fields that no store writes, such as the marks, their initial values.
    // The sets of --keep and --mute depend on this too, since their stores leave them alone when
    // the value has no set.
    pl_Settings s{};
    // Set by hand because no row writes this field: --components stores into options.components,
    // which starts with a null text. The help shows the same constant as that option's default.
    s.componentOutPath = kComponentFolder;
    for (const pl_OptionRow& row : kOptionRows) {
        // The help and version rows have no store and are passed over. A row without a byDefault
        // still stores an empty value: null text, 0, index 0 or off. That is how --threads starts
        // at 0, --variation at 0 and each choice at its first name.
        if (row.store != nullptr)
            row.store(s, row.byDefault);
    }
    return s;
}
