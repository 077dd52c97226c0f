// The settings' shared names: the version.
#include "pl_settings.h"

const char* pl_versionText() {
    return "plomert 0.1";
}
