// A run you can call: the whole transformation, from reading the inputs to
// writing the output and the long options' files, with the settings, a
// console and a generator given by the caller. This is the boundary the
// command line builds on (main parses, prints the banner and the help, and
// calls pl_run), and the one a library or a language binding builds on.
//
// What a run takes:
// - settings, by value: the run reads nothing else of the process's
//   settings (the paths point into the caller's memory, which must outlive
//   the call).
// - console: every line the run prints (progress texts, "done.", "---",
//   warnings, "Error: ..." lines) goes to its out stream in order, and the
//   --any-pcm hint to its err stream. The standard console is standard
//   output and standard error, with standard output made unbuffered just
//   before the inputs are read; with it, every byte and line is the
//   command line's.
// - random: the generator every draw of the run comes from (the start
//   values of each factorisation, then the plan's permutations, unit after
//   unit; --seed seeds it, and so does a --plan file's seed). By default
//   rand()'s process-wide sequence, which the tool never seeds itself. A
//   private generator seeded with 1 (pf_initPrivateRandom) gives the bytes of
//   a fresh process; one per run keeps runs in one process apart.
// What it returns: 0, or the status of the first failure after its one
// message on the console: -1 (255 to a shell) for an error, -2 (254) for a
// file over the length limit.
//
// State that is still process-wide, and why (a run makes no other). Two
// runs in two threads of one process are safe when each has its own
// generator (the library's handles do: src/api/) and its own console:
// - The default generator, rand()'s single sequence: the tool's draws are
//   that sequence's. A caller that passes its own generator avoids it.
// - The written files' temporaries: registered for removal by the clean
//   exits (pf_temporary) in one of 64 slots, so that a signal handler can
//   find them without allocating; up to 64 new files may be pending at once.
// - The reason of a failed write (the sound-file service's last failure) is
//   per thread, and so is where the platform's reasons go: standard error
//   ("plomert: <path>: <reason>"), or a sink the thread sets
//   (pf_setFileErrorSink; the library takes them into its messages).
// - FFTW's planner (one lock for every setup's planning),
//   the one transform planned ahead on a thread of its own while the inputs
//   are read (pf_planFFTAhead), the threading runtime's team and the
//   defaults the tool gives the libraries (pf_threads), the product
//   library's kernel choice (pf_products) and the drawing library opened at
//   the first picture: set once, shared by every run.
// - The progress meter (--progress): it draws on the terminal of standard
//   error itself, beside whatever console.
// - Standard output's buffering, set by the standard console only.
// - The host's ends: a run installs no signal handler and no handler for a
//   failed allocation; the command line installs them (pf_installCleanExits:
//   a failed allocation then prints "Error: out of memory." on standard
//   output and ends the process) before it calls pl_run. Without them,
//   pl_run catches no failed allocation by new: std::bad_alloc leaves it,
//   or ends the process when thrown inside a thread team.
// The readers and writer whose signatures are fixed keep positions and a
// shortfall between calls (ko_wavio.h); a run reads through ko_readSound,
// which keeps nothing.
//
// The steps a run is made of can be called on their own too, each with its
// inputs and the console: pl_readInputs (pl_inputs.h), pl_budgetInputs
// (pl_budget.h), pl_padInputs, pl_setUpTransform (pl_analysis.h), then per
// unit pl_analyzeUnit, pl_planUnit and pl_renderUnit (pl_units.h).
//
// The plomert executable calls pl_run in libplomert, which exports it (with
// the few other functions src/cli/ calls) under the private version node
// PLOMERT_PRIVATE_0.1 of src/api/plomert.map. That export is for the
// executable built with the library alone, not part of the library's
// public interface (include/plomert/plomert.h): no header of it is
// installed and its signature changes with the tool. A change of signature
// here needs the same change in the map.
#pragma once

#include "pf_random.h"
#include "pl_analysisfile.h"
#include "pl_console.h"
#include "pl_inputs.h"
#include "pl_settings.h"

// The whole run with the given settings; returns its status.
[[nodiscard]] int pl_run(const pl_Settings& settings,
                         const pl_Console& console = pl_standardConsole(),
                         pf_Random& random = pf_processRandom());

// What a run's analysis depends on, as --analysis records it and checks a
// loaded file against: the inputs as read (before the zeros of --pad are
// counted out), the settings and the seed.
pl_AnalysisMeta pl_describeAnalysis(const pl_Settings& s, const pl_RunInputs& in, uint32_t seed);
