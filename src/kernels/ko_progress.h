// Progress of a long kernel, reported between its steps.
#pragma once

#include <cstddef>

// One thread of the kernel's team calls report(context, done, total) between
// steps, never two at once: done < total while working, done = total once
// at the end. A kernel takes a pointer to one; null means no reports and
// costs one test per step. Reporting never changes a result.
struct ko_Progress {
    void (*report)(void* context, size_t done, size_t total);
    void* context;
};
