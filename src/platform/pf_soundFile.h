// The audio-file service: opening sound files for reading as interleaved
// 16-bit integers or as exact per-channel values, creating 16- or 24-bit PCM
// files (WAVE, FLAC, AIFF or CAF) or updating 16-bit WAVE ones. Built on
// libsndfile; a new file is written through pf_temporary.h like every other
// new file. The ko_wav* routines are its only users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "pf_audioTypes.h"

// The name of standard input to pf_soundOpenRead and of standard output to
// pf_soundCreate: a file really named so is reached as "./-".
inline constexpr char kStandardStreamName[] = "-";
inline bool pf_isStandardStream(const char* path) {
    return path != nullptr && path[0] == '-' && path[1] == '\0';
}
// Standard input is read whole into memory before libsndfile sees it (it
// cannot seek a pipe): at most this many bytes, 600 seconds of stereo
// 64-bit samples at 192 kHz and a megabyte of header; more is refused.
inline constexpr uint64_t kStandardInputLimit =
    uint64_t{600} * 192000 * 2 * 8 + (uint64_t{1} << 20);
// The descriptor a sound written to "-" goes to (1 unless the command line
// moved standard output away to keep it for the sound).
void pf_setSoundOutputDescriptor(int fd);

// mFormatFlags as this layer reports them. They describe the samples as the
// file holds them: packed, and signed integer or floating point (unsigned
// 8-bit data carry only the packed bit). Endianness is not reported: every
// read delivers host-order integers.
inline constexpr uint32_t kSoundFlagFloat = 1u << 0;
inline constexpr uint32_t kSoundFlagSignedInteger = 1u << 2;
inline constexpr uint32_t kSoundFlagPacked = 1u << 3;

struct pf_FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// malloc'd interleaved samples.
using pf_SampleBuffer = std::unique_ptr<int16_t[], pf_FreeDeleter>;
// A malloc'd channel of values.
using pf_ValueBuffer = std::unique_ptr<double[], pf_FreeDeleter>;

struct pf_SoundIn;
struct pf_SoundInCloser {
    void operator()(pf_SoundIn* file) const;
};
using pf_SoundInPtr = std::unique_ptr<pf_SoundIn, pf_SoundInCloser>;

// Opens a regular file for reading as sound and fills *description and
// *packetCount (one packet is one frame of all channels). Linear PCM
// ('lpcm') means the data are plain integer or floating-point samples of
// 8, 16, 24, 32 or 64 bits, in any container libsndfile reads (FLAC counts,
// as it decodes to its integer width); every other encoding gets another
// format code and zero sizes. For uncompressed data the count never exceeds
// what the file's bytes can hold. Null when the file is missing, is no sound
// file, or its header is inconsistent (zero channels or rate, a WAVE block
// alignment that does not match channels and sample width). The path "-" is
// standard input, read whole first (kStandardInputLimit; beyond it, or when
// it cannot be read, null after the reason "plomert: -: ...").
pf_SoundInPtr pf_soundOpenRead(const char* path, AudioStreamBasicDescription* description,
                               uint64_t* packetCount);

enum class pf_SoundReadResult { ok, failed, outOfMemory };
// Reads up to count packets from packet start into a fresh buffer of
// packetsRead * min(channels, keepChannels) samples: the first keepChannels
// channels of each frame (*samples may be null when none are read). The
// buffer grows with what is actually decoded, so a header that claims more
// data than the file holds costs no more memory than the file, and dropped
// channels cost none. Samples of other widths are converted by libsndfile;
// 16-bit ones arrive unchanged.
[[nodiscard]] pf_SoundReadResult pf_soundReadPackets(pf_SoundIn* file, int64_t start, size_t count,
                                                     size_t keepChannels, pf_SampleBuffer* samples,
                                                     size_t* packetsRead);
// Reads up to count packets from packet start as values, one fresh array
// per channel for the first min(channels, keepChannels) channels (channel[0],
// channel[1], ...; at least one element each, even when none is read). An
// integer sample s of b bits becomes s / 2^(b-1) and a floating-point one
// stays as stored, both exactly; unsigned 8-bit data count from 128. Memory
// grows with what is decoded, as for pf_soundReadPackets, and nothing of the
// dropped channels is kept.
[[nodiscard]] pf_SoundReadResult pf_soundReadValues(pf_SoundIn* file, int64_t start, size_t count,
                                                    size_t keepChannels, pf_ValueBuffer* channel,
                                                    size_t* packetsRead);
// Reads up to count packets from packet start of a 16-bit WAVE file
// straight from its bytes, on up to `threads` threads at once, without a
// buffer of the whole: sample s of channel c, for the first
// min(channels, keepChannels), goes to channel[c][i] as s * scale, which
// is what pf_soundReadPackets' samples give (the same packets). Each
// channel[c] holds count values. False, with packetsRead 0 and the arrays
// partly written, when the file is of another kind or a read falls short
// (it changed meanwhile): the caller then reads with pf_soundReadPackets.
[[nodiscard]] bool pf_soundReadDirect(pf_SoundIn* file, int64_t start, size_t count,
                                      size_t keepChannels, double scale, double* const* channel,
                                      int threads, size_t* packetsRead);
// Packets the file's header declares: more than pf_soundOpenRead's count
// when the data were cut short, else that count. 0 for compressed data.
uint64_t pf_soundDeclaredPackets(const pf_SoundIn* file);
// Closes the file and releases it; false when closing fails.
[[nodiscard]] bool pf_soundCloseRead(pf_SoundInPtr& file);

struct pf_SoundOut;
struct pf_SoundOutCloser {
    // Dropping an unfinished file discards it: a new file's temporary goes,
    // an existing file keeps what was written so far.
    void operator()(pf_SoundOut* file) const;
};
using pf_SoundOutPtr = std::unique_ptr<pf_SoundOut, pf_SoundOutCloser>;

// The containers a new sound file can have. AIFF and CAF hold big-endian
// PCM, WAVE little-endian PCM (format tag 1), FLAC its lossless stream.
enum class pf_SoundContainer { wave, flac, aiff, caf };

// Starts a new PCM file in container with description's channels, rate
// (rounded to an integer) and sample width (mBitsPerChannel: 16 or 24).
// The data go to a temporary file in the folder of the file path leads to
// (pf_temporary.h); nothing there changes before pf_soundFinish()
// succeeds. The path "-" is standard output: the file is made in memory and
// written there by pf_soundFinish() once complete. Null when the
// description is not 16- or 24-bit with at least one channel and a rate of
// 1 Hz or more, when path is a folder or an existing file we may not write,
// when the temporary file cannot be made (e.g. a missing folder), or when
// libsndfile cannot write the description in the container (FLAC takes at
// most 8 channels and 655350 Hz). A FLAC file needs one frame at least:
// libsndfile makes no stream without one, and pf_soundFinish() fails.
pf_SoundOutPtr pf_soundCreate(const char* path, const AudioStreamBasicDescription& description,
                              pf_SoundContainer container);
// How a new sound file is made, beyond its container.
struct pf_NewSound {
    // Created under its own name, which must be free, with no temporary
    // of its own: for a file in a folder that is itself a temporary
    // (pf_temporaryFolder.h). Such files can be written several at once,
    // each on its own thread; pf_soundFinish() closes one (a failed one is
    // removed), its bytes on their way to disk: the folder's publication
    // waits for them (pf_publishNewFolder).
    bool direct = false;
    // FLAC: libsndfile's compression level, from 0 (fastest) to 1;
    // negative: the library's default.
    double compression = -1.0;
};
pf_SoundOutPtr pf_soundCreate(const char* path, const AudioStreamBasicDescription& description,
                              pf_SoundContainer container, const pf_NewSound& how);
// Writes frames interleaved frames starting at frame start, which must not
// lie past the current end of the data: 16-bit samples to a 16-bit file, or
// 24-bit samples held in the top 24 bits of each int32 (s * 256) to a 24-bit
// file. False for the other width.
[[nodiscard]] bool pf_soundWriteFrames(pf_SoundOut* file, int64_t start, const int16_t* interleaved,
                                       size_t frames);
[[nodiscard]] bool pf_soundWriteFrames(pf_SoundOut* file, int64_t start, const int32_t* interleaved,
                                       size_t frames);
// A new file whose container bytes the caller encodes itself (a 16-bit
// FLAC stream, for one): made as pf_soundCreate makes it (description's
// channels, rate and width, how.direct; how.compression unused), written
// by the two calls below, and checked by pf_soundFinish like a file
// libsndfile wrote. Null as for pf_soundCreate.
pf_SoundOutPtr pf_soundCreateEncoded(const char* path,
                                     const AudioStreamBasicDescription& description,
                                     pf_SoundContainer container, const pf_NewSound& how);
// Appends size bytes to an encoded file, which hold its next frames frames.
[[nodiscard]] bool pf_soundWriteEncoded(pf_SoundOut* file, const void* data, size_t size,
                                        size_t frames);
// Writes size bytes at offset of what an encoded file holds already (its
// header, once the rest is known).
[[nodiscard]] bool pf_soundRewriteEncoded(pf_SoundOut* file, uint64_t offset, const void* data,
                                          size_t size);
// Completes the header and closes the file; a new file is then flushed to
// disk and renamed over path, with the permissions a plain create would give
// (an existing file's, else 0666 less the umask). The header on disk must
// record every frame written first: a WAVE file's chunks are checked byte by
// byte, a file of another container is opened again by libsndfile, which
// must find its container, width, channels, rate and frames. False on any
// failure, and then a new file's temporary is removed and whatever was at
// path is intact.
[[nodiscard]] bool pf_soundFinish(pf_SoundOutPtr& file);

// After a writing call of this layer failed on this thread: reports the
// file's name and the reason as pf_reportFileError does, when the failure
// had one (the errno value of the system call that failed), once; nothing
// otherwise.
void pf_soundReportFailure();

// ---- Not on the tool's path ----------------------------------------------
// For the chunked writer ko_wavwriteOSX_Seek, which the tool never calls.

// Opens an existing 16-bit PCM WAVE file for writing in place. Null when it
// cannot be opened or is not 16-bit PCM with description's channel count.
pf_SoundOutPtr pf_soundOpenReadWrite(const char* path,
                                     const AudioStreamBasicDescription& description);
