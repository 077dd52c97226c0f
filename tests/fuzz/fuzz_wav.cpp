// libFuzzer target: arbitrary bytes as a sound file, read whole (as 16-bit
// samples, as values of any width, and by the run's reader, from the file
// and from standard input) and then in chunks. The reader must
// refuse or deliver, never crash, overread or leak.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "ko_wavio.h"

namespace {

std::string samplePath;

// The file that every input is written to, made once per process.
const char* preparePath() {
    if (!samplePath.empty())
        return samplePath.c_str();
    const char* dir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/plomert-fuzz-wav-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        std::perror("mkstemp");
        std::abort();
    }
    ::close(fd);
    samplePath = pattern;
    std::atexit([] { ::unlink(samplePath.c_str()); });
    return samplePath.c_str();
}

void writeInput(const char* path, const uint8_t* data, size_t size) {
    int fd = ::open(path, O_WRONLY | O_TRUNC);
    if (fd < 0)
        std::abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void release(double* first, double* second) {
    std::free(first);
    std::free(second);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader's messages would drown the fuzzer's own.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    preparePath();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = preparePath();
    writeInput(path, data, size);

    double* first = nullptr;
    double* second = nullptr;
    int numSamples = 0;
    AudioStreamBasicDescription description{};
    static_cast<void>(
        ko_wavreadOSX_Seek(path, &first, &second, &numSamples, &description, 0.0f, 0));
    release(first, second);

    // Every width, read as exact values.
    first = second = nullptr;
    ko_ReadOptions anyPcm;
    anyPcm.anyPcm = true;
    static_cast<void>(ko_wavread(path, &first, &second, &numSamples, &description, anyPcm));
    release(first, second);

    // The run's reader, on a console that drops its messages: a shortfall
    // it reports claims more than the file holds.
    const pl_Console quiet{[](void*, pl_ConsoleStream, const char*, size_t) {}, nullptr};
    ko_Sound sound;
    const int fileStatus = ko_readSound(path, anyPcm, quiet, &sound);
    if (sound.shortfall.claimed != 0 && sound.shortfall.claimed <= sound.shortfall.held)
        std::abort();

    // The same bytes on standard input ("-"), which is read whole into
    // memory first: the same outcome and samples as from the file.
    const int in = ::open(path, O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0)
        std::abort();
    ::close(in);
    ko_Sound piped;
    const int pipedStatus = ko_readSound("-", anyPcm, quiet, &piped);
    if (pipedStatus != fileStatus ||
        (fileStatus == 0 &&
         (piped.numSamples != sound.numSamples ||
          (sound.numSamples > 0 &&
           std::memcmp(piped.channel1, sound.channel1,
                       sizeof(double) * static_cast<size_t>(sound.numSamples)) != 0))))
        std::abort();
    release(piped.channel1, piped.channel2);
    release(sound.channel1, sound.channel2);

    // A chunked sequence; bounded, since a tiny chunk of a long file takes
    // many calls.
    int reset = 1;
    for (int call = 0; call < 64; ++call) {
        first = second = nullptr;
        int status =
            ko_wavreadOSX_Seek(path, &first, &second, &numSamples, &description, 0.01f, reset);
        release(first, second);
        reset = 0;
        if (status != 0)
            break;
    }
    return 0;
}
