// Making the libraries do their one-time allocations early.
#pragma once

// Runs what the numeric libraries set up on first use (the product
// library's kernel choice and its first product), so that they allocate
// while memory is plentiful: they may abort on a failed allocation instead
// of reporting it. Call at the start of a run, before any output file is
// made.
void pf_warmUpLibraries();

// The same for a team of `threads`: the threading runtime's threads and the
// product library's buffers for that many products at once. Call once the
// run's thread count is settled (a limited address space may allow fewer).
void pf_warmUpTeam(int threads);
