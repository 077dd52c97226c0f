#include "pf_soundFile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "pf_files.h"
#include "pf_temporary.h"
#include "pf_threads.h"

namespace {

std::atomic<int> soundOutputFd{1};

// A file in memory that behaves as a regular file (seeks, pread, fstat).
int memoryFile(const char* name) {
    return ::memfd_create(name, MFD_CLOEXEC);
}

// Standard input read whole into a file in memory, positioned at its start:
// 0 with *fd and *size, or the reason (EFBIG beyond the limit).
int readStandardInput(int* fd, off_t* size) {
    *fd = -1;
    const int mem = memoryFile("plomert-input");
    if (mem < 0)
        return errno;
    std::vector<char> block(1 << 16);
    uint64_t total = 0;
    int reason = 0;
    while (reason == 0) {
        const ssize_t n = ::read(0, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = errno;
            break;
        }
        if (n == 0)
            break;
        total += static_cast<uint64_t>(n);
        if (total > kStandardInputLimit) {
            reason = EFBIG;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(mem, block.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                reason = w < 0 ? errno : EIO;
                break;
            }
            done += w;
        }
    }
    if (reason == 0 && ::lseek(mem, 0, SEEK_SET) != 0)
        reason = errno;
    if (reason != 0) {
        ::close(mem);
        return reason;
    }
    *fd = mem;
    *size = static_cast<off_t>(total);
    return 0;
}

// Copies the whole file in memory to the sound output: 0 or the reason.
int copyToOutput(int from) {
    if (::lseek(from, 0, SEEK_SET) != 0)
        return errno;
    const int to = soundOutputFd.load();
    std::vector<char> block(1 << 16);
    while (true) {
        const ssize_t n = ::read(from, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, block.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return w < 0 ? errno : EIO;
            done += w;
        }
    }
}

}  // namespace

void pf_setSoundOutputDescriptor(int fd) {
    soundOutputFd.store(fd);
}

struct pf_SoundIn {
    SNDFILE* snd = nullptr;
    int fd = -1;
    size_t channels = 0;
    // Frames the file's bytes can hold at most; 0 when the data are compressed.
    uint64_t frameBound = 0;
    // Frames the header declares, at least those the file holds; 0 when the
    // data are compressed.
    uint64_t declaredFrames = 0;
    uint64_t frames = 0;   // the frames pf_soundOpenRead reported
    int64_t position = 0;  // next frame to be read
    // Where frame 0 starts in a file whose 16-bit samples are stored as this
    // machine's int16_t (pf_soundReadDirect); -1 for any other file.
    int64_t directOffset = -1;
};

struct pf_SoundOut {
    SNDFILE* snd = nullptr;
    int fd = -1;
    // A new file's temporary; not pending when writing in place.
    pf_NewFile fresh;
    // Made in memory for standard output, written there once complete.
    bool toStream = false;
    size_t channels = 0;
    uint32_t bits = 16;  // per sample: 16 or 24
    pf_SoundContainer container = pf_SoundContainer::wave;
    int rate = 0;          // of a new file, as its header records it
    int64_t frames = 0;    // frames in the data chunk
    int64_t position = 0;  // where the next sequential write lands
    // Containers other than WAVE are written through these calls, which see
    // every write, those libsndfile makes while closing included: it does
    // not report their failures.
    SF_VIRTUAL_IO io{};
    bool writeFailed = false;
    // Its bytes encoded by the caller (pf_soundCreateEncoded): no libsndfile
    // writer.
    bool encoded = false;
    // A new file made under its own name (pf_NewSound::direct): removed
    // unless finished.
    std::string direct;
    // Bytes of a temporary's data written since its writeback was last
    // started.
    uint64_t unstarted = 0;
};

void pf_SoundInCloser::operator()(pf_SoundIn* file) const {
    if (file->snd != nullptr)
        sf_close(file->snd);
    if (file->fd >= 0)
        ::close(file->fd);
    delete file;
}

namespace {

// The last failure of a file being written, for pf_soundReportFailure: one per
// thread, so that writers on two threads keep their own. Plain bytes: a
// thread-local with a destructor would have to be registered at the first
// use, which aborts the process when memory has run out.
struct Failure {
    char path[PATH_MAX + 1];  // as the caller named the file (cut at PATH_MAX)
    int reason;
};
thread_local Failure lastFailure;

void failed(int reason) {
    lastFailure.reason = reason;
}

void recordFailure(const char* path, int reason) {
    std::snprintf(lastFailure.path, sizeof lastFailure.path, "%s", path);
    lastFailure.reason = reason;
}

}  // namespace

void pf_soundReportFailure() {
    pf_reportFileError(lastFailure.path, lastFailure.reason);
    recordFailure("", 0);
}

void pf_SoundOutCloser::operator()(pf_SoundOut* file) const {
    if (file->snd != nullptr)
        sf_close(file->snd);
    if (file->fresh.pending)
        pf_discardNewFile(&file->fresh);
    else if (file->fd >= 0)
        ::close(file->fd);
    if (!file->direct.empty())
        ::unlink(file->direct.c_str());
    delete file;
}

namespace {

constexpr size_t kMaxChannels = 1024;
// Frames read at a time from a file whose extra channels are dropped.
constexpr size_t kBlockFrames = 4096;
// First buffer size for data whose decoded length the file size cannot bound.
constexpr size_t kInitialFrames = size_t{1} << 16;

bool readAt(int fd, uint64_t offset, unsigned char* out, size_t bytes) {
    if (offset > static_cast<uint64_t>(INT64_MAX) - bytes)
        return false;
    size_t done = 0;
    while (done < bytes) {
        ssize_t got = ::pread(fd, out + done, bytes - done, static_cast<off_t>(offset + done));
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

uint32_t field(const unsigned char* p, int bytes, bool bigEndian) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        int at = bigEndian ? i : bytes - 1 - i;
        v = (v << 8) | p[at];
    }
    return v;
}

struct HeaderFacts {
    bool consistent = true;
    uint64_t declaredFrames = 0;  // what the header says the data hold; 0: unknown
    // Where a little-endian RIFF file's data chunk starts; 0: unknown.
    uint64_t dataOffset = 0;
};

// A data chunk of this size is the placeholder of a writer that could not
// go back to fill in the size: it claims nothing.
constexpr uint64_t kUnknownChunkSize = 0xFFFFFFFF;

// Calls visit(id, bodyOffset, bodySize) for each chunk of a RIFF-style file
// (the first at offset 12) until it returns false, the file ends or a
// chunk header cannot be read; 1000 chunks at most.
template <class Visit>
void forEachChunk(int fd, uint64_t fileSize, bool bigEndian, Visit&& visit) {
    uint64_t pos = 12;
    for (int chunk = 0; chunk < 1000 && pos + 8 <= fileSize; ++chunk) {
        unsigned char hdr[8];
        if (!readAt(fd, pos, hdr, sizeof hdr))
            return;
        const uint64_t size = field(hdr + 4, 4, bigEndian);
        if (!visit(hdr, pos + 8, size))
            return;
        pos += 8 + size + (size & 1);
    }
}

bool isChunk(const unsigned char* id, const char* name) {
    return std::memcmp(id, name, 4) == 0;
}

// libsndfile walks the subchunks of a LIST chunk adding up their sizes in
// 32 bits; a size that makes the sum wrap sends it round for ever. True
// when that walk ends (it stops at what it cannot read, and skips to the
// chunk's end at a subchunk larger than the rest).
bool listWalkEnds(int fd, uint64_t at, uint64_t length, bool bigEndian) {
    constexpr uint64_t kWrap = uint64_t{1} << 32;
    uint64_t read = 0;
    for (int sub = 0; sub < 100000 && read < length; ++sub) {
        unsigned char marker[4];
        if (!readAt(fd, at + read, marker, sizeof marker))
            return true;
        read += 4;
        // Markers without a size of their own.
        if (isChunk(marker, "INFO") || isChunk(marker, "adtl"))
            continue;
        if (isChunk(marker, "data") || isChunk(marker, "exif") || field(marker, 4, false) == 0)
            return true;
        unsigned char bytes[4];
        if (!readAt(fd, at + read, bytes, sizeof bytes))
            return true;
        read += 4;
        uint32_t size = field(bytes, 4, bigEndian);
        size += size & 1;  // padded as libsndfile pads it, in 32 bits
        if (read + size >= kWrap)
            return false;
        if (read + size > length)
            return true;
        read += size;
    }
    return true;
}

// libsndfile ignores the WAVE block alignment and accepts some zero fields
// in the format chunk; a header that contradicts itself is refused here.
// Files that are not RIFF/WAVE, or whose format chunk cannot be found, are
// left to libsndfile. The frames the data chunk declares are read too
// (libsndfile reports only those the file holds).
HeaderFacts scanWaveHeader(int fd, uint64_t fileSize, const unsigned char* head) {
    HeaderFacts facts;
    bool bigEndian = false;
    if (isChunk(head, "RIFX")) {
        bigEndian = true;
    } else if (!isChunk(head, "RIFF") && !isChunk(head, "RF64")) {
        return facts;
    }
    if (!isChunk(head + 8, "WAVE"))
        return facts;
    uint32_t frameBytes = 0;  // of PCM or float data, once the format is seen
    uint64_t ds64DataSize = 0;
    forEachChunk(fd, fileSize, bigEndian, [&](const unsigned char* id, uint64_t at, uint64_t size) {
        if (isChunk(id, "data")) {
            if (size == kUnknownChunkSize)
                size = ds64DataSize;
            if (frameBytes != 0)
                facts.declaredFrames = size / frameBytes;
            if (isChunk(head, "RIFF"))
                facts.dataOffset = at;
            return false;
        }
        if (isChunk(id, "ds64")) {
            unsigned char sizes[16];
            if (size >= sizeof sizes && readAt(fd, at, sizes, sizeof sizes))
                ds64DataSize = uint64_t{field(sizes + 8, 4, false)} |
                               uint64_t{field(sizes + 12, 4, false)} << 32;
            return true;
        }
        if (!isChunk(id, "fmt "))
            return true;
        unsigned char fmt[16];
        if (size < sizeof fmt || !readAt(fd, at, fmt, sizeof fmt))
            return false;
        uint32_t tag = field(fmt, 2, bigEndian);
        uint32_t channels = field(fmt + 2, 2, bigEndian);
        uint32_t rate = field(fmt + 4, 4, bigEndian);
        uint32_t blockAlign = field(fmt + 12, 2, bigEndian);
        uint32_t bits = field(fmt + 14, 2, bigEndian);
        if (channels == 0 || rate == 0) {
            facts.consistent = false;
            return false;
        }
        // PCM, IEEE float, extensible: one frame is channels whole bytes
        // per sample (the extensible form gives the container width).
        if (tag != 1 && tag != 3 && tag != 0xFFFE)
            return false;
        if (blockAlign != channels * ((bits + 7) / 8)) {
            facts.consistent = false;
            return false;
        }
        frameBytes = blockAlign;
        return true;
    });
    // Metadata may follow the data too: every LIST chunk is checked.
    forEachChunk(fd, fileSize, bigEndian, [&](const unsigned char* id, uint64_t at, uint64_t size) {
        if (isChunk(id, "LIST") && !listWalkEnds(fd, at, size, bigEndian)) {
            facts.consistent = false;
            return false;
        }
        return true;
    });
    return facts;
}

// The frames an AIFF or AIFF-C file's common chunk declares.
HeaderFacts scanAiffHeader(int fd, uint64_t fileSize) {
    HeaderFacts facts;
    forEachChunk(fd, fileSize, true, [&](const unsigned char* id, uint64_t at, uint64_t size) {
        if (!isChunk(id, "COMM"))
            return true;
        unsigned char comm[6];
        if (size >= sizeof comm && readAt(fd, at, comm, sizeof comm))
            facts.declaredFrames = field(comm + 2, 4, true);
        return false;
    });
    return facts;
}

HeaderFacts scanHeader(int fd, uint64_t fileSize) {
    unsigned char head[12];
    if (!readAt(fd, 0, head, sizeof head))
        return HeaderFacts{};
    if (std::memcmp(head, "FORM", 4) == 0 &&
        (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0)) {
        return scanAiffHeader(fd, fileSize);
    }
    return scanWaveHeader(fd, fileSize, head);
}

uint32_t compressedFormatID(int subformat) {
    switch (subformat) {
        case SF_FORMAT_ULAW:
            return 0x756C6177;  // 'ulaw'
        case SF_FORMAT_ALAW:
            return 0x616C6177;  // 'alaw'
        case SF_FORMAT_IMA_ADPCM:
            return 0x696D6134;  // 'ima4'
        case SF_FORMAT_MS_ADPCM:
            return 0x6D736164;  // 'msad'
        case SF_FORMAT_GSM610:
            return 0x67736D20;  // 'gsm '
        default:
            return 0x3F3F3F3F;  // '????': some other encoding
    }
}

}  // namespace

pf_SoundInPtr pf_soundOpenRead(const char* path, AudioStreamBasicDescription* description,
                               uint64_t* packetCount) {
    if (path == nullptr)
        return nullptr;
    pf_SoundInPtr file(new (std::nothrow) pf_SoundIn);
    if (!file)
        return nullptr;
    // Only regular files, opened without blocking: a FIFO without a writer
    // cannot hang the run.
    off_t size = 0;
    if (pf_isStandardStream(path)) {
        if (int reason = readStandardInput(&file->fd, &size); reason != 0) {
            pf_reportFileError(path, reason);
            return nullptr;
        }
    } else if (pf_openRegular(path, &file->fd, &size) != 0) {
        return nullptr;
    }
    const uint64_t fileSize = static_cast<uint64_t>(size);
    const HeaderFacts facts = scanHeader(file->fd, fileSize);
    if (!facts.consistent)
        return nullptr;

    SF_INFO info{};
    file->snd = sf_open_fd(file->fd, SFM_READ, &info, SF_FALSE);
    if (file->snd == nullptr)
        return nullptr;
    if (info.channels < 1 || static_cast<size_t>(info.channels) > kMaxChannels ||
        info.samplerate < 1) {
        return nullptr;
    }
    file->channels = static_cast<size_t>(info.channels);

    uint32_t bits = 0;
    uint32_t flags = kSoundFlagPacked;
    const int subformat = info.format & SF_FORMAT_SUBMASK;
    switch (subformat) {
        case SF_FORMAT_PCM_U8:
            bits = 8;
            break;
        case SF_FORMAT_PCM_S8:
            bits = 8;
            flags |= kSoundFlagSignedInteger;
            break;
        case SF_FORMAT_PCM_16:
            bits = 16;
            flags |= kSoundFlagSignedInteger;
            break;
        case SF_FORMAT_PCM_24:
            bits = 24;
            flags |= kSoundFlagSignedInteger;
            break;
        case SF_FORMAT_PCM_32:
            bits = 32;
            flags |= kSoundFlagSignedInteger;
            break;
        case SF_FORMAT_FLOAT:
            bits = 32;
            flags |= kSoundFlagFloat;
            break;
        case SF_FORMAT_DOUBLE:
            bits = 64;
            flags |= kSoundFlagFloat;
            break;
        default:
            flags = 0;
            break;
    }

    AudioStreamBasicDescription d{};
    d.mSampleRate = static_cast<double>(info.samplerate);
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = static_cast<uint32_t>(info.channels);
    d.mFormatFlags = flags;
    d.mReserved = 0;
    uint64_t frames = info.frames > 0 ? static_cast<uint64_t>(info.frames) : 0;
    if (bits != 0) {
        const uint32_t bytesPerFrame = d.mChannelsPerFrame * (bits / 8);
        d.mFormatID = kAudioFormatLinearPCM;
        d.mBitsPerChannel = bits;
        d.mBytesPerFrame = bytesPerFrame;
        d.mBytesPerPacket = bytesPerFrame;
        // Uncompressed frames cannot outnumber the file's bytes, whatever the
        // header says. FLAC reports its width as PCM but is compressed.
        if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC) {
            file->frameBound = fileSize / bytesPerFrame;
            frames = std::min(frames, file->frameBound);
            file->declaredFrames = std::max(facts.declaredFrames, frames);
        }
    } else {
        d.mFormatID = compressedFormatID(subformat);
    }
    file->frames = frames;
    // 16-bit WAVE data as this machine holds them, where the library and
    // the header agree on where they start (the library leaves the file
    // there after a seek to frame 0: it reads them unbuffered).
    if (std::endian::native == std::endian::little && subformat == SF_FORMAT_PCM_16 &&
        (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && facts.dataOffset != 0 &&
        sf_seek(file->snd, 0, SEEK_SET) == 0 &&
        ::lseek(file->fd, 0, SEEK_CUR) == static_cast<off_t>(facts.dataOffset)) {
        file->directOffset = static_cast<int64_t>(facts.dataOffset);
    }
    *description = d;
    *packetCount = frames;
    return file;
}

pf_SoundReadResult pf_soundReadPackets(pf_SoundIn* file, int64_t start, size_t count,
                                       size_t keepChannels, pf_SampleBuffer* samples,
                                       size_t* packetsRead) {
    samples->reset();
    *packetsRead = 0;
    if (count == 0)
        return pf_SoundReadResult::ok;
    if (start < 0 || sf_seek(file->snd, start, SEEK_SET) != start)
        return pf_SoundReadResult::failed;

    const size_t channels = file->channels;
    const size_t kept = std::min(channels, std::max<size_t>(keepChannels, 1));
    const size_t maxFrames = SIZE_MAX / (channels * sizeof(int16_t));
    size_t capacity = std::min(count, file->frameBound != 0 ? file->frameBound : kInitialFrames);
    capacity = std::max<size_t>(capacity, 1);
    if (capacity > maxFrames)
        return pf_SoundReadResult::outOfMemory;
    pf_SampleBuffer buffer(static_cast<int16_t*>(std::malloc(capacity * kept * sizeof(int16_t))));
    if (!buffer)
        return pf_SoundReadResult::outOfMemory;
    // Frames of a file with channels we drop pass through a bounded block,
    // so only the kept channels ever take memory in proportion to the length.
    std::vector<int16_t> block;
    if (kept < channels) {
        block.resize(kBlockFrames * channels);
    }

    size_t got = 0;
    while (got < count) {
        if (got == capacity) {
            size_t next = capacity > count / 2 ? count : capacity * 2;
            if (next > maxFrames)
                return pf_SoundReadResult::outOfMemory;
            void* grown = std::realloc(buffer.get(), next * kept * sizeof(int16_t));
            if (grown == nullptr)
                return pf_SoundReadResult::outOfMemory;
            static_cast<void>(buffer.release());
            buffer.reset(static_cast<int16_t*>(grown));
            capacity = next;
        }
        sf_count_t r;
        if (kept == channels) {
            r = sf_readf_short(file->snd, buffer.get() + got * channels,
                               static_cast<sf_count_t>(capacity - got));
        } else {
            const size_t want = std::min(kBlockFrames, capacity - got);
            r = sf_readf_short(file->snd, block.data(), static_cast<sf_count_t>(want));
            for (sf_count_t f = 0; f < r; ++f) {
                for (size_t c = 0; c < kept; ++c)
                    buffer[(got + static_cast<size_t>(f)) * kept + c] =
                        block[static_cast<size_t>(f) * channels + c];
            }
        }
        if (r < 0)
            return pf_SoundReadResult::failed;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    if (sf_error(file->snd) != SF_ERR_NO_ERROR)
        return pf_SoundReadResult::failed;
    *samples = std::move(buffer);
    *packetsRead = got;
    return pf_SoundReadResult::ok;
}

pf_SoundReadResult pf_soundReadValues(pf_SoundIn* file, int64_t start, size_t count,
                                      size_t keepChannels, pf_ValueBuffer* channel,
                                      size_t* packetsRead) {
    const size_t kept = std::min(file->channels, std::max<size_t>(keepChannels, 1));
    for (size_t c = 0; c < kept; ++c)
        channel[c].reset();
    *packetsRead = 0;
    if (count > 0 && (start < 0 || sf_seek(file->snd, start, SEEK_SET) != start))
        return pf_SoundReadResult::failed;
    // Integers scaled by 2^-(bits-1), which is exact; floats untouched.
    sf_command(file->snd, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);

    const size_t channels = file->channels;
    const size_t maxFrames = SIZE_MAX / sizeof(double);
    size_t capacity = std::min(count, file->frameBound != 0 ? file->frameBound : kInitialFrames);
    capacity = std::max<size_t>(capacity, 1);
    if (capacity > maxFrames)
        return pf_SoundReadResult::outOfMemory;
    for (size_t c = 0; c < kept; ++c) {
        channel[c].reset(static_cast<double*>(std::malloc(capacity * sizeof(double))));
        if (!channel[c])
            return pf_SoundReadResult::outOfMemory;
    }
    // Interleaved frames pass through a bounded block on their way to the
    // channels' own arrays.
    const size_t blockFrames = std::max<size_t>(kBlockFrames * 2 / channels, 1);
    std::unique_ptr<double[], pf_FreeDeleter> block(
        static_cast<double*>(std::malloc(blockFrames * channels * sizeof(double))));
    if (!block)
        return pf_SoundReadResult::outOfMemory;

    size_t got = 0;
    while (got < count) {
        if (got == capacity) {
            const size_t next = capacity > count / 2 ? count : capacity * 2;
            if (next > maxFrames)
                return pf_SoundReadResult::outOfMemory;
            for (size_t c = 0; c < kept; ++c) {
                void* grown = std::realloc(channel[c].get(), next * sizeof(double));
                if (grown == nullptr)
                    return pf_SoundReadResult::outOfMemory;
                static_cast<void>(channel[c].release());
                channel[c].reset(static_cast<double*>(grown));
            }
            capacity = next;
        }
        const size_t want = std::min(blockFrames, capacity - got);
        const sf_count_t r = sf_readf_double(file->snd, block.get(), static_cast<sf_count_t>(want));
        if (r < 0)
            return pf_SoundReadResult::failed;
        if (r == 0)
            break;
        for (size_t c = 0; c < kept; ++c) {
            double* out = channel[c].get() + got;
            for (sf_count_t f = 0; f < r; ++f)
                out[f] = block[static_cast<size_t>(f) * channels + c];
        }
        got += static_cast<size_t>(r);
    }
    if (sf_error(file->snd) != SF_ERR_NO_ERROR)
        return pf_SoundReadResult::failed;
    *packetsRead = got;
    return pf_SoundReadResult::ok;
}

namespace {

// Frames of a direct read's share: 512 KB of each channel's doubles.
constexpr size_t kDirectShareFrames = size_t{1} << 16;
// Bytes read at a time by each thread of a direct read.
constexpr size_t kDirectBlockBytes = size_t{1} << 15;

}  // namespace

bool pf_soundReadDirect(pf_SoundIn* file, int64_t start, size_t count, size_t keepChannels,
                        double scale, double* const* channel, int threads, size_t* packetsRead) {
    *packetsRead = 0;
    if (file->directOffset < 0 || start < 0 || static_cast<uint64_t>(start) > file->frames)
        return false;
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(count, file->frames - static_cast<uint64_t>(start)));
    const size_t channels = file->channels;
    const size_t kept = std::min(channels, std::max<size_t>(keepChannels, 1));
    const uint64_t frameBytes = 2 * channels;
    const uint64_t first = static_cast<uint64_t>(file->directOffset);
    // The frames are within the file's bytes (frameBound), so no offset
    // overflows.
    const size_t blockFrames = std::max<size_t>(kDirectBlockBytes / frameBytes, 1);
    const size_t shares = (n + kDirectShareFrames - 1) / kDirectShareFrames;
    const int team = static_cast<int>(
        std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), std::max<size_t>(shares, 1)));
    std::atomic<bool> complete{true};
    // Each share is read and converted by one thread, which so also takes
    // the first touch of its part of the arrays.
    pf_parallelFor(team, shares, [&](size_t share) {
        int16_t block[kDirectBlockBytes / sizeof(int16_t)];
        const size_t from = share * kDirectShareFrames;
        const size_t to = std::min(n, from + kDirectShareFrames);
        for (size_t f0 = from; f0 < to && complete.load(std::memory_order_relaxed);
             f0 += blockFrames) {
            const size_t m = std::min(blockFrames, to - f0);
            const uint64_t at = first + (static_cast<uint64_t>(start) + f0) * frameBytes;
            if (!readAt(file->fd, at, reinterpret_cast<unsigned char*>(block), m * frameBytes)) {
                complete.store(false, std::memory_order_relaxed);
                return;
            }
            for (size_t c = 0; c < kept; ++c) {
                double* out = channel[c] + f0;
                const int16_t* in = block + c;
                for (size_t f = 0; f < m; ++f)
                    out[f] = static_cast<double>(in[f * channels]) * scale;
            }
        }
    });
    if (!complete.load())
        return false;
    *packetsRead = n;
    return true;
}

uint64_t pf_soundDeclaredPackets(const pf_SoundIn* file) {
    return file->declaredFrames;
}

bool pf_soundCloseRead(pf_SoundInPtr& file) {
    bool ok = sf_close(file->snd) == 0;
    file->snd = nullptr;
    ok = ::close(file->fd) == 0 && ok;
    file->fd = -1;
    file.reset();
    return ok;
}

namespace {

// True when the WAVE header in the file records frames frames of channels
// PCM channels of bits bits. A file this layer made must also end with its
// data (and their pad byte) and have a RIFF size that matches its length.
bool headerRecords(int fd, size_t channels, uint32_t bits, int64_t frames, bool madeHere) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    unsigned char head[12];
    if (!readAt(fd, 0, head, sizeof head) || !isChunk(head, "RIFF") || !isChunk(head + 8, "WAVE"))
        return false;
    if (madeHere && field(head + 4, 4, false) != fileSize - 8)
        return false;
    const uint64_t dataBytes = static_cast<uint64_t>(frames) * channels * (bits / 8);
    bool formatSeen = false;
    bool recorded = false;
    forEachChunk(fd, fileSize, false, [&](const unsigned char* id, uint64_t at, uint64_t size) {
        if (isChunk(id, "fmt ")) {
            unsigned char fmt[16];
            if (size < sizeof fmt || !readAt(fd, at, fmt, sizeof fmt))
                return false;
            formatSeen = field(fmt, 2, false) == 1 && field(fmt + 2, 2, false) == channels &&
                         field(fmt + 14, 2, false) == bits;
            return true;
        }
        if (!isChunk(id, "data"))
            return true;
        // Data of an odd size (24-bit mono, odd frames) end with a pad byte.
        recorded = formatSeen && size == dataBytes &&
                   (madeHere ? at + size + (size & 1) == fileSize : at + size <= fileSize);
        return false;
    });
    return recorded;
}

// The calls libsndfile writes a new file of another container through: the
// temporary's descriptor, with every failed or short write recorded.
pf_SoundOut* ioFile(void* user) {
    return static_cast<pf_SoundOut*>(user);
}

sf_count_t ioLength(void* user) {
    struct stat st;
    return ::fstat(ioFile(user)->fd, &st) == 0 ? static_cast<sf_count_t>(st.st_size) : -1;
}

sf_count_t ioSeek(sf_count_t offset, int whence, void* user) {
    return static_cast<sf_count_t>(::lseek(ioFile(user)->fd, static_cast<off_t>(offset), whence));
}

sf_count_t ioTell(void* user) {
    return static_cast<sf_count_t>(::lseek(ioFile(user)->fd, 0, SEEK_CUR));
}

sf_count_t ioRead(void* data, sf_count_t count, void* user) {
    char* p = static_cast<char*>(data);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(ioFile(user)->fd, p + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

sf_count_t ioWrite(const void* data, sf_count_t count, void* user) {
    pf_SoundOut* file = ioFile(user);
    const char* p = static_cast<const char*>(data);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(file->fd, p + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            file->writeFailed = true;
            break;
        }
        done += n;
    }
    return done;
}

int majorFormat(pf_SoundContainer container) {
    switch (container) {
        case pf_SoundContainer::flac:
            return SF_FORMAT_FLAC;
        case pf_SoundContainer::aiff:
            return SF_FORMAT_AIFF;
        case pf_SoundContainer::caf:
            return SF_FORMAT_CAF;
        case pf_SoundContainer::wave:
            break;
    }
    return SF_FORMAT_WAV;
}

// True when libsndfile, opening the finished file afresh from its first
// byte, finds the container, sample width, channels, rate and frames it
// was written with: for the containers whose header libsndfile completes
// on closing (FLAC's stream information among them) without a byte check
// of our own.
bool soundRecords(const pf_SoundOut& file) {
    if (::lseek(file.fd, 0, SEEK_SET) != 0)
        return false;
    SF_INFO info{};
    SNDFILE* snd = sf_open_fd(file.fd, SFM_READ, &info, SF_FALSE);
    if (snd == nullptr)
        return false;
    const int subtype = file.bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16;
    const bool recorded = (info.format & SF_FORMAT_TYPEMASK) == majorFormat(file.container) &&
                          (info.format & SF_FORMAT_SUBMASK) == subtype &&
                          static_cast<size_t>(info.channels) == file.channels &&
                          info.samplerate == file.rate && info.frames == file.frames;
    return sf_close(snd) == 0 && recorded;
}

// A new file's temporary beside the file path leads to; null with the
// reason recorded.
pf_SoundOutPtr createTemporary(const char* path) {
    recordFailure(path, 0);
    pf_SoundOutPtr file(new (std::nothrow) pf_SoundOut);
    if (!file) {
        failed(ENOMEM);
        return nullptr;
    }
    if (pf_isStandardStream(path)) {
        file->fd = memoryFile("plomert-output");
        if (file->fd < 0) {
            failed(errno);
            return nullptr;
        }
        file->toStream = true;
        return file;
    }
    if (int reason = pf_createNewFile(path, &file->fresh); reason != 0) {
        failed(reason);
        return nullptr;
    }
    file->fd = file->fresh.fd;
    return file;
}

// A new file under its own name (which must be free); null with the
// reason recorded.
pf_SoundOutPtr createDirect(const char* path) {
    recordFailure(path, 0);
    pf_SoundOutPtr file(new (std::nothrow) pf_SoundOut);
    if (!file) {
        failed(ENOMEM);
        return nullptr;
    }
    file->direct = path;
    file->fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);  // read back by finish()
    if (file->fd < 0) {
        failed(errno);
        file->direct.clear();  // not ours to remove
        return nullptr;
    }
    return file;
}

}  // namespace

pf_SoundOutPtr pf_soundCreate(const char* path, const AudioStreamBasicDescription& description,
                              pf_SoundContainer container) {
    return pf_soundCreate(path, description, container, pf_NewSound{});
}

namespace {

// The file a new sound goes to (a temporary beside path, or path itself
// when direct), with its layout, once the description is one we write:
// 16 or 24 bits, 1 to kMaxChannels channels, a rate in 1 .. INT_MAX.
pf_SoundOutPtr newSoundFile(const char* path, const AudioStreamBasicDescription& description,
                            pf_SoundContainer container, const pf_NewSound& how) {
    if (path == nullptr || *path == '\0') {
        recordFailure("", ENOENT);
        return nullptr;
    }
    recordFailure(path, 0);
    const size_t channels = description.mChannelsPerFrame;
    const uint32_t bits = description.mBitsPerChannel;
    if ((bits != 16 && bits != 24) || channels < 1 || channels > kMaxChannels)
        return nullptr;
    // Also refuses NaN.
    if (!(description.mSampleRate >= 1.0 && description.mSampleRate <= INT_MAX))
        return nullptr;
    pf_SoundOutPtr file = how.direct ? createDirect(path) : createTemporary(path);
    if (!file)
        return nullptr;
    file->channels = channels;
    file->bits = bits;
    file->container = container;
    file->rate = static_cast<int>(std::lround(description.mSampleRate));
    return file;
}

}  // namespace

pf_SoundOutPtr pf_soundCreate(const char* path, const AudioStreamBasicDescription& description,
                              pf_SoundContainer container, const pf_NewSound& how) {
    pf_SoundOutPtr file = newSoundFile(path, description, container, how);
    if (!file)
        return nullptr;
    SF_INFO info{};
    info.samplerate = file->rate;
    info.channels = static_cast<int>(file->channels);
    info.format = majorFormat(container) | (file->bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
    errno = 0;
    if (container == pf_SoundContainer::wave) {
        file->snd = sf_open_fd(file->fd, SFM_WRITE, &info, SF_FALSE);
    } else {
        file->io = SF_VIRTUAL_IO{ioLength, ioSeek, ioRead, ioWrite, ioTell};
        file->snd = sf_open_virtual(&file->io, SFM_WRITE, &info, file.get());
    }
    if (file->snd == nullptr) {
        // The header's write failing shows in errno, as the library left it.
        failed(errno);
        return nullptr;
    }
    if (container == pf_SoundContainer::flac && how.compression >= 0.0) {
        double level = std::min(how.compression, 1.0);
        sf_command(file->snd, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
    return file;
}

pf_SoundOutPtr pf_soundCreateEncoded(const char* path,
                                     const AudioStreamBasicDescription& description,
                                     pf_SoundContainer container, const pf_NewSound& how) {
    pf_SoundOutPtr file = newSoundFile(path, description, container, how);
    if (file)
        file->encoded = true;
    return file;
}

bool pf_soundWriteEncoded(pf_SoundOut* file, const void* data, size_t size, size_t frames) {
    if (!file->encoded || file->writeFailed)
        return false;
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(file->fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed(n < 0 ? errno : EIO);
            file->writeFailed = true;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    file->frames += static_cast<int64_t>(frames);
    return true;
}

bool pf_soundRewriteEncoded(pf_SoundOut* file, uint64_t offset, const void* data, size_t size) {
    if (!file->encoded || file->writeFailed || offset > static_cast<uint64_t>(INT64_MAX) - size)
        return false;
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pwrite(file->fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed(n < 0 ? errno : EIO);
            file->writeFailed = true;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

pf_SoundOutPtr pf_soundOpenReadWrite(const char* path,
                                     const AudioStreamBasicDescription& description) {
    if (path == nullptr)
        return nullptr;
    pf_SoundOutPtr file(new (std::nothrow) pf_SoundOut);
    if (!file)
        return nullptr;
    file->fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (file->fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    SF_INFO info{};
    file->snd = sf_open_fd(file->fd, SFM_RDWR, &info, SF_FALSE);
    if (file->snd == nullptr)
        return nullptr;
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV ||
        (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16 || info.channels < 1 ||
        static_cast<uint32_t>(info.channels) != description.mChannelsPerFrame) {
        return nullptr;
    }
    file->channels = static_cast<size_t>(info.channels);
    file->frames = info.frames;
    file->position = -1;  // unknown: the first write seeks
    return file;
}

namespace {

// Checks and positioning shared by both sample widths: true when frames
// frames may be written at start (the file is then positioned there).
bool prepareWrite(pf_SoundOut* file, int64_t start, size_t frames) {
    // Writing past the end would leave a gap of undefined samples.
    if (start < 0 || start > file->frames)
        return false;
    if (frames > static_cast<size_t>(INT64_MAX - start))
        return false;
    if (frames == 0 || start == file->position)
        return true;
    if (file->fresh.pending || file->toStream)
        return false;  // a new file is written in order
    return sf_seek(file->snd, start, SEEK_SET | SFM_WRITE) == start;
}

// A temporary's bytes written since the last start of its writeback after
// which the next is started: the disk then writes while the rest is made,
// and the flush before the file is published waits for less.
constexpr uint64_t kWritebackBytes = uint64_t{1} << 20;

// errno as the library's write left it, for the reason of a failure.
bool recordWrite(pf_SoundOut* file, int64_t start, size_t frames, sf_count_t written) {
    if (written != static_cast<sf_count_t>(frames) || sf_error(file->snd) != SF_ERR_NO_ERROR) {
        failed(errno);
        file->position = -1;
        return false;
    }
    file->position = start + static_cast<int64_t>(frames);
    file->frames = std::max(file->frames, file->position);
    if (file->fresh.pending) {
        file->unstarted += frames * file->channels * (file->bits / 8);
        if (file->unstarted >= kWritebackBytes) {
            // Only a start: what counts is the flush when it is published.
            pf_startWriteback(file->fd);
            file->unstarted = 0;
        }
    }
    return true;
}

}  // namespace

bool pf_soundWriteFrames(pf_SoundOut* file, int64_t start, const int16_t* interleaved,
                         size_t frames) {
    if (file->bits != 16 || !prepareWrite(file, start, frames))
        return false;
    if (frames == 0)
        return true;
    errno = 0;
    return recordWrite(file, start, frames,
                       sf_writef_short(file->snd, interleaved, static_cast<sf_count_t>(frames)));
}

bool pf_soundWriteFrames(pf_SoundOut* file, int64_t start, const int32_t* interleaved,
                         size_t frames) {
    if (file->bits != 24 || !prepareWrite(file, start, frames))
        return false;
    if (frames == 0)
        return true;
    // libsndfile keeps the top 24 bits of each int, which hold the samples.
    errno = 0;
    return recordWrite(file, start, frames,
                       sf_writef_int(file->snd, interleaved, static_cast<sf_count_t>(frames)));
}

bool pf_soundFinish(pf_SoundOutPtr& file) {
    const bool isNew = file->fresh.pending || file->toStream || !file->direct.empty();
    bool ok = true;
    int reason = 0;
    if (file->snd != nullptr) {
        errno = 0;
        ok = sf_error(file->snd) == SF_ERR_NO_ERROR;
        ok = sf_close(file->snd) == 0 && ok;
        file->snd = nullptr;
        // libsndfile writes the final sizes into the header while closing
        // and does not report a failure to: the header must show them
        // before the file counts as written.
        if (file->container == pf_SoundContainer::wave)
            ok = ok && headerRecords(file->fd, file->channels, file->bits, file->frames, isNew);
        else
            ok = ok && !file->writeFailed && soundRecords(*file);
        if (!ok)
            reason = errno;
    } else if (file->encoded) {
        errno = 0;
        ok = !file->writeFailed && soundRecords(*file);
        if (!ok)
            reason = errno;
    }
    if (file->toStream) {
        if (ok) {
            reason = copyToOutput(file->fd);
            ok = reason == 0;
        }
        ::close(file->fd);
    } else if (file->fresh.pending) {
        if (ok) {
            reason = pf_publishNewFile(&file->fresh);
            ok = reason == 0;
        } else {
            pf_discardNewFile(&file->fresh);
        }
    } else if (!file->direct.empty()) {
        // On its way to disk; the folder it is in is flushed whole before
        // it is published (pf_publishNewFolder), by then with little left
        // to wait for.
        if (ok)
            pf_startWriteback(file->fd);
        if (::close(file->fd) != 0 && ok) {
            reason = errno;
            ok = false;
        }
        if (ok)
            file->direct.clear();  // kept
    } else {
        if (::close(file->fd) != 0 && ok) {
            reason = errno;
            ok = false;
        }
    }
    file->fd = -1;
    if (!ok)
        failed(reason);
    file.reset();
    return ok;
}
