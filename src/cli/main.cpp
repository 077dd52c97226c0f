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
    return pl_run(pl_snapshotSettings());
}
