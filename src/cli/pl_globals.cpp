// The process-wide settings with their defaults, and their snapshot.
#include "pl_globals.h"

#include <getopt.h>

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
