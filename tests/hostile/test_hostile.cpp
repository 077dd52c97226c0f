// Hostile input and failure: the real executable on broken, odd and huge
// inputs, under a limited address space, interrupted by signals, writing to a
// full disk; and the fuzzers' seeds and kept regressions replayed through
// the parsers in-process. Every refusal is one line with a non-zero status,
// nothing hangs, and no user file is lost or left half-written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Before the process-wide settings, whose names the models' parameters share.
#include "fuzz/file_inputs.h"
#include "fuzz/cli_input.h"
#include "ko_wavio.h"
#include "pl_cli.h"
#include "pl_globals.h"
#include "test_run.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro of its own, Clang through __has_feature. The second
// test sits in a nested #if because a preprocessor without __has_feature could not parse the call,
// even behind a defined() in the same condition.
#define HOSTILE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_UNDER_ASAN 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using testutil::afterBanner;
using testutil::argvFor;
using testutil::childEnvironment;
using testutil::ChildSetup;
using testutil::collect;
using testutil::execTool;
using testutil::fileExists;
using testutil::join;
using testutil::kHangDeadline;
using testutil::listing;
using testutil::Outcome;
using testutil::putLE;
using testutil::readFile;
using testutil::readWav;
using testutil::run;
using testutil::TempDir;
using testutil::temporaries;
using testutil::WavInfo;
using testutil::writeFile;

// The tool on a pseudo-terminal, so that its progress lines arrive as they
// are printed (standard output is line-buffered on a terminal).
class TerminalRun {
public:
    // The argument and environment vectors are built before the fork, so the child goes straight
    // to execTool. A failed fork is not reported here; started() then returns false and the caller
    // must check it before polling.
    TerminalRun(const std::vector<std::string>& args, const std::string& cwd) {
        std::vector<char*> argv = argvFor(args);
        std::vector<std::string> env = childEnvironment({});
        std::vector<char*> envp;
        // The loop takes references because envp points into the strings of env. Pointers into a
        // copy would dangle, and env must stay unchanged until the fork.
        for (std::string& e : env)
            envp.push_back(e.data());
        // The exec family finds the end of the environment by this null pointer.
        envp.push_back(nullptr);
        // The clock starts before the fork, so one deadline covers the whole life of the child,
        // however often poll() is called.
        deadline_ = std::chrono::steady_clock::now() + kHangDeadline;
        // In the child forkpty returns 0 with the slave side as its standard streams. In the
        // parent it stores the master side in master_ and returns the child's process ID, or -1 on
        // failure.
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0)
            execTool(argv.data(), cwd, {}, envp.data());
        // Without O_NONBLOCK the read in drain() would wait whenever the tool is silent, and
        // poll() could neither watch for a moment nor notice the deadline. The other flags are
        // read first and kept.
        if (pid_ > 0)
            ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~TerminalRun() {
        // A test that leaves early through an ASSERT still has a running child; it is killed and
        // waited for, so no zombie remains. Once the child has been reaped its process ID may
        // belong to another process, so the kill must be skipped.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // The descriptor is still -1 when forkpty failed.
        if (master_ >= 0)
            ::close(master_);
    }
    // A copy would close the same descriptor and kill the same process a second time.
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // What drain() has gathered so far. It grows only during poll(), so a caller looking for a
    // progress line has to keep polling.
    const std::string& transcript() const { return text_; }

    // Reads what the tool has printed; true while it is still running.
    bool poll() {
        // Draining on each call also keeps the terminal's buffer from filling up, which would
        // block the tool in the middle of a print.
        drain();
        if (reaped_)
            return false;
        int wstatus = 0;
        // With WNOHANG, waitpid returns 0 at once while the child runs, and its process ID exactly
        // once, when it has ended.
        if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
            reaped_ = true;
            // The tool may have printed between the first drain and its exit; that text still
            // waits in the terminal and would be missing from the transcript.
            drain();
            collect(wstatus, &outcome_);
            return false;
        }
        // The deadline is tested after waitpid, so a run that ended in time is not called hung
        // merely because the poll came late.
        if (std::chrono::steady_clock::now() > deadline_) {
            // A hung run is marked and reaped here without collect(), so signal and status keep
            // their initial values. Tests therefore have to look at hung first.
            outcome_.hung = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &wstatus, 0);
            // Keeps the destructor from killing and waiting for a child that is already gone.
            reaped_ = true;
            return false;
        }
        return true;
    }

    // Waits for the end of the run and returns how it ended.
    Outcome finish() {
        // Works after the run has ended too: poll() then returns false at once, so a caller may
        // first poll for a moment itself and call this afterwards.
        while (poll())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Outcome o = outcome_;
        // The output is added to the copy; outcome_ itself holds only how the run ended.
        o.out = text_;
        return o;
    }

private:
    void drain() {
        char buf[4096];
        while (true) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            // Nothing to read just now (EAGAIN), end of file and the EIO that Linux gives once the
            // slave side is closed are treated alike. Whether the child has ended is decided by
            // waitpid alone.
            if (n <= 0)
                return;
            text_.append(buf, static_cast<size_t>(n));
        }
    }

    int master_ = -1;
    pid_t pid_ = -1;
    // Set once waitpid has taken the child's status. From then on pid_ must not be signalled or
    // waited for.
    bool reaped_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::string text_;
    // Filled by poll() when the run ends; the text is joined to it in finish().
    Outcome outcome_;
};

// A RIFF/WAVE file from a format chunk body and data bytes; dataSize
// overrides the data chunk's size field (the bytes stay as given).
std::string riffWave(const std::string& fmtBody, const std::string& data, int64_t dataSize = -1,
                     const std::string& before = "") {
    std::string s = "RIFF";
    // The RIFF size counts all that follows it: 4 bytes for WAVE, any chunk in front, and an
    // 8-byte header plus body for the format and data chunks. A 16-byte format and 6000 data bytes
    // give 4 + 8 + 16 + 8 + 6000 = 6036. It follows the bytes really present, even when dataSize
    // overrides the data chunk's own field.
    putLE(s, 4 + before.size() + 8 + fmtBody.size() + 8 + data.size(), 4);
    s += "WAVE" + before + "fmt ";
    putLE(s, fmtBody.size(), 4);
    s += fmtBody + "data";
    // A negative dataSize means the true length. With 8000 and empty data, the header claims 4000
    // mono 16-bit samples and the file ends right after it.
    putLE(s, dataSize >= 0 ? static_cast<uint64_t>(dataSize) : data.size(), 4);
    // No pad byte is added after an odd number of data bytes, so the odd-sized cases end exactly
    // where their data does.
    return s + data;
}

// The fields are not checked against each other, which lets a case combine 16-bit mono with a
// block size of 0, 7 or 65535. Without extra the body is 16 bytes, which puts the data of a plain
// file at offset 12 + 8 + 16 + 8 = 44.
std::string fmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                    uint16_t blockAlign, const std::string& extra = "") {
    std::string s;
    putLE(s, tag, 2);
    putLE(s, channels, 2);
    putLE(s, rate, 4);
    // The byte rate is multiplied in 64 bits, since 4294967295 Hz times 2 bytes is 8589934590 and
    // more than the 4-byte field holds.
    putLE(s, static_cast<uint64_t>(rate) * blockAlign, 4);
    putLE(s, blockAlign, 2);
    putLE(s, bits, 2);
    return s + extra;
}

std::string pcm16Fmt(uint16_t channels, uint32_t rate) {
    // Tag 1 is integer PCM. The block size is 2 bytes per channel, so 1025 channels give 2050; it
    // fits its 16-bit field up to 32767 channels.
    return fmtBody(1, channels, rate, 16, static_cast<uint16_t>(2 * channels));
}

// frames of a tone, 16-bit, interleaved over channels.
std::string toneBytes(size_t frames, uint16_t channels) {
    // Channel c has c + 1 times the pitch of the first, so the channels differ. The peak of 9000
    // stays well inside 16 bits.
    std::vector<int16_t> s(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        for (uint16_t c = 0; c < channels; ++c)
            s[f * channels + c] = static_cast<int16_t>(9000.0 * std::sin(0.05 * f * (c + 1)));
    }
    return testutil::pcm16Bytes(s);
}

std::string pcm16Wave(uint16_t channels, uint32_t rate, size_t frames) {
    // The tone begins at byte 44, after the plain header. Cases that cut a file count on it: 44 +
    // 6000 keeps the header and 3000 mono frames, while 30 ends inside the format chunk.
    return riffWave(pcm16Fmt(channels, rate), toneBytes(frames, channels));
}

// WAVE_FORMAT_EXTENSIBLE with the given subformat tag (1 PCM, 3 float).
std::string extensibleWave(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t subformat,
                           const std::string& data) {
    std::string extra;
    // The extension after this size field is 22 bytes: 2 for the valid bits, 4 for the channel
    // mask, and 16 for the subformat identifier, which is written as 2 + 14.
    putLE(extra, 22, 2);
    putLE(extra, bits, 2);
    // The mask names the speakers: 3 is front left plus front right, 4 is front centre for mono.
    putLE(extra, channels == 2 ? 3 : 4, 4);
    // The first two bytes of the identifier carry the ordinary format tag, so the tag in the main
    // header can be the extensible one and the real coding is still found here.
    putLE(extra, subformat, 2);
    // The length has to be given because the literal starts with a zero byte; without it the
    // string would come out empty and the extension 14 bytes short.
    extra += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
    // Bytes per frame: two channels of 16 bits give 2 * 16 / 8 = 4.
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    return riffWave(fmtBody(0xFFFE, channels, rate, bits, align, extra), data);
}

// Writes the low bytes of value, highest first: 8000, which is 0x1F40, in 2 bytes becomes 1F 40.
// Higher bits are dropped without notice, so bytes must be large enough for the value.
void putBE(std::string& s, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        s.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A 16-bit AIFF file (big-endian samples, 80-bit extended sample rate).
std::string aiffBytes(uint16_t channels, uint32_t rate, size_t frames) {
    std::string samples;
    for (size_t f = 0; f < frames; ++f) {
        // The same tone goes into each channel. Passing through uint16_t keeps the two's
        // complement bits of negative samples.
        for (uint16_t c = 0; c < channels; ++c)
            putBE(samples, static_cast<uint16_t>(static_cast<int16_t>(9000.0 * std::sin(0.05 * f))),
                  2);
    }
    std::string comm;
    // The common chunk holds the channels, the frame count, the sample width and a 10-byte rate,
    // 18 bytes in all. The length is even, as AIFF chunks need, so no padding is written.
    putBE(comm, channels, 2);
    putBE(comm, frames, 4);
    putBE(comm, 16, 2);
    // The 80-bit format keeps its leading one bit explicitly, so the rate is shifted up until bit
    // 63 is set, and exponent counts the shifts. A rate of 0 would loop for ever, so it must not
    // be passed.
    int exponent = 0;
    uint64_t mantissa = rate;
    while (!(mantissa & (uint64_t{1} << 63))) {
        mantissa <<= 1;
        ++exponent;
    }
    // The exponent is biased by 16383. For 8000 Hz the top bit is bit 12, so 51 shifts are made
    // and the field becomes 16383 + 63 - 51 = 16395, that is 16383 + 12.
    putBE(comm, static_cast<uint64_t>(16383 + 63 - exponent), 2);
    putBE(comm, mantissa, 8);
    std::string ssnd(8, '\0');  // offset and block size
    ssnd += samples;
    std::string body = "AIFFCOMM";
    putBE(body, comm.size(), 4);
    body += comm + "SSND";
    putBE(body, ssnd.size(), 4);
    body += ssnd;
    std::string s = "FORM";
    // The size counts everything after itself, including the four letters of AIFF at the start of
    // body.
    putBE(s, body.size(), 4);
    return s + body;
}

std::string randomBytes(size_t n, unsigned seed) {
    // The standard fixes the sequence of mt19937 for a given seed, so a case gets the same bytes
    // on each run and platform and a failure can be repeated.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

// ---- Hostile sources ----------------------------------------------------------

// Makes the input in the folder and returns the path to give to -i.
using Maker = std::function<std::string(const TempDir&)>;

// Only the recipe is stored: the bytes are made when the test runs, not while the static tables
// are built. The result is a bare name, valid because the tool runs with the folder as its working
// directory. The lambda captures by value since it outlives this call.
Maker bytesAs(const std::string& name, std::function<std::string()> bytes) {
    return [name, bytes](const TempDir& dir) {
        writeFile(dir.file(name), bytes());
        return name;
    };
}

const std::string kCannotOpen = "Couldn't open sound file.\n";
// Unlike its neighbours this text has no newline at the end. The test compares the whole output,
// so adding one here would make the compressed-format cases fail.
const std::string kNotPcm = "Error: invalid audio format. Only uncompressed PCM supported.";
const std::string kBits = "Unsupported bit number.\n";
const std::string kTooLong = "Error: maximum file length allowed is 600 seconds.\n";

// Kept apart from tooShort() because a warning about a cut data chunk comes between "done." and
// this line, as in the HeaderWithoutData case.
std::string tooShortLine(int samples, int needed) {
    return "Error: source too short for the analysis window (" + std::to_string(samples) +
           " samples, at least " + std::to_string(needed) + " needed).\n";
}

std::string tooShort(int samples, int needed) {
    // The file itself was read without trouble, so the progress line is finished before the
    // refusal.
    return "done.\n" + tooShortLine(samples, needed);
}

// The reader's warning about a data chunk that claims more than the file
// holds; it follows "done.".
std::string cutShort(int claimed, int held) {
    // Both numbers count frames, not single values: a stereo AIFF with 9000 frames promised and
    // 3000 present gives 9000 and 3000, just as a mono file does.
    return "Warning: the data chunk claims " + std::to_string(claimed) +
           " samples but the file holds " + std::to_string(held) + ".\n";
}

struct RefusedSource {
    const char* name;
    Maker make;
    // The exit status as the shell sees it, cut to 8 bits: -1 appears as 255 and -2 as 254. Of the
    // cases here, those over 600 seconds use 254.
    int status;
    std::string message;   // what follows "Reading source file: <path>..."
    // Empty by default, and compared even then, so any stray text on standard error fails the
    // case.
    std::string err = "";  // on standard error: the hint of a width --any-pcm reads
};
// GoogleTest finds this by its name and argument type and prints the case name in messages;
// otherwise it would dump the raw bytes of the struct.
void PrintTo(const RefusedSource& c, std::ostream* os) {
    *os << c.name;
}

// 8000 Hz mono 16-bit unless said otherwise; 1280 frames are the least the
// default window can analyse at that rate.
const RefusedSource kRefusedSources[] = {
    {"TruncatedHeader", bytesAs("in.wav", [] { return pcm16Wave(1, 8000, 3000).substr(0, 30); }),
     255, kCannotOpen},
    {"HeaderWithoutData", bytesAs("in.wav", [] { return riffWave(pcm16Fmt(1, 8000), "", 8000); }),
     255, "done.\n" + cutShort(4000, 0) + tooShortLine(0, 1280)},
    {"ZeroChannels",
     bytesAs("in.wav", [] { return riffWave(fmtBody(1, 0, 8000, 16, 2), toneBytes(3000, 1)); }),
     255, kCannotOpen},
    {"ZeroRate", bytesAs("in.wav", [] { return riffWave(pcm16Fmt(1, 0), toneBytes(3000, 1)); }),
     255, kCannotOpen},
    // 3000 frames at 1 Hz last 3000 s.
    {"RateOneHertzLong",
     bytesAs("in.wav", [] { return riffWave(pcm16Fmt(1, 1), toneBytes(3000, 1)); }), 254, kTooLong},
    {"RateOneHertzShort",
     bytesAs("in.wav", [] { return riffWave(pcm16Fmt(1, 1), toneBytes(300, 1)); }), 255,
     "done.\nError: analysis window too short (option -w must give at least 2 samples).\n"},
    {"RateMaxUnsigned",
     bytesAs("in.wav", [] { return riffWave(pcm16Fmt(1, 4294967295u), toneBytes(3000, 1)); }), 255,
     kCannotOpen},
    // 0.08 s at 2^31 - 1 Hz: a 2^28-point transform.
    {"RateMaxSigned",
     bytesAs("in.wav", [] { return riffWave(pcm16Fmt(1, 2147483647u), toneBytes(3000, 1)); }), 255,
     tooShort(3000, 335544320)},
    {"BlockAlignZero",
     bytesAs("in.wav", [] { return riffWave(fmtBody(1, 1, 8000, 16, 0), toneBytes(3000, 1)); }),
     255, kCannotOpen},
    {"BlockAlignOdd",
     bytesAs("in.wav", [] { return riffWave(fmtBody(1, 1, 8000, 16, 7), toneBytes(3000, 1)); }),
     255, kCannotOpen},
    {"BlockAlignHuge",
     bytesAs("in.wav", [] { return riffWave(fmtBody(1, 2, 8000, 16, 65535), toneBytes(3000, 2)); }),
     255, kCannotOpen},
    {"TooManyChannels", bytesAs("in.wav", [] { return pcm16Wave(1025, 1000, 200); }), 255,
     kCannotOpen},
    {"Directory",
     [](const TempDir& dir) {
         // The name ends in .wav, so the refusal has to come from what the path is and not from
         // how it is called.
         fs::create_directory(dir.file("folder.wav"));
         return std::string("folder.wav");
     },
     255, kCannotOpen},
    {"Fifo",
     [](const TempDir& dir) {
         ::mkfifo(dir.file("pipe.wav").c_str(), 0600);
         // A plain open for reading waits on a FIFO until someone opens it for writing, and nobody
         // does here. The case would end as a hung run if the tool opened the path that way.
         return std::string("pipe.wav");
     },
     255, kCannotOpen},
    {"CharacterDevice", [](const TempDir&) { return std::string("/dev/zero"); }, 255, kCannotOpen},
    {"Missing", [](const TempDir&) { return std::string("missing.wav"); }, 255, kCannotOpen},
    {"SymlinkLoop",
     [](const TempDir& dir) {
         // The link points to itself, so resolving it fails instead of reporting a missing file.
         fs::create_symlink("loop.wav", dir.file("loop.wav"));
         return std::string("loop.wav");
     },
     255, kCannotOpen},
    {"PathTooLong", [](const TempDir&) { return std::string(5000, 'a') + ".wav"; }, 255,
     kCannotOpen},
    {"EmptyFile", bytesAs("in.wav", [] { return std::string(); }), 255, kCannotOpen},
    {"RandomBytes", bytesAs("in.wav", [] { return randomBytes(3000, 7); }), 255, kCannotOpen},
    {"RandomAfterRiffHeader",
     bytesAs("in.wav", [] { return "RIFF\xff\xff\xff\xffWAVE" + randomBytes(3000, 8); }), 255,
     kCannotOpen},
    {"TextNamedWav",
     bytesAs("notes.wav",
             [] {
                 std::string s;
                 for (int i = 0; i < 40; ++i)
                     s += "this is a text file, not a sound\n";
                 return s;
             }),
     255, kCannotOpen},
    {"MuLaw",
     bytesAs("in.wav", [] { return riffWave(fmtBody(7, 1, 8000, 8, 1), std::string(3000, 'x')); }),
     255, kNotPcm},
    {"ALaw",
     bytesAs("in.wav", [] { return riffWave(fmtBody(6, 1, 8000, 8, 1), std::string(3000, 'x')); }),
     255, kNotPcm},
    {"ImaAdpcm",
     bytesAs("in.wav",
             [] {
                 // In a mono IMA ADPCM block the 4-byte header holds one sample and each further
                 // byte two. A block of 256 bytes therefore has 1 + 252 * 2 = 505 samples, and
                 // 2560 bytes are ten whole blocks.
                 std::string extra;
                 putLE(extra, 2, 2);    // extra size
                 putLE(extra, 505, 2);  // samples per block
                 return riffWave(fmtBody(0x11, 1, 8000, 4, 256, extra), std::string(2560, '\0'));
             }),
     255, kNotPcm},
    {"Pcm8",
     bytesAs("in.wav", [] { return riffWave(fmtBody(1, 1, 8000, 8, 1), std::string(3000, 'x')); }),
     255, kBits, "Hint: the file holds 8-bit integer samples; --any-pcm reads them.\n"},
    {"Pcm24",
     bytesAs("in.wav", [] { return riffWave(fmtBody(1, 1, 8000, 24, 3), randomBytes(9000, 1)); }),
     255, kBits, "Hint: the file holds 24-bit integer samples; --any-pcm reads them.\n"},
    {"Pcm32",
     bytesAs("in.wav", [] { return riffWave(fmtBody(1, 2, 8000, 32, 8), randomBytes(24000, 2)); }),
     255, kBits, "Hint: the file holds 32-bit integer samples; --any-pcm reads them.\n"},
    {"Float32",
     bytesAs("in.wav",
             [] { return riffWave(fmtBody(3, 1, 8000, 32, 4), std::string(12000, '\0')); }),
     255, kBits, "Hint: the file holds 32-bit floating-point samples; --any-pcm reads them.\n"},
    {"Float64",
     bytesAs("in.wav",
             [] { return riffWave(fmtBody(3, 1, 8000, 64, 8), std::string(24000, '\0')); }),
     255, kBits, "Hint: the file holds 64-bit floating-point samples; --any-pcm reads them.\n"},
    {"ExtensibleFloat",
     bytesAs("in.wav", [] { return extensibleWave(1, 8000, 32, 3, std::string(12000, '\0')); }),
     255, kBits, "Hint: the file holds 32-bit floating-point samples; --any-pcm reads them.\n"},
    // 600 s at 100 Hz is 60000 frames.
    {"OneFrameOver600Seconds", bytesAs("in.wav", [] { return pcm16Wave(1, 100, 60001); }), 254,
     kTooLong},
    {"Pcm24Over600Seconds",
     bytesAs("in.wav",
             [] { return riffWave(fmtBody(1, 1, 100, 24, 3), std::string(3 * 60001, '\0')); }),
     254, kTooLong},
    {"OneFrame", bytesAs("in.wav", [] { return pcm16Wave(1, 8000, 1); }), 255, tooShort(1, 1280)},
    {"OneByteOfData", bytesAs("in.wav", [] { return riffWave(pcm16Fmt(1, 8000), "\x01"); }), 255,
     tooShort(0, 1280)},
};

class HostileRefusedSource : public ::testing::TestWithParam<RefusedSource> {};

// One line of refusal, the status, nothing on standard error but the hint
// for a width --any-pcm reads (none for compressed data, which it does not
// read either), and the output path untouched: an existing file keeps its bytes, a missing one
// stays missing, and no temporary is left.
TEST_P(HostileRefusedSource, OneLineAndNoOutput) {
    const RefusedSource& c = GetParam();
    TempDir dir;
    const std::string input = c.make(dir);
    // A small valid sound file, so that any write to the output path, even one that leaves a
    // readable file, shows as a change of bytes.
    const std::string previous = pcm16Wave(1, 8000, 50);
    writeFile(dir.file("out.wav"), previous);
    // Taken after the input and the old output exist. Whatever the tool adds or removes,
    // temporaries included, makes the later comparison fail.
    const std::set<std::string> before = listing(dir.path());

    Outcome o = run({"-i", input, "-o", "out.wav", "-k", "2"}, dir.path());
    // A hung run has no meaningful status or output, so the test stops here instead of reporting a
    // string of misleading differences.
    ASSERT_FALSE(o.hung) << "the run did not end";
    // Zero means the tool exited by itself; a crash on the odd input would show its signal here.
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, c.status);
    // The complete text is compared, so a second message or a missing one fails as well as a wrong
    // one.
    EXPECT_EQ(afterBanner(o.out), "Reading source file: " + input + "..." + c.message);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(readFile(dir.file("out.wav")), previous);
    EXPECT_EQ(listing(dir.path()), before);

    // The second run names an output that does not exist yet. A tool that created the file before
    // checking the source would pass the first run's comparison of bytes only by luck, but not
    // this one.
    o = run({"-i", input, "-o", "new.wav", "-k", "2"}, dir.path());
    EXPECT_EQ(o.status, c.status);
    EXPECT_FALSE(fileExists(dir.file("new.wav")));
    EXPECT_EQ(listing(dir.path()), before);
}

// The name function gives readable test names. GoogleTest accepts only letters, digits and
// underscores there, and each name must be unique within its table.
INSTANTIATE_TEST_SUITE_P(Hostile, HostileRefusedSource, ::testing::ValuesIn(kRefusedSources),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Odd sources that are analysed -------------------------------------------

struct AcceptedSource {
    const char* name;
    // A function rather than a string, so the large cases are built only when their own test runs.
    std::function<std::string()> bytes;
    uint16_t channels;  // of the output
    uint32_t rate;
    // Frames expected in the output, which for a cut file is the number really present and not the
    // number its header claims.
    size_t frames;
    std::string warning;  // the line after "Reading source file: ...done.", if any
};
void PrintTo(const AcceptedSource& c, std::ostream* os) {
    *os << c.name;
}

const AcceptedSource kAcceptedSources[] = {
    // The header promises 9000 frames; the file holds 3000.
    {"TruncatedData", [] { return pcm16Wave(1, 8000, 9000).substr(0, 44 + 6000); }, 1, 8000, 3000,
     cutShort(9000, 3000)},
    {"DataSizeAllOnes", [] { return riffWave(pcm16Fmt(1, 8000), toneBytes(3000, 1), 0xFFFFFFFF); },
     1, 8000, 3000, ""},
    {"RiffSizeAllOnes",
     [] {
         std::string s = pcm16Wave(2, 8000, 3000);
         // Bytes 4 to 7 are the RIFF size field. The data chunk keeps its true size, so the file
         // can still be read in full.
         s.replace(4, 4, "\xff\xff\xff\xff");
         return s;
     },
     2, 8000, 3000, ""},
    {"OddDataSize", [] { return riffWave(pcm16Fmt(1, 8000), toneBytes(3000, 1) + "\x01"); }, 1,
     8000, 3000, ""},
    {"ListChunkFirst",
     [] {
         // A 12-byte chunk in front of the format chunk moves the data from offset 44 to 56, so a
         // reader that trusts fixed offsets would fail.
         std::string list = "LIST";
         putLE(list, 4, 4);
         list += "INFO";
         return riffWave(pcm16Fmt(1, 8000), toneBytes(3000, 1), -1, list);
     },
     1, 8000, 3000, ""},
    {"FormatChunkWithExtraSize",
     [] { return riffWave(pcm16Fmt(1, 8000) + std::string(2, '\0'), toneBytes(3000, 1)); }, 1, 8000,
     3000, ""},
    {"Extensible16Bit", [] { return extensibleWave(2, 8000, 16, 1, toneBytes(3000, 2)); }, 2, 8000,
     3000, ""},
    {"Aiff16Bit", [] { return aiffBytes(2, 8000, 3000); }, 2, 8000, 3000, ""},
    // The common chunk promises 9000 frames; the file holds 3000.
    {"TruncatedAiff",
     [] {
         std::string s = aiffBytes(2, 8000, 9000);
         // A stereo 16-bit frame takes 4 bytes and the sound data comes last, so this cuts exactly
         // 6000 of the 9000 frames and leaves the headers alone.
         return s.substr(0, s.size() - 4 * 6000);
     },
     2, 8000, 3000, cutShort(9000, 3000)},
    // At 1000 Hz the window is 80 samples: 400 frames suffice.
    {"ThousandChannels", [] { return pcm16Wave(1000, 1000, 400); }, 2, 1000, 400,
     "Warning: source has 1000 channels; only the first two are processed.\n"},
    {"Exactly600Seconds", [] { return pcm16Wave(1, 100, 60000); }, 1, 100, 60000, ""},
};

class HostileAcceptedSource : public ::testing::TestWithParam<AcceptedSource> {};

TEST_P(HostileAcceptedSource, RunsToAFullOutput) {
    const AcceptedSource& c = GetParam();
    TempDir dir;
    writeFile(dir.file("in.wav"), c.bytes());
    Outcome o = run({"-i", "in.wav", "-o", "out.wav", "-k", "2"}, dir.path());
    ASSERT_FALSE(o.hung) << "the run did not end";
    EXPECT_EQ(o.status, 0) << o.out;
    // The line of dashes must come directly after the expected warning, so an unexpected warning
    // also breaks the match. The lines after the dashes are left unchecked.
    const std::string head = "Reading source file: in.wav...done.\n" + c.warning + "---\n";
    EXPECT_EQ(afterBanner(o.out).substr(0, head.size()), head);
    EXPECT_EQ(o.err, "");
    WavInfo w = readWav(dir.file("out.wav"));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.formatTag, 1);
    EXPECT_EQ(w.bits, 16);
    EXPECT_EQ(w.channels, c.channels);
    EXPECT_EQ(w.rate, c.rate);
    // The samples are interleaved: the 1000-channel case with 400 frames must give 800 values,
    // since two channels are left.
    EXPECT_EQ(w.samples.size(), c.frames * c.channels);
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileAcceptedSource, ::testing::ValuesIn(kAcceptedSources),
                         [](const auto& p) { return std::string(p.param.name); });

// The target goes through the same reader: its warning follows its own
// progress line.
TEST(HostileAcceptedTarget, CutShortTargetIsUsedWithAWarning) {
    TempDir dir;
    writeFile(dir.file("in.wav"), pcm16Wave(1, 8000, 3000));
    // The header still claims 9000 frames, but 6000 bytes after it hold only 3000.
    writeFile(dir.file("t.wav"), pcm16Wave(1, 8000, 9000).substr(0, 44 + 6000));
    Outcome o = run({"-i", "in.wav", "-t", "t.wav", "-p", "xsynth", "-o", "out.wav", "-k", "2"},
                    dir.path());
    ASSERT_FALSE(o.hung);
    EXPECT_EQ(o.status, 0) << o.out;
    const std::string head =
        "Reading source file: in.wav...done.\nReading target file: t.wav...done.\n" +
        cutShort(9000, 3000) + "---\n";
    EXPECT_EQ(afterBanner(o.out).substr(0, head.size()), head);
    EXPECT_TRUE(readWav(dir.file("out.wav")).ok);
}

// ---- Output paths that cannot take a sound file --------------------------------

struct RefusedOutput {
    const char* name;
    std::function<std::string(const TempDir&)> make;                // returns the -o path
    // Looks at the path itself after the run. The folder listing compares names only, so it would
    // not notice that a FIFO had become a regular file.
    std::function<void(const TempDir&, const std::string&)> check;  // it is still as it was
};
void PrintTo(const RefusedOutput& c, std::ostream* os) {
    *os << c.name;
}

const RefusedOutput kRefusedOutputs[] = {
    {"Directory",
     [](const TempDir& dir) {
         fs::create_directory(dir.file("folder"));
         // The folder already exists under the output name, so moving a finished file over it
         // cannot succeed.
         return std::string("folder");
     },
     [](const TempDir& dir, const std::string&) {
         EXPECT_TRUE(fs::is_directory(dir.file("folder")));
         // A temporary left inside the folder would escape the listing made by the test, which is
         // compared at the level above.
         EXPECT_TRUE(fs::is_empty(dir.file("folder")));
     }},
    {"Fifo",
     [](const TempDir& dir) {
         ::mkfifo(dir.file("pipe.wav").c_str(), 0600);
         // Nobody reads from this FIFO, so a plain open for writing would wait without end.
         return std::string("pipe.wav");
     },
     [](const TempDir& dir, const std::string&) {
         EXPECT_TRUE(fs::is_fifo(dir.file("pipe.wav")));
     }},
    // Renaming over a device would replace it; the writer refuses instead.
    {"NullDevice", [](const TempDir&) { return std::string("/dev/null"); },
     [](const TempDir&, const std::string&) { EXPECT_TRUE(fs::is_character_file("/dev/null")); }},
    {"PathTooLong", [](const TempDir&) { return std::string(5000, 'o') + ".wav"; },
     [](const TempDir&, const std::string&) {}},
};

class HostileRefusedOutput : public ::testing::TestWithParam<RefusedOutput> {};

TEST_P(HostileRefusedOutput, CreateFailsAfterTheChannels) {
    const RefusedOutput& c = GetParam();
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), 8000, 1, testutil::testSound(8000, 1, 0.3));
    const std::string output = c.make(dir);
    // Taken after make(), so the folder or FIFO at the output path belongs to the expected state.
    const std::set<std::string> before = listing(dir.path());
    Outcome o = run({"-i", "in.wav", "-o", output, "-k", "2"}, dir.path());
    ASSERT_FALSE(o.hung) << "the run did not end";
    EXPECT_EQ(o.status, 255);
    // The line of dashes right before the message shows that the analysis had finished when the
    // output was refused. Only this end is compared, as progress lines come before it.
    const std::string tail =
        "---\nWriting output to: " + output + "...Couldn't create sound file.\n";
    const std::string out = afterBanner(o.out);
    // Without this check a shorter output would make the subtraction below wrap around, and substr
    // would throw.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(listing(dir.path()), before);
    c.check(dir, output);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileRefusedOutput, ::testing::ValuesIn(kRefusedOutputs),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(HostileOutput, TheSourceItselfIsReplacedWhole) {
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), 8000, 2, testutil::testSound(8000, 2, 0.3));
    // Input and output are the same path, so the source must be completely read before the new
    // file takes its place.
    Outcome o = run({"-i", "in.wav", "-o", "in.wav", "-k", "2"}, dir.path());
    EXPECT_EQ(o.status, 0) << o.out;
    WavInfo w = readWav(dir.file("in.wav"));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.channels, 2);
    // 0.3 s at 8000 Hz are 2400 frames, times two channels: nothing of the source was lost by
    // overwriting it.
    EXPECT_EQ(w.samples.size(), size_t{2400} * 2);
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"in.wav"});
}

// ---- A limited address space ------------------------------------------------------

constexpr uint64_t kMB = uint64_t{1} << 20;

enum class MemorySource { sixtySeconds, sixHundredSilent };

// Writes the source: 60 s of stereo at 44.1 kHz, or 600 s of stereo
// silence at 44.1 kHz as a sparse file (106 MB of samples, 424 MB as
// doubles).
[[maybe_unused]] void writeMemorySource(MemorySource source, const std::string& path) {
    if (source == MemorySource::sixtySeconds) {
        writeFile(path,
                  testutil::wavBytes(1, 2, 44100, 16,
                                     testutil::pcm16Bytes(testutil::testSound(44100, 2, 60.0))));
        return;
    }
    // 600 s * 44100 frames * 4 bytes = 105840000 bytes, computed in 64 bits.
    const uint64_t dataBytes = uint64_t{600} * 44100 * 4;
    // Writes just the 44 header bytes, with the data size claimed in full; the resize below
    // supplies the samples as zeros that take almost no disk space.
    writeFile(path, riffWave(pcm16Fmt(2, 44100), "", static_cast<int64_t>(dataBytes)));
    fs::resize_file(path, 44 + dataBytes);
}

// AddressSanitizer builds compile out the test body that calls this, hence the attribute; without
// it the compiler could warn about an unused function.
[[maybe_unused]] size_t memorySourceFrames(MemorySource source) {
    return source == MemorySource::sixtySeconds ? size_t{44100} * 60 : size_t{44100} * 600;
}

// The first two outcomes are different refusals: outOfMemory interrupts the reading itself, while
// notEnough comes after "done." with an estimate of the need. For notEnoughOrRuns either that
// refusal or a full run is right, since the limit lies near the need.
enum class MemoryEnd { outOfMemory, notEnough, notEnoughOrRuns, runs };

struct MemoryCase {
    const char* name;
    MemorySource source;
    // Counted in units of 2^20 bytes, so 200 stands for a limit of 209715200 bytes.
    uint64_t megabytes;
    MemoryEnd expected;
};
void PrintTo(const MemoryCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileMemory : public ::testing::TestWithParam<MemoryCase> {};

// The driver either refuses at once with one line or fits its threads into
// the limit and completes; the reader reports exhaustion in one line. Eight
// threads are asked for, more than the smaller limits can hold.
TEST_P(HostileMemory, AddressSpaceLimit) {
#ifdef HOSTILE_UNDER_ASAN
    // The skip and the body are separated by the preprocessor, so the helpers above have no caller
    // in such a build.
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here";
#else
    const MemoryCase& c = GetParam();
    TempDir dir;
    writeMemorySource(c.source, dir.file("in.wav"));
    const std::string previous = pcm16Wave(1, 8000, 50);
    writeFile(dir.file("out.wav"), previous);
    ChildSetup setup;
    setup.addressSpaceBytes = c.megabytes * kMB;
    // Fixes the number of threads asked for, so the outcome does not depend on how many processors
    // the test machine has.
    setup.env = {"OMP_NUM_THREADS=8"};
    Outcome o = run({"-i", "in.wav", "-o", "out.wav", "-k", "2"}, dir.path(), setup);
    ASSERT_FALSE(o.hung) << "the run did not end under a limit of " << c.megabytes << " MB";
    EXPECT_EQ(o.signal, 0);
    // A library that fails to get memory or a thread tends to complain here, so this also catches
    // exhaustion that the tool did not handle itself.
    EXPECT_EQ(o.err, "");
    const std::string out = afterBanner(o.out);
    const std::string read = "Reading source file: in.wav...";
    const std::string notEnough = read + "done.\nError: not enough memory for this run (about ";
    // Comparing a prefix works for shorter output too. The size of the estimate is left open
    // because it depends on the machine.
    const bool refused = out.compare(0, notEnough.size(), notEnough) == 0;
    if (refused) {
        EXPECT_EQ(o.status, 255);
        // The first newline after the known prefix must be the last character of the output, so
        // the refusal is exactly one line.
        EXPECT_EQ(out.find('\n', notEnough.size()), out.size() - 1) << out;
        EXPECT_EQ(out.substr(out.size() - 3), ").\n");
    }
    switch (c.expected) {
        case MemoryEnd::outOfMemory:
            EXPECT_EQ(o.status, 255);
            EXPECT_EQ(out, read + "Error: out of memory.\n");
            break;
        case MemoryEnd::notEnough:
            EXPECT_TRUE(refused) << out;
            break;
        case MemoryEnd::notEnoughOrRuns:
            EXPECT_TRUE(refused || o.status == 0) << out;
            break;
        case MemoryEnd::runs:
            EXPECT_EQ(o.status, 0) << out;
            break;
    }
    // Checked by what really happened and not by the expected outcome, so the cases with two
    // permitted ends are verified in full either way.
    if (o.status == 0) {
        WavInfo w = readWav(dir.file("out.wav"));
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.samples.size(), memorySourceFrames(c.source) * 2);
    } else {
        // Whatever the refusal was, the old file must have kept its bytes.
        EXPECT_EQ(readFile(dir.file("out.wav")), previous);
    }
    // The extra parentheses keep the macro from taking the comma inside the braces as the start of
    // another argument.
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"in.wav", "out.wav"}));
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileMemory,
    ::testing::Values(
        // The reader's buffers alone exceed the limit, whatever the libraries take.
        MemoryCase{"SilenceIn200MB", MemorySource::sixHundredSilent, 200, MemoryEnd::outOfMemory},
        MemoryCase{"SilenceIn1000MB", MemorySource::sixHundredSilent, 1000, MemoryEnd::notEnough},
        MemoryCase{"In300MB", MemorySource::sixtySeconds, 300, MemoryEnd::notEnough},
        MemoryCase{"In450MB", MemorySource::sixtySeconds, 450, MemoryEnd::notEnoughOrRuns},
        MemoryCase{"In600MB", MemorySource::sixtySeconds, 600, MemoryEnd::notEnoughOrRuns},
        MemoryCase{"In1000MB", MemorySource::sixtySeconds, 1000, MemoryEnd::runs}),
    [](const auto& p) { return std::string(p.param.name); });

// Channels past the second are dropped while reading: a 1000-channel file
// of almost 1 GB runs in a few hundred MB of address space.
TEST(HostileMemoryWide, ThousandChannelsCostOnlyTwo) {
#ifdef HOSTILE_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit here";
#else
    TempDir dir;
    const uint32_t channels = 1000, rate = 8000, frames = rate * 60;
    // 480000 frames * 1000 channels * 2 bytes = 960000000, which still fits the 4-byte size
    // fields. Kept as doubles, all channels would need 3.84 GB.
    const uint64_t dataBytes = uint64_t{frames} * channels * 2;
    std::string header = "RIFF";
    // The 36 bytes are the rest of the header after this field: 4 for WAVE, 24 for the format
    // chunk and 8 for the data chunk's header.
    testutil::putLE(header, 36 + dataBytes, 4);
    header += "WAVEfmt ";
    testutil::putLE(header, 16, 4);
    testutil::putLE(header, 1, 2);
    testutil::putLE(header, channels, 2);
    testutil::putLE(header, rate, 4);
    testutil::putLE(header, uint64_t{rate} * channels * 2, 4);
    testutil::putLE(header, channels * 2, 2);
    testutil::putLE(header, 16, 2);
    header += "data";
    testutil::putLE(header, dataBytes, 4);
    writeFile(dir.file("wide.wav"), header);
    // Extends the file with a hole that reads as silence, so the test neither builds nor stores
    // 960 MB.
    ASSERT_EQ(
        ::truncate(dir.file("wide.wav").c_str(), static_cast<off_t>(header.size() + dataBytes)), 0);
    ChildSetup setup;
    // Less than the sample data of the file, so loading it whole before dropping channels could
    // not succeed.
    setup.addressSpaceBytes = 500 * kMB;
    Outcome o = run({"-i", "wide.wav", "-o", "out.wav", "-k", "2"}, dir.path(), setup);
    ASSERT_FALSE(o.hung);
    EXPECT_EQ(o.status, 0) << o.out;
    WavInfo w = readWav(dir.file("out.wav"));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.samples.size(), size_t{frames} * 2);
#endif
}

// ---- Interruption --------------------------------------------------------------------

enum class Moment { start, analysis, components, writing };

struct InterruptCase {
    const char* name;
    // Sent to the tool and also expected back as the cause of its end: a tool that catches the
    // signal to tidy up must still end by it.
    int signal;
    Moment moment;
};
void PrintTo(const InterruptCase& c, std::ostream* os) {
    *os << c.name;
}

// 600 s of mono at 8 kHz: quick to analyse with two components, and an
// output large enough that its writing takes a while.
std::string longMonoSource() {
    // Built once per process because several cases use it and the tone is costly to compute; the
    // caller gets a copy of about 9.6 MB.
    static const std::string bytes = testutil::wavBytes(
        1, 1, 8000, 16, testutil::pcm16Bytes(testutil::testSound(8000, 1, 600.0)));
    return bytes;
}

class HostileInterrupt : public ::testing::TestWithParam<InterruptCase> {};

// The tool ends as the signal would, leaves no temporary beside the output
// or the components, and an existing output keeps its bytes.
TEST_P(HostileInterrupt, LeavesNoPartialOutput) {
    const InterruptCase& c = GetParam();
    TempDir dir;
    // Components are written one after another, so a source of 20 s is enough to catch that phase;
    // the other moments use the long source.
    const bool components = c.moment == Moment::components;
    writeFile(dir.file("in.wav"),
              components
                  ? testutil::wavBytes(1, 1, 8000, 16,
                                       testutil::pcm16Bytes(testutil::testSound(8000, 1, 20.0)))
                  : longMonoSource());
    const std::string previous = pcm16Wave(1, 8000, 50);
    writeFile(dir.file("out.wav"), previous);
    std::vector<std::string> args = {"-i", "in.wav", "-o", "out.wav", "-k", "2"};
    if (components) {
        args.push_back("-s");
        args.push_back("1");
    }

    // The moment can pass unseen (a run between two polls); try again then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A fresh run for each attempt. The object goes at the end of the loop body, which also
        // ends a child that an ASSERT left running.
        TerminalRun tool(args, dir.path());
        ASSERT_TRUE(tool.started());
        bool sent = false;
        // Stops either because the signal was sent or because the run ended first, in which case
        // sent stays false.
        while (!sent && tool.poll()) {
            bool now = false;
            switch (c.moment) {
                case Moment::start:
                    // Sends the signal as soon as the child is seen running, before it need have
                    // printed anything.
                    now = true;
                    break;
                case Moment::analysis:
                    // Printed when the first channel's analysis begins.
                    now = tool.transcript().find("---") != std::string::npos;
                    break;
                case Moment::components:
                    // Any entry counts, a half-written temporary as well, so the signal may land
                    // within a component or between two.
                    now = !listing(dir.file("component_out")).empty();
                    break;
                case Moment::writing:
                    // A temporary next to the output means that writing has begun and the final
                    // rename has not happened yet.
                    now = !temporaries(dir.path()).empty();
                    break;
            }
            // The last poll() found the child not yet reaped, so its process ID still belongs to
            // it and the signal cannot hit a stranger.
            if (now) {
                ::kill(tool.pid(), c.signal);
                sent = true;
            } else {
                // Much shorter than the pause in finish(), because the moment looked for may last
                // only a few milliseconds.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        Outcome o = tool.finish();
        ASSERT_FALSE(o.hung) << "the run did not end";
        if (!sent) {
            EXPECT_EQ(o.status, 0) << o.out;
            continue;
        }
        EXPECT_EQ(o.signal, c.signal) << o.out;
        EXPECT_EQ(readFile(dir.file("out.wav")), previous);
        // The names are joined so that a failure lists the temporaries that were left behind.
        EXPECT_EQ(join(temporaries(dir.path())), "");
        std::set<std::string> expected = {"in.wav", "out.wav"};
        // The components folder itself may stay; what it holds is checked separately below.
        if (components)
            expected.insert("component_out");
        EXPECT_EQ(listing(dir.path()), expected);
        if (components) {
            EXPECT_EQ(join(temporaries(dir.file("component_out"))), "");
            // Components written before the signal are whole files.
            for (const std::string& name : listing(dir.file("component_out"))) {
                WavInfo w = readWav(dir.file("component_out/" + name));
                EXPECT_TRUE(w.ok) << name;
                // 20 s at 8000 Hz in one channel. A component cut short by the signal would have
                // fewer samples or fail to read.
                EXPECT_EQ(w.samples.size(), size_t{160000}) << name;
            }
        }
        return;
    }
    // Reached only when none of the five attempts got to send its signal. Passing silently would
    // hide that nothing had been tested.
    FAIL() << "the tool always finished before the moment was seen";
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileInterrupt,
    ::testing::Values(InterruptCase{"IntAtStart", SIGINT, Moment::start},
                      InterruptCase{"TermAtStart", SIGTERM, Moment::start},
                      InterruptCase{"IntInAnalysis", SIGINT, Moment::analysis},
                      InterruptCase{"TermInAnalysis", SIGTERM, Moment::analysis},
                      InterruptCase{"HupInAnalysis", SIGHUP, Moment::analysis},
                      InterruptCase{"IntInComponents", SIGINT, Moment::components},
                      InterruptCase{"TermInComponents", SIGTERM, Moment::components},
                      InterruptCase{"IntWhileWriting", SIGINT, Moment::writing},
                      InterruptCase{"TermWhileWriting", SIGTERM, Moment::writing}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- A full disk -------------------------------------------------------------------------

// A small tmpfs, unmounted when the object goes; mounted() is false where
// mounting is not allowed.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const std::string& path) : path_(path) {
        fs::create_directory(path_);
        // The size option caps what the file system holds, so writes past 256 kB fail as on a full
        // disk. Without the right to mount, the call fails and mounted_ stays false.
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=256k") == 0;
    }
    ~SmallTmpfs() {
        // MNT_DETACH removes the mount from the tree at once even if something still uses it, so
        // the folder can be deleted afterwards.
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the path a second time, and whatever the first object still needed with
    // it.
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

struct FullDiskCase {
    const char* name;
    bool components;  // -s, run in the full folder
};
void PrintTo(const FullDiskCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

// 2 s of stereo at 44.1 kHz gives a 353 kB output and 176 kB per component:
// neither the output nor a second component fits in 256 kB.
TEST_P(HostileFullDisk, WriteFailsAndThePreviousFileSurvives) {
    const FullDiskCase& c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    TempDir dir;
    // Declared after dir and so destroyed before it: the tmpfs is unmounted before the surrounding
    // folder is removed.
    SmallTmpfs disk(dir.file("disk"));
    // Root is not enough in some containers, so a refused mount skips the test as well.
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    writeFile(dir.file("in.wav"),
              testutil::wavBytes(1, 2, 44100, 16,
                                 testutil::pcm16Bytes(testutil::testSound(44100, 2, 2.0))));
    const std::string previous = pcm16Wave(1, 8000, 400);
    // The old output lives on the small disk itself and takes up a little of its room; 400 frames
    // make 844 bytes.
    writeFile(dir.file("disk/out.wav"), previous);

    // The paths are absolute because the working directory differs between the two cases.
    std::vector<std::string> args = {"-i", dir.file("in.wav"), "-o", dir.file("disk/out.wav"), "-k",
                                     "2"};
    if (c.components) {
        args.push_back("-s");
        args.push_back("1");
    }
    // The components go into a folder below the working directory, so for that case the tool has
    // to be started on the small disk itself.
    Outcome o = run(args, c.components ? dir.file("disk") : dir.path());
    ASSERT_FALSE(o.hung) << "the run did not end";
    EXPECT_EQ(o.status, 255);
    const std::string out = afterBanner(o.out);
    const bool writeFailed =
        out.size() > 30 && (out.substr(out.size() - 30) == "Couldn't write to sound file.\n" ||
                            out.substr(out.size() - 26) == "Couldn't close sound file.\n");
    EXPECT_TRUE(writeFailed) << out;
    EXPECT_EQ(readFile(dir.file("disk/out.wav")), previous);
    EXPECT_EQ(join(temporaries(dir.file("disk"))), "");
    if (c.components) {
        // The first component fitted and stays; the second found no room.
        EXPECT_EQ(join(temporaries(dir.file("disk/component_out"))), "");
        EXPECT_EQ(listing(dir.file("disk/component_out")),
                  std::set<std::string>{"comp1_chan1.wav"});
        WavInfo w = readWav(dir.file("disk/component_out/comp1_chan1.wav"));
        EXPECT_TRUE(w.ok);
        // 2 s of a single channel at 44.1 kHz: the component that fitted is complete and not cut
        // at the edge of the disk.
        EXPECT_EQ(w.samples.size(), size_t{88200});
    } else {
        const std::string tail = "Writing output to: " + dir.file("disk/out.wav") + "...";
        // Shows that the run got as far as the output file, so the failure was not an earlier one.
        EXPECT_NE(out.find(tail), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileFullDisk,
                         ::testing::Values(FullDiskCase{"Output", false},
                                           FullDiskCase{"Components", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- A file-size limit -------------------------------------------------------------------

class HostileFileSizeLimit : public ::testing::TestWithParam<bool> {};

// Past the limit a write fails with the writer's message, instead of the
// signal ending the tool with a temporary left behind. 2 s of stereo at
// 44.1 kHz: a 353 kB output, 176 kB per component, against 100 kB.
TEST_P(HostileFileSizeLimit, WriteFailsAndLeavesNoTemporary) {
    const bool components = GetParam();
    TempDir dir;
    // The test writes the source itself; the limit is set for the child alone, so a 353 kB source
    // is no problem.
    writeFile(dir.file("in.wav"),
              testutil::wavBytes(1, 2, 44100, 16,
                                 testutil::pcm16Bytes(testutil::testSound(44100, 2, 2.0))));
    const std::string previous = pcm16Wave(1, 8000, 400);
    writeFile(dir.file("out.wav"), previous);
    std::vector<std::string> args = {"-i", "in.wav", "-o", "out.wav", "-k", "2"};
    if (components) {
        args.push_back("-s");
        args.push_back("1");
    }
    ChildSetup setup;
    // 102400 bytes, less than one component, so in that case not even the first can be finished.
    setup.fileSizeBytes = 100 * 1024;
    Outcome o = run(args, dir.path(), setup);
    ASSERT_FALSE(o.hung) << "the run did not end";
    // By default the system ends a process that writes past the limit with SIGXFSZ. Zero here
    // shows that the tool got an error from the write instead and could tidy up.
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 255);
    const std::string out = afterBanner(o.out);
    // With components the failure comes right after the first channel's analysis, before any line
    // about the output.
    const std::string tail =
        components ? "Analyzing source sound (channel 1) with k=2...done.\nCouldn't write to sound "
                     "file.\n"
                   : "Writing output to: out.wav...Couldn't write to sound file.\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(readFile(dir.file("out.wav")), previous);
    EXPECT_EQ(join(temporaries(dir.path())), "");
    if (components) {
        // The folder was created before the write failed and stays, but holds neither a component
        // nor a temporary.
        EXPECT_TRUE(fs::is_empty(dir.file("component_out")));
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileFileSizeLimit, ::testing::Bool(), [](const auto& p) {
    return std::string(p.param ? "Components" : "Output");
});

// ---- The fuzzers' inputs, in-process -------------------------------------------------------

fs::path fuzzFolder() {
    // Goes from the path of this source file up to tests and down to fuzz. The inputs are read
    // from the source tree, which must therefore still be where it was compiled.
    return fs::path(__FILE__).parent_path().parent_path() / "fuzz";
}

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    // With an error code a folder that does not exist gives an empty list instead of an exception,
    // so having no regressions is fine. Callers check the seed folder for emptiness themselves.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        // Hidden files, such as those that keep an empty folder in version control, are not
        // inputs.
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the replay order the same everywhere.
    std::sort(files.begin(), files.end());
    return files;
}

// Every seed and every kept crash of the sound-file fuzzer, read whole and
// in chunks: a status, never a crash (the sanitizer build checks memory).
TEST(HostileFuzzInputs, SoundFilesReadCleanly) {
    std::vector<fs::path> files = filesIn(fuzzFolder() / "corpus" / "wav");
    ASSERT_FALSE(files.empty()) << "no seeds in " << fuzzFolder();
    for (const fs::path& p : filesIn(fuzzFolder() / "regressions" / "wav"))
        files.push_back(p);
    // Keeps whatever is printed while reading broken files out of the test log. It must be paired
    // with the call at the end, as captures cannot be nested.
    testing::internal::CaptureStdout();
    for (const fs::path& p : files) {
        SCOPED_TRACE(p.filename().string());
        double* first = nullptr;
        double* second = nullptr;
        // Starts at an impossible count, so a successful read that never set it fails the check
        // below.
        int n = -1;
        AudioStreamBasicDescription d{};
        int status = ko_wavreadOSX_Seek(p.c_str(), &first, &second, &n, &d, 0.0f, 0);
        EXPECT_TRUE(status == 0 || status == -1 || status == -2);
        if (status == 0) {
            EXPECT_NE(first, nullptr);
            EXPECT_GE(n, 0);
            // The second buffer must exist exactly when the file has at least two channels;
            // callers can tell mono from stereo by either sign.
            EXPECT_EQ(second != nullptr, d.mChannelsPerFrame >= 2);
        }
        // The buffers belong to the caller. Both pointers start as null, and free accepts null, so
        // a mono file needs no special case.
        std::free(first);
        std::free(second);
        // Set for the first chunk of each file and cleared after it, so the later calls carry on
        // from there. Left cleared, the next file would begin with the state of the one before.
        int reset = 1;
        // The bound keeps long files from slowing the test down; up to 64 chunks of 0.01 are asked
        // for.
        for (int call = 0; call < 64; ++call) {
            // Cleared before each call: the previous buffers are already freed, and a call that
            // fails without setting the pointers would otherwise lead to a second free.
            first = second = nullptr;
            status = ko_wavreadOSX_Seek(p.c_str(), &first, &second, &n, &d, 0.01f, reset);
            std::free(first);
            std::free(second);
            reset = 0;
            if (status != 0)
                break;
        }
    }
    testing::internal::GetCapturedStdout();
}

TEST(HostileFuzzInputs, ArgumentVectorsParseCleanly) {
    std::vector<fs::path> files = filesIn(fuzzFolder() / "corpus" / "cli");
    ASSERT_FALSE(files.empty()) << "no seeds in " << fuzzFolder();
    for (const fs::path& p : filesIn(fuzzFolder() / "regressions" / "cli"))
        files.push_back(p);
    // getopt prints its complaints to standard error, which the capture of standard output does
    // not catch, unless opterr is 0. The old value is put back for the tests that follow.
    const int savedOpterr = opterr;
    opterr = 0;
    testing::internal::CaptureStdout();
    for (const fs::path& p : files) {
        SCOPED_TRACE(p.filename().string());
        const std::string bytes = readFile(p.string());
        std::vector<std::string> w =
            fuzzArgumentWords(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        std::vector<char*> argv;
        // The pointers refer to the strings in w, which must stay alive and unmoved until parsing
        // is done.
        for (std::string& s : w)
            argv.push_back(s.data());
        // The closing null is not counted: the parser receives the size of w as its argument
        // count, as main would.
        argv.push_back(nullptr);
        // The settings are shared by the whole process. Without the reset, options from one input
        // would carry over into the next and a failure would depend on the order.
        pl_resetSettings();
        const int status = pl_parseCommandLine(static_cast<int>(w.size()), argv.data());
        // Returns null when the parse kept its promises, otherwise a text that names the broken
        // one.
        const char* broken = brokenParsePromise(status);
        EXPECT_EQ(broken, nullptr) << broken;
        // Also reset after the check, so the last input leaves nothing behind for other tests in
        // this process.
        pl_resetSettings();
    }
    testing::internal::GetCapturedStdout();
    opterr = savedOpterr;
}

// Seeds named valid_* must read, bad_* must be refused; regressions only
// must not crash.
void replayFileCorpus(const char* target, bool (*feed)(const uint8_t*, size_t)) {
    std::vector<fs::path> files = filesIn(fuzzFolder() / "corpus" / target);
    ASSERT_FALSE(files.empty()) << "no seeds in " << fuzzFolder();
    for (const fs::path& p : files) {
        SCOPED_TRACE(p.filename().string());
        const std::string bytes = readFile(p.string());
        const bool read = feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        const std::string name = p.filename().string();
        // Finding the prefix at position 0 is a test for "starts with". A seed without it,
        // whatever its name, is expected to be refused.
        EXPECT_EQ(read, name.rfind("valid_", 0) == 0);
    }
    for (const fs::path& p : filesIn(fuzzFolder() / "regressions" / target)) {
        const std::string bytes = readFile(p.string());
        // The result is dropped on purpose: a kept regression may be readable or not, and
        // surviving the call is the whole test.
        static_cast<void>(feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
}

TEST(HostileFuzzInputs, PlanFilesParseCleanly) {
    replayFileCorpus("plan", fuzzPlanInput);
}

TEST(HostileFuzzInputs, AnalysisArchivesReadCleanly) {
    replayFileCorpus("analysis", fuzzAnalysisInput);
}

// Every file below dir (folders descended) with its bytes.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::end(it); ++it) {
        const std::string name = std::filesystem::relative(it->path(), dir).string();
        // Folders get a trailing slash and empty contents, so an empty folder left behind still
        // shows up as a difference between two trees.
        files[it->is_directory() ? name + "/" : name] =
            it->is_regular_file() ? readFile(it->path().string()) : "";
    }
    return files;
}

// A signal while the components are written: the run ends by it, the
// older page is kept, no temporary folder is left.
TEST(HostileInterruptAudition, LeavesTheOlderPage) {
    TempDir dir;
    writeFile(dir.file("in.wav"),
              testutil::wavBytes(1, 1, 8000, 16,
                                 testutil::pcm16Bytes(testutil::testSound(8000, 1, 0.5))));
    // A short run first creates a complete page, so the interrupted run has something older that
    // it could damage.
    const auto first =
        testutil::runTool({"-i", "in.wav", "-k", "2", "--audition", "page"}, dir.path());
    ASSERT_EQ(first.status, 0);
    writeFile(dir.file("long.wav"), longMonoSource());
    // Taken after both sources and the first page exist. Names and bytes are kept, so a page
    // changed in place is noticed too.
    const std::map<std::string, std::string> before = tree(dir.path());
    bool seen = false;
    for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
        TerminalRun tool({"-i", "long.wav", "-k", "3", "--audition", "page"}, dir.path());
        ASSERT_TRUE(tool.started());
        bool sent = false;
        while (!sent && tool.poll()) {
            // The progress line arrives as soon as it is printed because the tool runs on a
            // terminal; through a pipe it could stay buffered until the sounds were finished.
            if (tool.transcript().find("Writing audition sounds") != std::string::npos) {
                ::kill(tool.pid(), SIGTERM);
                sent = true;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        const Outcome o = tool.finish();
        ASSERT_FALSE(o.hung);
        if (!sent || o.signal != SIGTERM)
            continue;  // ended before the signal came
        seen = true;
        // Compares the whole folder at once: the old page is unchanged, no file is missing and
        // none was added.
        EXPECT_EQ(tree(dir.path()), before);
        EXPECT_EQ(join(temporaries(dir.path())), "");
    }
    EXPECT_TRUE(seen) << "the signal never came while the sounds were written";
}

}  // namespace
