/*
 * Runs sound analysis, planning and rendering behind a C interface whose state lives in a handle.
 * A sound is set or read into the handle, prepare copies it and sets up the transform, and
 * factorise or a loaded record fills the models; a plan then pairs shapes with envelopes, and
 * renderChannels turns the pairs into samples. The analysed flag guards that order: setting a
 * sound or starting a new analysis clears it, and plans, factors and rendering are refused until
 * it is set again. Work on a handle goes through a pl_ApiCall, which leaves the reason for a
 * failure in the handle's message.
 */
#include "pl_library.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ko_nmf.h"
#include "ko_wavio.h"
#include "pf_warmup.h"
#include "pl_budget.h"
#include "pl_choice.h"
#include "pl_driver.h"
#include "pl_geometry.h"
#include "pl_link.h"
#include "pl_optionTable.h"
#include "pl_output.h"
#include "pl_render.h"
#include "pl_variations.h"
#include "status.h"

namespace {

// ---- Statuses and checks ------------------------------------------------

// The run's statuses as the library's.
int libraryStatus(int status) {
    // Only these three results come out of here, so a caller's mistake, a cancel or a failed
    // allocation keeps a status of its own and is never confused with a failure of the run.
    switch (status) {
        case kStatusOk:
            return PLOMERT_OK;
        case kStatusTooLong:
            return PLOMERT_TOO_LONG;
        default:
            return PLOMERT_ERROR;
    }
}

// Runs body, turning a failed allocation into PLOMERT_NO_MEMORY with the
// tool's message.
template <class Body>
int guarded(pl_ApiCall& call, Body&& body) {
    // call is made outside body, so it is still there to take the message once an allocation deep
    // in the work has failed. The unwinding frees body's locals first, such as output buffers and
    // half-made plans.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return call.refuse(PLOMERT_NO_MEMORY, "Error: out of memory.");
    }
}

// The command line's range message of a letter's row ("Error: parameter k
// not valid (range: 1-1000).") when value is outside the row's range.
bool inRowRange(char letter, double value, pl_ApiCall& call) {
    // letter must have a row in the option table, as row is used straight away. Both ends of the
    // range are accepted.
    const pl_OptionRow* row = pl_findShortOption(letter);
    if (!std::isnan(value) && value >= row->low && value <= row->high)
        return true;
    char text[96];
    std::snprintf(text, sizeof text, "Error: parameter %c not valid (range: %g-%g).", letter,
                  row->low, row->high);
    call.refuse(PLOMERT_INVALID, text);
    return false;
}

// The index of name among a choice row's names, or -1 after the command
// line's message.
int choiceOf(const char* option, const char* name, pl_ApiCall& call) {
    const pl_OptionRow* row = pl_findLongOption(option);
    // A null name skips the search and falls through to the message, as an unknown name does. The
    // list of choices ends with a null pointer.
    for (int i = 0; name != nullptr && row->choices[i] != nullptr; ++i) {
        if (std::strcmp(name, row->choices[i]) == 0)
            return i;
    }
    std::string text = std::string("Error: option --") + option + " takes ";
    // The last name is joined with "or" and those between with commas: names a, b and c give
    // "takes a, b or c", two names give "takes a or b".
    for (int i = 0; row->choices[i] != nullptr; ++i)
        text += std::string(i == 0                           ? ""
                            : row->choices[i + 1] == nullptr ? " or "
                                                             : ", ") +
                row->choices[i];
    call.refuse(PLOMERT_INVALID, text + ".");
    return -1;
}

// The run's settings from the library's; false after the message of the
// first that is refused.
bool takeSettings(const plomert_settings& in, pl_ApiCall& call, pl_Settings* s) {
    *s = pl_defaultSettings();
    // The tests stop at the first refusal. A second message would become the last line printed,
    // and fail would then report that one in place of the first.
    if (!inRowRange('k', in.k, call) || !inRowRange('c', in.c, call) ||
        !inRowRange('f', in.factor, call) || !inRowRange('v', in.overlap, call))
        return false;
    const pl_OperationRow* op =
        in.operation != nullptr ? pl_findOperationRow(in.operation) : nullptr;
    if (op == nullptr) {
        call.refuse(PLOMERT_INVALID, "Error: wrong operation name.");
        return false;
    }
    // Written as a negated range so that both ends, 0 and 1024, are accepted and a negative count
    // is refused before it can reach the run.
    if (!(in.threads >= 0 && in.threads <= 1024)) {
        call.refuse(PLOMERT_INVALID,
                    "Error: option --threads takes a whole number from 0 to 1024.");
        return false;
    }
    if (in.bits != 16 && in.bits != 24) {
        call.refuse(PLOMERT_INVALID, "Error: option --bits takes 16 or 24.");
        return false;
    }
    const int level = choiceOf("level", in.level, call);
    // A refused level makes format -1 without looking at in.format, so one test below covers both
    // and only one message is printed.
    const int format = level < 0 ? -1 : choiceOf("format", in.format, call);
    if (format < 0)
        return false;
    // Nothing is taken over until the checks above have passed. Before this point *s holds only
    // the defaults.
    s->k = in.k;
    s->kTarget = in.c;
    s->windowLength = static_cast<float>(in.window);
    s->overlapFactor = in.overlap;
    s->myOperation = op->op;
    s->injectiveXsynth = op->injective;
    s->constrainedScrambleFactor = in.factor;
    pl_Options& o = s->options;
    // Set whatever the value of the seed, so a seed of 0 counts as given like any other.
    o.seeded = true;
    o.seed = in.seed;
    o.stereoLink = in.stereo_link != 0;
    o.pad = in.pad != 0;
    o.olaNormalise = in.ola_normalise != 0;
    o.threads = in.threads;
    o.anyPcm = in.any_pcm != 0;
    o.bits = in.bits;
    // The index among the row's names is used as the enum value, so the order of names in the
    // option table must match the order of pl_Level, and below that of pl_Format.
    // plomert_settings_init relies on the same match in the other direction.
    o.level = static_cast<pl_Level>(level);
    o.dither = in.dither != 0;
    o.format = static_cast<pl_Format>(format);
    // Progress goes to the caller's callback through Watch, not to the console.
    o.progress = pl_Progress::never;
    return true;
}

// The result refers either to the caller's struct or to *defaults, which is filled only when
// settings is null. The caller must keep defaults alive as long as it uses the result.
const plomert_settings& orDefaults(const plomert_settings* settings, plomert_settings* defaults) {
    if (settings != nullptr)
        return *settings;
    plomert_settings_init(defaults);
    return *defaults;
}

// ---- Progress and cancellation ------------------------------------------

// What a long call watches: the caller's flag and callback. Reports come
// from the calling thread (the team's first thread); once cancelled, the
// call stops at its next step.
struct Watch {
    // May be null, as rendering accepts a call without settings; there is then no callback and no
    // flag to look at.
    const plomert_settings* settings = nullptr;
    int stage = 0;
    int channel = 0;
    // Goes from false to true only. A new Watch is made for each analysis or rendering, so one
    // cancelled call does not stop the next.
    std::atomic<bool> cancelled{false};
    // Holds this Watch's own address. The atomic member keeps a Watch from being copied or moved,
    // so the address stays right.
    ko_Progress report{&Watch::heard, this};

    // Looks at the caller's flag each time and remembers a cancel, so clearing the flag afterwards
    // does not bring the call back.
    bool stop() {
        if (settings != nullptr && settings->cancel != nullptr && *settings->cancel != 0)
            cancelled = true;
        return cancelled;
    }
    // Starts a stage; false when the call is to stop.
    bool begin(int newStage, int newChannel) {
        // Stage and channel are stored before hear, which passes them to the callback. The report
        // of 0.0 lets the callback stop the call before any of the stage's work is done.
        stage = newStage;
        channel = newChannel;
        hear(0.0);
        return !stop();
    }
    void hear(double fraction) {
        // cancelled is tested before the callback is called, so a callback that has answered
        // non-zero is not called again. The order of the && terms matters for this.
        if (settings != nullptr && settings->progress != nullptr && !cancelled &&
            settings->progress(settings->progress_context, stage, channel, fraction) != 0)
            cancelled = true;
        // A report is also the moment to look at the caller's flag, so that a cancel set during a
        // long stage is noted.
        stop();
    }
    const ko_Progress* progress() {
        // Without a callback the null result means that no reports are made, and the flag is
        // looked at only by begin and stop, around the stages.
        return settings != nullptr && settings->progress != nullptr ? &report : nullptr;
    }
    static void heard(void* context, size_t done, size_t total) {
        // 25 of 100 steps give 0.25. A total of 0 is reported as 1.0, finished, which also avoids
        // dividing by zero. Nothing is returned to the reporter, so callers test stop when the
        // stage has returned.
        static_cast<Watch*>(context)->hear(
            total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0);
    }
};

int cancelled(pl_ApiCall& call) {
    return call.refuse(PLOMERT_CANCELLED, "Error: cancelled.");
}

// ---- Sounds ---------------------------------------------------------------

SignalBuffer allocSignal(size_t n) {
    // At least one sample is asked for: malloc may answer null for 0 bytes, and an empty sound
    // would then look like a failed allocation. The samples are not cleared; whoever asks for the
    // buffer fills it.
    SignalBuffer b(static_cast<double*>(std::malloc(sizeof(double) * std::max<size_t>(n, 1))));
    if (!b)
        throw std::bad_alloc();
    return b;
}

SignalBuffer copyOf(const double* x, size_t n) {
    SignalBuffer b = allocSignal(n);
    std::copy_n(x, n, b.get());
    return b;
}

// A sound from interleaved samples, as the reader gives a file: its first
// two channels, a stereo output for more (with the reader's warning).
template <class Sample>
int setSound(pl_ApiCall& call, const Sample* samples, size_t frames, int channels, double rate,
             pl_ApiSound* sound) {
    // A null buffer is accepted when there are no frames, since nothing is read from it.
    if ((samples == nullptr && frames > 0) || channels < 1 || channels > 1024)
        return call.refuse(PLOMERT_INVALID,
                           "Error: the samples need a buffer and 1 to 1024 channels.");
    // The negated form also refuses NaN, for which both comparisons are false.
    if (!(rate >= 1.0 && rate <= 2147483647.0))
        return call.refuse(PLOMERT_INVALID, "Error: the sample rate must be 1 Hz or more.");
    // Exactly 600 seconds is accepted: at 44100 Hz that is 26460000 frames, and one frame more is
    // refused. The rate was checked first, so the division is by 1 or more.
    if (static_cast<double>(frames) / rate > 600.0)
        return call.refuse(PLOMERT_TOO_LONG, "Error: maximum file length allowed is 600 seconds.");
    // numSamples is an int. The limit in seconds does not cover this at high rates: at 10000000 Hz
    // it would let 6000000000 frames through, more than the 2147483647 that fit.
    if (frames > static_cast<size_t>(INT32_MAX))
        return call.refuse(PLOMERT_INVALID, "Error: sound file has too many frames.");
    const size_t c = static_cast<size_t>(channels);
    const size_t kept = std::min<size_t>(c, 2);
    // Built aside and moved into *sound only at the end, so a refused call, or one that runs out
    // of memory, leaves the sound set before as it was.
    pl_ApiSound s;
    for (size_t ch = 0; ch < kept; ++ch) {
        s.signal[ch] = allocSignal(frames);
        for (size_t f = 0; f < frames; ++f) {
            // Frames are laid out one after another: with 5 channels, frame 3 of channel 1 is
            // sample 3 * 5 + 1 = 16. The channels that are not kept are skipped, and their values
            // are not checked.
            const double v = static_cast<double>(samples[f * c + ch]);
            if (!std::isfinite(v))
                return call.refuse(
                    PLOMERT_INVALID,
                    "Error: the sound file holds samples that are not finite numbers.");
            s.signal[ch][f] = v;
        }
    }
    s.set = true;
    s.numSamples = static_cast<int>(frames);
    s.numChannels = static_cast<int>(kept);
    AudioStreamBasicDescription& d = s.description;
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = static_cast<uint32_t>(c);
    // The samples come without a file format, so they are described as 16-bit linear PCM: 2 bytes
    // a sample, and with one frame in a packet the bytes per packet equal the bytes per frame.
    // Stereo gives 4.
    d.mBitsPerChannel = 16;
    d.mBytesPerFrame = 2 * static_cast<uint32_t>(c);
    d.mBytesPerPacket = d.mBytesPerFrame;
    s.outputDescription = d;
    if (c > 2) {
        pl_print(call.console(),
                 "Warning: source has %d channels; only the first two are processed.\n", channels);
        // description keeps the count the caller gave; only the output is brought down to two
        // channels, 2 * 2 = 4 bytes a frame.
        s.outputDescription.mChannelsPerFrame = 2;
        s.outputDescription.mBytesPerFrame = 4;
        s.outputDescription.mBytesPerPacket = 4;
    }
    // prepare puts this name into the analysis record where a sound that was read has its path.
    s.name = "samples";
    *sound = std::move(s);
    return PLOMERT_OK;
}

int readSound(pl_ApiCall& call, const char* path, const plomert_settings* settings, bool target,
              pl_ApiSound* sound) {
    if (path == nullptr)
        return call.refuse(PLOMERT_INVALID, "Error: no file name.");
    ko_ReadOptions options;
    // any_pcm is the only setting that reading looks at; null settings leave it off.
    options.anyPcm = settings != nullptr && settings->any_pcm != 0;
    pl_Source read;
    const int status = pl_readSource(path, options, call.console(), &read);
    if (status != 0)
        return call.fail(libraryStatus(status));
    // A target keeps its first two channels as they are (the run's own
    // reader takes them so), without the source's warning for more.
    pl_ApiSound s;
    s.set = true;
    s.signal[0] = std::move(read.signal[0]);
    s.signal[1] = std::move(read.signal[1]);
    s.numSamples = read.numSamples;
    // A target's count comes from the buffers that were filled, not from the reader's count: a
    // second buffer means stereo.
    s.numChannels = target ? (s.signal[1] ? 2 : 1) : read.numChannels;
    s.description = read.description;
    s.outputDescription = read.outputDescription;
    s.name = path;
    *sound = std::move(s);
    return PLOMERT_OK;
}

void copySound(const pl_ApiSound& from, SignalBuffer (&signal)[2], int channels) {
    // Copies are made because the analysis pads its signals and later drops the target's. The
    // handle's own sounds stay as they were set, so the next analysis can start from them with
    // other settings.
    for (int c = 0; c < channels; ++c)
        signal[c] = copyOf(from.signal[c].get(), static_cast<size_t>(from.numSamples));
}

// ---- Analysis -------------------------------------------------------------

// The inputs of an analysis with settings s, checked and padded, with the
// transform, as a run prepares them (pl_readInputs, pl_budgetInputs,
// pl_padInputs, pl_setUpTransform), the sounds taken from the handle.
int prepare(plomert_handle* h, const pl_Settings& s, pl_ApiCall& call) {
    const pl_Console& console = call.console();
    if (!h->source.set)
        return call.refuse(PLOMERT_INVALID, "Error: no source is set.");
    // From here the former analysis is gone. A failure further down leaves the handle with no
    // analysis, rather than with old models beside new inputs.
    h->analysed = false;
    h->in = pl_RunInputs{};
    h->models = pl_RunModels{};
    pl_RunInputs& in = h->in;
    pl_Source& source = in.source;
    copySound(h->source, source.signal, h->source.numChannels);
    source.numSamples = h->source.numSamples;
    source.numChannels = h->source.numChannels;
    source.description = h->source.description;
    source.outputDescription = h->source.outputDescription;
    // Linking needs two channels. A mono source goes on unlinked with a warning instead of being
    // refused.
    in.linked = s.options.stereoLink && source.numChannels == 2;
    if (s.options.stereoLink && !in.linked)
        pl_printLine(console, "Warning: the source is mono; --stereo-link is ignored.");
    pl_Geometry& g = in.geometry;
    g = pl_computeGeometry(s.windowLength, s.overlapFactor, source.description.mSampleRate,
                           source.numSamples);
    if (int status = pl_checkWindow(g, console); status != 0)
        return call.fail(libraryStatus(status));
    // The operation alone decides whether the target is used; a target set on the handle is passed
    // over by an operation that needs none.
    in.xsynth = pl_operationNeedsTarget(s.myOperation);
    pl_Target& target = in.target;
    if (in.xsynth) {
        if (!h->target.set)
            return call.refuse(PLOMERT_ERROR,
                               "Error: cross-synthesis requires a target sound file (option -t).");
        // One transform serves both sounds, so a bin stands for the same frequency in both only
        // when their rates are equal.
        if (!(h->target.description.mSampleRate == source.description.mSampleRate))
            return call.refuse(
                PLOMERT_ERROR,
                "Error: sampling rate of source and target signal have to be the same.");
        copySound(h->target, target.signal, h->target.numChannels);
        target.numSamples = h->target.numSamples;
        target.numChannels = h->target.numChannels;
        if (source.numChannels == 2 && target.numChannels < 2) {
            pl_printLine(console,
                         "Warning: target is mono; its channel is used for both source channels.");
            // The second buffer is filled, but target.numChannels stays 1. factorise,
            // analyzeTarget and plomert_make_plan read that 1 to tell a doubled mono target from a
            // true stereo one.
            target.signal[1] =
                copyOf(target.signal[0].get(), static_cast<size_t>(target.numSamples));
        }
    }
    if (int status =
            pl_checkFrames(g.numFrames, g, s.overlapFactor, source.numSamples, "source", console);
        status != 0)
        return call.fail(libraryStatus(status));
    // Without cross-synthesis there is no target to count, and targetFrames stays 0.
    in.targetFrames =
        in.xsynth ? pl_numFrames(target.numSamples, g.hopSize, s.overlapFactor, g.FFTSize) : 0;
    if (in.xsynth) {
        if (int status = pl_checkFrames(in.targetFrames, g, s.overlapFactor, target.numSamples,
                                        "target", console);
            status != 0)
            return call.fail(libraryStatus(status));
    }
    // Padding is only planned here, because it changes the frame counts. Those must be stored in
    // in before pl_budgetInputs reads them; the signals themselves are handed to pl_padInputs once
    // the budget has been accepted.
    if (s.options.pad) {
        if (int status = pl_planPadding(g, &source, in.xsynth ? &target : nullptr, console);
            status != 0)
            return call.fail(libraryStatus(status));
        g.numFrames = source.padding.numFrames;
        in.targetFrames = target.padding.numFrames;
    }
    pl_RunThreads threads;
    if (int status = pl_budgetInputs(s, in, console, &threads); status != 0)
        return call.fail(libraryStatus(status));
    if (int status = pl_padInputs(&source, in.xsynth ? &target : nullptr, console); status != 0)
        return call.fail(libraryStatus(status));
    // Fresh objects take the place of the former transform and tables, so nothing from an analysis
    // with another window is carried over. The thread count comes from the budget above, not
    // straight from the settings.
    h->transform = pl_Transform{};
    h->mfcc = pl_MfccTables{};
    if (int status = pl_setUpTransform(s, in, threads.threads, console, &h->transform, &h->mfcc);
        status != 0)
        return call.fail(libraryStatus(status));
    h->settings = s;
    h->seed = s.options.seed;
    // The units decide the rest of the work: factorise and renderChannels walk them in this order,
    // and a plan must hold one entry for each. A linked pair of channels is one unit with count 2.
    h->units = pl_units(source.numChannels, in.linked);
    // The record names the sounds as they were set or read.
    pl_Settings named = s;
    // A separate copy, because its two paths point into the handle's name strings. In h->settings
    // they would be left dangling when another sound is set.
    named.soundFilePath = h->source.name.c_str();
    named.targetFilePath = h->target.name.c_str();
    h->meta = pl_describeAnalysis(named, in, h->seed);
    return PLOMERT_OK;
}

unsigned number(int n) {
    return static_cast<unsigned>(n);
}

void printAnalyzing(const pl_Console& console, const char* what, const pl_Unit& unit, int k) {
    // The text ends in "..." without a line end, which the console takes as a stage text: "done."
    // follows it on the same line, and an error there is reported without it. Channels are shown
    // from 1, so unit.first 0 prints as channel 1.
    if (unit.count == 2)
        pl_print(console, "Analyzing %s sound (channels 1 and 2 linked) with k=%u...", what,
                 number(k));
    else
        pl_print(console, "Analyzing %s sound (channel %u) with k=%u...", what,
                 number(unit.first + 1), number(k));
}

// The unit's target analysis, as the run's unit stage makes it: a linked
// unit's stereo target linked, a mono one serving both channels.
void analyzeTarget(plomert_handle* h, const pl_Unit& unit, const ko_Progress* progress) {
    const pl_Settings& s = h->settings;
    pl_Target& t = h->in.target;
    // Both sides must be stereo and linked. A linked source with a mono target takes the other
    // branch, with one analysis of the single channel.
    const bool linked = unit.count == 2 && t.numChannels == 2;
    if (linked) {
        const double* const signals[2] = {t.signal[0].get(), t.signal[1].get()};
        pl_analyzeLinked(h->transform, signals, h->in.targetFrames, s.kTarget, h->random,
                         h->models.target, progress);
    } else {
        pl_analyzeChannel(h->transform, t.signal[unit.first].get(), h->in.targetFrames, s.kTarget,
                          h->random, &h->models.target[unit.first], {progress, nullptr});
        // The mono target's model is copied, not analysed a second time, so the random numbers are
        // drawn once. Without linking, the two channels are separate units, and each analyses its
        // own copy of the signal with draws of its own.
        if (unit.count == 2)
            h->models.target[1] = h->models.target[0];
    }
}

// Every unit analysed in the run's order of draws: a unit's source, its
// target, then the draws of its plan of the settings' operation before the
// next unit's start values.
int factorise(plomert_handle* h, const plomert_settings& settings, pl_ApiCall& call) {
    const pl_Settings& s = h->settings;
    const pl_Console& console = call.console();
    // Seeded anew for each analysis, so what an earlier analysis on this handle drew has no
    // influence on this one.
    pf_initPrivateRandom(h->random, h->seed);
    Watch watch;
    watch.settings = &settings;
    for (size_t u = 0; u < h->units.size(); ++u) {
        const pl_Unit& unit = h->units[u];
        // The callback gets -1 for a linked pair, where no single channel can be named.
        const int shown = unit.count == 2 ? -1 : unit.first;
        if (!watch.begin(PLOMERT_STAGE_SOURCE, shown))
            return cancelled(call);
        pl_printLine(console, "---");
        printAnalyzing(console, "source", unit, s.k);
        if (unit.count == 2) {
            const double* const signals[2] = {h->in.source.signal[0].get(),
                                              h->in.source.signal[1].get()};
            pl_analyzeLinked(h->transform, signals, h->in.geometry.numFrames, s.k, h->random,
                             h->models.source, watch.progress());
        } else {
            pl_analyzeChannel(h->transform, h->in.source.signal[unit.first].get(),
                              h->in.geometry.numFrames, s.k, h->random,
                              &h->models.source[unit.first], {watch.progress(), nullptr});
        }
        pl_printLine(console, "done.");
        if (h->in.xsynth) {
            if (!watch.begin(PLOMERT_STAGE_TARGET, shown))
                return cancelled(call);
            // Mirrors the choice in analyzeTarget, so that the text says "linked" only when the
            // target is analysed that way.
            const bool linked = unit.count == 2 && h->in.target.numChannels == 2;
            printAnalyzing(console, "target", pl_Unit{unit.first, linked ? 2 : 1}, s.kTarget);
            analyzeTarget(h, unit, watch.progress());
            pl_printLine(console, "done.");
        }
        // A cancel heard during a stage is acted on here, once the stage has returned. analysed is
        // still false then, so half-made models cannot be used.
        if (watch.stop())
            return cancelled(call);
        // The numbers are drawn and thrown away to keep the generator in step, as no plan is built
        // here. With two units and 10 draws to a plan, 10 are dropped after the first unit and
        // none after the last, where no start values follow.
        for (size_t d = 0, n = pl_planDraws(s.myOperation, s.k, s.constrainedScrambleFactor);
             u + 1 < h->units.size() && d < n; ++d)
            pf_rand(h->random);
    }
    // The targets' signals serve no rendering.
    h->in.target.signal[0].reset();
    h->in.target.signal[1].reset();
    // Set last, when the models of all units are complete.
    h->analysed = true;
    return PLOMERT_OK;
}

int needAnalysis(const plomert_handle* h, pl_ApiCall& call) {
    // Also refuses after a sound has been replaced, since setSource and readInput clear the flag.
    if (h->analysed)
        return PLOMERT_OK;
    return call.refuse(PLOMERT_INVALID, "Error: nothing is analysed yet.");
}

// ---- Plans and rendering ----------------------------------------------------

const pl_Model& basisModel(const plomert_handle* h, const pl_Plan& plan, int channel) {
    // Refers into the handle's models, so the result holds only until the next analysis replaces
    // them.
    return plan.targetBasis ? h->models.target[channel] : h->models.source[channel];
}

// A plan fits the analysis: one entry per unit, every pair naming a shape
// of its basis and an envelope of the source; the choice within the
// shapes.
int checkPlan(const plomert_handle* h, const plomert_plan* plan, pl_ApiCall& call) {
    // The pairs can come from the caller through plomert_plan_set_pairs, which does not know the
    // analysis, and a plan may be older than the present analysis. That is why the check is made
    // at each rendering and not when the plan is filled.
    if (plan == nullptr)
        return call.refuse(PLOMERT_INVALID, "Error: no plan.");
    if (plan->units.size() != h->units.size())
        return call.refuse(PLOMERT_INVALID,
                           "Error: the plan has " + std::to_string(plan->units.size()) +
                               " units and the analysis " + std::to_string(h->units.size()) + ".");
    for (size_t u = 0; u < plan->units.size(); ++u) {
        const pl_Plan& p = plan->units[u];
        if (p.targetBasis && !h->in.xsynth)
            return call.refuse(PLOMERT_INVALID,
                               "Error: the plan uses target shapes, and the "
                               "analysis has no target.");
        // Taken as 64-bit numbers like the pairs, so that a large index is not cut down to one in
        // range: 4294967296 would become 0 in 32 bits. The first channel's count stands for the
        // whole unit.
        const uint64_t shapes = static_cast<uint64_t>(basisModel(h, p, h->units[u].first).k);
        const uint64_t envelopes = static_cast<uint64_t>(h->models.source[h->units[u].first].k);
        for (size_t i = 0; i < p.basisIndex.size(); ++i) {
            // Indices count from 0: with 10 shapes, 9 passes and 10 is refused. Both lists are
            // read with the same i, so they must be equally long. A unit without pairs passes.
            if (p.basisIndex[i] >= shapes || p.activationIndex[i] >= envelopes)
                return call.refuse(PLOMERT_INVALID, "Error: pair " + std::to_string(i) +
                                                        " of unit " + std::to_string(u) +
                                                        " names a component beyond the " +
                                                        std::to_string(shapes) + " shapes and " +
                                                        std::to_string(envelopes) + " envelopes.");
        }
        // Checked for each unit, because the number of shapes depends on whether the unit takes
        // them from the source or from the target.
        if (int status =
                pl_checkRenderChoice(plan->choice, static_cast<int>(shapes), 1, call.console());
            status != 0)
            return call.fail(PLOMERT_INVALID);
    }
    return PLOMERT_OK;
}

// Renders every unit of the plan, narrowed by its choice, into one signal
// per channel (made here), as the run's unit stage renders.
int renderChannels(plomert_handle* h, const plomert_plan* plan, const plomert_settings* settings,
                   SignalBuffer (&output)[2], pl_ApiCall& call) {
    // The analysis is tested first, since checkPlan reads the models and the units.
    if (int status = needAnalysis(h, call); status != PLOMERT_OK)
        return status;
    if (int status = checkPlan(h, plan, call); status != PLOMERT_OK)
        return status;
    Watch watch;
    watch.settings = settings;
    const size_t numSamples = static_cast<size_t>(h->in.source.numSamples);
    const pl_Console& console = call.console();
    for (size_t u = 0; u < h->units.size(); ++u) {
        const pl_Unit& unit = h->units[u];
        // Narrowed on a copy: the caller's plan is left as it is and can be rendered again with
        // another choice.
        pl_Plan narrowed = plan->units[u];
        pl_narrowPlan(plan->choice, &narrowed);
        // Both channels of a linked unit are rendered from the same pairs, each with its own
        // envelopes, signal and shapes.
        for (int c = unit.first; c < unit.first + unit.count; ++c) {
            if (!watch.begin(PLOMERT_STAGE_RENDER, c))
                return cancelled(call);
            const pl_Model& model = h->models.source[c];
            const pl_Model& basis = basisModel(h, narrowed, c);
            output[c] = allocSignal(numSamples);
            pl_printLine(console, "---");
            pl_print(console, "Synthesizing output sound (channel %u)...", number(c + 1));
            pl_renderPlan(h->transform, h->in.source.signal[c].get(), numSamples, model,
                          pl_Basis{basis.W.data(), basis.k}, narrowed.basisIndex.data(),
                          narrowed.activationIndex.data(), narrowed.basisIndex.size(),
                          output[c].get(), watch.progress());
            pl_printLine(console, "done.");
            // The work on a channel may have been cut short by a cancel, so its output counts only
            // after this test.
            if (watch.stop())
                return cancelled(call);
        }
    }
    return PLOMERT_OK;
}

template <class Sample>
int renderInto(plomert_handle* h, const plomert_plan* plan, const plomert_settings* settings,
               Sample* out, size_t frames) {
    // Without a handle there is no console to keep a message, so the status is all the caller
    // gets.
    if (h == nullptr)
        return PLOMERT_INVALID;
    pl_ApiCall call(&h->console);
    return guarded(call, [&]() -> int {
        if (out == nullptr && frames > 0)
            return call.refuse(PLOMERT_INVALID, "Error: no buffer to render into.");
        // Tested only when there is an analysis to compare with; otherwise renderChannels refuses
        // the call with its own message. The frame count must match exactly, not just be large
        // enough.
        if (h->analysed && frames != static_cast<size_t>(h->in.source.numSamples))
            return call.refuse(PLOMERT_INVALID, "Error: the buffer holds " +
                                                    std::to_string(frames) +
                                                    " frames and the source " +
                                                    std::to_string(h->in.source.numSamples) + ".");
        // Rendering goes into buffers of its own, and out is written only when all channels are
        // done. A cancelled or refused call leaves the caller's buffer untouched.
        SignalBuffer output[2];
        if (int status = renderChannels(h, plan, settings, output, call); status != PLOMERT_OK)
            return status;
        const size_t channels = static_cast<size_t>(h->in.source.numChannels);
        for (size_t c = 0; c < channels; ++c) {
            const double* x = output[c].get();
            // Interleaves the channels: in stereo, frame 3 of channel 1 goes to out[3 * 2 + 1],
            // the eighth sample. The cast narrows to float for plomert_render_float.
            for (size_t f = 0; f < frames; ++f)
                out[f * channels + c] = static_cast<Sample>(x[f]);
        }
        return PLOMERT_OK;
    });
}

// Refuses a call on plan with text as the plan's message.
int refusePlan(const plomert_plan* plan, const std::string& text) {
    // The message is written through a const plan, so calls that only read a plan can leave a
    // reason too. The status is returned so that callers can refuse in one statement.
    plan->message = text;
    return PLOMERT_INVALID;
}

// Whether unit is one of the plan's, else the plan's message.
bool isUnit(const plomert_plan* plan, int unit) {
    if (unit >= 0 && static_cast<size_t>(unit) < plan->units.size())
        return true;
    refusePlan(plan, "Error: unit " + std::to_string(unit) + " is out of 0-" +
                         std::to_string(plan->units.size() - 1) + ".");
    return false;
}

int addChoice(plomert_plan* plan, const int* components, size_t count, bool keep) {
    if (plan == nullptr)
        return PLOMERT_INVALID;
    plan->message.clear();
    const std::string option = keep ? "--keep" : "--mute";
    if (components == nullptr && count > 0)
        return refusePlan(plan, "Error: option " + option + " needs its components.");
    pl_ComponentSet& set = keep ? plan->choice.keep : plan->choice.mute;
    // An empty list takes the choice back. For keep, keepGiven must go with it, so that the plan
    // is again one for which no keep was given.
    if (count == 0) {
        set.reset();
        if (keep)
            plan->choice.keepGiven = false;
        return PLOMERT_OK;
    }
    // The whole list is checked before the first number is set, so a refused call changes nothing.
    // Components count from 1 here, unlike the shapes and envelopes in a plan's pairs, which count
    // from 0.
    for (size_t i = 0; i < count; ++i) {
        if (components[i] < 1 || components[i] > kMaxComponentNumber)
            return refusePlan(plan, "Error: option " + option +
                                        " takes component numbers from 1 to " +
                                        std::to_string(kMaxComponentNumber) + ".");
    }
    // Numbers are added to those of earlier calls: keeping 1 and 3 and then 5 keeps all three, and
    // naming one twice makes no difference.
    for (size_t i = 0; i < count; ++i)
        set.set(static_cast<size_t>(components[i]));
    if (keep)
        plan->choice.keepGiven = true;
    return PLOMERT_OK;
}

}  // namespace

// ---- The calls ----------------------------------------------------------------

const char* plomert_version(void) {
    return PLOMERT_VERSION_STRING;
}

const char* plomert_status_name(int status) {
    // The names are string literals: the caller does not free them, and they outlive any handle.
    // An unknown number gets a text too, never null.
    switch (status) {
        case PLOMERT_OK:
            return "PLOMERT_OK";
        case PLOMERT_ERROR:
            return "PLOMERT_ERROR";
        case PLOMERT_TOO_LONG:
            return "PLOMERT_TOO_LONG";
        case PLOMERT_INVALID:
            return "PLOMERT_INVALID";
        case PLOMERT_CANCELLED:
            return "PLOMERT_CANCELLED";
        case PLOMERT_NO_MEMORY:
            return "PLOMERT_NO_MEMORY";
        default:
            return "unknown status";
    }
}

plomert_handle* plomert_create(void) {
    // The nothrow form gives null when there is no memory for the handle, and the caller has to
    // test for it. The start value of 1 only puts the generator in a defined state; factorise
    // seeds it from the settings.
    plomert_handle* h = new (std::nothrow) plomert_handle;
    if (h != nullptr)
        pf_initPrivateRandom(h->random, 1);
    return h;
}

void plomert_destroy(plomert_handle* handle) {
    delete handle;
}

const char* plomert_message(const plomert_handle* handle) {
    // The pointer leads into the handle's own string, so it holds only until the next call that
    // changes the message, or until the handle is destroyed.
    return handle != nullptr ? handle->console.message.c_str() : "Error: no handle.";
}

const char* plomert_transcript(const plomert_handle* handle) {
    return handle != nullptr ? handle->console.transcript.c_str() : "";
}

void plomert_clear_transcript(plomert_handle* handle) {
    // Only the collected text goes; the message of the last call stays readable.
    if (handle != nullptr)
        handle->console.transcript.clear();
}

void plomert_settings_init(plomert_settings* settings) {
    if (settings == nullptr)
        return;
    // The struct is cleared before the defaults are copied in, so the fields not named below, such
    // as the callback, the cancel flag and the switches for padding and dither, start as null or
    // 0.
    const pl_Settings d = pl_defaultSettings();
    *settings = plomert_settings{};
    settings->k = d.k;
    settings->c = d.kTarget;
    settings->window = static_cast<double>(d.windowLength);
    settings->overlap = d.overlapFactor;
    settings->operation = pl_operationArgument(d.myOperation, d.injectiveXsynth);
    settings->factor = d.constrainedScrambleFactor;
    settings->seed = d.options.seed;
    settings->threads = d.options.threads;
    settings->bits = d.options.bits;
    // The enum value picks the name from the option row, the reverse of what takeSettings does
    // with choiceOf. The settings point at the table's string and hold no copy.
    settings->level = pl_findLongOption("level")->choices[static_cast<int>(d.options.level)];
    settings->format = pl_findLongOption("format")->choices[static_cast<int>(d.options.format)];
}

namespace {

template <class Sample>
int setSource(plomert_handle* h, const Sample* samples, size_t frames, int channels, double rate,
              bool target) {
    if (h == nullptr)
        return PLOMERT_INVALID;
    pl_ApiCall call(&h->console);
    return guarded(call, [&]() -> int {
        pl_ApiSound& sound = target ? h->target : h->source;
        const int status = setSound(call, samples, frames, channels, rate, &sound);
        // Only a sound that was taken ends the analysis. After a refusal the former sound is still
        // in place, and its analysis stays usable.
        if (status == PLOMERT_OK)
            h->analysed = false;
        return status;
    });
}

int readInput(plomert_handle* h, const char* path, const plomert_settings* settings, bool target) {
    if (h == nullptr)
        return PLOMERT_INVALID;
    pl_ApiCall call(&h->console);
    return guarded(call, [&]() -> int {
        // The sound goes straight into the handle's slot, which readSound changes only when the
        // whole file has been taken.
        const int status =
            readSound(call, path, settings, target, target ? &h->target : &h->source);
        if (status == PLOMERT_OK)
            h->analysed = false;
        return status;
    });
}

}  // namespace

int plomert_set_source(plomert_handle* handle, const double* samples, size_t frames, int channels,
                       double rate) {
    return setSource(handle, samples, frames, channels, rate, false);
}

int plomert_set_source_float(plomert_handle* handle, const float* samples, size_t frames,
                             int channels, double rate) {
    return setSource(handle, samples, frames, channels, rate, false);
}

int plomert_read_source(plomert_handle* handle, const char* path,
                        const plomert_settings* settings) {
    return readInput(handle, path, settings, false);
}

int plomert_set_target(plomert_handle* handle, const double* samples, size_t frames, int channels,
                       double rate) {
    return setSource(handle, samples, frames, channels, rate, true);
}

int plomert_set_target_float(plomert_handle* handle, const float* samples, size_t frames,
                             int channels, double rate) {
    return setSource(handle, samples, frames, channels, rate, true);
}

int plomert_read_target(plomert_handle* handle, const char* path,
                        const plomert_settings* settings) {
    return readInput(handle, path, settings, true);
}

int plomert_source_channels(const plomert_handle* handle) {
    // Answers for the sound as it was set, so it works before any analysis. It is the number of
    // channels kept: samples with 6 channels give 2.
    return handle != nullptr && handle->source.set ? handle->source.numChannels : 0;
}

size_t plomert_source_frames(const plomert_handle* handle) {
    return handle != nullptr && handle->source.set ? static_cast<size_t>(handle->source.numSamples)
                                                   : 0;
}

double plomert_source_rate(const plomert_handle* handle) {
    return handle != nullptr && handle->source.set ? handle->source.description.mSampleRate : 0.0;
}

int plomert_analyse(plomert_handle* handle, const plomert_settings* settings) {
    if (handle == nullptr)
        return PLOMERT_INVALID;
    pl_ApiCall call(&handle->console);
    return guarded(call, [&]() -> int {
        // Must live as long as given, which may refer to it and which factorise goes on reading
        // for the callback and the cancel flag.
        plomert_settings defaults;
        const plomert_settings& given = orDefaults(settings, &defaults);
        pl_Settings s;
        // The refusal has already been printed. fail makes the same message again from the same
        // last line and returns the status.
        if (!takeSettings(given, call, &s))
            return call.fail(PLOMERT_INVALID);
        pf_warmUpLibraries();
        if (int status = prepare(handle, s, call); status != PLOMERT_OK)
            return status;
        return factorise(handle, given, call);
    });
}

int plomert_load_analysis(plomert_handle* handle, const char* path,
                          const plomert_settings* settings) {
    if (handle == nullptr)
        return PLOMERT_INVALID;
    pl_ApiCall call(&handle->console);
    return guarded(call, [&]() -> int {
        if (path == nullptr)
            return call.refuse(PLOMERT_INVALID, "Error: no file name.");
        plomert_settings defaults;
        const plomert_settings& given = orDefaults(settings, &defaults);
        pl_Settings s;
        if (!takeSettings(given, call, &s))
            return call.fail(PLOMERT_INVALID);
        // A loaded record brings only the models. Rendering also needs the source's signal, the
        // transform and the geometry, so they are prepared from the sounds on the handle just as
        // for a new analysis. This also drops the former analysis, even if loading then fails.
        if (int status = prepare(handle, s, call); status != PLOMERT_OK)
            return status;
        // prepare has just made meta from the present sounds and settings; it describes the
        // analysis that is asked for and goes to the loader along with the path.
        if (int status = pl_loadAnalysis(path, handle->meta, &handle->models, call.console());
            status != 0)
            return call.fail(libraryStatus(status));
        handle->in.target.signal[0].reset();
        handle->in.target.signal[1].reset();
        handle->analysed = true;
        return PLOMERT_OK;
    });
}

int plomert_save_analysis(plomert_handle* handle, const char* path) {
    if (handle == nullptr)
        return PLOMERT_INVALID;
    pl_ApiCall call(&handle->console);
    return guarded(call, [&]() -> int {
        // Tested before the path, so a call with neither an analysis nor a path reports the
        // missing analysis.
        if (int status = needAnalysis(handle, call); status != PLOMERT_OK)
            return status;
        if (path == nullptr)
            return call.refuse(PLOMERT_INVALID, "Error: no file name.");
        if (int status = pl_saveAnalysis(path, handle->meta, handle->models, call.console());
            status != 0)
            return call.fail(libraryStatus(status));
        return PLOMERT_OK;
    });
}

int plomert_components(const plomert_handle* handle) {
    return handle != nullptr && handle->analysed ? handle->settings.k : 0;
}

size_t plomert_bins(const plomert_handle* handle) {
    // A real signal's transform has half its size plus one distinct bins: a size of 2048 gives
    // 1025.
    return handle != nullptr && handle->analysed
               ? static_cast<size_t>(handle->transform.FFTSize / 2 + 1)
               : 0;
}

size_t plomert_frames(const plomert_handle* handle) {
    // The count that the models were made with, which includes the frames added by padding.
    return handle != nullptr && handle->analysed
               ? static_cast<size_t>(handle->in.geometry.numFrames)
               : 0;
}

int plomert_target_components(const plomert_handle* handle) {
    // Depends on the analysis and not on the handle's target: 0 when the analysed operation used
    // none, even if a target is set.
    return handle != nullptr && handle->analysed && handle->in.xsynth ? handle->settings.kTarget
                                                                      : 0;
}

namespace {

enum class Factor { W, H, targetW };

int getFactor(plomert_handle* h, int channel, double* out, size_t count, Factor which) {
    if (h == nullptr)
        return PLOMERT_INVALID;
    pl_ApiCall call(&h->console);
    if (int status = needAnalysis(h, call); status != PLOMERT_OK)
        return status;
    // channel counts the source's channels from 0, for the target's shapes as well. A mono target
    // has a model for each source channel by then, so the same range holds.
    if (channel < 0 || channel >= h->in.source.numChannels)
        return call.refuse(PLOMERT_INVALID, "Error: channel " + std::to_string(channel) +
                                                " is out of 0-" +
                                                std::to_string(h->in.source.numChannels - 1) + ".");
    if (which == Factor::targetW && !h->in.xsynth)
        return call.refuse(PLOMERT_INVALID, "Error: the analysis has no target.");
    const pl_Model& m =
        which == Factor::targetW ? h->models.target[channel] : h->models.source[channel];
    const std::vector<double>& values = which == Factor::H ? m.H : m.W;
    // The size must match exactly, and a wrong one is answered with the number of values needed.
    if (out == nullptr || count != values.size())
        return call.refuse(PLOMERT_INVALID, "Error: the buffer holds " + std::to_string(count) +
                                                " values and the factor " +
                                                std::to_string(values.size()) + ".");
    std::copy(values.begin(), values.end(), out);
    return PLOMERT_OK;
}

}  // namespace

int plomert_get_W(plomert_handle* handle, int channel, double* out, size_t count) {
    return getFactor(handle, channel, out, count, Factor::W);
}

int plomert_get_H(plomert_handle* handle, int channel, double* out, size_t count) {
    return getFactor(handle, channel, out, count, Factor::H);
}

int plomert_get_target_W(plomert_handle* handle, int channel, double* out, size_t count) {
    return getFactor(handle, channel, out, count, Factor::targetW);
}

int plomert_make_plan(plomert_handle* handle, const char* operation, double factor, uint32_t seed,
                      int variation, plomert_plan** plan) {
    if (handle == nullptr || plan == nullptr)
        return PLOMERT_INVALID;
    *plan = nullptr;
    // *plan has been set to null by now, so a caller who ignores the status does not find an old
    // pointer there.
    plomert_handle* h = handle;
    pl_ApiCall call(&h->console);
    return guarded(call, [&]() -> int {
        if (int status = needAnalysis(h, call); status != PLOMERT_OK)
            return status;
        const pl_OperationRow* row =
            operation != nullptr ? pl_findOperationRow(operation) : nullptr;
        if (row == nullptr)
            return call.refuse(PLOMERT_INVALID, "Error: wrong operation name.");
        // inRowRange has printed the refusal and set the message, so only the status is left to
        // return.
        if (!inRowRange('f', factor, call))
            return PLOMERT_INVALID;
        if (variation < 1 || variation > 1000)
            return call.refuse(PLOMERT_INVALID,
                               "Error: option --variation takes a whole number from 1 to 1000.");
        if (row->needsTarget && !h->in.xsynth)
            return call.refuse(PLOMERT_ERROR,
                               "Error: cross-synthesis requires a target sound file (option -t).");
        const pl_Settings& s = h->settings;
        // Variation 1 draws after the start values a run that loads the
        // analysis skips; the others from generators of their own.
        pf_Random rng;
        pf_initPrivateRandom(rng, variation == 1 ? seed : pl_variationSeed(seed, variation));
        // Held here until the plan is complete; a failure in a later unit frees the units already
        // built, and the caller gets nothing.
        std::unique_ptr<plomert_plan> made(new plomert_plan);
        const int numBins = h->transform.FFTSize / 2 + 1;
        const pl_Console& console = call.console();
        for (const pl_Unit& unit : h->units) {
            const bool targetLinked = unit.count == 2 && h->in.target.numChannels == 2;
            if (variation == 1) {
                // Moves rng past as many numbers as the start values of the unit's source took,
                // then its target's, in the order in which factorise draws them. A linked unit
                // counts the bins of both channels: 1025 bins give 2050 rows. The sizes must be
                // those of the analysis, or the plan's draws would begin at another place in the
                // sequence.
                ko_skipInitNMF(numBins * unit.count, h->in.geometry.numFrames, s.k, rng);
                if (row->needsTarget)
                    ko_skipInitNMF(numBins * (targetLinked ? 2 : 1), h->in.targetFrames, s.kTarget,
                                   rng);
            }
            // Declared outside the if below because source and target may point at them until
            // pl_buildPlan has returned.
            pl_Model summed;
            pl_Model summedTarget;
            const pl_Model* source = &h->models.source[unit.first];
            const pl_Model* target = &h->models.target[unit.first];
            // A linked unit has one plan for both channels, so it is built from the sum of their
            // models. A mono target is left unsummed, since its second model is only a copy of the
            // first.
            if (unit.count == 2) {
                summed = pl_summedModel(h->models.source, 2);
                source = &summed;
                if (row->needsTarget && targetLinked) {
                    summedTarget = pl_summedModel(h->models.target, 2);
                    target = &summedTarget;
                }
            }
            const pl_PlanRequest request{row->op, row->injective, factor, source, target, &h->mfcc};
            pl_Plan p;
            if (int status = pl_buildPlan(request, rng, &p, console); status != 0) {
                // Ends whatever line the builder left open. fail passes over line ends at the
                // close of the text, so the builder's last line still becomes the message.
                pl_printLine(console, "");
                return call.fail(PLOMERT_ERROR);
            }
            made->units.push_back(std::move(p));
        }
        *plan = made.release();
        return PLOMERT_OK;
    });
}

int plomert_new_plan(plomert_handle* handle, plomert_plan** plan) {
    if (handle == nullptr || plan == nullptr)
        return PLOMERT_INVALID;
    *plan = nullptr;
    pl_ApiCall call(&handle->console);
    return guarded(call, [&]() -> int {
        if (int status = needAnalysis(handle, call); status != PLOMERT_OK)
            return status;
        std::unique_ptr<plomert_plan> made(new plomert_plan);
        // One entry without pairs for each unit, to be filled through plomert_plan_set_pairs. A
        // unit left empty still passes checkPlan.
        made->units.resize(handle->units.size());
        *plan = made.release();
        return PLOMERT_OK;
    });
}

void plomert_plan_destroy(plomert_plan* plan) {
    // Null is allowed, as for any delete. Pointers from plomert_plan_message end with the plan.
    delete plan;
}

const char* plomert_plan_message(const plomert_plan* plan) {
    return plan != nullptr ? plan->message.c_str() : "Error: no plan.";
}

int plomert_plan_units(const plomert_plan* plan) {
    return plan != nullptr ? static_cast<int>(plan->units.size()) : 0;
}

size_t plomert_plan_pairs(const plomert_plan* plan, int unit) {
    // A wrong unit gives 0 and leaves the plan's message alone, so 0 may also mean a unit without
    // pairs.
    if (plan == nullptr || unit < 0 || static_cast<size_t>(unit) >= plan->units.size())
        return 0;
    return plan->units[static_cast<size_t>(unit)].basisIndex.size();
}

int plomert_plan_target_shapes(const plomert_plan* plan, int unit) {
    // 0 stands for the source's shapes as well as for a unit out of range; plomert_plan_units
    // tells the two apart.
    if (plan == nullptr || unit < 0 || static_cast<size_t>(unit) >= plan->units.size())
        return 0;
    return plan->units[static_cast<size_t>(unit)].targetBasis ? 1 : 0;
}

int plomert_plan_get_pairs(const plomert_plan* plan, int unit, uint64_t* shapes,
                           uint64_t* envelopes, size_t count) {
    if (plan == nullptr)
        return PLOMERT_INVALID;
    plan->message.clear();
    if (!isUnit(plan, unit))
        return PLOMERT_INVALID;
    const pl_Plan& p = plan->units[static_cast<size_t>(unit)];
    // count must be exactly what plomert_plan_pairs gives for the unit. Null buffers are accepted
    // only for a unit without pairs.
    if (count != p.basisIndex.size())
        return refusePlan(plan, "Error: the buffers hold " + std::to_string(count) +
                                    " pairs and the unit " + std::to_string(p.basisIndex.size()) +
                                    ".");
    if (count > 0 && (shapes == nullptr || envelopes == nullptr))
        return refusePlan(plan, "Error: the pairs need their buffers.");
    std::copy(p.basisIndex.begin(), p.basisIndex.end(), shapes);
    std::copy(p.activationIndex.begin(), p.activationIndex.end(), envelopes);
    return PLOMERT_OK;
}

int plomert_plan_set_pairs(plomert_plan* plan, int unit, const uint64_t* shapes,
                           const uint64_t* envelopes, size_t count, int target_shapes) {
    if (plan == nullptr)
        return PLOMERT_INVALID;
    plan->message.clear();
    if (!isUnit(plan, unit))
        return PLOMERT_INVALID;
    if (count > 0 && (shapes == nullptr || envelopes == nullptr))
        return refusePlan(plan, "Error: the pairs need their buffers.");
    // There is no handle here and so no pl_ApiCall for guarded; a failed allocation is caught on
    // the spot and its message goes to the plan.
    try {
        // Filled aside and moved in when complete, so running out of memory leaves the unit's old
        // pairs whole. Both lists are made from the same count, which keeps them equally long, as
        // checkPlan needs. The indices themselves are checked at rendering.
        pl_Plan p;
        p.basisIndex.assign(shapes, shapes + count);
        p.activationIndex.assign(envelopes, envelopes + count);
        p.targetBasis = target_shapes != 0;
        plan->units[static_cast<size_t>(unit)] = std::move(p);
    } catch (const std::bad_alloc&) {
        plan->message = "Error: out of memory.";
        return PLOMERT_NO_MEMORY;
    }
    return PLOMERT_OK;
}

int plomert_plan_keep(plomert_plan* plan, const int* components, size_t count) {
    return addChoice(plan, components, count, true);
}

int plomert_plan_mute(plomert_plan* plan, const int* components, size_t count) {
    return addChoice(plan, components, count, false);
}

int plomert_render(plomert_handle* handle, const plomert_plan* plan,
                   const plomert_settings* settings, double* out, size_t frames) {
    // settings may be null here. Only its callback, the callback's context and the cancel flag are
    // read; the number of components, the seed and the rest were fixed by the analysis.
    return renderInto(handle, plan, settings, out, frames);
}

int plomert_render_float(plomert_handle* handle, const plomert_plan* plan,
                         const plomert_settings* settings, float* out, size_t frames) {
    return renderInto(handle, plan, settings, out, frames);
}

int plomert_render_file(plomert_handle* handle, const plomert_plan* plan,
                        const plomert_settings* settings, const char* path) {
    if (handle == nullptr)
        return PLOMERT_INVALID;
    plomert_handle* h = handle;
    pl_ApiCall call(&h->console);
    return guarded(call, [&]() -> int {
        if (path == nullptr)
            return call.refuse(PLOMERT_INVALID, "Error: no file name.");
        plomert_settings defaults;
        const plomert_settings& given = orDefaults(settings, &defaults);
        pl_Settings s;
        // The settings are checked before the rendering, so a wrong format or bit depth is refused
        // before the long work and not after it.
        if (!takeSettings(given, call, &s))
            return call.fail(PLOMERT_INVALID);
        SignalBuffer output[2];
        // Passes on the caller's own pointer, which may be null; Watch allows for that.
        if (int status = renderChannels(h, plan, settings, output, call); status != PLOMERT_OK)
            return status;
        // The writer's level and dither, from the source as it was set.
        pl_Source asSet;
        // Lends the handle's buffers to asSet without copying, so for this short stretch two
        // owners hold the same samples.
        asSet.signal[0].reset(h->source.signal[0].get());
        asSet.signal[1].reset(h->source.signal[1].get());
        asSet.numSamples = h->source.numSamples;
        asSet.numChannels = h->source.numChannels;
        s.outFilePath = path;
        pl_Output writing;
        pl_prepareOutput(s, asSet, &writing);
        // Lets go of the lent buffers, which stay the handle's; otherwise the end of asSet would
        // free them.
        static_cast<void>(asSet.signal[0].release());
        static_cast<void>(asSet.signal[1].release());
        const pl_Console& console = call.console();
        pl_printLine(console, "---");
        pl_print(console, "Writing output to: %s...", path);
        ko_WriteResult result;
        const int channels = h->in.source.numChannels;
        // A null second channel stands for a mono file. The format comes from the sound as it was
        // set, with at most two channels for samples given with more.
        if (int status =
                ko_wavwrite(path, output[0].get(), channels > 1 ? output[1].get() : nullptr,
                            h->in.source.numSamples, h->source.outputDescription, writing.file,
                            &result, console);
            status != 0)
            return call.fail(libraryStatus(status));
        pl_printLine(console, "done.");
        // The warnings are drawn from the result of the write, so they can only follow it; printed
        // after "done.", they do not break into the stage's line.
        ko_WriteTally tally;
        ko_tallyWrite(&tally, path, result);
        ko_wavwriteWarnings(tally, console);
        return PLOMERT_OK;
    });
}
