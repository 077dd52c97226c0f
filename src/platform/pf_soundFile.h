// The audio-file service: opening sound files for reading as interleaved
// 16-bit integers or as exact per-channel values, creating 16- or 24-bit PCM
// files (WAVE, FLAC, AIFF or CAF) or updating 16-bit WAVE ones, and other
// new files written the same careful way. Built on libsndfile; the ko_wav* routines and the writers
// of analysis and plan files are its only users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "pf_audioTypes.h"

namespace soundfile {

// mFormatFlags as this layer reports them. They describe the samples as the
// file holds them: packed, and signed integer or floating point (unsigned
// 8-bit data carry only the packed bit). Endianness is not reported: every
// read delivers host-order integers.
inline constexpr uint32_t kFlagFloat = 1u << 0;
inline constexpr uint32_t kFlagSignedInteger = 1u << 2;
inline constexpr uint32_t kFlagPacked = 1u << 3;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// malloc'd interleaved samples.
using SampleBuffer = std::unique_ptr<int16_t[], FreeDeleter>;
// A malloc'd channel of values.
using ValueBuffer = std::unique_ptr<double[], FreeDeleter>;

struct InFile;
struct InFileCloser {
    void operator()(InFile* file) const;
};
using InFilePtr = std::unique_ptr<InFile, InFileCloser>;

// Opens a regular file for reading as sound and fills *description and
// *packetCount (one packet is one frame of all channels). Linear PCM
// ('lpcm') means the data are plain integer or floating-point samples of
// 8, 16, 24, 32 or 64 bits, in any container libsndfile reads (FLAC counts,
// as it decodes to its integer width); every other encoding gets another
// format code and zero sizes. For uncompressed data the count never exceeds
// what the file's bytes can hold. Null when the file is missing, is no sound
// file, or its header is inconsistent (zero channels or rate, a WAVE block
// alignment that does not match channels and sample width).
InFilePtr openRead(const char* path, AudioStreamBasicDescription* description,
                   uint64_t* packetCount);

enum class ReadResult { ok, failed, outOfMemory };
// Reads up to count packets from packet start into a fresh buffer of
// packetsRead * min(channels, keepChannels) samples: the first keepChannels
// channels of each frame (*samples may be null when none are read). The
// buffer grows with what is actually decoded, so a header that claims more
// data than the file holds costs no more memory than the file, and dropped
// channels cost none. Samples of other widths are converted by libsndfile;
// 16-bit ones arrive unchanged.
[[nodiscard]] ReadResult readPackets(InFile* file, int64_t start, size_t count, size_t keepChannels,
                                     SampleBuffer* samples, size_t* packetsRead);
// Reads up to count packets from packet start as values, one fresh array
// per channel for the first min(channels, keepChannels) channels (channel[0],
// channel[1], ...; at least one element each, even when none is read). An
// integer sample s of b bits becomes s / 2^(b-1) and a floating-point one
// stays as stored, both exactly; unsigned 8-bit data count from 128. Memory
// grows with what is decoded, as for readPackets, and nothing of the
// dropped channels is kept.
[[nodiscard]] ReadResult readValues(InFile* file, int64_t start, size_t count, size_t keepChannels,
                                    ValueBuffer* channel, size_t* packetsRead);
// Packets the file's header declares: more than openRead's count when the
// data were cut short, else that count. 0 for compressed data.
uint64_t declaredPackets(const InFile* file);
// Closes the file and releases it; false when closing fails.
[[nodiscard]] bool closeRead(InFilePtr& file);

struct OutFile;
struct OutFileCloser {
    // Dropping an unfinished file discards it: a new file's temporary goes,
    // an existing file keeps what was written so far.
    void operator()(OutFile* file) const;
};
using OutFilePtr = std::unique_ptr<OutFile, OutFileCloser>;

// The containers a new sound file can have. AIFF and CAF hold big-endian
// PCM, WAVE little-endian PCM (format tag 1), FLAC its lossless stream.
enum class Container { wave, flac, aiff, caf };

// Starts a new PCM WAVE file of description's channels, rate (rounded to an
// integer) and sample width (mBitsPerChannel: 16 or 24). The data go to a
// temporary file in the folder of the file path leads to (platform/
// temporary.h, one new file at a time); nothing there changes before
// finish() succeeds. Null when the description is not 16- or 24-bit with
// at least one channel and a rate of 1 Hz or more, when path is a folder
// or an existing file we may not write, or when the temporary file cannot
// be made (e.g. a missing folder).
OutFilePtr createWave(const char* path, const AudioStreamBasicDescription& description);
// createWave for any container; also null when libsndfile cannot write the
// description in it (FLAC takes at most 8 channels and 655350 Hz). A FLAC
// file needs one frame at least: libsndfile makes no stream without one,
// and finish() fails.
OutFilePtr createSound(const char* path, const AudioStreamBasicDescription& description,
                       Container container);
// How a new sound file is made, beyond its container.
struct NewSound {
    // Created under its own name, which must be free, with no temporary
    // of its own: for a file in a folder that is itself a temporary
    // (pf_temporaryFolder.h). Such files can be written several at once,
    // each on its own thread; finish() flushes and closes one (a failed
    // one is removed).
    bool direct = false;
    // FLAC: libsndfile's compression level, from 0 (fastest) to 1;
    // negative: the library's default.
    double compression = -1.0;
};
OutFilePtr createSound(const char* path, const AudioStreamBasicDescription& description,
                       Container container, const NewSound& how);
// Opens an existing 16-bit PCM WAVE file for writing in place. Null when it
// cannot be opened or is not 16-bit PCM with description's channel count.
OutFilePtr openReadWrite(const char* path, const AudioStreamBasicDescription& description);
// Writes frames interleaved frames starting at frame start, which must not
// lie past the current end of the data: 16-bit samples to a 16-bit file, or
// 24-bit samples held in the top 24 bits of each int32 (s * 256) to a 24-bit
// file. False for the other width.
[[nodiscard]] bool writeFrames(OutFile* file, int64_t start, const int16_t* interleaved,
                               size_t frames);
[[nodiscard]] bool writeFrames(OutFile* file, int64_t start, const int32_t* interleaved,
                               size_t frames);
// Completes the header and closes the file; a new file is then flushed to
// disk and renamed over path, with the permissions a plain create would give
// (an existing file's, else 0666 less the umask). The header on disk must
// record every frame written first: a WAVE file's chunks are checked byte by
// byte, a file of another container is opened again by libsndfile, which
// must find its container, width, channels, rate and frames. False on any
// failure, and then a new file's temporary is removed and whatever was at
// path is intact.
[[nodiscard]] bool finish(OutFilePtr& file);

// Starts a new file of any other kind (an analysis or a plan file), written
// like a new WAVE file: through a temporary in the same folder that
// finish() renames over path. Null as for createWave.
OutFilePtr createPlain(const char* path);
// createPlain made as how says (its compression means nothing here).
OutFilePtr createPlain(const char* path, const NewSound& how);
// Appends size bytes to a file from createPlain.
[[nodiscard]] bool writeBytes(OutFile* file, const void* data, size_t size);

// After a writing call of this layer failed: prints on standard error the
// file's name and the reason, when the failure had one (the errno value of
// the system call that failed), once; nothing otherwise. Each thread has
// its own last failure.
void reportLastFailure();

}  // namespace soundfile
