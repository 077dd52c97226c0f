// Variations: several plans from one analysis. Their file names, the seeds
// of their generators, and which operations can vary at all.
#pragma once

#include <cstdint>
#include <string>

#include "pl_settings.h"

// The file of variation v (from 1) of count: path itself when count is 1,
// else the name with "_<v>" before its extension ("dir/name.wav" gives
// "dir/name_2.wav"; a name without an extension, or whose only dot leads
// it, gets the suffix at its end).
std::string pl_variationPath(const char* path, int variation, int count);

// The seed of the private generator of variation v >= 2 of a run seeded
// with seed: the upper 32 bits of the splitmix64 finaliser of
// seed * 2^32 + v. Variation 1 draws from the process-wide generator.
uint32_t pl_variationSeed(uint32_t seed, int variation);

// True for the operations whose plan takes draws (scramble, constrained
// scramble: their rows say so): only they give different variations.
bool pl_operationDraws(operation op);
