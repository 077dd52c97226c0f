#include <cstdio>
#include <cstring>

#include "pf_process.h"
#include "pl_cli.h"
#include "pl_driver.h"
#include "pl_globals.h"
#include "status.h"

int main(int argc, char* argv[]) {
    // A word "-" may make -o standard output; until the words are parsed,
    // standard output is held back so that the banner can follow the
    // transcript to standard error.
    static char held[1 << 16];
    const bool mayStream = pl_mayNameStandardStreams(argc, argv);
    if (mayStream)
        std::setvbuf(stdout, held, _IOFBF, sizeof held);
    pl_printInfo();
    if (argc == 1) {
        pl_displayHelp();
        return 0;
    }
    int parsed = pl_parseCommandLine(argc, argv);
    if (mayStream && parsed == kStatusOk && pl_writesStandardOutput() &&
        !pl_moveTranscriptToStandardError()) {
        std::puts("Error: standard output cannot be kept for the sound (-o -).");
        parsed = kStatusFailure;
    }
    if (parsed != kStatusOk)
        return pl_exitStatus(parsed);
    // A failed allocation, an interruption or a crash from here on leaves no
    // temporary behind.
    pf_installCleanExits();
    return pl_run(pl_snapshotSettings(), pl_standardConsole(), pf_processRandom());
}
