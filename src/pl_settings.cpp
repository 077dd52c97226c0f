// The process-wide settings with their defaults, and their snapshot.
#include "pl_globals.h"

#include <getopt.h>

#include <cstring>

const char* soundFilePath = nullptr;
const char* targetFilePath = nullptr;
const char* outFilePath = "./out.wav";
const char* componentOutPath = "./component_out/";
operation myOperation = opScramble;
bool injectiveXsynth = false;
int k = 30;
int kTarget = 30;
double constrainedScrambleFactor = 0.8;
double overlapFactor = 0.75;
float windowLength = 0.08f;
bool separateInputComponents = false;
bool separateOutputComponents = false;
pl_Options longOptions;

pl_Settings pl_snapshotSettings() {
    // The values are matched to the members of pl_Settings by position. Neighbours of the same
    // type, such as k and kTarget, would swap without a compiler error if the two orders differed.
    // Only the path pointers are copied, not their text.
    return pl_Settings{soundFilePath,
                       targetFilePath,
                       outFilePath,
                       componentOutPath,
                       myOperation,
                       injectiveXsynth,
                       k,
                       kTarget,
                       constrainedScrambleFactor,
                       overlapFactor,
                       windowLength,
                       separateInputComponents,
                       separateOutputComponents,
                       longOptions};
}

// The defaults are repeated here from the definitions above, so a changed default has to be
// changed in both places.
void pl_resetSettings() {
    soundFilePath = nullptr;
    targetFilePath = nullptr;
    outFilePath = "./out.wav";
    componentOutPath = "./component_out/";
    myOperation = opScramble;
    injectiveXsynth = false;
    k = 30;
    kTarget = 30;
    constrainedScrambleFactor = 0.8;
    overlapFactor = 0.75;
    windowLength = 0.08f;
    separateInputComponents = false;
    separateOutputComponents = false;
    longOptions = pl_Options{};
    optind = 0;  // makes glibc's getopt start afresh
}

namespace {

struct OperationName {
    const char* name;
    operation op;
    bool injective;
};

// Both directions of lookup use this table. The two xsynth entries share one operation and differ
// only in the flag.
constexpr OperationName kOperationNames[] = {
    {"scr", opScramble, false},     {"cscr", opConstrainedScramble, false},
    {"rank", opInverseRank, false}, {"xsynth", opXsynth, false},
    {"xsynth_inj", opXsynth, true},
};

}  // namespace

// The injective flag counts only for opXsynth: opScramble with injective set still gives "scr",
// while opXsynth gives "xsynth_inj". An operation without an entry gives null.
const char* pl_operationArgument(operation op, bool injective) {
    for (const OperationName& entry : kOperationNames) {
        if (entry.op == op && entry.injective == (injective && op == opXsynth))
            return entry.name;
    }
    return nullptr;
}

// The whole name must match, case included, so "xsynth" never selects "xsynth_inj". argument must
// not be null. When nothing matches, op and injective are left untouched.
bool pl_findOperation(const char* argument, operation* op, bool* injective) {
    for (const OperationName& entry : kOperationNames) {
        if (std::strcmp(argument, entry.name) == 0) {
            *op = entry.op;
            *injective = entry.injective;
            return true;
        }
    }
    return false;
}
