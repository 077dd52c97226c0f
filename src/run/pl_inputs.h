// Reading the inputs of a run: the source (at most two channels) and, for
// cross-synthesis, the target, with their checks and warnings, printed on
// the run's console.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ko_wavio.h"
#include "pf_audioTypes.h"
#include "pl_console.h"
#include "pl_geometry.h"
#include "pl_settings.h"

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// A malloc'd channel signal, as the sound-file reader delivers it.
using SignalBuffer = std::unique_ptr<double[], FreeDeleter>;

struct pl_Source {
    SignalBuffer signal[2];  // signal[1] is null for a mono source
    int numSamples = 0;      // as read: without padding
    pl_Padding padding{};    // --pad: planned by pl_planPadding, made by pl_padInputs
    int numChannels = 0;     // channels processed: 1 or 2
    AudioStreamBasicDescription description{};        // as read
    AudioStreamBasicDescription outputDescription{};  // of the output file
    ko_Shortfall shortfall;  // what the file claimed beyond its samples (warned of)
};

// Prints "Reading source file: <path>...", reads the file with options and
// prints "done." (then the shortfall's warning); a source of more than two
// channels keeps its first two (with a warning) and gets a stereo output
// description. Returns the reader's status on failure.
[[nodiscard]] int pl_readSource(const char* path, const ko_ReadOptions& options,
                                const pl_Console& console, pl_Source* source);

// The operations whose row needs a target (cross-synthesis) need one and
// the others ignore one: -1 after the error line when op needs a target
// and target is null, 0 (after a warning when a target is given in vain)
// otherwise.
[[nodiscard]] int pl_checkTargetChoice(const char* target, operation op,
                                       const pl_Console& console = pl_standardConsole());

struct pl_Target {
    SignalBuffer signal[2];  // one per source channel
    int numSamples = 0;      // as read: without padding
    pl_Padding padding{};    // --pad: planned by pl_planPadding, made by pl_padInputs
    int numChannels = 0;     // channels read from the file: 1 or 2
    ko_Shortfall shortfall;  // what the file claimed beyond its samples (warned of)
};

// Prints "Reading target file: <path>...", reads it with options and prints
// "done." (then the shortfall's warning); refuses a sample rate other than
// the source's; a mono target with a stereo source serves both channels
// (with a warning).
[[nodiscard]] int pl_readTarget(const char* path, const ko_ReadOptions& options,
                                const pl_Source& source, const pl_Console& console,
                                pl_Target* target);

// Samples each channel holds once padded.
inline uint64_t pl_paddedLength(int numSamples, const pl_Padding& padding) {
    return static_cast<uint64_t>(padding.front) + static_cast<uint64_t>(numSamples) +
           static_cast<uint64_t>(padding.back);
}

// Sets the padding of the source and, when given, of the target for frames
// of geometry g; -1 with "Error: ..." when one would grow too long.
[[nodiscard]] int pl_planPadding(const pl_Geometry& g, pl_Source* source, pl_Target* target,
                                 const pl_Console& console);

// Extends each analysed channel of the source and, when given, of the target
// by its padding's zeros, in place; nothing happens for a padding of none. -1 with
// "Error: out of memory." when a channel cannot grow (it then keeps its
// samples).
[[nodiscard]] int pl_padInputs(pl_Source* source, pl_Target* target,
                               const pl_Console& console = pl_standardConsole());

// The inputs of a run, read and checked.
struct pl_RunInputs {
    pl_Source source;
    pl_Target target;  // cross-synthesis only
    bool xsynth = false;
    bool linked = false;     // --stereo-link with a stereo source
    pl_Geometry geometry{};  // numFrames: with --pad, of the padded source
    int targetFrames = 0;    // with --pad, of the padded target
};

// The reading step of a run: reads the source, settles the geometry and
// checks the window, reads the target of cross-synthesis, checks that each
// input has frames and plans the padding of --pad (made later, by
// pl_padInputs, once the budget allows it). Prints its progress lines,
// warnings and errors on console; returns the first failure's status.
[[nodiscard]] int pl_readInputs(const pl_Settings& s, const pl_Console& console, pl_RunInputs* in);
