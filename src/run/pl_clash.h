// The files of a run, checked before anything is read: no two outputs are
// one file, no output replaces an input of another kind (a sound over a
// plan or analysis file; a plan, analysis or picture over any input), and
// the outputs of the long options can be written where they are named. A
// sound over the source or target stays allowed, as the base tool allows
// -o equal to -i: both are read whole before anything is written.
// Names are compared as the files they lead to (links followed, folders
// resolved) and, where the files exist, by device and inode.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pl_console.h"
#include "pl_settings.h"

// audition: the folder of --audition, replaced whole, so nothing else of the
// run may lie inside it.
enum class pl_RunFileKind { sound, plan, analysis, picture, summary, audition };

// One file of the run, named before anything is read.
struct pl_RunFile {
    std::string path;  // as the run opens it
    pl_RunFileKind kind;
    bool output;
    // An output of a long option: checked for a folder it can be written
    // in before the run (the base tool's -o fails in its own place).
    bool checkFolder;
    std::string subject;  // as a refusal's subject: "--plan-out p.json"
    std::string what;     // as its object: "the plan file (--plan-out p.json)"
};

// Output files named by patterns in one folder, too many to list (the
// component files of -s): told by their names.
struct pl_RunFileGroup {
    std::string folder;  // the names' folder, as the run writes them
    pl_RunFileKind kind;
    // The folder's long option and value ("--components parts") when the
    // folder is checked before the run (it is made when missing), else "".
    std::string folderSubject;
    // folder + name when the group writes a file called name, else "".
    std::function<std::string(const std::string& name)> member;
    std::string what;  // "a component file of -s"
};

struct pl_RunFiles {
    std::vector<pl_RunFile> files;  // outputs first, then inputs
    std::vector<pl_RunFileGroup> groups;
};

struct pl_PlanFile;

// Every file the run with settings s may write or read: -o (or each
// variation's file, or the one --variation chooses), the component files
// of -s, --analysis when it saves, --plan-out, --picture, --summary,
// --audition; then
// -i, -t, --plan and --analysis when it loads. plan is the --plan file as
// read, or null (no --plan, or one that cannot be read). Where the count
// of files is only known once an input is read (the channels; the
// variations and pairs of a plan file that cannot be read), every file the
// run could write is counted.
pl_RunFiles pl_runFiles(const pl_Settings& s, const pl_PlanFile* plan);

// 0, or -1 after one "Error: ..." line on console: two outputs that are one
// file, an output over an input of another kind, a file of the run inside
// the audition page's folder, or a long option's output that cannot be
// written (the reason in the line; an existing folder of --audition must
// hold an audition page's files only).
[[nodiscard]] int pl_checkRunFiles(const pl_RunFiles& files, const pl_Console& console);
