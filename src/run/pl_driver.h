// The run driver: a run from reading the inputs to writing the output.
#pragma once

#include "pl_settings.h"

// The whole run with the given settings; returns the process status.
[[nodiscard]] int pl_run(const pl_Settings& settings);
