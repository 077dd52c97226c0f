// How a fuzz input stands for a command line, and what a parse of it
// promises; shared by the command-line fuzzer and the replay of its corpus
// in the test suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pl_globals.h"
#include "status.h"

// "plomert", then the input split at NUL bytes into words.
inline std::vector<std::string> fuzzArgumentWords(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1, "plomert");
    words.emplace_back();
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back().push_back(static_cast<char>(data[i]));
    }
    return words;
}

// What the parse's status and the settings it left break of the parser's
// promise to the run driver; null when nothing.
inline const char* brokenParsePromise(int status) {
    if (status == kStatusFailure || status == kStatusHelpShown)
        return nullptr;
    if (status != 0)
        return "unknown status";
    if (soundFilePath == nullptr || outFilePath == nullptr)
        return "a path is missing";
    if (k < 1 || k > 1000 || kTarget < 1 || kTarget > 1000)
        return "k or c out of range";
    if (!(overlapFactor >= 0.0 && overlapFactor <= 0.8))
        return "overlap out of range";
    if (!(constrainedScrambleFactor >= 0.0 && constrainedScrambleFactor <= 1.0))
        return "constrained factor out of range";
    // A plan file may name the target; the run checks it after reading.
    if (myOperation == opXsynth && targetFilePath == nullptr && longOptions.plan == nullptr)
        return "cross-synthesis without a target";
    if (longOptions.plan == nullptr) {
        const size_t shapes = static_cast<size_t>(myOperation == opXsynth ? kTarget : k);
        for (size_t n = shapes + 1; n < longOptions.keep.size(); ++n) {
            if (longOptions.keep.test(n) || longOptions.mute.test(n))
                return "a chosen component beyond the shapes";
        }
        if (longOptions.variation > longOptions.variations)
            return "a variation beyond the run's";
    }
    if (longOptions.keep.test(0) || longOptions.mute.test(0))
        return "component 0 chosen";
    if (longOptions.format < pl_Format::wav || longOptions.format > pl_Format::automatic)
        return "format out of range";
    if (longOptions.summary != nullptr && *longOptions.summary == '\0')
        return "an empty summary name";
    return nullptr;
}
