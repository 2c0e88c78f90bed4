// SPDX-License-Identifier: MIT
#include "RunChecks.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "Fault.h"

namespace korvane::describe {

bool Declines(const StepDescription& step) {
    return step.kind == StepKind::DelayedDummy && step.maximumDelayTime > 0 &&
           step.delay < static_cast<long>(step.maximumDelayTime);
}

namespace detail {

namespace {

std::string StepsPlace(const StepDescription& step) {
    return step.place.empty() ? "steps" : step.place + ".steps";
}

std::string DoseList(const std::set<float>& doses) {
    std::ostringstream text;
    for (auto it = doses.begin(); it != doses.end(); ++it) {
        text << (it == doses.begin() ? "" : ", ") << *it;
    }
    text << " µGy";
    return text.str();
}

}  // namespace

// Counts of 0: a step of length 0 cannot begin, which passes it over or ends its list's
// pass; a list without steps cannot begin at all.
void CheckOwnCounts(const StepDescription& step) {
    if (IsComposite(step.kind) && step.steps.empty()) {
        Fail(StepsPlace(step), "empty: a list without steps cannot begin, which ends the run");
    }
    if (step.kind == StepKind::ListAll || step.kind == StepKind::ListForGrid) {
        for (std::size_t i = 0; i < step.lengths.size(); ++i) {
            if (step.lengths[i] == 0) {
                Fail((step.lengths.size() > 1 ? step.place + ".lengths[" + std::to_string(i) + "]"
                                              : step.place + ".length"),
                     "must be at least 1: a count of 0 cannot begin, so the steps under it "
                     "would not run");
            }
        }
    } else if (step.length == 0) {
        Fail(step.place.empty() ? "length" : step.place + ".length",
             "must be at least 1: a step of length 0 cannot begin, so it and the steps after "
             "it in its list would not run");
    }
}

namespace {

// Whether a list makes more than one pass over its children in some round.
bool Repeats(const StepDescription& step) {
    switch (step.kind) {
        case StepKind::TimeGrid:
            return step.intervals.size() > 1;
        case StepKind::Dose:
            return step.doses.size() > 1;
        case StepKind::ListAll:
        case StepKind::ListForGrid:
            return std::any_of(step.lengths.begin(), step.lengths.end(),
                               [](unsigned count) { return count > 1; });
        default:
            return step.length > 1;
    }
}

std::string DeclineText(const StepDescription& step) {
    return "declines (delay " + std::to_string(step.delay) + " is below maximumDelayTime " +
           std::to_string(step.maximumDelayTime) + ")";
}

}  // namespace

// A list passes over children that decline when it begins; one that declines after an
// earlier child began ends the pass, and every later child is skipped. A child that
// declines where the list begins stops the list at its next repetition: moving on to the
// next pass, the list finds a first child that cannot begin, and ends.
void CheckDeclinesOfChildren(const StepDescription& step) {
    bool begun = false;
    for (std::size_t i = 0; i < step.steps.size(); ++i) {
        const StepDescription& child = step.steps[i];
        if (!Declines(child)) {
            begun = true;
            continue;
        }
        if (!begun) {
            if (Repeats(step)) {
                Fail(child.place, DeclineText(child) + " where " + StepsPlace(step) +
                                      " begins: at its second repetition the list cannot "
                                      "begin again, so its later repetitions would not run");
            }
            continue;
        }
        std::string skipped;
        for (std::size_t k = i + 1; k < step.steps.size(); ++k) {
            skipped += (skipped.empty() ? "" : ", ") + step.steps[k].place;
        }
        Fail(child.place, DeclineText(child) + ", which ends the pass of " + StepsPlace(step) +
                              (skipped.empty() ? std::string(" at this step")
                                               : ": " + skipped + " would never run"));
    }
    if (!step.steps.empty() && !begun) {
        Fail(StepsPlace(step),
             "every step declines (delay below maximumDelayTime): the list "
             "cannot begin, which ends the run");
    }
}

namespace {

// Follows the run order and tells which doses the gain points can gather.
class GainInputs {
public:
    explicit GainInputs(const Description& description)
        : generatorDose(description.generator.dose) {
        Index(description.root);
    }

    void Walk(const StepDescription& step, const std::vector<float>* doseList) {
        if (step.kind == StepKind::Dose) {
            seenDoses.insert(step.doses.begin(), step.doses.end());
            doseList = &step.doses;
        }
        if (step.kind == StepKind::XRay && !step.id.empty()) {
            // Outside a dose list the generator holds its first dose, or the last one a dose
            // list asked for.
            std::set<float> doses;
            if (doseList) {
                doses.insert(doseList->begin(), doseList->end());
            } else {
                doses = seenDoses;
                doses.insert(generatorDose);
            }
            xrayDoses[step.id] = doses;
        }
        switch (step.process) {
            case Process::OffsetMap:
                offsetMap = true;
                break;
            case Process::GainPoint:
                GainPoint(step);
                break;
            case Process::GainMap:
                GainMap(step);
                break;
            default:
                break;
        }
        for (const auto& child : step.steps) {
            Walk(child, doseList);
        }
    }

private:
    void Index(const StepDescription& step) {
        if (!step.id.empty()) {
            steps[step.id] = &step;
        }
        for (const auto& child : step.steps) {
            Index(child);
        }
    }

    void GainPoint(const StepDescription& step) {
        for (std::size_t i = 0; i < step.inputs.size(); ++i) {
            const StepDescription* input = steps.at(step.inputs[i]);
            if (input->kind == StepKind::Offset) {
                Fail(step.place + ".inputs[" + std::to_string(i) + "]",
                     "gainPoint needs x-ray frames; \"" + input->id + "\" at " + input->place +
                         " is an offset step, whose frames have no dose");
            }
            auto known = xrayDoses.find(step.inputs[i]);
            if (known == xrayDoses.end()) {
                unknown = true;  // the frames come from a step later in the run
            } else {
                gainDoses.insert(known->second.begin(), known->second.end());
            }
        }
    }

    void GainMap(const StepDescription& step) {
        if (unknown || offsetMap || gainDoses.size() >= 2) {
            return;
        }
        Fail(step.place,
             "gainMap needs frames at two doses, or an offset map and one dose: the "
             "gainPoint steps before it gather frames at " +
                 (gainDoses.empty() ? std::string("no dose") : DoseList(gainDoses)) +
                 " only, and no offsetMap step comes before it");
    }

    const float generatorDose;
    std::map<std::string, const StepDescription*> steps;
    std::map<std::string, std::set<float>> xrayDoses;
    std::set<float> seenDoses;
    std::set<float> gainDoses;
    bool offsetMap = false;
    bool unknown = false;
};

}  // namespace

void CheckGainInputs(const Description& description) {
    GainInputs(description).Walk(description.root, nullptr);
}

}  // namespace detail

}  // namespace korvane::describe
