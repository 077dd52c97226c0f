// The settings' shared names: the operations' -p values and the version.
#include "pl_settings.h"

#include <cstring>

namespace {

struct OperationName {
    const char* name;
    operation op;
    bool injective;
};

constexpr OperationName kOperationNames[] = {
    {"scr", opScramble, false},     {"cscr", opConstrainedScramble, false},
    {"rank", opInverseRank, false}, {"xsynth", opXsynth, false},
    {"xsynth_inj", opXsynth, true},
};

}  // namespace

const char* pl_operationArgument(operation op, bool injective) {
    for (const OperationName& entry : kOperationNames) {
        if (entry.op == op && entry.injective == (injective && op == opXsynth))
            return entry.name;
    }
    return nullptr;
}

bool pl_findOperation(const char* argument, operation* op, bool* injective) {
    for (const OperationName& entry : kOperationNames) {
        if (std::strcmp(argument, entry.name) == 0) {
            *op = entry.op;
            *injective = entry.injective;
            return true;
        }
    }
    return false;
}

const char* pl_versionText() {
    return "plomert 0.1";
}
