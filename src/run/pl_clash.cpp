#include "pl_clash.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "pf_files.h"
#include "pf_soundFile.h"
#include "pl_analysisfile.h"
#include "pl_audition.h"
#include "pl_components.h"
#include "pl_output.h"
#include "pl_planfile.h"
#include "pl_variations.h"
#include "status.h"

namespace {

// The variations of the run: their count, or 0 when a --plan file gives it
// and the file could not be read.
int variationCount(const pl_Settings& s, const pl_PlanFile* plan) {
    const pl_Options& o = s.options;
    if (plan != nullptr)
        return static_cast<int>(plan->variations.size());
    if (o.plan != nullptr)
        return o.variations > 1 ? o.variations : 0;
    // As the driver settles it: an operation that draws no plan writes one.
    return pl_operationDraws(s.myOperation) ? o.variations : 1;
}

// The most pairs a plan of the run may hold: k for a fresh plan, the
// longest of a plan file's.
int mostPairs(const pl_Settings& s, const pl_PlanFile* plan) {
    if (plan == nullptr)
        return s.options.plan != nullptr ? static_cast<int>(kMaxPlanPairs) : s.k;
    size_t most = 0;
    for (const pl_VariationRecord& v : plan->variations) {
        for (const pl_PlanRecord& r : v.plans)
            most = std::max(most, r.plan.basisIndex.size());
    }
    return static_cast<int>(most);
}

pl_RunFile input(const char* option, const char* path, pl_RunFileKind kind, const char* noun) {
    const std::string named = std::string(option) + " " + path;
    return {path, kind, false, false, named, std::string(noun) + " (" + named + ")"};
}

pl_RunFile output(const char* option, const std::string& path, pl_RunFileKind kind,
                  const char* noun, bool checkFolder) {
    const std::string named = std::string(option) + " " + path;
    return {path, kind, true, checkFolder, named, std::string(noun) + " (" + named + ")"};
}

// The numbers written in name, as candidates for the numbers its pattern
// was filled with.
std::vector<int> numbersIn(const std::string& name) {
    std::vector<int> numbers;
    for (size_t i = 0; i < name.size();) {
        if (name[i] < '0' || name[i] > '9') {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9')
            ++end;
        if (end - i <= 6)
            numbers.push_back(std::atoi(name.substr(i, end - i).c_str()));
        i = end;
    }
    return numbers;
}

// The component files of -s: input components 1 .. k of channels 1 and 2,
// and output components 1 .. pairs of each variation written. The names
// come from the export's own naming, tried with the numbers the name
// holds.
pl_RunFileGroup componentFiles(const pl_Settings& s, int variations, int pairs) {
    const std::string folder = pl_componentFolder(s);
    const int k = s.k;
    const int chosen = s.options.variation;
    const ko_FileFormat format = pl_fileFormat(s);
    auto member = [folder, k, pairs, variations, chosen, format](const std::string& name) {
        const std::string path = folder + name;
        const std::vector<int> numbers = numbersIn(name);
        // The variations' suffixes the output components may carry: none
        // for a run of one variation.
        std::vector<int> suffixes;
        if (variations != 1) {
            for (int v : numbers) {
                const bool written = chosen == 0 || v == chosen;
                if (written && v >= 1 && v <= (variations == 0 ? kMaxPlanVariations : variations))
                    suffixes.push_back(v);
            }
        }
        if (variations <= 1)
            suffixes.push_back(0);
        for (int i : numbers) {
            for (int channel = 1; channel <= 2; ++channel) {
                if (i >= 1 && i <= k &&
                    pl_componentPath(folder.c_str(), pl_ComponentKind::input, i, channel, 0,
                                     format) == path) {
                    return path;
                }
                for (int v : suffixes) {
                    if (i >= 1 && i <= pairs &&
                        pl_componentPath(folder.c_str(), pl_ComponentKind::output, i, channel, v,
                                         format) == path) {
                        return path;
                    }
                }
            }
        }
        return std::string();
    };
    const char* named = s.options.components;
    return {folder, pl_RunFileKind::sound,
            named != nullptr ? std::string("--components ") + named : std::string(), member,
            "a component file of -s"};
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A sound written over the source or target is allowed; every other pair
// of an output and a file of the run must be two files.
bool mayBeOneFile(bool output1, pl_RunFileKind kind1, bool output2, pl_RunFileKind kind2) {
    if (!output1 && !output2)
        return true;
    if (output1 && output2)
        return false;
    return kind1 == pl_RunFileKind::sound && kind2 == pl_RunFileKind::sound;
}

int refuse(const std::string& subject, const std::string& subjectPath, const std::string& what,
           const std::string& whatPath, const pl_Console& console) {
    pl_print(console, "Error: %s is %s%s.\n", subject.c_str(),
             subjectPath == whatPath ? "" : "the same file as ", what.c_str());
    return kStatusFailure;
}

// A group's file as the subject of a refusal.
std::string memberSubject(const pl_RunFileGroup& g, const std::string& path) {
    return path + ", " + g.what + ",";
}
std::string memberWhat(const pl_RunFileGroup& g, const std::string& path) {
    return g.what + " (" + path + ")";
}

// Whether a file of the group is file f (identity id): by name, and, for
// the group's files that exist, by what they are.
int checkGroup(const pl_RunFileGroup& g, const pl_RunFile& f, const pf_FileIdentity& id,
               const pf_FileIdentity& folder, const pl_Console& console) {
    if (mayBeOneFile(true, g.kind, f.output, f.kind))
        return kStatusOk;
    if (folderOf(id.written) != folder.written)
        return kStatusOk;
    const std::string member = g.member(nameOf(id.written));
    if (member.empty())
        return kStatusOk;
    if (f.output)
        return refuse(f.subject, f.path, memberWhat(g, member), member, console);
    return refuse(memberSubject(g, member), member, f.what, f.path, console);
}

}  // namespace

pl_RunFiles pl_runFiles(const pl_Settings& s, const pl_PlanFile* plan) {
    const pl_Options& o = s.options;
    pl_RunFiles r;
    std::vector<pl_RunFile>& f = r.files;

    // ---- Outputs ----
    const int variations = variationCount(s, plan);
    const std::string out = s.outFilePath;
    // "-": standard output or input, no file to compare.
    if (variations <= 1 && !pf_isStandardStream(s.outFilePath))
        f.push_back(output("-o", out, pl_RunFileKind::sound, "the output file", false));
    if (variations != 1) {
        const int count = variations == 0 ? kMaxPlanVariations : variations;
        for (int v = 1; v <= count; ++v) {
            if (o.variation != 0 && v != o.variation)
                continue;
            const std::string path = pl_variationPath(s.outFilePath, v, count);
            const std::string which =
                "the output file of variation " + std::to_string(v) + " (-o " + out + ")";
            f.push_back(
                {path, pl_RunFileKind::sound, true, false, path + ", " + which + ",", which});
        }
    }
    if (s.separateInputComponents || s.separateOutputComponents)
        r.groups.push_back(componentFiles(s, variations, mostPairs(s, plan)));
    const bool analysisSaves = o.analysis != nullptr && !pl_analysisExists(o.analysis);
    if (analysisSaves)
        f.push_back(
            output("--analysis", o.analysis, pl_RunFileKind::analysis, "the analysis file", true));
    if (o.planOut != nullptr)
        f.push_back(output("--plan-out", o.planOut, pl_RunFileKind::plan, "the plan file", true));
    if (o.picture != nullptr)
        f.push_back(output("--picture", o.picture, pl_RunFileKind::picture, "the picture", true));
    if (o.summary != nullptr)
        f.push_back(output("--summary", o.summary, pl_RunFileKind::summary, "the summary", true));
    if (o.audition != nullptr) {
        pl_RunFile page =
            output("--audition", o.audition, pl_RunFileKind::audition, "the audition page", false);
        while (page.path.size() > 1 && page.path.back() == '/')
            page.path.pop_back();
        f.push_back(std::move(page));
    }

    // ---- Inputs ----
    if (s.soundFilePath != nullptr && !pf_isStandardStream(s.soundFilePath))
        f.push_back(input("-i", s.soundFilePath, pl_RunFileKind::sound, "the source"));
    // Without cross-synthesis the target is never opened, but it is still
    // the user's sound: only a sound may replace it.
    if (s.targetFilePath != nullptr && !pf_isStandardStream(s.targetFilePath))
        f.push_back(input("-t", s.targetFilePath, pl_RunFileKind::sound, "the target"));
    if (o.plan != nullptr)
        f.push_back(input("--plan", o.plan, pl_RunFileKind::plan, "the plan file to replay"));
    if (o.analysis != nullptr && !analysisSaves)
        f.push_back(
            input("--analysis", o.analysis, pl_RunFileKind::analysis, "the analysis file to load"));
    return r;
}

int pl_checkRunFiles(const pl_RunFiles& run, const pl_Console& console) {
    const std::vector<pl_RunFile>& files = run.files;
    std::vector<pf_FileIdentity> ids;
    ids.reserve(files.size());
    for (const pl_RunFile& f : files)
        ids.push_back(pf_identify(f.path.c_str()));

    // Two names of one file; the later names the earlier, an output an
    // input.
    for (size_t i = 0; i < files.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            const pl_RunFile& a = files[j];
            const pl_RunFile& b = files[i];
            if (mayBeOneFile(a.output, a.kind, b.output, b.kind) || !pf_sameFile(ids[j], ids[i]))
                continue;
            const pl_RunFile& subject = b.output ? b : a;
            const pl_RunFile& object = b.output ? a : b;
            return refuse(subject.subject, subject.path, object.what, object.path, console);
        }
    }

    // The files of a group, by name, then those that exist by what they
    // are (a link or a hard link to another file of the run).
    for (const pl_RunFileGroup& g : run.groups) {
        const pf_FileIdentity folder = pf_identify(g.folder.c_str());
        for (size_t i = 0; i < files.size(); ++i) {
            if (int status = checkGroup(g, files[i], ids[i], folder, console); status != 0)
                return status;
        }
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(g.folder.c_str()), ::closedir);
        if (!dir)
            continue;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string member = g.member(entry->d_name);
            if (member.empty())
                continue;
            const pf_FileIdentity id = pf_identify(member.c_str());
            for (size_t i = 0; i < files.size(); ++i) {
                const pl_RunFile& f = files[i];
                if (mayBeOneFile(true, g.kind, f.output, f.kind) || !pf_sameFile(id, ids[i]))
                    continue;
                if (f.output)
                    return refuse(f.subject, f.path, memberWhat(g, member), member, console);
                return refuse(memberSubject(g, member), member, f.what, f.path, console);
            }
        }
    }

    // Nothing of the run inside the folder the audition page replaces.
    for (size_t a = 0; a < files.size(); ++a) {
        if (files[a].kind != pl_RunFileKind::audition)
            continue;
        const std::string folder = ids[a].written + "/";
        const std::string subject = "the audition page's folder (" + files[a].subject + ")";
        for (size_t i = 0; i < files.size(); ++i) {
            if (i != a && ids[i].written.rfind(folder, 0) == 0) {
                pl_print(console, "Error: %s is inside %s.\n", files[i].what.c_str(),
                         subject.c_str());
                return kStatusFailure;
            }
        }
        for (const pl_RunFileGroup& g : run.groups) {
            const std::string written = pf_identify(g.folder.c_str()).written;
            if ((written + "/").rfind(folder, 0) == 0) {
                pl_print(console, "Error: the folder of the files of -s (%s) is inside %s.\n",
                         g.folder.c_str(), subject.c_str());
                return kStatusFailure;
            }
        }
    }

    // The long options' outputs, where they are to be written.
    for (const pl_RunFile& f : files) {
        if (!f.output || !f.checkFolder)
            continue;
        if (int reason = pf_checkWritable(f.path.c_str()); reason != 0) {
            pl_print(console, "Error: %s cannot be written (%s).\n", f.subject.c_str(),
                     pf_fileErrorText(reason));
            return kStatusFailure;
        }
    }
    for (const pl_RunFile& f : files) {
        if (f.kind != pl_RunFileKind::audition)
            continue;
        std::string entry;
        const int reason = pl_checkAuditionFolder(f.path.c_str(), &entry);
        if (reason == kNotAuditionFolder) {
            pl_print(console, "Error: %s holds %s, which is not an audition page's file.\n",
                     f.subject.c_str(), entry.c_str());
            return kStatusFailure;
        }
        if (reason != 0) {
            pl_print(console, "Error: %s cannot be written (%s).\n", f.subject.c_str(),
                     pf_fileErrorText(reason));
            return kStatusFailure;
        }
    }
    for (const pl_RunFileGroup& g : run.groups) {
        if (g.folderSubject.empty())
            continue;
        if (int reason = pf_checkFolderWritable(g.folder.c_str()); reason != 0) {
            pl_print(console, "Error: %s cannot be written in (%s).\n", g.folderSubject.c_str(),
                     pf_fileErrorText(reason));
            return kStatusFailure;
        }
    }
    return kStatusOk;
}
