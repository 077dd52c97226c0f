// The recombination operations, one row per -p value: the names the command
// line, the console, the files and the picture give it, and what it needs.
// Every `operation` has one plain row (injective false); the one-to-one
// cross-synthesis is a variant row of opXsynth. The plan builders are the
// run layer's (pl_operations.cpp), one per `operation`, checked at compile
// time to cover every row.
//
// A new operation: its enumerator and its row here, its builder and the
// builder's row in pl_operations.cpp, and its line in the README and the
// manual page (a test checks both).
#pragma once

#include <cstddef>
#include <string_view>

enum operation { opScramble, opConstrainedScramble, opInverseRank, opXsynth };

struct pl_OperationRow {
    const char* argument;      // the -p value; plan files record it
    operation op;              // what -p sets myOperation to
    bool injective;            // sets injectiveXsynth (nothing clears it)
    const char* help;          // its line under -p in the help, after the value
    const char* printedName;   // "Performing operation: <printedName>..."
    const char* pictureLabel;  // in the picture's title
    const char* analysisName;  // analysis files record it: any plan may use the analysis
    bool draws;                // its plan draws from the generator, so variations differ
    bool usesFactor;           // -f shapes its plan
    bool needsTarget;          // it renders a target's shapes: -t required, -c counts
};

inline constexpr pl_OperationRow kOperations[] = {
    {"scr", opScramble, false, "scramble", "scramble", "scramble", "scr", true, false, false},
    {"cscr", opConstrainedScramble, false, "constrained scramble", "constrained scramble",
     "constrained scramble", "cscr", true, true, false},
    {"rank", opInverseRank, false, "inverse rank", "rank", "inverse rank", "rank", false, false,
     false},
    {"xsynth", opXsynth, false, "cross-synthesis", "cross-synthesis", "cross-synthesis", "xsynth",
     false, false, true},
    {"xsynth_inj", opXsynth, true, "cross-synthesis with injective mapping", "cross-synthesis",
     "injective cross-synthesis", "xsynth", false, false, true},
};

// The enumerators the table covers: 0 .. kOperationCount - 1.
constexpr size_t pl_countOperations() {
    size_t count = 0;
    for (const pl_OperationRow& row : kOperations) {
        if (static_cast<size_t>(row.op) + 1 > count)
            count = static_cast<size_t>(row.op) + 1;
    }
    return count;
}
inline constexpr size_t kOperationCount = pl_countOperations();

// The row of a -p value; null for none (exact, case-sensitive).
constexpr const pl_OperationRow* pl_findOperationRow(std::string_view argument) {
    for (const pl_OperationRow& row : kOperations) {
        if (argument == row.argument)
            return &row;
    }
    return nullptr;
}

// The row that op and injectiveXsynth select: op's injective variant when
// injective is set and op has one, else op's plain row; null for a value
// without a row.
constexpr const pl_OperationRow* pl_operationRow(operation op, bool injective) {
    const pl_OperationRow* plain = nullptr;
    for (const pl_OperationRow& row : kOperations) {
        if (row.op == op && row.injective == injective)
            return &row;
        if (row.op == op && !row.injective)
            plain = &row;
    }
    return plain;
}

// Every enumerator has exactly one plain row, every -p value one row.
constexpr bool pl_operationTableSound() {
    for (size_t op = 0; op < kOperationCount; ++op) {
        size_t plain = 0;
        for (const pl_OperationRow& row : kOperations)
            plain += static_cast<size_t>(row.op) == op && !row.injective ? 1 : 0;
        if (plain != 1)
            return false;
    }
    // (Values compared, not addresses: a sanitizer build cannot compare
    // addresses at compile time.)
    for (const pl_OperationRow& row : kOperations) {
        size_t named = 0;
        for (const pl_OperationRow& other : kOperations)
            named += std::string_view(row.argument) == other.argument ? 1 : 0;
        if (named != 1)
            return false;
    }
    return true;
}
static_assert(pl_operationTableSound());

// Properties of op's plain row (false for a value without a row).
constexpr bool pl_operationNeedsTarget(operation op) {
    const pl_OperationRow* row = pl_operationRow(op, false);
    return row != nullptr && row->needsTarget;
}

// The -p value of op and injectiveXsynth (their row's); null for none.
constexpr const char* pl_operationArgument(operation op, bool injective) {
    const pl_OperationRow* row = pl_operationRow(op, injective);
    return row != nullptr ? row->argument : nullptr;
}
