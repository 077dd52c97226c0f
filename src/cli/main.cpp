#include "pf_process.h"
#include "pl_cli.h"
#include "pl_driver.h"
#include "pl_globals.h"
#include "status.h"

int main(int argc, char* argv[]) {
    pl_printInfo();
    if (argc == 1) {
        pl_displayHelp();
        return 0;
    }
    if (int status = pl_parseCommandLine(argc, argv); status != kStatusOk)
        return pl_exitStatus(status);
    // A failed allocation, an interruption or a crash from here on leaves no
    // temporary behind.
    pf_installCleanExits();
    return pl_run(pl_snapshotSettings(), pl_standardConsole(), pf_processRandom());
}
