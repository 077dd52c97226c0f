// The form and level of the files a run writes: the writer's options for
// the output file and for each channel's component files, taken from the
// settings and from the source as read.
#pragma once

#include "ko_wavio.h"
#include "pf_random.h"
#include "pl_inputs.h"
#include "pl_settings.h"

// Holds the dither generators the options point to: neither copied nor
// moved.
struct pl_Output {
    ko_WriteOptions file;          // the output file
    ko_WriteOptions component[2];  // the component files of channels 1 and 2
    pf_Random fileDither;
    pf_Random componentDither;
};

// The reader's options of a run, its threads among them.
ko_ReadOptions pl_readOptions(const pl_Options& options);

// The container of every sound file the run writes: --format's, and for
// --format auto the one the output file's extension names, in either case
// (.wav, .flac, .aif or .aiff, .caf; WAVE for any other and for none).
// WAVE without --format, whatever the name.
ko_FileFormat pl_fileFormat(const pl_Settings& settings);
// The extension of the component files of a container ("wav", "flac",
// "aiff", "caf"), which is also its name in a run summary.
const char* pl_formatExtension(ko_FileFormat format);

// Sets *output from --format, --bits, --level and --dither. Level source
// matches, in the output file, the RMS of the source's processed channels
// together and, in a channel's component files, the RMS of that source
// channel alone. The output file and the component files draw their dither
// from two generators, each seeded with --seed, so the output's dither does
// not depend on -s.
void pl_prepareOutput(const pl_Settings& settings, const pl_Source& source, pl_Output* output);
