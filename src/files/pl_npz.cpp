/*
 * Builds and checks uncompressed ZIP archives whose members are NumPy arrays. For writing,
 * pl_npyHeader makes the text that precedes the values, and pl_writeNpz lays out the ZIP records
 * in memory before handing pointers to pf_writeWholeFile. For reading, the calls go pl_listNpz,
 * pl_checkNpzArray, pl_readNpzArray: the first yields places and checksums, the second a header
 * whose dataOffset the third relies on. Nothing is kept between calls; the caller passes the same
 * pl_ByteSource to each, and readAt does the bounds checks. Failures return false with a message
 * in *why.
 */
#include "pl_npz.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pf_temporary.h"

static_assert(std::endian::native == std::endian::little,
              "archives hold little-endian values as the host's bytes");

namespace {

// The hex escape ends before N, which is no hex digit, so the literal is six bytes and a
// terminator; its users pass the length 6 to leave the terminator out.
constexpr char kNpyMagic[] = "\x93NUMPY";
constexpr size_t kNpyPreamble = 10;  // magic, version, header length
constexpr size_t kNpyAlign = 64;
// 2^48 is 281474976710656, a number of 15 digits, which is why takeShape can stop at 15 digits
// without refusing an allowed size.
constexpr uint64_t kMaxDimension = uint64_t{1} << 48;

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr uint16_t kVersion = 20;          // 2.0: stored members, folders
constexpr uint16_t kVersionZip64 = 45;     // what numpy's writer declares
constexpr uint16_t kDosDate = 0x21;        // 1980-01-01, so the bytes repeat
constexpr uint16_t kUtf8Names = 1u << 11;  // the only flag allowed
// In a 32-bit size field this value means that the real size stands in a 64-bit extra record, so
// it can't be used as a size itself.
constexpr uint32_t kZip64Marker = 0xFFFFFFFF;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr size_t kMaxName = 64;

void put16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
// Bytes are put together by shifts, so p needs no alignment; get32 and get64 build on this.
uint32_t get16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}
uint32_t get32(const uint8_t* p) {
    return get16(p) | (get16(p + 2) << 16);
}
uint64_t get64(const uint8_t* p) {
    return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

// Start with 0 and pass each result back in to run one checksum over several buffers, as the
// header and values of a member are.
uint32_t crcOf(uint32_t crc, const void* data, size_t size) {
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), size));
}

// The fields shared by a local and a central header, from the version
// needed on.
void putCommon(std::string& s, uint32_t crc, uint32_t size, size_t nameLength) {
    // These fields take 26 bytes. With the signature they make the 30 of a local header; the
    // central one adds 2 before them and 14 after, 46 in all.
    put16(s, kVersion);
    put16(s, 0);  // flags
    put16(s, 0);  // stored
    put16(s, 0);  // time
    put16(s, kDosDate);
    put32(s, crc);
    // Written twice, as packed and unpacked size, which are equal for a stored member.
    put32(s, size);
    put32(s, size);
    put16(s, static_cast<uint32_t>(nameLength));
    put16(s, 0);  // extra field
}

bool readAt(const pl_ByteSource& source, uint64_t offset, void* out, size_t n) {
    // The offset is tested first so that the subtraction cannot wrap. With a size of 100 and
    // offset 90, n may be at most 10.
    if (offset > source.size || n > source.size - offset)
        return false;
    if (source.memory != nullptr) {
        // An empty vector may give a null out, which memcpy must not get even for zero bytes.
        if (n > 0)
            std::memcpy(out, source.memory + offset, n);
        return true;
    }
    char* p = static_cast<char*>(out);
    // pread may return fewer bytes than asked for, so the loop goes on from where it stopped. It
    // leaves the descriptor's own position alone.
    while (n > 0) {
        const ssize_t got = ::pread(source.fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means that the file ended before source.size; without this test the loop would
        // never finish.
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

bool fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
}

// A member name as this archive writes them: "<letters, digits, _>.npy".
bool plainName(const std::string& name) {
    // The suffix alone is no name, hence <= 4. The limit counts the suffix, leaving 60 characters
    // for the array's name.
    if (name.size() <= 4 || name.size() > kMaxName || name.compare(name.size() - 4, 4, ".npy") != 0)
        return false;
    for (size_t i = 0; i + 4 < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_')) {
            return false;
        }
    }
    return true;
}

// Reads text at *pos when it is there.
bool take(const std::string& text, size_t* pos, const char* expected) {
    // *pos must not be past the end of text, or compare throws; text that ends early just compares
    // unequal. *pos stays put on a mismatch, so callers can try one form after another.
    const size_t n = std::strlen(expected);
    if (text.compare(*pos, n, expected) != 0)
        return false;
    *pos += n;
    return true;
}

// A quoted type or a bracketed list of fields, quotes respected.
bool takeDescr(const std::string& text, size_t* pos, std::string* descr) {
    // The text handed back keeps its quotes or brackets, so it compares directly with constants
    // such as kNpyDoubles.
    const size_t start = *pos;
    if (start >= text.size())
        return false;
    if (text[start] == '\'') {
        const size_t end = text.find('\'', start + 1);
        if (end == std::string::npos)
            return false;
        *pos = end + 1;
    } else if (text[start] == '[') {
        // The opening bracket raises depth to 1 at once, so 0 is reached at its partner. For
        // [('a', '<f8')] depth runs 1, 2, 1, 0. Brackets inside quotes don't count.
        int depth = 0;
        bool quoted = false;
        size_t i = start;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\'')
                quoted = !quoted;
            else if (!quoted && (c == '[' || c == '('))
                ++depth;
            else if (!quoted && (c == ']' || c == ')'))
                --depth;
            if (depth == 0)
                break;
        }
        if (i == text.size())
            return false;
        *pos = i + 1;
    } else {
        return false;
    }
    *descr = text.substr(start, *pos - start);
    return true;
}

// "()", "(n,)" or "(n, m)" (numpy's forms, with or without a trailing comma).
bool takeShape(const std::string& text, size_t* pos, std::vector<uint64_t>* shape) {
    if (!take(text, pos, "("))
        return false;
    shape->clear();
    while (*pos < text.size() && text[*pos] != ')') {
        // Tested before a number is read, so a third dimension is refused while a comma after the
        // second is still accepted.
        if (shape->size() == 2)
            return false;
        size_t end = *pos;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        const size_t digits = end - *pos;
        // A lone 0 is a valid dimension, but 07 is not. At most 15 digits also means that stoull
        // below cannot overflow and throw.
        if (digits == 0 || digits > 15 || (digits > 1 && text[*pos] == '0'))
            return false;
        const uint64_t value = std::stoull(text.substr(*pos, digits));
        if (value > kMaxDimension)
            return false;
        shape->push_back(value);
        *pos = end;
        // The longer form goes first: taking just the comma would leave a space where the next
        // digit is expected. After "(5,)" the loop ends at the bracket.
        if (take(text, pos, ", ") || take(text, pos, ","))
            continue;
        if (*pos < text.size() && text[*pos] == ')')
            break;
        return false;
    }
    return take(text, pos, ")");
}

}  // namespace

std::string pl_npyHeader(const std::string& descr, const std::vector<uint64_t>& shape) {
    std::string dims;
    for (size_t i = 0; i < shape.size(); ++i)
        dims += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    // Python writes a tuple of one as (5,); without the comma it would be a plain number in
    // brackets.
    if (shape.size() == 1)
        dims += ",";
    std::string dict =
        "{'descr': " + descr + ", 'fortran_order': False, 'shape': (" + dims + "), }";
    const size_t total = kNpyPreamble + dict.size() + 1;
    // For '<f8' and shape (5,) the dict is 57 characters, so total is 10 + 57 + 1 = 68 and 60
    // spaces bring it to 128. The outer remainder adds none when total is already a multiple.
    dict.append((kNpyAlign - total % kNpyAlign) % kNpyAlign, ' ');
    dict.push_back('\n');
    std::string out(kNpyMagic, 6);
    out.push_back('\x01');
    out.push_back('\x00');
    // The length leaves out the 10 bytes before the dict but counts padding and line feed: 118 in
    // the example above.
    put16(out, static_cast<uint32_t>(dict.size()));
    return out + dict;
}

bool pl_parseNpyHeader(const uint8_t* bytes, size_t size, pl_NpyHeader* header, std::string* why) {
    // The size test must come first, as it covers the fixed bytes read here and below.
    if (size < kNpyPreamble || std::memcmp(bytes, kNpyMagic, 6) != 0)
        return fail(why, "not a .npy array");
    if (bytes[6] != 1 || bytes[7] != 0)
        return fail(why, "a .npy version other than 1.0");
    const size_t length = get16(bytes + 8);
    if (length > size - kNpyPreamble)
        return fail(why, "a .npy header longer than its member");
    const std::string text(reinterpret_cast<const char*>(bytes) + kNpyPreamble, length);
    size_t pos = 0;
    // The keys must come in this order and with this spacing, since the text is matched piece by
    // piece and not parsed as Python. On failure *header may be partly filled.
    bool ok = take(text, &pos, "{'descr': ") && takeDescr(text, &pos, &header->descr) &&
              take(text, &pos, ", 'fortran_order': ");
    if (ok) {
        header->fortranOrder = take(text, &pos, "True");
        ok = header->fortranOrder || take(text, &pos, "False");
    }
    ok = ok && take(text, &pos, ", 'shape': ") && takeShape(text, &pos, &header->shape) &&
         take(text, &pos, ", }");
    if (ok) {
        // Just spaces may stand between the dict and the final line feed. If nothing but spaces is
        // left, end is npos, which differs from the last index, and text[end] is not evaluated.
        const size_t end = text.find_first_not_of(' ', pos);
        ok = end == text.size() - 1 && text[end] == '\n';
    }
    if (!ok)
        return fail(why, "a malformed .npy header");
    header->dataOffset = kNpyPreamble + length;
    return true;
}

bool pl_writeNpz(const char* path, const std::vector<pl_NpzEntry>& entries, std::string* why,
                 int* reason) {
    // Set before any return, so a refusal for size reports 0 and not a stale error number.
    if (reason != nullptr)
        *reason = 0;
    std::string central;
    std::vector<std::string> locals;
    uint64_t offset = 0;
    for (const pl_NpzEntry& e : entries) {
        const std::string name = e.name + ".npy";
        const uint64_t size = e.header.size() + static_cast<uint64_t>(e.size);
        // Keeping each sum below the marker makes the 32-bit casts of size and offset below exact.
        if (size >= kZip64Marker || offset + kLocalSize + name.size() + size >= kZip64Marker)
            return fail(why, "an archive of 4 GB or more cannot be written");
        // The checksum covers the .npy header as well as the values, because both are the member's
        // content; pl_readNpzArray repeats the same order.
        uint32_t crc = crcOf(0, e.header.data(), e.header.size());
        crc = crcOf(crc, e.data, e.size);
        std::string local;
        put32(local, kLocalSignature);
        putCommon(local, crc, static_cast<uint32_t>(size), name.size());
        local += name;
        locals.push_back(local);

        put32(central, kCentralSignature);
        put16(central, kVersion);  // made by
        putCommon(central, crc, static_cast<uint32_t>(size), name.size());
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, static_cast<uint32_t>(offset));
        central += name;
        // Where the next local header starts. A member H.npy with a 128-byte header and 40 bytes
        // of values takes 30 + 5 + 168 = 203 bytes.
        offset += local.size() + size;
    }
    if (offset + central.size() + kEndSize >= kZip64Marker)
        return fail(why, "an archive of 4 GB or more cannot be written");
    std::string end;
    put32(end, kEndSignature);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<uint32_t>(entries.size()));
    put16(end, static_cast<uint32_t>(entries.size()));
    put32(end, static_cast<uint32_t>(central.size()));
    put32(end, static_cast<uint32_t>(offset));
    put16(end, 0);

    // These are pointers, not copies, and are gathered after the loop above because growing locals
    // could invalidate them. The entries' data must stay in place until the write returns.
    std::vector<pf_Bytes> pieces;
    for (size_t i = 0; i < entries.size(); ++i) {
        const pl_NpzEntry& e = entries[i];
        pieces.push_back({locals[i].data(), locals[i].size()});
        pieces.push_back({e.header.data(), e.header.size()});
        pieces.push_back({e.data, e.size});
    }
    pieces.push_back({central.data(), central.size()});
    pieces.push_back({end.data(), end.size()});
    const int failure = pf_writeWholeFile(path, pieces.data(), pieces.size());
    if (reason != nullptr)
        *reason = failure;
    if (failure != 0)
        return fail(why, "the file could not be written");
    return true;
}

bool pl_listNpz(const pl_ByteSource& source, size_t maxMembers, std::vector<pl_NpzMember>* members,
                std::string* why) {
    members->clear();
    uint8_t end[kEndSize];
    // The end record is looked for in the last 22 bytes alone, so an archive with a trailing
    // comment is refused.
    if (source.size < kEndSize || !readAt(source, source.size - kEndSize, end, kEndSize) ||
        get32(end) != kEndSignature) {
        return fail(why, "not a ZIP archive (no end record where it belongs)");
    }
    const uint32_t count = get16(end + 10);
    const uint64_t cdSize = get32(end + 12);
    const uint64_t cdOffset = get32(end + 16);
    // The directory must end exactly where the end record starts, which rules out extra bytes
    // before the archive or between the two.
    if (get16(end + 4) != 0 || get16(end + 6) != 0 || get16(end + 8) != count ||
        get16(end + 20) != 0 || cdOffset + cdSize != source.size - kEndSize) {
        return fail(why, "an inconsistent ZIP end record");
    }
    if (count > maxMembers)
        return fail(why, "more members than an analysis has");
    // Bounds the allocation below by what count members could need: 46 + 64 + 131070 bytes each,
    // the last for extra field and comment at their 16-bit limits.
    if (cdSize > count * (kCentralSize + kMaxName + 0xFFFF * 2))
        return fail(why, "a central directory larger than its members");
    std::vector<uint8_t> cd(static_cast<size_t>(cdSize));
    if (!readAt(source, cdOffset, cd.data(), cd.size()))
        return fail(why, "an unreadable central directory");

    size_t pos = 0;
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // each member from its local header on
    for (uint32_t i = 0; i < count; ++i) {
        if (cd.size() - pos < kCentralSize || get32(&cd[pos]) != kCentralSignature)
            return fail(why, "a malformed central directory");
        const uint8_t* h = &cd[pos];
        const uint32_t flags = get16(h + 8);
        const uint32_t crc = get32(h + 16);
        const uint64_t packed = get32(h + 20);
        const uint64_t size = get32(h + 24);
        const size_t nameLength = get16(h + 28);
        const size_t extra = get16(h + 30);
        const size_t comment = get16(h + 32);
        const uint64_t local = get32(h + 42);
        // Keeps pos within cd, so that the subtractions here and at the loop's head cannot wrap.
        if (cd.size() - pos - kCentralSize < nameLength + extra + comment)
            return fail(why, "a malformed central directory");
        // Accepts method 0 with equal sizes, on disk 0, with no flag but the one for UTF-8 names.
        // The 64-bit marker is refused here though the local header may use it.
        if (get16(h + 6) > kVersionZip64 || (flags & ~kUtf8Names) != 0 || get16(h + 10) != 0 ||
            packed != size || size == kZip64Marker || get16(h + 34) != 0) {
            return fail(why, "a member that is not stored plainly");
        }
        const std::string name(reinterpret_cast<const char*>(h + kCentralSize), nameLength);
        if (!plainName(name))
            return fail(why, "a member whose name is not an array's");
        pos += kCentralSize + nameLength + extra + comment;

        // The local header must agree with the directory.
        uint8_t lh[kLocalSize];
        if (local >= cdOffset || !readAt(source, local, lh, kLocalSize) ||
            get32(lh) != kLocalSignature || get16(lh + 6) != flags || get16(lh + 8) != 0 ||
            get32(lh + 14) != crc) {
            return fail(why, "a local header that disagrees with the directory (" + name + ")");
        }
        const size_t localName = get16(lh + 26);
        const size_t localExtra = get16(lh + 28);
        std::vector<uint8_t> tail(localName + localExtra);
        // The lengths are compared first, so memcmp stays inside tail, which holds the local name
        // followed by its extra field.
        if (localName != nameLength ||
            !readAt(source, local + kLocalSize, tail.data(), tail.size()) ||
            std::memcmp(tail.data(), name.data(), nameLength) != 0) {
            return fail(why, "a local header that disagrees with the directory (" + name + ")");
        }
        uint64_t localPacked = get32(lh + 18);
        uint64_t localSize = get32(lh + 22);
        if (localPacked == kZip64Marker && localSize == kZip64Marker) {
            // numpy's writer gives every member a 64-bit size record.
            localPacked = localSize = 0;
            // Both sizes were set to 0 above, so markers without a usable record can match just an
            // empty member. Each record is an id, a length and a body; one with a 16-byte body
            // moves at by 20.
            for (size_t at = localName; at + 4 <= tail.size();) {
                const uint32_t id = get16(&tail[at]);
                const size_t length = get16(&tail[at + 2]);
                if (length > tail.size() - at - 4)
                    break;
                if (id == kZip64Extra && length >= 16) {
                    // The unpacked size comes first in the record, the reverse of the order in the
                    // header's own fields.
                    localSize = get64(&tail[at + 4]);
                    localPacked = get64(&tail[at + 12]);
                }
                at += 4 + length;
            }
        }
        if (localPacked != size || localSize != size)
            return fail(why, "a local header that disagrees with the directory (" + name + ")");
        const uint64_t data = local + kLocalSize + tail.size();
        // Values must end before the directory starts. As in readAt, the first test keeps the
        // subtraction from wrapping.
        if (data > cdOffset || size > cdOffset - data)
            return fail(why, "a member that runs past its place (" + name + ")");
        for (const pl_NpzMember& m : *members) {
            if (m.name + ".npy" == name)
                return fail(why, "a member named twice (" + name + ")");
        }
        members->push_back({name.substr(0, name.size() - 4), data, size, crc});
        spans.push_back({local, data + size});
    }
    // Bytes left over mean that the directory holds more than count entries account for.
    if (pos != cd.size())
        return fail(why, "a central directory with bytes left over");

    // Members, local headers included, must not overlap.
    std::sort(spans.begin(), spans.end());
    // Once sorted by start, comparing neighbours is enough. A member ending at 203 may be followed
    // by one starting at 203, not at 200; gaps are allowed.
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[i - 1].second)
            return fail(why, "members that overlap");
    }
    return true;
}

bool pl_checkNpzArray(const pl_ByteSource& source, const pl_NpzMember& member,
                      const std::string& descr, const std::vector<uint64_t>& shape,
                      size_t elementSize, pl_NpyHeader* header, std::string* why) {
    const std::string what = " (" + member.name + ")";
    uint8_t preamble[kNpyPreamble];
    if (member.size < kNpyPreamble || !readAt(source, member.offset, preamble, kNpyPreamble))
        return fail(why, "a member too short for an array" + what);
    // A declared length beyond the member is cut here, and pl_parseNpyHeader then refuses it. The
    // length has 16 bits, so this buffer stays below 64 KB plus the preamble.
    const size_t headerSize = std::min<uint64_t>(member.size, kNpyPreamble + get16(preamble + 8));
    std::vector<uint8_t> bytes(headerSize);
    if (!readAt(source, member.offset, bytes.data(), bytes.size()))
        return fail(why, "an unreadable member" + what);
    if (!pl_parseNpyHeader(bytes.data(), bytes.size(), header, why)) {
        *why += what;
        return false;
    }
    // The descr is compared as text, so another spelling of the same type counts as another type.
    if (header->descr != descr || header->fortranOrder)
        return fail(why, "an array of another type" + what);
    if (header->shape != shape) {
        std::string dims;
        for (uint64_t d : header->shape)
            dims += (dims.empty() ? "" : " x ") + std::to_string(d);
        return fail(why, "an array of shape " + (dims.empty() ? "()" : dims) + what);
    }
    // Multiplies up the bytes expected: 8-byte elements of shape 3 x 5 give 120. Two dimensions of
    // up to 2^48 could exceed 64 bits, hence the test before each step; a zero dimension makes the
    // total 0.
    uint64_t values = elementSize;
    for (uint64_t d : shape) {
        if (d != 0 && values > UINT64_MAX / d)
            return fail(why, "an array too large" + what);
        values *= d;
    }
    // dataOffset cannot exceed member.size, since the parser saw no more bytes than the member
    // has.
    if (member.size - header->dataOffset != values)
        return fail(why, "an array whose values do not fill its member" + what);
    return true;
}

bool pl_readNpzArray(const pl_ByteSource& source, const pl_NpzMember& member,
                     const pl_NpyHeader& header, void* out, std::string* why) {
    // header must be the one pl_checkNpzArray filled for this member, or the subtraction below may
    // wrap. The header bytes are read again because the checksum covers them.
    std::vector<uint8_t> head(header.dataOffset);
    const uint64_t size = member.size - header.dataOffset;
    if (!readAt(source, member.offset, head.data(), head.size()) ||
        !readAt(source, member.offset + header.dataOffset, out, static_cast<size_t>(size))) {
        return fail(why, "an unreadable member (" + member.name + ")");
    }
    uint32_t crc = crcOf(0, head.data(), head.size());
    crc = crcOf(crc, out, static_cast<size_t>(size));
    // The values are already in out at this point, so the caller must discard them when this
    // returns false.
    if (crc != member.crc)
        return fail(why, "a checksum that does not match (" + member.name + ")");
    return true;
}
