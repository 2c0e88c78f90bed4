// SPDX-License-Identifier: MIT
// The JSON texts of a device: the dry run (the plan of every step) and the report of a
// finished run.
#include <cmath>

#include <nlohmann/json.hpp>

#include <korvane-seq/korvane-seq.h>

#include "RunSession.h"

namespace korvane::tango {

namespace {

using Json = nlohmann::ordered_json;

// Rounds to three decimals, halves away from zero, to keep the JSON short: 12.34567 becomes
// 12345.67, then 12346, then 12.346.
double Round3(double value) {
    return std::round(value * 1000.0) / 1000.0;
}

// The steps of a description in the plan's order: root first, then depth first.
void Flatten(const describe::StepDescription& step,
             std::vector<const describe::StepDescription*>& steps) {
    // The step goes in before its children: a root holding A (with child A1) and B gives root, A,
    // A1, B. The pointers refer into the description, which must outlive the list.
    steps.push_back(&step);
    for (const describe::StepDescription& child : step.steps) {
        Flatten(child, steps);
    }
}

// Sums up a map in one pass instead of writing out its pixels. The values 0, 2, 0, 1 give mean
// 0.75, min 0, max 2 and nonZero 2.
template <class Value>
Json MapFigures(const std::vector<Value>& map, unsigned width, unsigned height) {
    // A run without this map reports null. The return also keeps map[0] and the division by the
    // size from meeting an empty vector.
    if (map.empty()) {
        return nullptr;
    }
    // A double sum, since adding up a frame in the pixel's own type, such as 16-bit counts, would
    // overflow.
    double sum = 0;
    double low = double(map[0]), high = low;
    std::uint64_t nonZero = 0;
    for (Value v : map) {
        sum += double(v);
        low = std::min(low, double(v));
        high = std::max(high, double(v));
        nonZero += v != Value(0) ? 1 : 0;
    }
    return Json{
        {"width", width},     {"height", height},    {"mean", Round3(sum / double(map.size()))},
        {"min", Round3(low)}, {"max", Round3(high)}, {"nonZero", nonZero}};
}

// Parsed back from text so that the report holds the description as nested JSON and not as one
// escaped string.
Json DescriptionJson(const describe::Description& description) {
    return Json::parse(describe::EffectiveText(description));
}

}  // namespace

// Joins two views of the same steps: kind and id come from the description, place and timing from
// the plan.
std::string DryRunJson(const describe::Description& description, const describe::Plan& plan) {
    std::vector<const describe::StepDescription*> steps;
    Flatten(description.root, steps);
    Json list = Json::array();
    // Entry i of both lists must be the same step, which is why Flatten has to follow the plan's
    // order. The double bound stops at the shorter list.
    for (std::size_t i = 0; i < plan.Steps().size() && i < steps.size(); ++i) {
        const describe::PlannedStep& planned = plan.Steps()[i];
        Json step{{"place", planned.place},
                  {"kind", describe::KindName(steps[i]->kind)},
                  {"id", steps[i]->id},
                  {"leaf", planned.leaf}};
        // Containers carry no runs or runTime, so a reader of the JSON should look at "leaf"
        // first.
        if (planned.leaf) {
            step["runs"] = planned.runs;
            step["runTime"] = Round3(planned.runTime);
        }
        list.push_back(std::move(step));
    }
    // Times are in milliseconds: Load divides the same TotalTime by 1000 to get seconds.
    Json dry{{"name", description.name},
             {"width", description.width},
             {"height", description.height},
             {"seed", description.seed},
             {"rounds", plan.Rounds()},
             {"totalSteps", plan.TotalRuns()},
             {"estimatedTime", Round3(plan.TotalTime())},
             {"nominalTime", plan.NominalTime()},
             {"steps", std::move(list)}};
    return dry.dump(2);
}

// The outcome, errors and maps come from `result`, while the counts and shortfalls come from the
// session's `ending`, which must be filled in before this is called.
std::string RunSession::ReportJson(const RunResult& result) const {
    Json shortfalls = Json::array();
    for (const describe::Shortfall& shortfall : ending.shortfalls) {
        shortfalls.push_back(
            {{"place", shortfall.place}, {"ran", shortfall.ran}, {"planned", shortfall.planned}});
    }
    Json frameSteps = Json::array();
    // The frame figures are keyed by step index; the records turn that index into the step's
    // place.
    for (const auto& [index, figures] : tree->Frames().Steps()) {
        frameSteps.push_back({{"place", tree->Records().Step(index).place},
                              {"frames", figures.frames},
                              {"meanOfMeans", Round3(figures.meanOfMeans)},
                              {"lowestMean", Round3(figures.lowestMean)},
                              {"highestMean", Round3(figures.highestMean)}});
    }
    SequenceList& root = tree->Root();
    // The elapsed time is in seconds and is multiplied by 1000 to compare with estimatedTime: 12.5
    // s is written as 12500. The "library" block holds the root list's own counters beside the
    // session's.
    Json report{{"device", device},
                {"name", description.name},
                {"outcome", OutcomeText(result.outcome)},
                {"errorText", result.errorText},
                {"errorCode", result.errorCode},
                {"processingFailure", result.processingFailure},
                {"plannedSteps", plan.TotalRuns()},
                {"steps", ending.runs},
                {"frames", ending.frames},
                {"dosesDelivered", ending.dosesDelivered},
                {"shortfalls", std::move(shortfalls)},
                {"estimatedTime", Round3(plan.TotalTime())},
                {"wallTime", Round3(result.progress.elapsed * 1000.0)},
                {"library",
                 {{"nbSteps", root.GetNbSteps()},
                  {"elapsedTime", root.GetElapsedTime()},
                  {"spendTime", root.GetSpendTime()},
                  {"totalTime", root.GetTotalTime()}}},
                {"frameSteps", std::move(frameSteps)},
                {"maps",
                 {{"offset", MapFigures(result.offsetMap, result.width, result.height)},
                  {"gain", MapFigures(result.gainMap, result.width, result.height)},
                  {"defect", MapFigures(result.defectMap, result.width, result.height)}}},
                {"description", DescriptionJson(description)}};
    // Indents by two spaces. dump throws if a string, such as an error text, is not valid UTF-8.
    return report.dump(2);
}

}  // namespace korvane::tango
