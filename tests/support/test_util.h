// Helpers shared by the tests: scratch folders, running the real executable,
// and WAVE files built byte by byte (independent of the code under test).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace testutil {

// A fresh folder, removed with its contents when the object goes.
class TempDir {
public:
    TempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "plomert-test-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        char* made = mkdtemp(buf.data());
        if (made == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunResult {
    int status = -1;  // exit status 0..255, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// V laid out in blocks of frames: block f holds its frames of every bin, bin
// after bin.
inline std::vector<double> frameBlocked(const std::vector<double>& V, int B, int T,
                                        size_t frameBlock) {
    std::vector<double> out(V.size());
    const size_t frames = static_cast<size_t>(T);
    for (size_t first = 0; first < frames; first += frameBlock) {
        const size_t width = std::min(frameBlock, frames - first);
        for (size_t b = 0; b < static_cast<size_t>(B); ++b)
            for (size_t j = 0; j < width; ++j)
                out[first * B + b * width + j] = V[b * frames + first + j];
    }
    return out;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Runs the tool with the given arguments in the folder cwd; standard output
// and standard error are captured separately.
inline RunResult runTool(const std::vector<std::string>& args, const std::string& cwd,
                         const std::vector<std::string>& env = {}) {
    RunResult result;
    TempDir capture;
    std::string outPath = capture.file("stdout");
    std::string errPath = capture.file("stderr");
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        FILE* o = std::freopen(outPath.c_str(), "w", stdout);
        FILE* e = std::freopen(errPath.c_str(), "w", stderr);
        if (o == nullptr || e == nullptr)
            _exit(127);
        for (const std::string& kv : env)
            putenv(const_cast<char*>(kv.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(PLOMERT_EXE));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(PLOMERT_EXE, argv.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

// Runs call with file descriptor 1 redirected to a file; returns what it
// printed.
template <class Call>
std::string captureStdout(Call&& call) {
    TempDir dir;
    const std::string path = dir.file("stdout");
    std::fflush(stdout);
    const int saved = dup(1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || fd < 0)
        std::abort();
    dup2(fd, 1);
    close(fd);
    call();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return readFile(path);
}

// The 64-bit FNV-1a hash of some bytes: pins a whole file.
inline uint64_t fnv1a(const std::string& bytes) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Root mean square of 16-bit samples (0 for none).
inline double rms(const std::vector<int16_t>& samples) {
    double sum = 0.0;
    for (int16_t s : samples)
        sum += static_cast<double>(s) * s;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// " a b c" for the words a, b, c: an argument list as a shell shows it.
inline std::string joinedArgs(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args)
        s += " " + (a.empty() ? std::string("''") : a);
    return s;
}

// The console transcript of a successful run, after the banner.
struct Transcript {
    std::string source = "in.wav";
    std::string target;  // empty: no cross-synthesis
    int channels = 1;
    int k = 30;
    int c = 30;
    std::string operation = "scramble";
    std::string afterTargetRead;  // a warning line, if any
    std::string output = "./out.wav";

    std::string text() const {
        std::string s = "Reading source file: " + source + "...done.\n";
        if (!target.empty())
            s += "Reading target file: " + target + "...done.\n" + afterTargetRead;
        for (int ch = 1; ch <= channels; ++ch) {
            const std::string n = std::to_string(ch);
            s += "---\nAnalyzing source sound (channel " + n + ") with k=" + std::to_string(k) +
                 "...done.\n";
            if (!target.empty())
                s += "Analyzing target sound (channel " + n + ") with k=" + std::to_string(c) +
                     "...done.\n";
            s += "---\nPerforming operation: " + operation +
                 "...done.\n---\nSynthesizing output sound (channel " + n + ")...done.\n";
        }
        return s + "---\nWriting output to: " + output + "...done.\n";
    }
};

// Standard output after the three banner lines.
inline std::string afterBanner(const std::string& out) {
    size_t pos = 0;
    for (int line = 0; line < 3; ++line) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos)
            return std::string();
        pos = nl + 1;
    }
    return out.substr(pos);
}

inline void putLE(std::string& s, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        s.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A canonical RIFF/WAVE file: fmt chunk (tag, channels, rate, block align,
// bits) and a data chunk holding `data` as given.
inline std::string wavBytes(uint16_t formatTag, uint16_t channels, uint32_t rate, uint16_t bits,
                            const std::string& data, uint16_t blockAlign = 0) {
    if (blockAlign == 0)
        blockAlign = static_cast<uint16_t>(channels * ((bits + 7) / 8));
    std::string s = "RIFF";
    putLE(s, 36 + data.size(), 4);
    s += "WAVEfmt ";
    putLE(s, 16, 4);
    putLE(s, formatTag, 2);
    putLE(s, channels, 2);
    putLE(s, rate, 4);
    putLE(s, static_cast<uint64_t>(rate) * blockAlign, 4);
    putLE(s, blockAlign, 2);
    putLE(s, bits, 2);
    s += "data";
    putLE(s, data.size(), 4);
    s += data;
    return s;
}

// Interleaved 16-bit samples as little-endian bytes.
inline std::string pcm16Bytes(const std::vector<int16_t>& samples) {
    std::string s;
    s.reserve(samples.size() * 2);
    for (int16_t v : samples)
        putLE(s, static_cast<uint16_t>(v), 2);
    return s;
}

inline void writeWav16(const std::string& path, uint32_t rate, uint16_t channels,
                       const std::vector<int16_t>& interleaved) {
    writeFile(path, wavBytes(1, channels, rate, 16, pcm16Bytes(interleaved)));
}

// A short musical test sound: a few harmonic notes with decaying envelopes
// and a little noise from a fixed seed, different in each channel.
inline std::vector<int16_t> testSound(uint32_t rate, uint16_t channels, double seconds,
                                      unsigned seed = 1) {
    size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<int16_t> out(frames * channels);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    const double notes[] = {220.0, 277.18, 329.63, 440.0};
    for (uint16_t c = 0; c < channels; ++c) {
        for (size_t f = 0; f < frames; ++f) {
            double t = static_cast<double>(f) / rate;
            int note = static_cast<int>(t * 4.0) % 4;
            double local = std::fmod(t, 0.25);
            double env = std::exp(-6.0 * local);
            double base = notes[(note + c) % 4];
            double v = 0.0;
            for (int h = 1; h <= 4; ++h)
                v += std::sin(2.0 * M_PI * base * h * t) / h;
            v = 0.3 * env * v + 0.01 * noise(gen);
            out[f * channels + c] = static_cast<int16_t>(std::lround(v * 32767.0 * 0.8));
        }
    }
    return out;
}

// Header facts of a canonical WAVE file written by the tool.
struct WavInfo {
    bool ok = false;
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    std::vector<int16_t> samples;  // interleaved
};

inline WavInfo parseWav(const std::string& bytes) {
    WavInfo info;
    auto u16 = [&](size_t at) {
        return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                     (static_cast<uint8_t>(bytes[at + 1]) << 8));
    };
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(u16(at)) | (static_cast<uint32_t>(u16(at + 2)) << 16);
    };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return info;
    size_t pos = 12;
    bool haveFmt = false;
    while (pos + 8 <= bytes.size()) {
        std::string id = bytes.substr(pos, 4);
        uint32_t size = u32(pos + 4);
        size_t body = pos + 8;
        if (id == "fmt " && body + 16 <= bytes.size()) {
            info.formatTag = u16(body);
            info.channels = u16(body + 2);
            info.rate = u32(body + 4);
            info.bits = u16(body + 14);
            haveFmt = true;
        } else if (id == "data" && haveFmt) {
            size_t n = std::min<size_t>(size, bytes.size() - body) / 2;
            info.samples.resize(n);
            for (size_t i = 0; i < n; ++i)
                info.samples[i] = static_cast<int16_t>(u16(body + 2 * i));
            info.ok = true;
            return info;
        }
        pos = body + size + (size & 1);
    }
    return info;
}

inline WavInfo readWav(const std::string& path) {
    return parseWav(readFile(path));
}

// True when the next value of rand() equals the one after `draws` values of
// a sequence freshly started from seed: counts what a routine drew.
inline bool nextRandIsDraw(unsigned seed, int draws) {
    const int next = rand();
    srand(seed);
    for (int i = 0; i < draws; ++i)
        rand();
    return rand() == next;
}

}  // namespace testutil
