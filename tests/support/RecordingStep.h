// A leaf step that records each protocol call into a shared trace and answers from a
// script, for composite tests that compare whole call traces.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <korvane-seq/SequenceBase.h>

class RecordingStep : public SequenceBase {
public:
    typedef std::vector<std::string> Trace;

    RecordingStep(const std::string& name, unsigned length, Trace& trace)
        : SequenceBase(length), name(name), trace(trace) {}

    bool Begin() override {
        Record(".Begin");
        return SequenceBase::Begin();
    }
    bool RunOne() override {
        trace.push_back(name + std::to_string(static_cast<unsigned>(current)));
        ++nbSteps;
        if (onRun) {
            onRun(*this);
        }
        return runResult;
    }
    void Cancel() override {
        Record(".Cancel");
        SequenceBase::Cancel();
    }
    void Reset() override { Record(".Reset"); }

    bool runResult = true;
    // Also record Begin, Cancel and Reset, not only the runs ("A0", "A1", ...).
    bool recordProtocol = false;
    // Called inside RunOne after the trace entry, on the run thread.
    std::function<void(RecordingStep&)> onRun;

private:
    void Record(const char* call) {
        if (recordProtocol) {
            trace.push_back(name + call);
        }
    }

    std::string name;
    Trace& trace;
};
