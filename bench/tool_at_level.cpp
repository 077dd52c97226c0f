// The tool itself with its factorisation capped at a vector level, as on a
// processor with no wider vectors (2: AVX2 with FMA; 0: one lane at a
// time). Usage: tool_at_level LEVEL [the tool's arguments...]
#undef main
#include <cstdio>
#include <cstdlib>

#include "ko_nmf.h"

int plomert_main(int argc, char* argv[]);

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tool_at_level LEVEL [ARGUMENTS...]\n");
        return 2;
    }
    ko_nmfLimitVectorLevel(std::atoi(argv[1]));
    argv[1] = argv[0];
    return plomert_main(argc - 1, argv + 1);
}
