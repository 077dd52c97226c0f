// The process-wide settings: one record, started at the option table's
// defaults, and its fields by their names.
#include "pl_globals.h"

#include <getopt.h>

#include "pl_optionTable.h"

namespace {

// Defined ahead of the references below, which bind to its fields and hold no values of their own.
pl_Settings processSettings = pl_defaultSettings();

}  // namespace

const char*& soundFilePath = processSettings.soundFilePath;
const char*& targetFilePath = processSettings.targetFilePath;
const char*& outFilePath = processSettings.outFilePath;
const char*& componentOutPath = processSettings.componentOutPath;
operation& myOperation = processSettings.myOperation;
bool& injectiveXsynth = processSettings.injectiveXsynth;
int& k = processSettings.k;
int& kTarget = processSettings.kTarget;
double& constrainedScrambleFactor = processSettings.constrainedScrambleFactor;
double& overlapFactor = processSettings.overlapFactor;
float& windowLength = processSettings.windowLength;
bool& separateInputComponents = processSettings.separateInputComponents;
bool& separateOutputComponents = processSettings.separateOutputComponents;
pl_Options& longOptions = processSettings.options;

// Hands out the live record, not a copy: a write through it shows at once in the names above and
// in the next snapshot.
pl_Settings& pl_processSettings() {
    return processSettings;
}

// A copy by value, so later parsing or a reset leaves its fields alone; the paths are copied as
// pointers, and their text must outlive the snapshot.
pl_Settings pl_snapshotSettings() {
    return processSettings;
}

void pl_resetSettings() {
    // Assigned in place, so the references above stay bound and read the defaults from here on.
    processSettings = pl_defaultSettings();
    optind = 0;  // makes glibc's getopt start afresh
}
