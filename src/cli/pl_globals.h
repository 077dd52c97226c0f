// The process-wide settings, written only while the command line is parsed.
// Only the command line, the settings' own file and harnesses that parse
// include this; everything else reads a pl_Settings snapshot. Each name
// below is one field of one record, which starts at pl_defaultSettings()
// (the option table's defaults).
#pragma once

#include "pl_settings.h"

extern const char*& soundFilePath;
extern const char*& targetFilePath;
extern const char*& outFilePath;
extern const char*& componentOutPath;
extern operation& myOperation;
extern bool& injectiveXsynth;
extern int& k;
extern int& kTarget;
extern double& constrainedScrambleFactor;
extern double& overlapFactor;
extern float& windowLength;
extern bool& separateInputComponents;
extern bool& separateOutputComponents;
extern pl_Options& longOptions;

// The record the names above are fields of: the command line writes it.
pl_Settings& pl_processSettings();
// The process-wide settings as they stand.
pl_Settings pl_snapshotSettings();
// Restores every process-wide setting to its default and restarts option
// scanning; the tool parses once per process, harnesses that parse
// repeatedly call this in between.
void pl_resetSettings();
