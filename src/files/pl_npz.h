// NumPy archives (.npz): a ZIP of stored (uncompressed) .npy members, as
// numpy.load opens them. Writing streams the members into a new file;
// reading checks the whole directory, every local header, every .npy header
// against the size of its member, and every checksum before it trusts a
// byte. Values are little-endian, as the host's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- .npy headers (format version 1.0) ----

// The descr of little-endian doubles, as Python writes it.
inline constexpr const char* kNpyDoubles = "'<f8'";

// The magic, version, length and header dict of an array of descr (a
// quoted type or a list of fields, as Python writes it) and shape, in C
// order: padded with spaces to a multiple of 64 bytes, ended by a line feed.
std::string pl_npyHeader(const std::string& descr, const std::vector<uint64_t>& shape);

struct pl_NpyHeader {
    std::string descr;  // as written
    bool fortranOrder = false;
    std::vector<uint64_t> shape;
    size_t dataOffset = 0;  // bytes of the whole header: where the values start
};
// Parses the header at the start of size bytes; false with *why. Accepts
// what pl_npyHeader and numpy write, with at most two dimensions.
[[nodiscard]] bool pl_parseNpyHeader(const uint8_t* bytes, size_t size, pl_NpyHeader* header,
                                     std::string* why);

// ---- Writing ----

struct pl_NpzEntry {
    std::string name;    // the array's name; the member is name + ".npy"
    std::string header;  // from pl_npyHeader
    const void* data;    // the values' bytes
    size_t size;
};
// Writes the entries as a new file at path (through a temporary, renamed
// when complete); false with *why, and with *reason (when not null) the
// errno value of the write that failed, else 0. Refuses an archive of 4 GB
// or more.
[[nodiscard]] bool pl_writeNpz(const char* path, const std::vector<pl_NpzEntry>& entries,
                               std::string* why, int* reason = nullptr);

// ---- Reading ----

// Bytes to read from: memory when `memory` is set, else a file descriptor.
struct pl_ByteSource {
    const uint8_t* memory = nullptr;
    int fd = -1;
    uint64_t size = 0;
};

struct pl_NpzMember {
    std::string name;  // without ".npy"
    uint64_t offset;   // of the member's bytes in the source
    uint64_t size;
    uint32_t crc;
};
// The members of the archive, at most maxMembers; false with *why unless
// the end record, the central directory and every local header agree, every
// member is stored, named "<name>.npy" once, and lies inside the file
// without overlapping another.
[[nodiscard]] bool pl_listNpz(const pl_ByteSource& source, size_t maxMembers,
                              std::vector<pl_NpzMember>* members, std::string* why);

// Reads the member's .npy header and checks that it holds an array of descr
// in C order of exactly this shape, whose values of elementSize bytes fill
// the rest of the member; false with *why. Allocate the values only then.
[[nodiscard]] bool pl_checkNpzArray(const pl_ByteSource& source, const pl_NpzMember& member,
                                    const std::string& descr, const std::vector<uint64_t>& shape,
                                    size_t elementSize, pl_NpyHeader* header, std::string* why);
// Reads the values of a member checked by pl_checkNpzArray into out
// (member.size - header.dataOffset bytes) and checks the member's CRC-32;
// false with *why.
[[nodiscard]] bool pl_readNpzArray(const pl_ByteSource& source, const pl_NpzMember& member,
                                   const pl_NpyHeader& header, void* out, std::string* why);
