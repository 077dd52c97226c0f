// The run driver.
#include "plomert.h"

int pl_run() { return 0; }
