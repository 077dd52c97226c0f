/*
 * Gathers the text that a library call prints and turns it into the call's error message.
 * pl_ApiCall empties the per-call fields and points the file-error sink at the handle; take then
 * sorts the text by stream until the destructor puts the former sink back. fail reads what was
 * gathered, so it has to run before another call on the handle starts.
 */
#include "pl_apiConsole.h"

namespace {

void takeReason(void* context, const char* text, size_t size) {
    pl_ApiConsole::take(context, pl_ConsoleStream::err, text, size);
}

bool endsStage(const std::string& text) {
    return text.size() >= 3 && text.compare(text.size() - 3, 3, "...") == 0;
}

}  // namespace

void pl_ApiConsole::take(void* context, pl_ConsoleStream stream, const char* text, size_t size) {
    pl_ApiConsole& c = *static_cast<pl_ApiConsole*>(context);
    c.transcript.append(text, size);
    if (stream == pl_ConsoleStream::err) {
        c.reasons.append(text, size);
        return;
    }
    c.callOut.append(text, size);
    // The whole of callOut is tested, not text alone, so a stage text printed in pieces is still
    // found.
    if (size > 0 && text[size - 1] != '\n' && endsStage(c.callOut))
        c.stageEnd = c.callOut.size();
}

pl_ApiCall::pl_ApiCall(pl_ApiConsole* console) : api_(console), console_(console->console()) {
    api_->message.clear();
    api_->reasons.clear();
    api_->callOut.clear();
    api_->stageEnd = 0;
    before_ = pf_setFileErrorSink(pf_FileErrorSink{takeReason, api_});
}

pl_ApiCall::~pl_ApiCall() {
    pf_setFileErrorSink(before_);
}

int pl_ApiCall::fail(int status) {
    // The last line the call printed, without its line end, from where its
    // stage text ended when the failure followed it on its line.
    const std::string& t = api_->callOut;
    size_t end = t.size();
    while (end > 0 && t[end - 1] == '\n')
        --end;
    size_t begin = end;
    while (begin > 0 && t[begin - 1] != '\n')
        --begin;
    // After "Reading a..." (stageEnd 12) and "Error: bad\n", begin moves from 0 to 12 and the
    // message is "Error: bad".
    if (api_->stageEnd > begin && api_->stageEnd <= end)
        begin = api_->stageEnd;
    std::string message = t.substr(begin, end - begin);
    std::string reasons = api_->reasons;
    while (!reasons.empty() && reasons.back() == '\n')
        reasons.pop_back();
    if (!reasons.empty())
        message = message.empty() ? reasons : message + "\n" + reasons;
    api_->message = message.empty() ? "Error: the call failed." : message;
    return status;
}

int pl_ApiCall::refuse(int status, const std::string& text) {
    pl_printLine(console_, text.c_str());
    return fail(status);
}
