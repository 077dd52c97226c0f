// The command line's options, short and long, one row each: its names, the
// setting it writes, its default, its range or choices, how its value is
// read, and its help row. The command line (pl_cli.cpp) parses, checks and
// prints the help from these rows; pl_defaultSettings() starts every
// setting from them. A row's refusal message follows from its kind and its
// own names, range and choices.
//
// A new option: its setting in pl_Settings or pl_Options (pl_settings.h),
// its row here, the code that reads the setting, and its line in the
// README and the manual page (a test checks both).
#pragma once

#include <cstddef>
#include <span>

#include "pl_settings.h"

// How an option's value is read, and what refuses it.
enum class pl_OptionKind {
    path,            // any text, kept as given
    fileName,        // a file name: not empty, ending in `suffix` when set
    folderName,      // a folder name: not empty
    leadingInteger,  // the leading decimal integer, as atoi reads it (0 for
                     // none); "Error: parameter <letter> not valid (range: ...)."
    leadingNumber,   // the leading number, as atof reads it; the same message
                     // when `ranged`
    wholeNumber,     // a whole decimal number, nothing else, in the range
    choice,          // one of `choices`, exactly
    operation,       // a -p value of the operation table
    components,      // component numbers and ranges ("1-5,9") in the range,
                     // added to those given before
    flag,            // no value; a short option's value is ignored
    help,            // prints the help text (a short option's value is ignored)
    version,         // prints the version
};

// A value as an option stores it: the field its kind fills.
struct pl_OptionValue {
    const char* text = nullptr;  // path, fileName, folderName, operation; a choice's name
    double number = 0;           // leadingInteger, leadingNumber, wholeNumber
    int index = 0;               // choice: the position in `choices`
    bool on = false;             // flag
    const pl_ComponentSet* components = nullptr;  // components: the numbers listed
};

struct pl_OptionRow {
    char letter = 0;             // the short option ('k'), 0 for none
    const char* name = nullptr;  // the long option ("seed"), null for none
    pl_OptionKind kind = pl_OptionKind::flag;
    const char* valueName = nullptr;  // the value in the long options' help ("N")
    // The help row after the option, "{default}" and "{range}" standing
    // for the row's own; null for none. A letter's row is in the help text,
    // a name's in the block of long options.
    const char* help = nullptr;
    pl_OptionValue byDefault = {};  // what the setting starts as
    // The help's default where the setting's start is not what it shows
    // (--components starts unset: the folder of -s).
    const char* shownDefault = nullptr;
    double low = 0;  // the closed range of numbers and component numbers
    double high = 0;
    bool ranged = false;                   // leadingNumber: the range is tested
    const char* const* choices = nullptr;  // choice: the names, null-terminated
    const char* suffix = nullptr;          // fileName: the ending a name needs
    // Writes the value into the settings (components add to the set).
    void (*store)(pl_Settings& s, const pl_OptionValue& value) = nullptr;
    // Records that the command line gave the option; null for none.
    void (*mark)(pl_Settings& s) = nullptr;
};

// Every option once, the short ones in the order of the help text; at
// most kMaxOptionRows, so the command line's tables are fixed arrays.
std::span<const pl_OptionRow> pl_optionRows();
inline constexpr size_t kMaxOptionRows = 128;

// The row of a short or a long option; null for none.
const pl_OptionRow* pl_findShortOption(char letter);
const pl_OptionRow* pl_findLongOption(const char* name);

// Every setting at its default: each row's byDefault stored, -s's folder
// the fixed ./component_out/, nothing marked as given.
pl_Settings pl_defaultSettings();
