/*
 * Packs a run's settings and factor matrices into a NumPy archive and loads them back for a later
 * run. One table, kFields, drives both directions: the record's type string, its size and the
 * copying to and from pl_AnalysisMeta all walk it in the same order. Loading goes from the coarse
 * to the fine: the member list, the meta record, its match with the current run, the plausibility
 * of its sizes, and only then the matrices whose shapes follow from it. Helpers report failure
 * through a why string, which pl_loadAnalysis and pl_saveAnalysis print and turn into a status.
 */
#include "pl_analysisfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "pf_files.h"
#include "pl_operationTable.h"
#include "status.h"

namespace {

// A field of the meta record: its name in the archive, its NumPy type and
// where it lives in pl_AnalysisMeta.
enum class Kind { i8, u8, f8, s10 };
struct Field {
    const char* name;
    Kind kind;
    size_t offset;
};

// The kind is given without its Kind:: prefix. Nothing here compares it with the member's type, so
// the two must agree by hand: fieldSize(kind) bytes are copied at that offset.
#define PL_FIELD(name, kind, member)                        \
    Field {                                                 \
        name, Kind::kind, offsetof(pl_AnalysisMeta, member) \
    }
// The order of the rows is the byte layout of the record, independent of the order in the struct.
// Adding, renaming or moving a row changes metaDescr and so the record that pl_readAnalysis asks
// for.
const Field kFields[] = {
    PL_FIELD("format", i8, format),
    PL_FIELD("source_hash", u8, sourceHash),
    PL_FIELD("source_samples", i8, sourceSamples),
    PL_FIELD("source_rate", f8, sourceRate),
    PL_FIELD("channels", i8, channels),
    PL_FIELD("target_hash", u8, targetHash),
    PL_FIELD("target_samples", i8, targetSamples),
    PL_FIELD("target_rate", f8, targetRate),
    PL_FIELD("target_channels", i8, targetChannels),
    PL_FIELD("k", i8, k),
    PL_FIELD("c", i8, c),
    PL_FIELD("window", f8, window),
    PL_FIELD("overlap", f8, overlap),
    PL_FIELD("pad", i8, pad),
    PL_FIELD("fft_size", i8, fftSize),
    PL_FIELD("hop_size", i8, hopSize),
    PL_FIELD("frames", i8, numFrames),
    PL_FIELD("target_frames", i8, targetFrames),
    PL_FIELD("seed", u8, seed),
    PL_FIELD("stereo_link", i8, stereoLink),
    PL_FIELD("operation", s10, operation),
    PL_FIELD("factor", f8, factor),
    PL_FIELD("iterations", i8, iterations),
};
#undef PL_FIELD

// Every operation's recorded name fits the meta's field with its end.
constexpr bool operationNamesFit() {
    for (const pl_OperationRow& row : kOperations) {
        // With >= one byte stays free for the terminating zero: the field has 10 bytes, so a name
        // may have at most 9 characters.
        if (std::string_view(row.analysisName).size() >= sizeof(pl_AnalysisMeta::operation))
            return false;
    }
    return true;
}
static_assert(operationNamesFit(), "an operation's analysis name is longer than the field");

size_t fieldSize(Kind kind) {
    return kind == Kind::s10 ? 10 : 8;
}

// The quotes belong to the result, because the names go straight into the Python literal that
// metaDescr builds. '<' marks little-endian and '|' a type without byte order.
const char* typeName(Kind kind) {
    switch (kind) {
        case Kind::i8:
            return "'<i8'";
        case Kind::u8:
            return "'<u8'";
        case Kind::f8:
            return "'<f8'";
        case Kind::s10:
            return "'|S10'";
    }
    // Not reached for the four kinds above; it gives the function a value on every path.
    return "";
}

// The record's descr as Python writes it.
std::string metaDescr() {
    // Gives "[('format', '<i8'), ('source_hash', '<u8'), ...]". A size above 1 means that a field
    // already follows the bracket, so the separator goes between fields and not before the first.
    std::string d = "[";
    for (const Field& f : kFields) {
        if (d.size() > 1)
            d += ", ";
        d += std::string("('") + f.name + "', " + typeName(f.kind) + ")";
    }
    return d + "]";
}

// With 22 fields of 8 bytes and one of 10 this is 186 bytes, not sizeof(pl_AnalysisMeta), which
// includes padding.
size_t metaSize() {
    size_t n = 0;
    for (const Field& f : kFields)
        n += fieldSize(f.kind);
    return n;
}

// Fields lie end to end without padding: operation starts at byte 160, factor at 170 and
// iterations at 178. The last two are therefore unaligned, which is why bytes are copied with
// memcpy. They are copied in the machine's own order, so the '<' in the type names holds on a
// little-endian machine.
std::vector<uint8_t> packMeta(const pl_AnalysisMeta& meta) {
    std::vector<uint8_t> bytes(metaSize());
    size_t at = 0;
    for (const Field& f : kFields) {
        std::memcpy(&bytes[at], reinterpret_cast<const char*>(&meta) + f.offset, fieldSize(f.kind));
        at += fieldSize(f.kind);
    }
    return bytes;
}

// The inverse of packMeta; bytes must hold metaSize() bytes.
void unpackMeta(const uint8_t* bytes, pl_AnalysisMeta* meta) {
    size_t at = 0;
    for (const Field& f : kFields) {
        std::memcpy(reinterpret_cast<char*>(meta) + f.offset, bytes + at, fieldSize(f.kind));
        at += fieldSize(f.kind);
    }
}

// A number as the user types it: the shortest decimal that reads back as
// the same value (a -w float widened to double shows as 0.08).
std::string typed(double v, bool isFloat) {
    char text[32];
    // Narrowing back to float matters: 0.08f widened would print as 0.07999999821186066, while the
    // float's shortest form is 0.08.
    const auto end = isFloat ? std::to_chars(text, text + sizeof text, static_cast<float>(v)).ptr
                             : std::to_chars(text, text + sizeof text, v).ptr;
    // to_chars writes no terminating zero, so the end pointer sets the length.
    return std::string(text, end);
}

// For example, "-k", "30" and "20" give "made with -k 30, this run has -k 20".
std::string differs(const std::string& what, const std::string& there, const std::string& here) {
    return "made with " + what + " " + there + ", this run has " + what + " " + here;
}

// Called only once the two flags are known to differ, so the file's value alone decides the
// wording.
std::string flagDiffers(const char* option, bool there) {
    return there ? std::string("made with ") + option + ", this run has none"
                 : std::string("made without ") + option + ", this run has it";
}

// Returns false so that a caller can set the reason and leave in one statement.
bool fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
}

// What the meta of a file promises, before its sizes are trusted: shapes an
// analysis of this tool can have.
bool plausible(const pl_AnalysisMeta& m) {
    const bool target = m.targetChannels != 0;
    // These limits carry the code after them: two channels fit the arrays of pl_RunModels, and
    // frame counts, hop and FFT size fit the int fields they are cast to. The mask test accepts
    // only powers of two: 1024 & 1023 is 0, but 1000 & 999 is 992.
    return m.channels >= 1 && m.channels <= 2 && m.k >= 1 && m.k <= 1000 &&
           (target ? m.c >= 1 && m.c <= 1000 && m.targetChannels <= 2 && m.targetFrames >= 1
                   : m.c == 0 && m.targetChannels == 0 && m.targetFrames == 0) &&
           m.fftSize >= 2 && m.fftSize <= (int64_t{1} << 30) &&
           (m.fftSize & (m.fftSize - 1)) == 0 && m.hopSize >= 1 && m.hopSize <= INT32_MAX &&
           m.numFrames >= 1 && m.numFrames <= INT32_MAX && m.targetFrames <= INT32_MAX;
}

// The result points into members, so it holds only while that vector is unchanged; null when no
// member has the name.
const pl_NpzMember* findMember(const std::vector<pl_NpzMember>& members, const std::string& name) {
    for (const pl_NpzMember& m : members) {
        if (m.name == name)
            return &m;
    }
    return nullptr;
}

// The largest value a model may hold: products of two stay far from
// overflow, so masks stay finite.
constexpr double kMaxValue = 1e100;

bool readMatrix(const pl_ByteSource& source, const std::vector<pl_NpzMember>& members,
                const std::string& name, uint64_t rows, uint64_t cols, std::vector<double>* out,
                std::string* why) {
    const pl_NpzMember* member = findMember(members, name);
    if (member == nullptr)
        return fail(why, "no array " + name);
    pl_NpyHeader header;
    // Must come before the allocation below, whose size rests on rows and cols taken from the
    // file's own meta record.
    if (!pl_checkNpzArray(source, *member, kNpyDoubles, {rows, cols}, sizeof(double), &header,
                          why)) {
        return false;
    }
    // The member holds exactly rows x cols values: the size is the file's.
    out->assign(static_cast<size_t>(rows * cols), 0.0);
    if (!pl_readNpzArray(source, *member, header, out->data(), why))
        return false;
    for (double v : *out) {
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // along with negative, infinite and too large values.
        if (!(v >= 0.0 && v <= kMaxValue))
            return fail(why, "a value that no factorisation gives in " + name);
    }
    return true;
}

}  // namespace

uint64_t pl_signalHash(const double* const* signals, int count, size_t numSamples) {
    uint64_t h = 14695981039346656037ull;
    for (int c = 0; c < count; ++c) {
        for (size_t i = 0; i < numSamples; ++i) {
            uint64_t word;
            // Copies the bit pattern, so 0.0 and -0.0 hash differently although they compare
            // equal.
            std::memcpy(&word, &signals[c][i], sizeof word);
            // Folds in a whole 64-bit word per step, so the result differs from an FNV-1a taken
            // byte by byte. The product wraps modulo 2^64. Nothing marks where one signal ends;
            // pl_analysisMismatch compares channel and sample counts separately.
            h = (h ^ word) * 1099511628211ull;
        }
    }
    return h;
}

// The order of the tests decides which message the user sees. Counts and rates come before the
// hashes, so a file of another length is reported by its length and not merely as different
// samples.
std::string pl_analysisMismatch(const pl_AnalysisMeta& meta, const pl_AnalysisMeta& expected) {
    const pl_AnalysisMeta& m = meta;
    const pl_AnalysisMeta& e = expected;
    if (m.format != e.format)
        return "an archive of format " + std::to_string(m.format) + ", not " +
               std::to_string(e.format);
    if (m.channels != e.channels) {
        return "made from a source of " + std::to_string(m.channels) +
               " channel(s), this one has " + std::to_string(e.channels);
    }
    if (m.sourceRate != e.sourceRate || m.sourceSamples != e.sourceSamples) {
        return "made from a source of " + std::to_string(m.sourceSamples) + " samples at " +
               typed(m.sourceRate, false) + " Hz, this one has " + std::to_string(e.sourceSamples) +
               " at " + typed(e.sourceRate, false) + " Hz";
    }
    if (m.sourceHash != e.sourceHash)
        return "made from another source (its samples differ)";
    if (m.stereoLink != e.stereoLink)
        return flagDiffers("--stereo-link", m.stereoLink != 0);
    if (m.pad != e.pad)
        return flagDiffers("--pad", m.pad != 0);
    if (m.k != e.k)
        return differs("-k", std::to_string(m.k), std::to_string(e.k));
    // The window began as a float, so both sides print as floats; the overlap below prints as a
    // double.
    if (m.window != e.window)
        return differs("-w", typed(m.window, true), typed(e.window, true));
    if (m.overlap != e.overlap)
        return differs("-v", typed(m.overlap, false), typed(e.overlap, false));
    const bool target = m.targetChannels != 0;
    // Compares only whether there is a target; the channel counts themselves are compared below,
    // once both sides have one.
    if (target != (e.targetChannels != 0))
        return target ? "the analysis has a target, this run has none"
                      : "the analysis has no target";
    if (target) {
        if (m.targetChannels != e.targetChannels) {
            return "made with a target of " + std::to_string(m.targetChannels) +
                   " channel(s), this one has " + std::to_string(e.targetChannels);
        }
        if (m.targetRate != e.targetRate || m.targetSamples != e.targetSamples) {
            return "made with a target of " + std::to_string(m.targetSamples) + " samples at " +
                   typed(m.targetRate, false) + " Hz, this one has " +
                   std::to_string(e.targetSamples) + " at " + typed(e.targetRate, false) + " Hz";
        }
        if (m.targetHash != e.targetHash)
            return "made with another target (its samples differ)";
        if (m.c != e.c)
            return differs("-c", std::to_string(m.c), std::to_string(e.c));
    }
    if (m.iterations != e.iterations) {
        return "made with " + std::to_string(m.iterations) + " iterations, this tool makes " +
               std::to_string(e.iterations);
    }
    // What follows from the settings above; a record that contradicts them
    // is not one this tool wrote.
    if (m.fftSize != e.fftSize || m.hopSize != e.hopSize || m.numFrames != e.numFrames ||
        m.targetFrames != e.targetFrames) {
        return "a transform geometry that does not follow from its settings";
    }
    return std::string();
}

// On failure *meta and some of *models may already be overwritten, so the caller must not use
// them. On success, source[1] of a mono analysis and target of one without a target keep what they
// held before.
bool pl_readAnalysis(const pl_ByteSource& source, const pl_AnalysisMeta* expected,
                     pl_AnalysisMeta* meta, pl_RunModels* models, std::string* why) {
    std::vector<pl_NpzMember> members;
    // 7 is the most members an analysis has: meta, plus W, H and targetW for each of two channels.
    if (!pl_listNpz(source, 7, &members, why))
        return false;
    const pl_NpzMember* record = findMember(members, "meta");
    if (record == nullptr)
        return fail(why, "no meta record");
    pl_NpyHeader header;
    if (!pl_checkNpzArray(source, *record, metaDescr(), {}, metaSize(), &header, why))
        return false;
    std::vector<uint8_t> bytes(metaSize());
    if (!pl_readNpzArray(source, *record, header, bytes.data(), why))
        return false;
    *meta = pl_AnalysisMeta{};
    unpackMeta(bytes.data(), meta);
    // Needed here as well as in pl_analysisMismatch, which does not run when expected is null.
    if (meta->format != kAnalysisFormat)
        return fail(why, "an archive of another format");
    if (expected != nullptr) {
        // Runs before plausible, so a file from another run is refused in terms of the options
        // that differ.
        if (std::string what = pl_analysisMismatch(*meta, *expected); !what.empty())
            return fail(why, what);
    }
    if (!plausible(*meta))
        return fail(why, "a meta record no analysis has");

    // The casts from here on rely on plausible having bounded the values.
    const int channels = static_cast<int>(meta->channels);
    const bool target = meta->targetChannels != 0;
    // 3 for mono without a target, up to 7 for stereo with one.
    const size_t expectedMembers = 1 + static_cast<size_t>(channels) * (target ? 3 : 2);
    // The bins from 0 to the Nyquist frequency: an FFT size of 1024 gives 513.
    const uint64_t numBins = static_cast<uint64_t>(meta->fftSize) / 2 + 1;
    const uint64_t k = static_cast<uint64_t>(meta->k);
    const uint64_t frames = static_cast<uint64_t>(meta->numFrames);
    for (int c = 0; c < channels; ++c) {
        const std::string n = std::to_string(c + 1);
        pl_Model& m = models->source[c];
        m = pl_Model{};
        if (!readMatrix(source, members, "W_" + n, numBins, k, &m.W, why) ||
            !readMatrix(source, members, "H_" + n, k, frames, &m.H, why)) {
            return false;
        }
        m.numBins = static_cast<int>(numBins);
        m.numFrames = static_cast<int>(frames);
        m.k = static_cast<int>(k);
        m.FFTSize = static_cast<int>(meta->fftSize);
        m.hopSize = static_cast<int>(meta->hopSize);
        if (!target)
            continue;
        // One target model per source channel, whatever the target's own channel count.
        pl_Model& t = models->target[c];
        t = pl_Model{};
        if (!readMatrix(source, members, "targetW_" + n, numBins, static_cast<uint64_t>(meta->c),
                        &t.W, why)) {
            return false;
        }
        // Only the target's shapes are kept; its envelopes serve no plan.
        t.numBins = m.numBins;
        t.numFrames = static_cast<int>(meta->targetFrames);
        t.k = static_cast<int>(meta->c);
        t.FFTSize = m.FFTSize;
        t.hopSize = m.hopSize;
    }
    // Every expected name has been found by now, so an equal count leaves no room for extra or
    // duplicate members.
    if (members.size() != expectedMembers)
        return fail(why, "arrays this analysis does not have");
    return true;
}

bool pl_analysisExists(const char* path) {
    struct stat st;
    // Only ENOENT counts as absent. Another error, such as a folder that may not be searched,
    // counts as present, so the run tries to load and reports the problem instead of analysing
    // first and failing to save.
    return ::stat(path, &st) == 0 || errno != ENOENT;
}

int pl_loadAnalysis(const char* path, const pl_AnalysisMeta& expected, pl_RunModels* models,
                    const pl_Console& console) {
    pl_print(console, "Reading analysis file: %s...", path);
    std::string why;
    // Only a regular file, opened without blocking: a FIFO is refused, not
    // waited on.
    int fd = -1;
    off_t size = 0;
    // A reason of 0 means the file was opened; it stays 0 when the contents are refused later, and
    // why then carries the explanation.
    const int reason = pf_openRegular(path, &fd, &size);
    bool ok = reason == 0;
    if (!ok) {
        why = "it cannot be read";
    } else {
        const pl_ByteSource source{nullptr, fd, static_cast<uint64_t>(size)};
        pl_AnalysisMeta meta;
        ok = pl_readAnalysis(source, &expected, &meta, models, &why);
    }
    // Closes on success and on refusal alike; fd is still -1 if nothing was opened.
    if (fd >= 0)
        ::close(fd);
    if (!ok) {
        pl_print(console, "Error: analysis file %s: %s.\n", path, why.c_str());
        pf_reportFileError(path, reason);
        return kStatusFailure;
    }
    pl_printLine(console, "done.");
    return kStatusOk;
}

int pl_saveAnalysis(const char* path, const pl_AnalysisMeta& meta, const pl_RunModels& models,
                    const pl_Console& console) {
    pl_printLine(console, "---");
    pl_print(console, "Writing analysis to: %s...", path);
    const std::vector<uint8_t> record = packMeta(meta);
    std::vector<pl_NpzEntry> entries;
    entries.push_back({"meta", pl_npyHeader(metaDescr(), {}), record.data(), record.size()});
    // Entries receive the address of the values, not the vector, so values must be a vector that
    // outlives pl_writeNpz, as those in models do; a temporary would not.
    auto add = [&](const std::string& name, const std::vector<double>& values, uint64_t rows,
                   uint64_t cols) {
        entries.push_back({name, pl_npyHeader(kNpyDoubles, {rows, cols}), values.data(),
                           values.size() * sizeof(double)});
    };
    for (int c = 0; c < meta.channels; ++c) {
        const std::string n = std::to_string(c + 1);
        const pl_Model& m = models.source[c];
        const uint64_t k = static_cast<uint64_t>(m.k);
        // Shapes come from the model here but are worked out from meta on reading, so the two must
        // agree: numBins = fftSize / 2 + 1, with the same k and frame count.
        add("W_" + n, m.W, static_cast<uint64_t>(m.numBins), k);
        add("H_" + n, m.H, k, static_cast<uint64_t>(m.numFrames));
    }
    // Counts to meta.channels, not targetChannels: a stereo source with a mono target still gets
    // targetW_1 and targetW_2, as pl_readAnalysis expects.
    for (int c = 0; meta.targetChannels != 0 && c < meta.channels; ++c) {
        const pl_Model& t = models.target[c];
        add("targetW_" + std::to_string(c + 1), t.W, static_cast<uint64_t>(t.numBins),
            static_cast<uint64_t>(t.k));
    }
    std::string why;
    int reason = 0;
    if (!pl_writeNpz(path, entries, &why, &reason)) {
        pl_print(console, "Error: analysis file %s: %s.\n", path, why.c_str());
        pf_reportFileError(path, reason);
        return kStatusFailure;
    }
    pl_printLine(console, "done.");
    return kStatusOk;
}
