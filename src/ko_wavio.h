// Sound file reading and writing: linear PCM files to per-channel signals of
// doubles and back to 16-bit WAVE files. A 16-bit file sample s reads as
// s / 32768; the writer stores x as x * 32768 truncated toward zero. Every
// routine prints its own message on failure.
#pragma once

#include "platform/audio_types.h"

// Reads channels 1 and 2 of a 16-bit linear PCM file into fresh malloc'd
// arrays (the caller frees them; *channel2 is null for a mono file).
// Chunk length <= 0 (or NaN) reads the whole file. Chunk length > 0 reads the
// next chunk from a process-wide position, which reset = 1 sets to 0.
// Returns 0, -1 on failure, -2 for a file over 600 s or the last chunk.
[[nodiscard]] int ko_wavreadOSX_Seek(const char* path, double** channel1, double** channel2,
                                     int* numSamples, AudioStreamBasicDescription* description,
                                     float chunkSeconds, int reset);
// Whole-file reader with a 300 s limit (reported with -1).
[[nodiscard]] int ko_wavreadOSX(const char* path, double** channel1, double** channel2,
                                int* numSamples, AudioStreamBasicDescription* description);
// After a successful read: prints a "Warning: ..." line when the file's data
// chunk claimed more samples than the file holds (the reader takes those it
// holds), else nothing. Separate from the read so that the caller's progress
// line can be finished first.
void ko_wavreadWarnings();
// Writes numSamples frames of one or two channels as a 16-bit WAVE file.
// When the common peak is 1.0 or more both channels are divided by it and
// multiplied by 0.999, in place. channel2 is read only for 2 channels.
[[nodiscard]] int ko_wavwriteOSX(const char* path, double* channel1, double* channel2,
                                 int numSamples, AudioStreamBasicDescription description);
// Chunked writer: newFile = 1 creates the file, otherwise the chunk is written
// at the writer's own position in the existing file.
[[nodiscard]] int ko_wavwriteOSX_Seek(const char* path, double* channel1, double* channel2,
                                      int numSamples, AudioStreamBasicDescription description,
                                      float chunkSeconds, int newFile);
