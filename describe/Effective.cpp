// SPDX-License-Identifier: MIT
#include "Effective.h"

#include <cstdio>
#include <cstdlib>

namespace korvane::describe::detail {

namespace {

using Json = nlohmann::ordered_json;

// A float as its shortest decimal text reads (20, not 20.000000298), as a double.
double Shortest(float value) {
    char text[32];
    // Six digits come first because a decimal of up to six digits survives the trip through a
    // normal float, and %g drops trailing zeros, so 0.1f gives "0.1" at once. Nine digits identify
    // any finite float, so the loop ends there without a test. The text is then read as a double,
    // giving 0.1 and not 0.100000001.
    for (int digits = 6;; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, double(value));
        if (digits == 9 || std::strtof(text, nullptr) == value) {
            return std::strtod(text, nullptr);
        }
    }
}

// Declared ahead because Step and Steps call each other to follow the nesting.
Json Step(const StepDescription& step);

Json Steps(const std::vector<StepDescription>& steps) {
    // Made an array from the start: a default Json is null, and an empty list of steps must still
    // be written as [].
    Json array = Json::array();
    for (const auto& child : steps) {
        array.push_back(Step(child));
    }
    return array;
}

// The keys of each kind, as the parser takes them.
void KindKeys(const StepDescription& step, Json& out) {
    // Each case writes keys that MakeKeysFor in Load.cpp allows for the kind, since the reader
    // refuses unknown ones. A list with lengths leaves out length, as the two may not stand
    // together, and a time grid or dose list leaves it out because its count of entries sets it.
    switch (step.kind) {
        case StepKind::ListAll:
        case StepKind::ListForGrid:
            out["lengths"] = step.lengths;
            break;
        case StepKind::TimeGrid:
            out["intervals"] = step.intervals;
            out["immediateStart"] = step.immediateStart;
            break;
        case StepKind::Dose: {
            Json doses = Json::array();
            for (float dose : step.doses) {
                doses.push_back(Shortest(dose));
            }
            out["doses"] = doses;
            break;
        }
        case StepKind::XRay:
            out["length"] = step.length;
            out["prepareDelay"] = step.prepareDelay;
            break;
        case StepKind::Tempo:
            out["length"] = step.length;
            out["seconds"] = step.seconds;
            break;
        case StepKind::DelayedTempo:
            out["length"] = step.length;
            out["seconds"] = step.seconds;
            out["delay"] = step.delay;
            break;
        case StepKind::DelayedDummy:
            out["length"] = step.length;
            out["maximumDelayTime"] = step.maximumDelayTime;
            out["delay"] = step.delay;
            break;
        case StepKind::Processing:
            out["length"] = step.length;
            out["process"] = ProcessName(step.process);
            break;
        case StepKind::ProcessingImage:
            out["length"] = step.length;
            out["process"] = ProcessName(step.process);
            out["inputs"] = step.inputs;
            break;
        default:  // null, list, offset, dummy
            out["length"] = step.length;
            break;
    }
    if (IsComposite(step.kind)) {
        out["restartable"] = step.restartable;
        out["steps"] = Steps(step.steps);
    }
}

Json Step(const StepDescription& step) {
    Json out;
    out["kind"] = KindName(step.kind);
    // An empty id means that none was given; the reader refuses "" as an id, so the key is left
    // out.
    if (!step.id.empty()) {
        out["id"] = step.id;
    }
    KindKeys(step, out);
    return out;
}

}  // namespace

Json EffectiveDescription(const Description& d) {
    const PanelDescription& p = d.panel;
    const GeneratorDescription& g = d.generator;
    Json out;
    out["name"] = d.name;
    out["width"] = d.width;
    out["height"] = d.height;
    out["seed"] = d.seed;
    // The root is spread over the top level without a kind, the way ReadDocument takes it.
    out["length"] = d.root.length;
    out["restartable"] = d.root.restartable;
    out["panel"] = {{"offset", p.offset},
                    {"offsetSpread", p.offsetSpread},
                    {"columnSpread", p.columnSpread},
                    {"readNoise", p.readNoise},
                    {"sensitivity", p.sensitivity},
                    {"gainSpread", p.gainSpread},
                    {"vignetting", p.vignetting},
                    {"deadPixels", p.deadPixels},
                    {"hotPixels", p.hotPixels},
                    {"deadGain", p.deadGain},
                    {"hotOffset", p.hotOffset},
                    {"readoutTime", p.readoutTime}};
    // The dose is a float, hence the detour through Shortest.
    out["generator"] = {{"settleTime", g.settleTime}, {"dose", Shortest(g.dose)}};
    out["steps"] = Steps(d.root.steps);
    return out;
}

}  // namespace korvane::describe::detail
