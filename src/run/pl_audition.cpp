/*
 * Builds a folder with an HTML page and a sounds/ folder, so that a run's source, target, outputs
 * and single components can be heard and seen in a browser. pl_startAudition creates a temporary
 * folder and writes the inputs; pl_auditionUnit adds a unit's component descriptions and sounds;
 * pl_auditionOutputRendered, then pl_auditionOutputWritten, record an output. pl_writeAudition
 * turns what pl_Audition has gathered into JSON, sets it into the page template and publishes the
 * folder under its final name. After the start, a null pl_Audition or a null path makes a stage do
 * nothing. The destructor discards the temporary folder.
 */
#include "pl_audition.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "ko_descriptors.h"
#include "ko_render.h"
#include "pf_files.h"
#include "pf_process.h"
#include "pf_soundFile.h"
#include "pf_temporary.h"
#include "pf_threads.h"
#include "pl_auditionPage.h"
#include "pl_output.h"
#include "pl_render.h"
#include "pl_runPicture.h"
#include "pl_units.h"
#include "status.h"

namespace {

using Json = nlohmann::ordered_json;

// Matched by index with the texts in pl_assembleAuditionPage, and in the template's own order,
// because each search there starts after the previous marker.
constexpr const char* kMarkers[3] = {"@@PLOMERT_STYLE@@", "@@PLOMERT_DATA@@", "@@PLOMERT_SCRIPT@@"};

// Drops trailing slashes, so "pages//" becomes "pages", but keeps a lone "/". folderOf cuts at the
// last slash, so a trailing one would yield the folder itself instead of its parent.
std::string trimmed(const char* path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// The parent folder of a path without a trailing slash: "page" gives ".", "/page" gives "/" and
// "a/page" gives "a".
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The largest value among items [first, end) of n over w pixels: the
// picture's time rule.
struct Span {
    size_t first, end;
};
// Point p of w takes a half-open share of the n items: with n = 10 and w = 4, point 1 takes [2,
// 5). With fewer items than points a share would be empty, so it is widened to one item: n = 3, w
// = 8, p = 1 gives [0, 1). For n = 0 the span still names item 0, so the caller must also stop at
// n.
Span itemsOfPoint(size_t p, size_t n, size_t w) {
    const size_t first = p * n / w;
    return {first, std::max((p + 1) * n / w, first + 1)};
}

// ---- Names in DIR --------------------------------------------------------

bool isNumber(std::string_view text) {
    // At most nine digits, which fit an int, and no leading zero, so "0" and "07" are refused and
    // a number has only one spelling.
    if (text.empty() || text.size() > 9 || text[0] == '0')
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A sound file of a page: source, target, output_V, comp<i>_chan<c> or
// comp<i>_linked, as .wav or .flac.
bool isPageSound(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    const std::string_view ext = name.substr(dot + 1);
    if (ext != "wav" && ext != "flac")
        return false;
    const std::string_view stem = name.substr(0, dot);
    if (stem == "source" || stem == "target")
        return true;
    // The prefix test proves that the stem has at least seven characters, so substr(7) cannot
    // throw; a bare "output_" leaves an empty text, which isNumber refuses.
    if (stem.substr(0, 7) == "output_")
        return isNumber(stem.substr(7));
    if (stem.substr(0, 4) != "comp")
        return false;
    const size_t bar = stem.find('_');
    // "comp12_chan2" has its bar at 6, so the number is the two characters from 4, "12". The
    // prefix holds no underscore, so bar is at least 4 and the length cannot wrap; "comp_linked"
    // gives an empty number and is refused.
    if (bar == std::string_view::npos || !isNumber(stem.substr(4, bar - 4)))
        return false;
    const std::string_view rest = stem.substr(bar + 1);
    return rest == "linked" || rest == "chan1" || rest == "chan2";
}

// The name is relative to the page's folder. The same string goes into the page's data and, behind
// the temporary folder's path, to the writer, so the two cannot differ.
std::string soundName(const char* stem, ko_FileFormat format) {
    return std::string("sounds/") + stem + "." + pl_formatExtension(format);
}

// ---- Writing the sounds --------------------------------------------------

// A console that keeps what a writer on another thread prints, for the
// run's console to print once the threads are done.
void keepText(void* context, pl_ConsoleStream, const char* text, size_t size) {
    // The context must point to a std::string that no other thread uses meanwhile, since the
    // append takes no lock; the parallel loops here give each file its own text.
    static_cast<std::string*>(context)->append(text, size);
}

ko_WriteOptions soundOptions(ko_FileFormat format, ko_Level level) {
    ko_WriteOptions o;
    // Two bytes a sample is also what pl_startAudition reckons with when it chooses between WAV
    // and FLAC.
    o.bits = 16;
    o.level = level;
    o.format = format;
    o.direct = true;
    o.compression = kAuditionFlacCompression;
    o.ownFlacEncoder = true;
    return o;
}

// Writes frames of count channels into the folder as sounds/<stem>.EXT:
// the samples as they are when none reaches full scale, else a copy the
// peak rule scales (the values must not change); with copies false, the
// writer's level is `level` in place.
int writeSound(const pl_Audition& a, const char* stem, double* const* channels, int count,
               size_t frames, ko_Level level, const pl_Console& console, pl_AuditionSound* sound) {
    // The record is filled in before anything is written, so it is set even when the writer fails;
    // the returned status, 0 for success, decides. channels[1] is read only for two channels, and
    // frames must fit an int.
    sound->file = soundName(stem, a.format);
    sound->frames = frames;
    // Only the page's record has a whole-number rate; the description handed to the writer keeps
    // the exact one.
    sound->rate = static_cast<int>(std::lround(a.sampleRate));
    sound->channels = count;
    AudioStreamBasicDescription d{};
    d.mSampleRate = a.sampleRate;
    d.mChannelsPerFrame = static_cast<uint32_t>(count);
    const std::string path = a.folder.temporary + "/" + sound->file;
    return ko_wavwrite(path.c_str(), channels[0], count > 1 ? channels[1] : nullptr,
                       static_cast<int>(frames), d, soundOptions(a.format, level), nullptr,
                       console);
}

// ---- Taking a file's bytes -------------------------------------------------

// The container of a sound file every current browser plays as it stands:
// WAVE or FLAC of 16- or 24-bit integer samples, as the header of the file
// at path says, holding exactly `frames` frames of `channels` channels.
// False for anything else (standard input, other containers or encodings).
bool playedAsItStands(const char* path, size_t frames, int channels, ko_FileFormat* format) {
    // The file is opened again by its path here and placed by its path later, which a standard
    // stream does not allow.
    if (path == nullptr || pf_isStandardStream(path))
        return false;
    int fd = -1;
    off_t size = 0;
    if (pf_openRegular(path, &fd, &size) != 0)
        return false;
    // Twelve bytes cover the RIFF tag, its four-byte size and the WAVE tag. A shorter file fails
    // the read and is refused, and the descriptor is closed before the result is looked at, so no
    // return leaks it.
    unsigned char head[12] = {};
    const bool read = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
    ::close(fd);
    if (!read)
        return false;
    // The container is judged by its leading bytes, not by the file's extension. *format is set
    // here although a later test may still return false, so a caller may use it only after true.
    if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0)
        *format = ko_FileFormat::wav;
    else if (std::memcmp(head, "fLaC", 4) == 0)
        *format = ko_FileFormat::flac;
    else
        return false;
    AudioStreamBasicDescription d{};
    uint64_t packets = 0;
    pf_SoundInPtr file = pf_soundOpenRead(path, &d, &packets);
    if (!file)
        return false;
    // Asked while the file is still open. A header that declares more than the run holds is
    // refused: with frames = 1000, a declared 1200 fails here even if 1000 packets can be read.
    const bool whole = pf_soundDeclaredPackets(file.get()) <= frames;
    // The close comes first in the chain so that it runs whatever the other tests say; a failed
    // close also counts as a refusal.
    return pf_soundCloseRead(file) && whole && d.mFormatID == kAudioFormatLinearPCM &&
           (d.mFormatFlags & kSoundFlagFloat) == 0 &&
           (d.mBitsPerChannel == 16 || d.mBitsPerChannel == 24) &&
           d.mChannelsPerFrame == static_cast<uint32_t>(channels) && packets == frames;
}

// The page's sound sounds/<stem>.EXT taken from the file at path, which
// holds it as a browser plays it (playedAsItStands gave its container).
// Only the run's own outputs are linked: they are replaced by a rename,
// never changed in place, while an input is the user's to edit, so the
// page keeps a copy of it.
int takeSound(const pl_Audition& a, const char* stem, const char* path, ko_FileFormat format,
              size_t frames, int count, bool link, const pl_Console& console,
              pl_AuditionSound* sound) {
    // The extension follows the taken file's own container, not a.format, so a page whose written
    // sounds are WAV can still hold source.flac.
    sound->file = soundName(stem, format);
    sound->frames = frames;
    sound->rate = static_cast<int>(std::lround(a.sampleRate));
    sound->channels = count;
    const std::string to = a.folder.temporary + "/" + sound->file;
    if (int reason = pf_placeFile(path, to.c_str(), link); reason != 0) {
        // Reported under the path the user gave, since the temporary folder's name would mean
        // nothing to them.
        pf_reportFileError(a.path, reason);
        pl_printLine(console, "Couldn't write to sound file.");
        return kStatusFailure;
    }
    return kStatusOk;
}

// An input's samples, unchanged while below full scale (level none), else
// scaled by the peak rule in a copy. Unchanged samples of a file a browser
// plays as it stands are that file's bytes.
int writeInput(const pl_Audition& a, const char* stem, const char* path,
               const double* const* signals, int count, size_t frames, const pl_Console& console,
               pl_AuditionSound* sound) {
    // One peak is taken over the channels together, because they share a file: either both are
    // kept as they are or both are scaled by the same rule.
    double peak = 0.0;
    for (int c = 0; c < count; ++c) {
        for (size_t i = 0; i < frames; ++i)
            peak = std::max(peak, std::fabs(signals[c][i]));
    }
    ko_FileFormat format = a.format;
    // The peak test comes first, so the file is not even opened when its samples need scaling. The
    // false asks for a copy instead of a link.
    if (peak < 1.0 && playedAsItStands(path, frames, count, &format))
        return takeSound(a, stem, path, format, frames, count, false, console, sound);
    std::unique_ptr<double[]> copies[2];
    double* channels[2] = {const_cast<double*>(signals[0]),
                           count > 1 ? const_cast<double*>(signals[1]) : nullptr};
    // Level peak scales its arrays in place, and the signals belong to the run, so the writer gets
    // copies. With channel peaks of 0.4 and 1.2 both channels are copied. At least one element is
    // requested, so zero frames still give a valid pointer.
    if (peak >= 1.0) {
        for (int c = 0; c < count; ++c) {
            copies[c] = std::make_unique_for_overwrite<double[]>(std::max<size_t>(frames, 1));
            std::copy_n(signals[c], frames, copies[c].get());
            channels[c] = copies[c].get();
        }
    }
    // Level none never writes into the arrays.
    return writeSound(a, stem, channels, count, frames,
                      peak >= 1.0 ? ko_Level::peak : ko_Level::none, console, sound);
}

// Returns the failure status, so a caller can report and leave in one statement. Callers pass
// reason 0 when the writer has already printed the cause.
int refuse(const pl_Audition& a, int reason, const pl_Console& console) {
    pl_print(console, "Error: could not write the audition page %s.\n", a.path);
    pf_reportFileError(a.path, reason);
    return kStatusFailure;
}

// ---- The data ------------------------------------------------------------

Json soundJson(const pl_AuditionSound& s) {
    Json j;
    j["file"] = s.file;
    j["frames"] = s.frames;
    j["rate"] = s.rate;
    j["channels"] = s.channels;
    // The rate is set when the sound is written or taken, so that must come before this division.
    // 88200 frames at 44100 give 2 seconds.
    j["seconds"] = static_cast<double>(s.frames) / s.rate;
    return j;
}

// JSON has no number for NaN or infinity. The centroid can be NaN, and the page then gets null.
Json numberOrNull(double x) {
    return std::isfinite(x) ? Json(x) : Json(nullptr);
}

// A null audio marks a target's shape, which has neither envelope nor sound; those keys are then
// left out instead of being filled with defaults. Shape and envelope become arrays of levels from
// 0 to 255, with one shape array for each half.
Json componentJson(const pl_AuditionComponent& c, const pl_AuditionSound* audio) {
    Json j;
    j["number"] = c.number;
    j["centroid_hz"] = numberOrNull(c.centroidHz);
    if (audio != nullptr)
        j["energy_share"] = c.energyShare;
    j["shape"] = c.shape;
    if (audio != nullptr) {
        j["envelope"] = c.envelope;
        j["audio"] = soundJson(*audio);
    }
    return j;
}

// The data is one byte a pixel, row after row, in base64. The column count comes from
// pl_spectrogramBytes and can be smaller than the panel's, so a reader must divide the bytes by it
// and not by the picture's width.
Json spectrogramJson(const pl_PicturePanel& panel, double reference) {
    size_t columns = 0;
    const std::string bytes = pl_spectrogramBytes(panel, reference, &columns);
    Json j;
    j["rows"] = panel.axisRows;
    j["columns"] = columns;
    j["data"] = pl_base64(bytes);
    return j;
}

// The extension of -o, dot included, as the variations' names take it;
// for standard output (-o -), that of the container written there, so that
// the page's command names a file of it.
std::string extensionOf(const char* path, pl_Format format) {
    const std::string p = path != nullptr ? path : "";
    if (p == "-") {
        static const char* const kExtensions[] = {".wav", ".flac", ".aiff", ".caf", ".wav"};
        // Indexed by pl_Format in the order of kFormats in commandOptions, where the last entry is
        // "auto"; a change to the enum has to be made in both tables.
        return kExtensions[static_cast<int>(format)];
    }
    // Only a dot inside the file name, after its first character, starts an extension:
    // "out/mix.flac" gives ".flac", while "a.b/mix" and "out/.wav" give an empty string.
    const size_t slash = p.find_last_of('/');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = p.find_last_of('.');
    return dot == std::string::npos || dot <= name ? "" : p.substr(dot);
}

// The options that change the run's files and that a plan file does not
// record, as words.
Json commandOptions(const pl_Options& o) {
    // An option and its value are separate elements, such as "--bits" and "24". Settings at peak
    // level, WAV and no dither add nothing, so a plain run yields an empty array.
    Json words = Json::array();
    if (o.anyPcm)
        words.push_back("--any-pcm");
    if (o.bits == 24)
        words.insert(words.end(), {"--bits", "24"});
    if (o.level != pl_Level::peak)
        words.insert(words.end(), {"--level", o.level == pl_Level::source ? "source" : "none"});
    if (o.dither)
        words.push_back("--dither");
    static const char* const kFormats[] = {"wav", "flac", "aiff", "caf", "auto"};
    if (o.format != pl_Format::wav)
        words.insert(words.end(), {"--format", kFormats[static_cast<int>(o.format)]});
    return words;
}

// The input's own frames, exact rate and channels stand beside the record of the sound the page
// plays, whose rate is rounded to a whole number.
Json inputJson(const char* path, const pl_AuditionSound& audio, size_t frames, double rate,
               int channels) {
    Json j;
    j["path"] = path != nullptr ? path : "";
    j["frames"] = frames;
    j["rate"] = rate;
    j["channels"] = channels;
    j["seconds"] = static_cast<double>(frames) / rate;
    j["audio"] = soundJson(audio);
    return j;
}

// Reads what the earlier stages left in the audition, so it has to run after the last unit and the
// last output. The ordered JSON type keeps the keys as inserted here.
Json pageData(const pl_Audition& a, const pl_AuditionFacts& facts) {
    const pl_Settings& s = *facts.settings;
    const pl_Options& o = s.options;
    const pl_RunInputs& in = *facts.inputs;
    Json d;
    d["plomert_audition"] = kAuditionFormat;
    d["tool"] = pl_versionText();
    Json arguments = Json::array();
    // Null arguments become empty strings, which keeps the positions of the others.
    for (int i = 0; i < o.argumentCount && o.arguments != nullptr; ++i)
        arguments.push_back(o.arguments[i] != nullptr ? o.arguments[i] : "");
    d["arguments"] = std::move(arguments);
    d["source"] = inputJson(s.soundFilePath, a.source, static_cast<size_t>(in.source.numSamples),
                            a.sampleRate, in.source.numChannels);
    d["target"] = a.hasTarget ? inputJson(s.targetFilePath, a.target,
                                          static_cast<size_t>(in.target.numSamples), a.sampleRate,
                                          in.target.numChannels)
                              : Json(nullptr);
    const pl_Geometry& g = a.geometry;
    const double fHigh = a.sampleRate / 2.0;
    Json geometry;
    geometry["fft_size"] = g.FFTSize;
    geometry["hop_size"] = g.hopSize;
    geometry["window_samples"] = g.windowSamples;
    geometry["frames"] = g.numFrames;
    geometry["bins"] = g.FFTSize / 2 + 1;
    // The same lower limit as fLow in pl_thumbnailBins; if the two differed, the page's frequency
    // axis would not fit the thumbnails. At 44100 Hz an FFT of 2048 has bins of about 21.5 Hz, so
    // the limit is 40; with 1024 it is about 43.1. Half of f_high caps it at very low rates.
    geometry["f_low"] = std::min(std::max(40.0, a.sampleRate / g.FFTSize), fHigh / 2.0);
    geometry["f_high"] = fHigh;
    // Negative because the analysis begins in the front padding, before the first sample heard:
    // 1024 samples of padding at 44100 Hz give about -0.023 s.
    geometry["time_offset"] = -static_cast<double>(a.padding) / a.sampleRate;
    d["geometry"] = std::move(geometry);
    // The JSON library turns a list of pairs that begin with strings into an object, so this is an
    // object with the keys path and action, not an array.
    if (o.analysis != nullptr)
        d["analysis"] = {{"path", o.analysis},
                         {"action", facts.analysisLoaded ? "loaded" : "saved"}};
    else
        d["analysis"] = nullptr;
    d["plan_read"] = o.plan != nullptr ? Json(o.plan) : Json(nullptr);
    // Parsed again so that the plan stands in the data as nested JSON and not as one quoted
    // string. The parse throws on malformed text, so pl_planFileText has to yield valid JSON.
    d["plan"] = Json::parse(pl_planFileText(*facts.plans));

    Json command;
    command["program"] = "plomert";
    char cwd[PATH_MAX];
    // Relative paths in the command only make sense from the folder the run was started in; null
    // says that it could not be found out.
    command["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? Json(cwd) : Json(nullptr);
    command["source"] = s.soundFilePath != nullptr ? s.soundFilePath : "";
    command["analysis"] = o.analysis != nullptr ? Json(o.analysis) : Json(nullptr);
    command["options"] = commandOptions(o);
    command["output_extension"] = extensionOf(s.outFilePath, o.format);
    d["command"] = std::move(command);
    d["sound_format"] = pl_formatExtension(a.format);
    d["spectrogram_range_db"] = kAuditionSpectrogramRangeDb;
    d["thumbnail_range_db"] = kThumbnailRangeDb;

    // Each channel's levels against the loudest pixel of its source and
    // outputs, so that they compare.
    double reference[2] = {0.0, 0.0};
    for (int c = 0; c < a.numChannels; ++c) {
        // If a source peaks at 0.5 and its loudest output at 0.8, both are drawn against 0.8, and
        // the source's brightest pixel lies about 4 dB below the top. Outputs that were not pooled
        // have no panels to count.
        reference[c] = pl_panelPeak(a.sourcePanels[c]);
        for (const pl_AuditionOutput& out : a.outputs) {
            if (out.pooled)
                reference[c] = std::max(reference[c], pl_panelPeak(out.panels[c]));
        }
    }
    Json sources = Json::array();
    for (int c = 0; c < a.numChannels; ++c)
        sources.push_back(spectrogramJson(a.sourcePanels[c], reference[c]));
    d["source_spectrograms"] = std::move(sources);
    Json outputs = Json::array();
    for (const pl_AuditionOutput& out : a.outputs) {
        Json j;
        j["variation"] = out.variation;
        j["output"] = out.output;
        j["audio"] = soundJson(out.audio);
        // Outputs beyond the spectrogram limit still have their sound; null tells the page that
        // there is no picture for them.
        if (out.pooled) {
            Json spectrograms = Json::array();
            for (int c = 0; c < a.numChannels; ++c)
                spectrograms.push_back(spectrogramJson(out.panels[c], reference[c]));
            j["spectrograms"] = std::move(spectrograms);
        } else {
            j["spectrograms"] = nullptr;
        }
        outputs.push_back(std::move(j));
    }
    d["outputs"] = std::move(outputs);
    Json units = Json::array();
    for (const pl_AuditionUnit& unit : a.units) {
        Json u;
        u["channels"] = unit.channels;
        Json components = Json::array();
        for (size_t i = 0; i < unit.components.size(); ++i) {
            pl_AuditionSound audio;
            const int n = unit.components[i].number;
            char stem[64];
            // Must yield the names componentStem gave the files, or the page would point at sounds
            // that are not there. unit.channels already counts from 1, so nothing is added here.
            if (unit.channels.size() == 2)
                std::snprintf(stem, sizeof stem, "comp%d_linked", n);
            else
                std::snprintf(stem, sizeof stem, "comp%d_chan%d", n, unit.channels[0]);
            audio.file = soundName(stem, a.format);
            // Component sounds have the source's length: the whole renders use its sample count,
            // and the streamed ones are filled up with silence to it.
            audio.frames = a.source.frames;
            audio.rate = a.source.rate;
            audio.channels = static_cast<int>(unit.channels.size());
            components.push_back(componentJson(unit.components[i], &audio));
        }
        u["components"] = std::move(components);
        if (unit.crossed) {
            Json shapes = Json::array();
            for (const pl_AuditionComponent& t : unit.targetShapes)
                shapes.push_back(componentJson(t, nullptr));
            u["target_shapes"] = std::move(shapes);
        } else {
            u["target_shapes"] = nullptr;
        }
        units.push_back(std::move(u));
    }
    d["units"] = std::move(units);
    return d;
}

// The component file of a unit's component (from 1).
std::string componentStem(const pl_Unit& unit, int component) {
    // unit.first counts from 0 and component from 1, so component 3 of the second channel is
    // "comp3_chan2", and of a linked pair "comp3_linked". The names must pass isPageSound, or a
    // later run would refuse to replace this page.
    char stem[64];
    if (unit.count == 2)
        std::snprintf(stem, sizeof stem, "comp%d_linked", component);
    else
        std::snprintf(stem, sizeof stem, "comp%d_chan%d", component, unit.first + 1);
    return stem;
}

// Components rendered in one pass over the frames (their spectra and model
// shared): at most kComponentBatch, fewer when a quarter of the memory (or
// half the address space left) holds fewer of their buffers.
constexpr size_t kComponentBatch = 8;
size_t componentBatch(size_t items, int threads, size_t halves, size_t numSamples, int N) {
    // One component needs its samples as doubles and as 16-bit values, its own scratch and 1 MiB
    // of slack. Ten million stereo frames come to about 201 MB before scratch, so on a machine
    // with 4 GiB the 1 GiB allowance fits 5.
    const uint64_t perItem = halves * numSamples * (sizeof(double) + sizeof(int16_t)) +
                             (ko_componentsScratch(N, 0, 1)) * sizeof(double) + (uint64_t{1} << 20);
    // The scratch that does not grow with the number of components is counted once and taken off
    // the allowance first.
    const uint64_t shared = ko_componentsScratch(N, threads, 0) * sizeof(double);
    const pf_MemoryLimits limits = pf_memoryLimits();
    // A physical size of 0 means that it is unknown; 1 GiB is then assumed.
    uint64_t allowance = limits.physical != 0 ? limits.physical / 4 : uint64_t{1} << 30;
    if (limits.addressSpaceLimited)
        allowance = std::min(allowance, limits.addressSpaceLeft / 2);
    // These are unsigned, so subtracting a larger shared part would wrap to a huge allowance; it
    // becomes 0 instead.
    allowance = allowance > shared ? allowance - shared : 0;
    // At least one component is taken even if it does not fit. A batch of 0 would keep
    // renderWhole's loop from advancing.
    const uint64_t fit = std::max<uint64_t>(allowance / perItem, 1);
    return static_cast<size_t>(std::min<uint64_t>({fit, kComponentBatch, items}));
}

// A component's sound file as the page's stage writes it, and what its
// writer printed on failure.
struct ComponentFile {
    ko_SoundStream stream;
    bool scaled = false;  // its peak reaches full scale: written whole
    // Written by the one thread handling this component at the time and read after the threads are
    // done, so it needs no atomic.
    bool failed = false;
    std::string text;
};

// The first component that failed tells why.
int failure(const std::vector<ComponentFile>& files, const pl_UnitRun& run, const pl_Audition& a) {
    pl_progressEnd(run.progress);
    // Goes by component order and not by which thread failed first, and prints a single message,
    // so one cause such as a full disk is not repeated for each file.
    for (const ComponentFile& f : files) {
        if (f.failed) {
            pl_print(run.console, "%s", f.text.c_str());
            break;
        }
    }
    return refuse(a, 0, run.console);
}

// The index i counts from 0, while the names count components from 1. The path lies in the
// temporary folder, so nothing appears at the final place before publishing.
std::string componentPath(const pl_Audition& a, const pl_Unit& unit, size_t i) {
    return a.folder.temporary + "/" +
           soundName(componentStem(unit, static_cast<int>(i) + 1).c_str(), a.format);
}

// Passed to appendComponent as its untyped context. It has to outlive the ko_streamComponents
// call, and halves says whether a second channel may be read.
struct StreamSink {
    std::vector<ComponentFile>* files;
    size_t halves;
};

// A stretch of a component: written as level peak writes it while no value
// reaches full scale; once one does, the file goes and the component is
// written whole later.
bool appendComponent(void* context, size_t i, const double* const* halves, size_t count) {
    // Touches only the file of component i, so calls for different components share nothing that
    // changes.
    const StreamSink& sink = *static_cast<const StreamSink*>(context);
    ComponentFile& f = (*sink.files)[i];
    const pl_Console keep{keepText, &f.text};
    const int status = ko_appendSoundStream(
        &f.stream, halves[0], sink.halves > 1 ? halves[1] : nullptr, count, keep, true);
    // Tested before the general failure, because reaching full scale is no error: the component is
    // only put off, and pl_auditionUnit hands it to renderWhole. The stream is dropped here
    // because the whole sound is written under the same name.
    if (status == kStreamReachesFullScale) {
        f.scaled = true;
        ko_dropSoundStream(&f.stream);
        return false;
    }
    if (status != 0) {
        f.failed = true;
        return false;
    }
    return true;
}

// Every component of the unit streamed into its file as its frames are
// rendered (ko_streamComponents); the files of components that reach full
// scale are dropped, marked scaled. Its status.
int streamComponents(const pl_UnitRun& run, const pl_Unit& unit, const pl_RunModels& models,
                     const ko_Progress* progress, std::vector<ComponentFile>* files) {
    // Works in three steps: open the files in parallel, render the components while
    // appendComponent writes their stretches, then pad and finish the files in parallel. A
    // component marked scaled still counts as success.
    const pl_Audition& a = *run.audition;
    const size_t halves = static_cast<size_t>(unit.count);
    const size_t items = files->size();
    const size_t numSamples = static_cast<size_t>(run.source.numSamples);
    const int threads = run.transform.threads;
    AudioStreamBasicDescription d{};
    d.mSampleRate = a.sampleRate;
    d.mChannelsPerFrame = static_cast<uint32_t>(unit.count);
    // Several threads may set this one flag, so it is atomic; the flags in files are each set by a
    // single thread.
    std::atomic<bool> anyFailed{false};
    pf_parallelFor(std::min<int>(threads, static_cast<int>(items)), items, [&](size_t i) {
        ComponentFile& f = (*files)[i];
        const pl_Console keep{keepText, &f.text};
        const std::string path = componentPath(a, unit, i);
        if (ko_openSoundStream(path.c_str(), d, soundOptions(a.format, ko_Level::none), keep,
                               &f.stream) != 0) {
            f.failed = true;
            anyFailed.store(true);
        }
    });
    // Leaves before the costly rendering. Files already opened lie in the temporary folder, which
    // the audition's destructor discards.
    if (anyFailed.load())
        return kStatusFailure;
    const double* signals[2] = {nullptr, nullptr};
    const double* W[2] = {nullptr, nullptr};
    const double* H[2] = {nullptr, nullptr};
    for (size_t h = 0; h < halves; ++h) {
        const int c = unit.first + static_cast<int>(h);
        // The pointer is to the padded signal from its very start; the padding is passed to the
        // overlap-add instead. pl_startAudition differs: it skips the padding itself.
        signals[h] = run.source.signal[c].get();
        W[h] = models.source[c].W.data();
        H[h] = models.source[c].H.data();
    }
    // Frame count and component count come from the unit's first channel, so the models of a
    // linked pair must agree in both.
    const pl_Model& model = models.source[unit.first];
    StreamSink sink{files, halves};
    ko_streamComponents(
        run.transform.setup.get(), run.transform.FFTSize, model.numFrames, run.transform.hopSize,
        unit.count, signals, W, H, model.k, threads,
        ko_OverlapAdd{static_cast<size_t>(run.transform.padding),
                      static_cast<size_t>(run.source.numSamples), run.transform.normalise},
        appendComponent, &sink, progress);
    pf_parallelFor(std::min<int>(threads, static_cast<int>(items)), items, [&](size_t i) {
        ComponentFile& f = (*files)[i];
        // A scaled component's stream has already been dropped and a failed one has nothing to
        // complete, so neither may be padded or finished.
        if (f.scaled || f.failed)
            return;
        const pl_Console keep{keepText, &f.text};
        // Past the overlap-add's end the sound is silent.
        const size_t held = static_cast<size_t>(f.stream.frames);
        // If the stream holds 99800 of 100000 samples, 200 zeros are added, so the file is as long
        // as the frames pageData states for it. Both channels can read the same zeros.
        if (held < numSamples) {
            const std::vector<double> silence(numSamples - held, 0.0);
            if (ko_appendSoundStream(&f.stream, silence.data(), silence.data(), silence.size(),
                                     keep) != 0) {
                f.failed = true;
                return;
            }
        }
        // Comes after the silence, since a finished stream takes no more samples.
        if (ko_finishSoundStream(&f.stream, keep) != 0)
            f.failed = true;
    });
    // Catches failures from the rendering as well as from the loop above, as appendComponent only
    // sets the flag of its file.
    for (ComponentFile& f : *files) {
        if (f.failed)
            return kStatusFailure;
    }
    // A dropped file is gone: its name is free for the whole sound.
    return kStatusOk;
}

// The components listed rendered whole, in batches (componentBatch), and
// written with the peak rule. Its status.
int renderWhole(const pl_UnitRun& run, const pl_Unit& unit, const pl_RunModels& models,
                const std::vector<uint64_t>& which, std::vector<ComponentFile>* files) {
    // The indices in which count components from 0 and must be distinct, since the files are
    // written in parallel. A buffer goes by its place in the batch, a file by the component's own
    // index.
    const pl_Audition& a = *run.audition;
    const size_t halves = static_cast<size_t>(unit.count);
    const size_t items = which.size();
    const size_t numSamples = static_cast<size_t>(run.source.numSamples);
    const int threads = run.transform.threads;
    const size_t batch = componentBatch(items, threads, halves, numSamples, run.transform.FFTSize);
    // Allocated once and used again for each batch. Channel h of batch item i is at i * halves +
    // h, so the second channel of item 2 in a linked unit is buffer 5.
    std::vector<std::unique_ptr<double[]>> owned(batch * halves);
    for (std::unique_ptr<double[]>& buffer : owned)
        buffer = std::make_unique_for_overwrite<double[]>(std::max<size_t>(numSamples, 1));
    for (size_t i0 = 0; i0 < items; i0 += batch) {
        // The last batch may be shorter: 11 components in batches of 8 make 8 and then 3.
        const size_t count = std::min(batch, items - i0);
        // Each half (channel) of the batch through its own model.
        for (size_t h = 0; h < halves; ++h) {
            const int c = unit.first + static_cast<int>(h);
            const pl_Model& model = models.source[c];
            std::vector<double*> outputs(count);
            for (size_t i = 0; i < count; ++i) {
                outputs[i] = owned[i * halves + h].get();
                // The buffers begin uninitialised and later hold the previous batch, scaled by the
                // writer, so they are cleared before each render.
                ko_clear(outputs[i], numSamples, threads);
            }
            ko_renderComponents(run.transform.setup.get(), run.source.signal[c].get(),
                                run.transform.FFTSize, model.numFrames, run.transform.hopSize,
                                model.W.data(), model.H.data(), model.k, which.data() + i0,
                                static_cast<int>(count), threads, outputs.data(),
                                ko_OverlapAdd{static_cast<size_t>(run.transform.padding),
                                              numSamples, run.transform.normalise});
        }
        // Written at once, each file on one thread with its own console.
        std::atomic<bool> anyFailed{false};
        pf_parallelFor(std::min<int>(threads, static_cast<int>(count)), count, [&](size_t i) {
            ComponentFile& f = (*files)[which[i0 + i]];
            const pl_Console keep{keepText, &f.text};
            double* buffers[2] = {owned[i * halves].get(),
                                  halves > 1 ? owned[i * halves + 1].get() : nullptr};
            // Thrown away: pageData puts together the same record from the unit and the source.
            pl_AuditionSound sound;
            const std::string stem = componentStem(unit, static_cast<int>(which[i0 + i]) + 1);
            // The peak rule may scale the buffers in place, which does no harm as they are cleared
            // before their next use.
            if (writeSound(a, stem.c_str(), buffers, unit.count, numSamples, ko_Level::peak, keep,
                           &sound) != 0) {
                f.failed = true;
                anyFailed.store(true);
            }
        });
        // Looked at once the batch's threads are done, so that no further batch is rendered after
        // a failed write.
        if (anyFailed.load())
            return kStatusFailure;
    }
    return kStatusOk;
}
}  // namespace

// ---- The data's parts ------------------------------------------------------

uint8_t pl_auditionLevel(double m, double reference, double rangeDb) {
    // Written as negated comparisons so that NaN also ends here, along with zero and negative
    // values; this keeps the logarithm and the division defined.
    if (!(m > 0.0) || !(reference > 0.0))
        return 0;
    const double level = 20.0 * std::log10(m / reference);
    // Spreads the range evenly over 256 steps. With a range of 60 dB, a value at a tenth of the
    // reference is at -20 dB, giving 256 * 2/3 = 170.67 and so 170. The reference itself gives
    // 256, which the clamp brings to 255; values below the range become 0.
    const double v = std::floor(256.0 * (1.0 + level / rangeDb));
    return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

// Divides the range from fLow to half the sample rate into points bands of equal ratio and gives
// the bins that touch each, end excluded. Neighbouring bands can share a bin, most of all at low
// frequencies where bands are narrower than bins.
std::vector<pl_BinSpan> pl_thumbnailBins(double sampleRate, size_t FFTSize, size_t points) {
    const double binHz = sampleRate / static_cast<double>(FFTSize);
    const double fHigh = sampleRate / 2.0;
    const double fLow = std::min(std::max(40.0, binHz), fHigh / 2.0);
    const double numBins = static_cast<double>(FFTSize / 2 + 1);
    const double P = static_cast<double>(points);
    auto frequencyAt = [&](double height) { return fLow * std::pow(fHigh / fLow, height / P); };
    std::vector<pl_BinSpan> spans(points);
    for (size_t j = 0; j < points; ++j) {
        // The outer edges are taken exactly instead of through pow, whose rounding could move them
        // past the range.
        const double lo = j == 0 ? fLow : frequencyAt(static_cast<double>(j));
        const double hi = j + 1 == points ? fHigh : frequencyAt(static_cast<double>(j + 1));
        // Bin b covers [(b - 1/2) binHz, (b + 1/2) binHz).
        const double b0 = std::clamp(std::floor(lo / binHz - 0.5) + 1.0, 0.0, numBins - 1.0);
        // One past the last bin whose lower edge lies below hi: with bins of 10 Hz and hi = 58,
        // ceil(6.3) = 7, so bin 6, which starts at 55, is the last. The lower clamp leaves at
        // least one bin in a band, and b0 stops at numBins - 1 so that the clamp's limits stay in
        // order.
        const double b1 = std::clamp(std::ceil(hi / binHz + 0.5), b0 + 1.0, numBins);
        spans[j] = {static_cast<uint32_t>(b0), static_cast<uint32_t>(b1)};
    }
    return spans;
}

// W is stored by bin, with component i of bin b at b * columns + i, and H by component, with its
// frames in a row. With H null only number, centroid and shape are computed. Otherwise a first
// pass collects energies and envelopes, and a second sets them against the total and the common
// peak, known only at the end.
std::vector<pl_AuditionComponent> pl_describeComponents(const pl_AuditionFactors& f,
                                                        double sampleRate, size_t FFTSize) {
    const std::vector<pl_BinSpan> bins = pl_thumbnailBins(sampleRate, FFTSize, kShapePoints);
    std::vector<pl_AuditionComponent> out(f.columns);
    std::vector<double> summed(f.numBins);
    std::vector<double> energy(f.columns, 0.0);
    std::vector<double> scale(f.columns, 0.0);  // each shape's peak
    std::vector<double> envelopes;              // pooled, scaled: columns x points
    if (f.H != nullptr)
        envelopes.assign(f.columns * kEnvelopePoints, 0.0);
    double envelopePeak = 0.0;
    for (size_t i = 0; i < f.columns; ++i) {
        pl_AuditionComponent& c = out[i];
        c.number = static_cast<int>(i) + 1;
        // The buffer is shared by the components, so the previous one's sum has to go first.
        std::fill(summed.begin(), summed.end(), 0.0);
        double peak = 0.0, squares = 0.0;
        // Sum, peak and squares run over both halves. A linked component thus has one centroid,
        // and its two shapes are drawn against one peak, which keeps the balance between the
        // channels visible.
        for (size_t h = 0; h < f.halves; ++h) {
            for (size_t b = 0; b < f.numBins; ++b) {
                const double w = f.W[h][b * f.columns + i];
                summed[b] += w;
                peak = std::max(peak, w);
                squares += w * w;
            }
        }
        const double centroid = ko_spectralCentroid(summed.data(), static_cast<int>(f.numBins));
        // The centroid counts bins from 1, hence the subtraction: a centroid of 11 at 44100 Hz
        // with an FFT of 2048 is 10 bins, about 215 Hz.
        c.centroidHz = std::isnan(centroid)
                           ? std::numeric_limits<double>::quiet_NaN()
                           : (centroid - 1.0) * sampleRate / static_cast<double>(FFTSize);
        scale[i] = peak;
        c.shape.assign(f.halves, std::vector<uint8_t>(kShapePoints, 0));
        for (size_t h = 0; h < f.halves; ++h) {
            for (size_t j = 0; j < kShapePoints; ++j) {
                double m = 0.0;
                // The spans were made for FFTSize / 2 + 1 bins, so numBins must be that number, or
                // this would read outside W.
                for (uint32_t b = bins[j].first; b < bins[j].end; ++b)
                    m = std::max(m, f.W[h][b * f.columns + i]);
                c.shape[h][j] = pl_auditionLevel(m, peak, kThumbnailRangeDb);
            }
        }
        if (f.H == nullptr)
            continue;
        const double* row = f.H + i * f.numFrames;
        double hSquares = 0.0;
        for (size_t t = 0; t < f.numFrames; ++t)
            hSquares += row[t] * row[t];
        // The energy of the product of shape and envelope needs no full matrix, as the sum of (w
        // h)^2 is the product of the two sums of squares. Shape (1, 2) and envelope (3, 1) give 5
        // * 10 = 50, the same as 9 + 1 + 36 + 4.
        energy[i] = squares * hSquares;
        for (size_t p = 0; p < kEnvelopePoints; ++p) {
            const Span frames = itemsOfPoint(p, f.numFrames, kEnvelopePoints);
            double m = 0.0;
            // The second bound is for an H without frames, where itemsOfPoint still names frame 0.
            for (size_t t = frames.first; t < frames.end && t < f.numFrames; ++t)
                m = std::max(m, row[t]);
            // The split of scale between W and H is arbitrary, so the envelope is multiplied by
            // the shape's peak. A shape peaking at 4 with envelope 0.5 then equals one peaking at
            // 1 with envelope 2.
            envelopes[i * kEnvelopePoints + p] = m * peak;
            envelopePeak = std::max(envelopePeak, m * peak);
        }
    }
    if (f.H == nullptr)
        return out;
    double total = 0.0;
    for (double e : energy)
        total += e;
    for (size_t i = 0; i < f.columns; ++i) {
        // If the components are silent the total is 0, and the share is set to 0 because the
        // division would give NaN.
        out[i].energyShare = total > 0.0 ? energy[i] / total : 0.0;
        out[i].envelope.resize(kEnvelopePoints);
        for (size_t p = 0; p < kEnvelopePoints; ++p) {
            // Drawn against the loudest envelope of the components described together, so a quiet
            // component also looks quiet beside the others.
            out[i].envelope[p] = pl_auditionLevel(envelopes[i * kEnvelopePoints + p], envelopePeak,
                                                  kThumbnailRangeDb);
        }
    }
    return out;
}

// The largest pooled value, or 0 for an empty or silent panel; pl_auditionLevel answers a
// reference of 0 with level 0.
double pl_panelPeak(const pl_PicturePanel& panel) {
    double peak = 0.0;
    for (double v : panel.peak)
        peak = std::max(peak, v);
    return peak;
}

std::string pl_spectrogramBytes(const pl_PicturePanel& panel, double reference, size_t* columns) {
    const size_t C = panel.columns;
    const size_t n = panel.axes.numFrames;
    // Fewer frames than columns: each frame shows in the columns from
    // ceil(t C / n) on, the first of which is its own.
    const size_t out = n < C ? n : C;
    std::string bytes(panel.axisRows * out, '\0');
    // A logarithm a pixel: rows on the panel's threads (a page's four
    // panels took 13 ms on one).
    const int threads =
        std::clamp(panel.threads, 1, static_cast<int>(std::max<size_t>(panel.axisRows, 1)));
    // Each row writes its own stretch of bytes, which was sized beforehand, so the threads need no
    // lock.
    pf_parallelFor(threads, panel.axisRows, [&](size_t r) {
        const double* row = panel.peak.data() + r * C;
        for (size_t p = 0; p < out; ++p) {
            // Integer division rounded up. With 3 frames in 8 columns, points 0, 1 and 2 read
            // columns 0, 3 and 6, so each frame is sent once instead of being repeated.
            const size_t column = n < C ? (p * C + n - 1) / n : p;
            bytes[r * out + p] = static_cast<char>(
                pl_auditionLevel(row[column], reference, kAuditionSpectrogramRangeDb));
        }
    });
    *columns = out;
    return bytes;
}

std::string pl_base64(std::string_view bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Groups of three are rounded up, so 4 bytes reserve 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The step through unsigned char matters where char is signed: a byte above 127 would
        // otherwise widen with its upper bits set and push the index past the table. The bytes of
        // "Man" give 19, 22, 5 and 46, that is "TWFu".
        const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += kDigits[(v >> 6) & 63];
        out += kDigits[v & 63];
    }
    // One leftover byte gives two digits and "==", two give three digits and "=", so the length
    // stays a multiple of four.
    if (const size_t left = bytes.size() - i; left > 0) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left == 2)
            v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += left == 2 ? kDigits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string pl_escapeAuditionData(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string pl_assembleAuditionPage(std::string_view data) {
    const std::string_view texts[3] = {pl_auditionStyle(), data, pl_auditionScript()};
    std::string_view rest = pl_auditionTemplate();
    std::string page;
    page.reserve(rest.size() + texts[0].size() + data.size() + texts[2].size());
    // The build checked that each marker stands once, in order.
    for (size_t m = 0; m < 3; ++m) {
        // Only the template is searched. The inserted text goes straight to the page, so a marker
        // that happens to stand in the data is left as it is.
        const size_t at = rest.find(kMarkers[m]);
        page.append(rest.substr(0, at));
        page.append(texts[m]);
        rest.remove_prefix(at + std::strlen(kMarkers[m]));
    }
    page.append(rest);
    return page;
}

// ---- The folder ------------------------------------------------------------

int pl_checkAuditionFolder(const char* path, std::string* entry) {
    // Returns 0 when a page may be put at path, an errno value when the file system stands in the
    // way, or kNotAuditionFolder with *entry naming the first entry that does not belong. *entry
    // is set in that last case only. It changes nothing on disk.
    std::string target;
    if (int reason = pf_writtenPath(trimmed(path).c_str(), &target); reason != 0)
        return reason;
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return errno;
        return pf_checkFolderWritable(target.c_str());
    }
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    // Replaced by a rename in its folder, its old files removed.
    if (int reason = pf_checkFolderWritable(folderOf(target).c_str()); reason != 0)
        return reason;
    // Removing the old page's files needs both write and search permission on the folder itself,
    // not only on its parent.
    if (::access(target.c_str(), W_OK | X_OK) != 0)
        return errno;
    // The folder itself is checked first, then its sounds folder; a page folder without sounds is
    // accepted, as is an empty one.
    for (const bool sounds : {false, true}) {
        const std::string folder = sounds ? target + "/sounds" : target;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
        if (!dir) {
            if (sounds && errno == ENOENT)
                break;
            return errno;
        }
        while (const dirent* d = ::readdir(dir.get())) {
            const std::string name = d->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat e;
            const std::string full = folder + "/" + name;
            // lstat does not follow links, so a symbolic link counts as neither file nor folder
            // and makes the check refuse, even if it bears a page's name.
            const bool regular = ::lstat(full.c_str(), &e) == 0 && S_ISREG(e.st_mode);
            const bool folderEntry = ::lstat(full.c_str(), &e) == 0 && S_ISDIR(e.st_mode);
            const bool fits =
                sounds ? regular && isPageSound(name)
                       : (name == "index.html" && regular) || (name == "sounds" && folderEntry);
            if (!fits) {
                *entry = sounds ? "sounds/" + name : name;
                return kNotAuditionFolder;
            }
        }
        // Only sounds is tested here, as the folder above it was tested before the loop.
        if (sounds && ::access(folder.c_str(), W_OK | X_OK) != 0)
            return errno;
    }
    return 0;
}

// ---- The stage -------------------------------------------------------------

pl_Audition::~pl_Audition() {
    // A run that ends before pl_writeAudition has published gives up its temporary folder here, so
    // the stages can simply return on failure.
    pf_discardNewFolder(&folder);
}

int pl_startAudition(const pl_Settings& s, const pl_RunInputs& in, const pl_Transform& transform,
                     int rendered, pl_RunLog* log, const pl_Console& console, pl_Audition* a) {
    // Leaves a->path unset, which is what the later stages test before they do anything.
    if (s.options.audition == nullptr)
        return kStatusOk;
    const pl_StageScope stage(log, pl_Stage::writing);
    a->path = s.options.audition;
    const pl_Source& source = in.source;
    a->sampleRate = source.description.mSampleRate;
    a->geometry = in.geometry;
    a->padding = source.padding.front;
    a->numChannels = source.numChannels;
    a->hasTarget = in.xsynth;
    a->targetChannels = in.xsynth ? in.target.numChannels : 0;

    // Every sound at 16 bits: the source, the outputs and k components per
    // channel, and the target.
    const uint64_t frames = static_cast<uint64_t>(source.numSamples);
    const uint64_t channels = static_cast<uint64_t>(source.numChannels);
    // With 10,000,000 stereo frames, one output and k = 20 this is 10,000,000 * 2 * 22 = 440
    // million samples, or 880 MB at two bytes each. Counted in 64 bits, as such products soon
    // outgrow 32.
    uint64_t samples =
        frames * channels * (1 + static_cast<uint64_t>(rendered) + static_cast<uint64_t>(s.k));
    if (in.xsynth)
        samples += static_cast<uint64_t>(in.target.numSamples) * a->targetChannels;
    // One choice for the sounds written here; files taken as they stand keep their own container.
    a->format = 2 * samples <= kAuditionWaveBytes ? ko_FileFormat::wav : ko_FileFormat::flac;

    if (int reason = pf_createNewFolder(a->path, &a->folder); reason != 0)
        return refuse(*a, reason, console);
    // The writers only add a file name to this path, so the folder has to exist before the first
    // sound.
    if (::mkdir((a->folder.temporary + "/sounds").c_str(), 0777) != 0)
        return refuse(*a, errno, console);

    const pl_PictureAxes axes{a->sampleRate, static_cast<size_t>(in.geometry.FFTSize),
                              static_cast<size_t>(in.geometry.hopSize),
                              static_cast<size_t>(in.geometry.numFrames), 1};
    const size_t front = static_cast<size_t>(source.padding.front);
    const double* signals[2] = {nullptr, nullptr};
    for (int c = 0; c < a->numChannels; ++c) {
        // Pooled by the analysis, from the spectrogram it makes anyway.
        a->sourcePanels[c] = pl_picturePanel(axes, transform.threads);
        // The stored signal begins with the front padding, which numSamples does not count;
        // skipping it makes the sound start at the first real sample.
        signals[c] = source.signal[c].get() + front;
    }
    if (int status = writeInput(*a, "source", s.soundFilePath, signals, a->numChannels,
                                static_cast<size_t>(frames), console, &a->source);
        status != 0) {
        return refuse(*a, 0, console);
    }
    if (!in.xsynth)
        return kStatusOk;
    const size_t targetFront = static_cast<size_t>(in.target.padding.front);
    const double* targets[2] = {
        in.target.signal[0].get() + targetFront,
        a->targetChannels > 1 ? in.target.signal[1].get() + targetFront : nullptr};
    if (int status = writeInput(*a, "target", s.targetFilePath, targets, a->targetChannels,
                                static_cast<size_t>(in.target.numSamples), console, &a->target);
        status != 0) {
        return refuse(*a, 0, console);
    }
    return kStatusOk;
}

pl_PicturePanel* pl_auditionSourcePanel(pl_Audition* a, int c) {
    // Null means that there is nothing to pool for this channel, so callers must test it.
    // Otherwise the pointer leads into the audition and is valid only as long as that lives.
    if (a == nullptr || a->path == nullptr || c < 0 || c >= a->numChannels)
        return nullptr;
    return &a->sourcePanels[c];
}

int pl_auditionUnit(const pl_UnitRun& run, const pl_Unit& unit, const pl_RunModels& models) {
    pl_Audition* a = run.audition;
    if (a == nullptr || a->path == nullptr)
        return kStatusOk;
    const pl_StageScope stage(run.log, pl_Stage::rendering);
    // The picture's panels took the analysis's spectrograms.
    for (int c = unit.first; c < unit.first + unit.count; ++c) {
        // Null when the picture has no panel for the channel; the audition's own panel, handed out
        // by pl_auditionSourcePanel, is then kept.
        if (const pl_PicturePanel* panel = pl_pictureSourcePanel(run.picture, c); panel != nullptr)
            a->sourcePanels[c] = *panel;
    }
    const pl_Model& first = models.source[unit.first];
    const size_t halves = static_cast<size_t>(unit.count);
    const size_t FFTSize = static_cast<size_t>(run.transform.FFTSize);

    pl_AuditionUnit described;
    for (int c = unit.first; c < unit.first + unit.count; ++c)
        described.channels.push_back(c + 1);
    pl_AuditionFactors factors;
    for (size_t h = 0; h < halves; ++h)
        factors.W[h] = models.source[unit.first + static_cast<int>(h)].W.data();
    factors.halves = halves;
    factors.numBins = static_cast<size_t>(first.numBins);
    factors.columns = static_cast<size_t>(first.k);
    // For a linked unit the first channel's envelopes describe both halves.
    factors.H = first.H.data();
    factors.numFrames = static_cast<size_t>(first.numFrames);
    described.components = pl_describeComponents(factors, a->sampleRate, FFTSize);
    if (run.target != nullptr) {
        // The shapes the unit's plans count: a stereo target's halves for a
        // linked unit, else the target's analysis for the unit's channel.
        const bool linked = unit.count == 2 && run.target->numChannels == 2;
        const pl_Model& target = models.target[unit.first];
        // H is not set, so pl_describeComponents gives shapes and centroids without energy or
        // envelope.
        pl_AuditionFactors shapes;
        shapes.W[0] = target.W.data();
        shapes.W[1] = linked ? models.target[1].W.data() : nullptr;
        shapes.halves = linked ? 2 : 1;
        shapes.numBins = static_cast<size_t>(target.numBins);
        shapes.columns = static_cast<size_t>(target.k);
        described.crossed = true;
        described.targetShapes = pl_describeComponents(shapes, a->sampleRate, FFTSize);
    }
    a->units.push_back(std::move(described));

    // Every component alone: its shape with its own envelope through the
    // soft mask, each channel with its own half.
    pl_printLine(run.console, "---");
    const int printed =
        unit.count == 2
            ? pl_print(run.console, "%s", "Writing audition sounds (channels 1 and 2 linked)...")
            : pl_print(run.console, "Writing audition sounds (channel %d)...", unit.first + 1);
    pl_progressBegin(run.progress, printed > 0 ? static_cast<size_t>(printed) : 0, 1);
    const ko_Progress* progress = pl_progressNextPart(run.progress);
    const size_t items = static_cast<size_t>(first.k);
    std::vector<ComponentFile> files(items);
    // Streaming needs a positive hop; otherwise each component goes through renderWhole.
    const bool streamed = run.transform.hopSize > 0;
    if (streamed && streamComponents(run, unit, models, progress, &files) != 0)
        return failure(files, run, *a);
    // The components whose peak rule scales them (their whole sound
    // decides how), or all of them for a hop the stream does not take.
    std::vector<uint64_t> whole;
    // Ascending and without repeats, as renderWhole's parallel writes need.
    for (size_t i = 0; i < items; ++i) {
        if (!streamed || files[i].scaled)
            whole.push_back(i);
    }
    if (!whole.empty() && renderWhole(run, unit, models, whole, &files) != 0)
        return failure(files, run, *a);
    pl_progressEnd(run.progress);
    pl_printLine(run.console, "done.");
    return kStatusOk;
}

// Has to be called for an output before pl_auditionOutputWritten, which completes the entry added
// last.
void pl_auditionOutputRendered(pl_Audition* a, const pl_VariationRecord& record,
                               const pl_Transform& transform,
                               const std::unique_ptr<double[]> (&output)[2], size_t numSamples) {
    if (a == nullptr || a->path == nullptr)
        return;
    a->outputs.emplace_back();
    pl_AuditionOutput& out = a->outputs.back();
    out.variation = record.variation;
    out.output = record.output;
    // The entry was added first, so later outputs still get their sound and place in the list,
    // only without panels.
    if (a->outputs.size() > kAuditionSpectrogramVariations)
        return;
    const pl_PictureAxes axes{a->sampleRate, static_cast<size_t>(a->geometry.FFTSize),
                              static_cast<size_t>(a->geometry.hopSize),
                              static_cast<size_t>(a->geometry.numFrames), 1};
    for (int c = 0; c < a->numChannels; ++c) {
        out.panels[c] = pl_picturePanel(axes, transform.threads);
        pl_poolSignal(out.panels[c], transform, output[c].get(), numSamples);
    }
    // Set once the panels are filled; pageData reads them only where this is true.
    out.pooled = true;
}

int pl_auditionOutputWritten(pl_Audition* a, const std::unique_ptr<double[]> (&output)[2],
                             size_t numSamples, const pl_Console& console) {
    if (a == nullptr || a->path == nullptr)
        return kStatusOk;
    pl_AuditionOutput& out = a->outputs.back();
    // Numbered by place in the list from 1, so outputs that share a variation number still get
    // different files.
    const std::string stem = "output_" + std::to_string(a->outputs.size());
    // The output file itself where a browser plays it (it holds these
    // values, or at 24 bits or dithered what the run made of them).
    ko_FileFormat format = a->format;
    // An output sent to standard output is refused by this test and is written out below from the
    // samples.
    if (playedAsItStands(out.output.c_str(), numSamples, a->numChannels, &format)) {
        if (takeSound(*a, stem.c_str(), out.output.c_str(), format, numSamples, a->numChannels,
                      true, console, &out.audio) != 0) {
            return refuse(*a, 0, console);
        }
        return kStatusOk;
    }
    // The second pointer is taken only for two channels, matching the count given to writeSound.
    double* channels[2] = {output[0].get(), a->numChannels > 1 ? output[1].get() : nullptr};
    // Level none: the values as the level step left them, not changed.
    if (int status = writeSound(*a, stem.c_str(), channels, a->numChannels, numSamples,
                                ko_Level::none, console, &out.audio);
        status != 0) {
        return refuse(*a, 0, console);
    }
    return kStatusOk;
}

int pl_writeAudition(pl_Audition* a, const pl_AuditionFacts& facts, pl_RunLog* log,
                     const pl_Console& console) {
    if (a == nullptr || a->path == nullptr)
        return kStatusOk;
    const pl_StageScope stage(log, pl_Stage::writing);
    pl_printLine(console, "---");
    pl_print(console, "Writing audition page to: %s...", a->path);
    // File names can hold bytes that are not valid UTF-8. The replace handler puts a substitute
    // character for them, where the default would throw and lose the page at the end of the run.
    const std::string data =
        pageData(*a, facts).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Only the data is escaped, and before assembly; escaping the finished page would destroy its
    // own tags.
    const std::string page = pl_assembleAuditionPage(pl_escapeAuditionData(data));
    const std::string index = a->folder.temporary + "/index.html";
    if (int reason = pf_writeFolderFile(index.c_str(), page.data(), page.size()); reason != 0)
        return refuse(*a, reason, console);
    // What is there now must still be a page's (or nothing), to be replaced.
    std::string entry;
    // Checked as late as possible, since files may have been put there while the run was working.
    // Publishing happens only if the check gives 0.
    int reason = pl_checkAuditionFolder(a->path, &entry);
    if (reason == 0)
        reason = pf_publishNewFolder(&a->folder);
    if (reason != 0) {
        // This value is no errno, so it gets a message of its own, naming the entry that the check
        // set.
        if (reason == kNotAuditionFolder) {
            pl_print(console,
                     "Error: --audition %s holds %s, which is not an audition page's file.\n",
                     a->path, entry.c_str());
            return kStatusFailure;
        }
        return refuse(*a, reason, console);
    }
    pl_printLine(console, "done.");
    return kStatusOk;
}
