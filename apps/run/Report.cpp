// SPDX-License-Identifier: MIT
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ImageFiles.h"
#include "OutputFolder.h"
#include "Runner.h"
#include "Timeline.h"

namespace korvane_run {

namespace {

using Json = nlohmann::ordered_json;

// Turns a finished run into its output files: the calibration maps with previews, a timeline and a
// JSON report. ReportJson gathers the recorder's snapshot, the calibration, the frame statistics
// and the figures of RunResult into one object, with times given in milliseconds from the start of
// the record and null where a value does not exist. CheckAgainstTruth adds how far the maps lie
// from the simulated panel's real values. WriteOutputs must run before WriteReport, because the
// report lists what the folder has written and failed to write up to then.
double Round3(double value) {
    // Keeps three decimals, which for milliseconds means whole microseconds: 1.23456 becomes
    // 1.235.
    return std::round(value * 1000.0) / 1000.0;
}

Json Time(const boost::xtime& origin, const boost::xtime& t) {
    return Round3(MillisecondsSince(origin, t));
}

// Lets the callers pass a time that may be unset, which shows as null and cannot be mistaken for
// time 0.
Json Time(const boost::xtime& origin, const std::optional<boost::xtime>& t) {
    return t ? Time(origin, *t) : Json(nullptr);
}

// Sums in double, because a float sum over many pixels would lose the small parts. An empty map
// gives zeros.
Json MapStats(const std::vector<float>& map) {
    double sum = 0;
    // Starts from the first pixel and not from 0, which would be reported as the minimum of a map
    // whose values are all positive.
    float low = map.empty() ? 0 : map[0], high = low;
    for (float v : map) {
        sum += v;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    return Json{{"mean", Round3(map.empty() ? 0 : sum / double(map.size()))},
                {"min", Round3(low)},
                {"max", Round3(high)}};
}

}  // namespace

// Compares each map on its own and sets its flag only when the map has as many pixels as the truth
// and is not empty; the report leaves out parts without a flag. The truth's offset, gain and
// defect lists must be equally long, since only the offset's size is checked and one index serves
// all three.
TruthCheck CheckAgainstTruth(const Calibration& calibration, const PanelTruth& truth) {
    TruthCheck check;
    const std::size_t pixels = truth.offset.size();
    const auto& offset = calibration.OffsetMap();
    const auto& gain = calibration.GainMap();
    const auto& defects = calibration.DefectMap();
    if (offset.size() == pixels && pixels) {
        check.offset = true;
        double squares = 0;
        std::size_t counted = 0;
        for (std::size_t i = 0; i < pixels; ++i) {
            // Pixels with a planted defect are left out, as their deviation would swamp the error
            // of the normal ones.
            if (truth.defect[i] != DefectNone) {
                continue;
            }
            const double error = std::fabs(double(offset[i]) - truth.offset[i]);
            check.offsetMaxError = std::max(check.offsetMaxError, error);
            squares += error * error;
            ++counted;
        }
        // Root of the mean square: errors of 3 and 4 counts give sqrt((9 + 16) / 2) = 3.54. When
        // every pixel is defective nothing is counted, and the result is 0 instead of 0 / 0.
        check.offsetRmsError = counted ? std::sqrt(squares / double(counted)) : 0;
    }
    if (gain.size() == pixels && pixels) {
        check.gain = true;
        double mean = 0;
        // The mean takes in the defective pixels too, unlike the errors below.
        for (float g : truth.gain) {
            mean += g;
        }
        mean /= double(pixels);
        double squares = 0;
        std::size_t counted = 0;
        for (std::size_t i = 0; i < pixels; ++i) {
            // Written as a negated test so that a NaN gain is skipped along with zero and negative
            // ones; the gain is a divisor below.
            if (truth.defect[i] != DefectNone || !(truth.gain[i] > 0)) {
                continue;
            }
            // The truth is scaled to a mean of 1 before the comparison, and the error is relative.
            // With a true gain of 2.0, a mean of 2.0 and a map value of 1.02, it is |1.02 / 1 - 1|
            // = 0.02.
            const double error = std::fabs(gain[i] / (truth.gain[i] / mean) - 1.0);
            check.gainMaxError = std::max(check.gainMaxError, error);
            squares += error * error;
            ++counted;
        }
        check.gainRmsError = counted ? std::sqrt(squares / double(counted)) : 0;
    }
    if (defects.size() == pixels && pixels) {
        check.defects = true;
        for (std::size_t i = 0; i < pixels; ++i) {
            // A dead pixel counts as found only by its gain flag and a hot one only by its offset
            // flag. A dead pixel flagged for its offset alone is therefore planted but not found,
            // and it is not a false one either.
            if (truth.defect[i] == DefectDead) {
                ++check.planted;
                if (defects[i] & GainOutlier) {
                    ++check.found;
                }
            } else if (truth.defect[i] == DefectHot) {
                ++check.planted;
                if (defects[i] & OffsetOutlier) {
                    ++check.found;
                }
            } else if (defects[i]) {
                ++check.falseOnes;
            }
        }
    }
    return check;
}

// Builds the whole report in memory. The one snapshot taken at the start serves every section, so
// step indices, times and lists all belong to the same record.
std::string ReportJson(const RunContext& context, const RunResult& result) {
    const Record record = context.recorder.Snapshot();
    const boost::xtime& origin = record.start;
    const Description& d = context.description;
    // Uses at(), so an index outside the recorded steps throws instead of reading past the end.
    auto place = [&](unsigned step) { return record.steps.at(step).place; };

    Json report;
    report["schemaVersion"] = 4;
    report["program"] = "korvane-seq-run";
    report["toolVersion"] = ToolVersion();
    report["libraryVersion"] = LibraryVersion();
    report["startedAt"] = result.startedAt;
    report["commandLine"] = result.commandLine;
    report["units"] = {{"times", "milliseconds after the run started"},
                       {"durations", "milliseconds"},
                       {"doses", "µGy"},
                       {"offsets", "counts (ADU)"},
                       {"frameStatistics", "counts (ADU): the mean level of each frame"}};
    // The effective description is parsed back from its text, so it stands in the report as nested
    // JSON and not as one long quoted string. Text that is not valid JSON would throw here.
    report["description"] = {{"file", result.descriptionFile},
                             {"name", d.name},
                             {"effective", Json::parse(EffectiveText(d))}};
    report["frame"] = {{"width", d.width}, {"height", d.height}};
    report["seed"] = d.seed;

    // Stays null for a run without an error text. A code of 0 means that there is none and shows
    // as null inside the error.
    Json error = nullptr;
    if (!result.errorText.empty()) {
        error = {{"text", result.errorText},
                 {"code", result.errorCode ? Json(result.errorCode) : Json(nullptr)}};
    }
    // runAll is given only when the run took place and ended without an error text; otherwise it
    // is null, so that no reader takes a default value for a real result.
    report["result"] = {
        {"outcome", result.outcome},
        {"interrupted", result.interrupted},
        {"runAll", result.errorText.empty() && result.outcome != "not run"
                       ? Json(result.runAllResult)
                       : Json(nullptr)},
        {"error", error},
        {"processingFailure",
         context.processingFailure.empty() ? Json(nullptr) : Json(context.processingFailure)},
        {"exitCode", result.exitCode},
        {"cancel", result.cancelText.empty() ? Json(nullptr) : Json(result.cancelText)}};

    // Created as an array because a default Json is null: an empty list would then print as null
    // and not as []. The lists below do the same.
    Json shortfalls = Json::array();
    for (const auto& shortfall : result.shortfalls) {
        shortfalls.push_back({{"step", shortfall.place},
                              {"ran", shortfall.ran},
                              {"planned", shortfall.planned},
                              {"cutShort", shortfall.cutShort}});
    }
    report["notRunInFull"] = shortfalls;
    report["outputs"] = {{"written", result.writtenFiles},
                         {"failed", result.failedFiles},
                         {"removedOfAnEarlierRun", result.removedFiles}};
    // The runner's own figures, kept apart from the library's counters further down, which count
    // and time differently.
    report["runner"] = {{"estimatedTime", Round3(result.estimatedTime)},
                        {"plannedSteps", result.plannedRuns},
                        {"steps", result.runs},
                        {"cutShort", result.cutShort},
                        {"frames", result.frames},
                        {"dosesDelivered", result.dosesDelivered},
                        {"wallTime", Round3(result.wallTime)},
                        {"pausedTime", Round3(result.pausedTime)}};

    Json rounds = Json::array();
    for (const auto& estimate : result.roundEstimates) {
        rounds.push_back({{"totalSteps", estimate.first}, {"totalTime", estimate.second}});
    }
    // The library's own counters, kept as they were read: its GetTotalTime and
    // GetSpendTime are estimates that it refines from measured step times, not clock
    // readings; GetNbSteps leaves null steps out.
    report["libraryCounters"] =
        "estimate: GetTotalLength and GetTotalTime of the root before each round; actual: "
        "GetNbSteps (null steps not counted), GetElapsedTime (time the steps accounted), "
        "GetSpendTime (the library's estimate of the time spent, not a clock reading) and "
        "GetTotalTime after the run; milliseconds";
    report["estimate"] = {{"totalSteps", result.totalSteps},
                          {"totalTime", result.totalTime},
                          {"rounds", result.rounds},
                          {"perRound", rounds}};
    report["actual"] = {{"duration", Round3(MillisecondsSince(origin, record.end))},
                        {"nbSteps", result.nbSteps},
                        {"elapsedTime", result.elapsedTime},
                        {"spendTime", result.spendTime},
                        {"totalTime", result.totalTimeAfter}};

    Json steps = Json::array();
    for (std::size_t i = 0; i < record.steps.size(); ++i) {
        const StepInfo& step = record.steps[i];
        // Steps are listed in index order, and other sections refer to them by place and not by
        // number. A negative parent marks a step without one.
        steps.push_back(
            {{"place", step.place},
             {"kind", KindName(step.kind)},
             {"label", step.label},
             {"parent", step.parent >= 0 ? Json(place(unsigned(step.parent))) : Json(nullptr)}});
    }
    report["steps"] = steps;

    Json runs = Json::array();
    for (const auto& run : record.runs) {
        Json planned = run.gridTime ? Time(origin, *run.gridTime) : Json(nullptr);
        // A run that was cut short has an end time but, unless it also ended, no result; one still
        // open has neither. Lateness is the start minus the planned time: planned at 100 ms and
        // started at 102.5 ms gives 2.5. Without a grid time both planned and late are null.
        runs.push_back(
            {{"step", place(run.step)},
             {"repetition", run.repetition},
             {"planned", planned},
             {"start", Time(origin, run.start)},
             {"end", run.ended || run.cutShort ? Time(origin, run.end) : Json(nullptr)},
             {"late", run.gridTime ? Json(Round3(MillisecondsSince(*run.gridTime, run.start)))
                                   : Json(nullptr)},
             {"grid", run.grid >= 0 ? Json(place(unsigned(run.grid))) : Json(nullptr)},
             {"result", run.ended ? Json(run.result) : Json(nullptr)},
             {"cutShort", run.cutShort}});
    }
    report["runs"] = runs;
    Json dropped = Json::object();
    for (const auto& entry : record.dropped) {
        dropped[entry.first] = entry.second;
    }
    // Tells a reader whether the event lists are complete: the counts give, by kind, what was left
    // out beyond the limit.
    report["notKept"] = {{"limit", Recorder::maxEvents}, {"counts", dropped}};

    Json slots = Json::array();
    for (const auto& slot : record.slots) {
        slots.push_back({{"grid", place(slot.grid)},
                         {"gridTime", Time(origin, slot.gridTime)},
                         {"start", Time(origin, slot.start)}});
    }
    report["slots"] = slots;

    Json preparations = Json::array();
    for (const auto& p : record.preparations) {
        // Lateness is the call minus the deadline, and null for a preparation that had no
        // deadline.
        preparations.push_back(
            {{"step", place(p.step)},
             {"deadline", Time(origin, p.deadline)},
             {"called", Time(origin, p.called)},
             {"late", p.deadline ? Json(Round3(MillisecondsSince(*p.deadline, p.called)))
                                 : Json(nullptr)}});
    }
    report["preparations"] = preparations;

    Json doses = Json::array();
    for (const auto& dose : record.doses) {
        doses.push_back({{"step", place(dose.step)},
                         {"dose", dose.dose},
                         {"requested", Time(origin, dose.requested)},
                         {"delivered", Time(origin, dose.ready)}});
    }
    report["doses"] = doses;

    Json marks = Json::array();
    for (const auto& mark : record.marks) {
        marks.push_back({{"step", place(mark.step)}, {"at", Time(origin, mark.at)}});
    }
    report["marks"] = marks;

    Json log = Json::array();
    for (const auto& entry : record.log) {
        log.push_back({{"at", Time(origin, entry.at)}, {"text", entry.text}});
    }
    report["log"] = log;

    Json cancels = Json::array();
    for (const auto& cancel : record.cancels) {
        cancels.push_back(Time(origin, cancel));
    }
    report["cancels"] = cancels;

    Json pauses = Json::array();
    for (const auto& pause : record.pauses) {
        pauses.push_back({{"at", Time(origin, pause.start)},
                          {"length", Round3(pause.lengthMs)},
                          {"by", pause.cause},
                          {"continued", pause.continued}});
    }
    report["pauses"] = pauses;

    const Calibration& calibration = context.calibration;
    // A map appears here only if the calibration holds it. The file names must match those in
    // WriteOutputs. They are given even when writing a file failed, which shows only under
    // "outputs".
    Json maps = Json::object();
    if (!calibration.OffsetMap().empty()) {
        Json offset = {{"file", "offset-map.tiff"},
                       {"preview", "offset-map.png"},
                       {"frames", calibration.OffsetFrameCount()}};
        // Merges mean, min and max into the same object, next to the file names.
        offset.update(MapStats(calibration.OffsetMap()));
        maps["offset"] = offset;
    }
    if (!calibration.GainMap().empty()) {
        Json points = Json::array();
        for (const auto& point : calibration.GainPoints()) {
            points.push_back({{"dose", point.first}, {"frames", point.second}});
        }
        Json gain = {{"file", "gain-map.tiff"},
                     {"preview", "gain-map.png"},
                     {"meanSlope", Round3(calibration.MeanSlope())},
                     {"points", points}};
        gain.update(MapStats(calibration.GainMap()));
        maps["gain"] = gain;
    }
    if (!calibration.DefectMap().empty()) {
        Json pixels = Json::array();
        unsigned count = 0;
        const auto& defects = calibration.DefectMap();
        for (std::size_t i = 0; i < defects.size(); ++i) {
            if (!defects[i]) {
                continue;
            }
            // The count goes on after the list is full, so 1500 flagged pixels give a count of
            // 1500 and the first 1000 entries. This bounds the size of the report for a bad panel.
            if (++count > 1000) {
                continue;
            }
            // The map is stored row by row: with a width of 640, index 1285 is x = 1285 % 640 = 5
            // and y = 1285 / 640 = 2.
            pixels.push_back({{"x", i % d.width},
                              {"y", i / d.width},
                              {"offset", bool(defects[i] & OffsetOutlier)},
                              {"gain", bool(defects[i] & GainOutlier)}});
        }
        maps["defects"] = {{"file", "defect-map.tiff"},
                           {"preview", "defect-map.png"},
                           {"count", count},
                           {"pixels", pixels}};
    }
    report["maps"] = maps;

    Json frames = Json::array();
    // The statistics are keyed by step index, which must be an index into this record's steps;
    // at() throws if it is not.
    for (const auto& entry : context.frameStatistics.Steps()) {
        const FrameFigures& f = entry.second;
        frames.push_back({{"step", place(entry.first)},
                          {"kind", KindName(record.steps.at(entry.first).kind)},
                          {"frames", f.frames},
                          {"meanOfFrameMeans", Round3(f.meanOfMeans)},
                          {"lowestFrameMean", Round3(f.lowestMean)},
                          {"highestFrameMean", Round3(f.highestMean)}});
    }
    report["frameStatistics"] = frames;

    const TruthCheck check = CheckAgainstTruth(calibration, context.panel.Truth());
    Json truth = Json::object();
    if (check.offset) {
        truth["offset"] = {{"maxError", Round3(check.offsetMaxError)},
                           {"rmsError", Round3(check.offsetRmsError)}};
    }
    if (check.gain) {
        // Relative errors are not rounded, because three decimals would turn an error of 0.0004
        // into 0.
        truth["gain"] = {{"maxRelativeError", check.gainMaxError},
                         {"rmsRelativeError", check.gainRmsError}};
    }
    if (check.defects) {
        truth["defects"] = {
            {"planted", check.planted}, {"found", check.found}, {"false", check.falseOnes}};
    }
    report["againstSimulatedPanel"] = truth;
    // Non-ASCII text such as µGy is written as it is. Bytes that are not UTF-8, for instance in a
    // log text, are replaced; the default handler would throw and the whole report would be lost.
    return report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Writes the files of those maps that exist, and the timeline in any case. The results of the
// single writes are not looked at here; the folder keeps the list of failures, which WriteReport
// reads. The callbacks hold references to local variables, so they must run before Write returns.
void WriteOutputs(OutputFolder& folder, const RunContext& context, const RunResult& result) {
    const Calibration& calibration = context.calibration;
    const unsigned w = context.description.width, h = context.description.height;
    if (!calibration.OffsetMap().empty()) {
        const auto& map = calibration.OffsetMap();
        folder.Write("offset-map.tiff",
                     [&](const std::string& path) { WriteTiff16(path, w, h, ToCounts(map)); });
        folder.Write("offset-map.png",
                     [&](const std::string& path) { WritePng8(path, w, h, Preview(map)); });
    }
    if (!calibration.GainMap().empty()) {
        const auto& map = calibration.GainMap();
        // Gain is stored as floating point, unlike the offset, since its fractions would vanish in
        // whole counts.
        folder.Write("gain-map.tiff",
                     [&](const std::string& path) { WriteTiffFloat(path, w, h, map); });
        folder.Write("gain-map.png",
                     [&](const std::string& path) { WritePng8(path, w, h, Preview(map)); });
    }
    if (!calibration.DefectMap().empty()) {
        const auto& map = calibration.DefectMap();
        folder.Write("defect-map.tiff",
                     [&](const std::string& path) { WriteTiff8(path, w, h, map); });
        folder.Write("defect-map.png",
                     [&](const std::string& path) { WritePng8(path, w, h, DefectPreview(map)); });
    }
    // A description without a name falls back to "run", so with the outcome "not run" the title
    // reads "run (not run)".
    const std::string title =
        (context.description.name.empty() ? std::string("run") : context.description.name) + " (" +
        result.outcome + ")";
    folder.Write("timeline.svg", [&](const std::string& path) {
        // Takes a snapshot of its own, separate from the one in the report.
        WriteTextFile(path, TimelineSvg(context.recorder.Snapshot(), title));
    });
}

// Works on a copy of the result, in which the file lists come from the folder. Anything written to
// the folder after this call is missing from the report.
bool WriteReport(OutputFolder& folder, const RunContext& context, const RunResult& result) {
    RunResult named = result;
    // Read before the report itself is written, so a failure of report.json shows only in the
    // return value.
    named.failedFiles = folder.Failed();
    // The report lists itself: it is what a later run with --force may replace.
    named.writtenFiles = folder.Written();
    named.writtenFiles.push_back("report.json");
    // The text is built inside the callback, so an exception from ReportJson is raised within
    // Write, just like one from writing the file.
    return folder.Write("report.json", [&](const std::string& path) {
        WriteTextFile(path, ReportJson(context, named));
    });
}

}  // namespace korvane_run
