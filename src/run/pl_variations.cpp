/*
 * Derives a variation's file name and generator seed from its number, and asks the operation table
 * whether an operation draws at all.
 */
#include "pl_variations.h"

std::string pl_variationPath(const char* path, int variation, int count) {
    std::string p = path;
    if (count <= 1)
        return p;
    const size_t slash = p.find_last_of('/');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = p.find_last_of('.');
    // A dot before the name belongs to a folder, as in "a.b/name", and starts no extension.
    if (dot == std::string::npos || dot <= name)
        dot = p.size();
    return p.substr(0, dot) + "_" + std::to_string(variation) + p.substr(dot);
}

uint32_t pl_variationSeed(uint32_t seed, int variation) {
    // Seed and variation fill separate halves, so different pairs start from different values.
    uint64_t z = (static_cast<uint64_t>(seed) << 32) + static_cast<uint32_t>(variation);
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<uint32_t>(z >> 32);
}

bool pl_operationDraws(operation op) {
    const pl_OperationRow* row = pl_operationRow(op, false);
    return row != nullptr && row->draws;
}
