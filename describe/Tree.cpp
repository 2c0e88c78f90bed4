// SPDX-License-Identifier: MIT
#include <korvane-seq/describe/Tree.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <boost/make_shared.hpp>

#include <korvane-seq/korvane-seq.h>

namespace korvane::describe {

// Turns a Description into a tree of runnable sequence steps, runs it against a Panel and compares
// what ran with a Plan. The constructor lets a Builder fill the shared State: it creates the steps
// and gives them callbacks that reach the panel and the recorder. Tree::Run then calls RunAll on
// the root once per round, moves the counted lists to their next count in between, and sums up the
// record in an Ending. The index that the recorder hands out for a step is also its place in
// State::steps and in the plan's steps, so the order of building must stay the same for them.
typedef boost::shared_ptr<ImageAcquisition<unsigned short>> Image;

// What the callbacks of the tree share. Lives as long as the tree.
struct Tree::State {
    // The dose starts at the description's own value, which x-ray frames carry until the panel
    // reports a first delivery.
    State(const Description& description, Panel& panel)
        : description(description), panel(panel), dose(description.generator.dose) {}

    // Held by value, so the tree does not depend on the caller's object; the step pointers that
    // Builder keeps for wiring point into this copy. The panel is held by reference and has to
    // outlive the tree.
    const Description description;
    Panel& panel;
    Recorder recorder;
    FrameStatistics frameStatistics;

    boost::shared_ptr<SequenceList> root;
    // In the order of the recorder's step indexes, a parent before its children, with the root at
    // 0.
    std::vector<boost::shared_ptr<SequenceBase>> steps;
    /// Counted lists with several counts, and how to move each to its next count.
    std::vector<std::pair<boost::shared_ptr<SequenceBase>, bool (*)(SequenceBase&)>> counted;
    // The largest number of counts that a counted list has, and at least 1.
    unsigned rounds = 1;

    /// The dose the generator holds, as far as the panel told. Written on the panel's
    /// thread (DoseDelivered), read on the run thread.
    std::atomic<float> dose;
    /// The repetition of the leaf step whose RunOne is under way. Run thread.
    unsigned repetition = 0;
    /// What was known about the frame each buffer last received. Run thread.
    std::unordered_map<const void*, FrameInfo> frames;
    /// Why the first processing step that failed returned false. Run thread; read after.
    std::string processingFailure;
};

namespace {

// A leaf step that reports the start and the end of each RunOne to the recorder, or that
// it threw (a cancelled wait, a failed frame). The library's steps are extended the way
// any host may: RunOne is virtual and public.
template <class Step>
class Observed : public Step {
public:
    template <class... Args>
    Observed(Tree::State& state, unsigned index, Args&&... args)
        : Step(std::forward<Args>(args)...), state(state), index(index) {}

    bool RunOne() override {
        // Stored before the library's RunOne starts, because the frame callbacks run inside it and
        // NewFrame takes the frame's index from here.
        state.repetition = this->GetCurrent();
        const std::size_t run = state.recorder.StepStarted(index, state.repetition);
        bool result = false;
        try {
            result = Step::RunOne();
        } catch (...) {
            // A run opened by StepStarted is closed either here or by StepEnded, not by both. The
            // exception is passed on, so the caller still learns of the cancel or the failure.
            state.recorder.StepCutShort(run);
            throw;
        }
        state.recorder.StepEnded(run, result);
        return result;
    }

private:
    Tree::State& state;
    const unsigned index;
};

// A composite that waits of its own inside its RunOne (a time grid for its slots, a dose
// list for the generator): the recorder knows it is under way while no leaf of it runs.
template <class Step>
class ObservedComposite : public Step {
public:
    template <class... Args>
    ObservedComposite(Recorder& recorder, unsigned index, Args&&... args)
        : Step(std::forward<Args>(args)...), recorder(recorder), index(index) {}

    bool RunOne() override {
        recorder.CompositeStarted(index);
        bool result = false;
        try {
            result = Step::RunOne();
        } catch (...) {
            // The end is reported on this way out too, or the recorder would go on holding the
            // composite as under way after a cancelled wait.
            recorder.CompositeEnded();
            throw;
        }
        recorder.CompositeEnded();
        return result;
    }

private:
    Recorder& recorder;
    const unsigned index;
};

// A float as printed by a stream ("1.5", "20", "0.1").
std::string FloatText(float value) {
    char text[32];
    // Six significant digits hide the error of widening a float: 0.1f prints as 0.1 and not as
    // 0.100000001.
    std::snprintf(text, sizeof text, "%g", double(value));
    return text;
}

// The first values and the count of the rest: "100, 50 ms", "1, 2, 3, 4, 5, 6, … (9)".
template <class Value, class Text>
std::string Join(const std::vector<Value>& values, const char* unit, Text text) {
    std::string joined;
    // At most six values are written out. The number in brackets counts the whole vector, those
    // shown included, so nine values end in (9).
    for (std::size_t i = 0; i < values.size() && i < 6; ++i) {
        joined += (i ? ", " : "") + text(values[i]);
    }
    if (values.size() > 6) {
        joined += ", … (" + std::to_string(values.size()) + ")";
    }
    return joined + unit;
}

std::string Unsigned(unsigned value) {
    return std::to_string(value);
}

std::string KindLabel(const StepDescription& step) {
    std::string text = KindName(step.kind);
    if (!step.id.empty()) {
        text += ' ' + step.id;
    }
    switch (step.kind) {
        case StepKind::TimeGrid:
            // Intervals of 100 and 50 with an immediate start add ", 2 passes of 100, 50 ms,
            // immediate start" to the kind and id.
            return text + ", " +
                   (step.intervals.size() == 1
                        ? "1 pass"
                        : std::to_string(step.intervals.size()) + " passes") +
                   " of " + Join(step.intervals, " ms", Unsigned) +
                   (step.immediateStart ? ", immediate start" : "");
        case StepKind::Dose:
            return text + ' ' + Join(step.doses, " µGy", FloatText);
        case StepKind::ListAll:
        case StepKind::ListForGrid:
            return text + " ×" + Join(step.lengths, "", Unsigned);
        case StepKind::Processing:
            return text + ' ' + ProcessName(step.process);
        case StepKind::ProcessingImage:
            text += ' ' + std::string(ProcessName(step.process)) + " ←";
            for (const auto& input : step.inputs) {
                text += ' ' + input;
            }
            return text;
        default:
            text += " ×";
            text += std::to_string(step.length);
            return text;
    }
}

// "xray bright ×4, prepared 50 ms ahead", "tempo ×1 of 2 s, restartable".
std::string Label(const StepDescription& step) {
    std::string text = KindLabel(step);
    switch (step.kind) {
        case StepKind::XRay:
            if (step.prepareDelay) {
                text += ", prepared " + std::to_string(step.prepareDelay) + " ms ahead";
            }
            break;
        case StepKind::Tempo:
            text += " of " + std::to_string(step.seconds) + " s";
            break;
        case StepKind::DelayedTempo:
            text += " of " + std::to_string(step.seconds) + " s, delay " +
                    std::to_string(step.delay) + " s";
            break;
        case StepKind::DelayedDummy:
            text += ", maximum delay " + std::to_string(step.maximumDelayTime) + ", delay " +
                    std::to_string(step.delay);
            break;
        default:
            break;
    }
    if (step.restartable) {
        text += ", restartable";
    }
    return text;
}

}  // namespace

namespace {

// Keeps the first reason and drops later ones. The result is false in either case, so a processing
// callback can return the call directly.
bool Fail(Tree::State& s, const std::string& why) {
    if (s.processingFailure.empty()) {
        s.processingFailure = why;
    }
    return false;
}

// Valid while the step's RunOne is under way, since the index comes from the shared repetition and
// not from an argument.
FrameInfo NewFrame(Tree::State& s, unsigned step, float dose) {
    FrameInfo info;
    info.step = step;
    info.index = s.repetition;
    info.dose = dose;
    info.time = Now();
    return info;
}

// Hands a buffer the library lent to the panel, and keeps what is known about the frame.
template <class Acquire>
void TakeFrame(Tree::State& s, Image& image, const FrameInfo& info, Acquire acquire) {
    // The size is checked before the panel gets the buffer, so a wrong one is not written to.
    // Width is widened first: 70000 × 70000 is more than 32 bits can hold. The exception passes
    // through Observed, which records the run as cut short.
    if (!image || image->pixelCount != std::size_t(s.description.width) * s.description.height) {
        throw std::runtime_error("the buffer does not have the description's frame size");
    }
    // The map and the statistics follow the acquisition, so a call that throws adds no frame to
    // either. The map is keyed by the buffer's address, and a buffer that is used again has its
    // entry replaced by the newer frame.
    acquire(*image, info);
    s.frames[image.get()] = info;
    s.frameStatistics.Add(info.step, image->pixels.get(), image->pixelCount);
}

bool RunProcess(Tree::State& s, unsigned index, Process process,
                const std::vector<Image>* received) {
    switch (process) {
        // Mark and Stop are settled here and do not reach the panel.
        case Process::Mark:
            s.recorder.MarkReached(index);
            return true;
        case Process::Stop:
            // Returning false is the whole effect of a stop step; the text is kept as the reason
            // unless an earlier failure has left one.
            return Fail(s, "a stop step ended the run");
        default:
            break;
    }
    ProcessRequest request;
    request.process = process;
    request.step = index;
    if (received) {
        for (const Image& image : *received) {
            // Empty entries are left out, so the request can hold fewer frames than the step
            // received.
            if (!image) {
                continue;
            }
            auto known = s.frames.find(image.get());
            ReceivedFrame frame;
            frame.image = image.get();
            // A buffer that TakeFrame has not recorded goes to the panel with a default FrameInfo,
            // not with that of another frame.
            frame.info = known != s.frames.end() ? known->second : FrameInfo{};
            request.frames.push_back(frame);
        }
    }
    std::string why;
    // The reason is looked at when the panel returns false; an empty one is replaced, because Fail
    // takes an empty text for no failure so far.
    return s.panel.Process(request, why) || Fail(s, why.empty() ? "the panel refused" : why);
}

// Lives just as long as the constructor of Tree needs it. The callbacks it creates run later, so
// they capture the State or the recorder and not the builder itself.
class Builder {
public:
    explicit Builder(Tree::State& state) : state(state) {}

    void Root() {
        const StepDescription& root = state.description.root;
        const std::size_t count = Count(root);
        state.recorder.Reserve(count);
        state.steps.reserve(count);
        // The root is made here and not in Build, because State::root needs it as a SequenceList.
        // It has no parent, hence -1, and depth 0; its children begin at depth 1.
        StepInfo info{"steps",
                      "list" + std::string(" ×") + std::to_string(root.length) +
                          (root.restartable ? ", restartable" : ""),
                      StepKind::List, -1, 0};
        const unsigned index = state.recorder.AddStep(info);
        state.root = boost::make_shared<SequenceList>(root.length, root.restartable);
        state.steps.push_back(state.root);
        Children(root, *state.root, static_cast<int>(index), 1);
        // Processing inputs name image steps anywhere in the tree, so they are wired last.
        for (const auto& pending : inputs) {
            // An id that no image step has registered makes at throw std::out_of_range, so the
            // construction fails and the input is not silently left out.
            for (const auto& id : pending.second->inputs) {
                pending.first->AddSequenceImage(images.at(id));
            }
        }
    }

private:
    // The steps of the tree under `step`, itself included.
    static std::size_t Count(const StepDescription& step) {
        std::size_t count = 1;
        for (const auto& child : step.steps) {
            count += Count(child);
        }
        return count;
    }

    template <class List>
    void Children(const StepDescription& step, List& list, int parent, unsigned depth) {
        for (const auto& child : step.steps) {
            list.AddSequence(Build(child, parent, depth));
        }
    }

    boost::shared_ptr<SequenceBase> Build(const StepDescription& step, int parent, unsigned depth) {
        const unsigned index =
            state.recorder.AddStep(StepInfo{step.place, Label(step), step.kind, parent, depth});
        // The slot is taken before Make builds the children. A list with two children gets index 1
        // from the recorder and they get 2 and 3; adding the list after Make would put it behind
        // them, and SeedEstimates would then set times on the wrong steps.
        const std::size_t slot = state.steps.size();
        state.steps.emplace_back();
        boost::shared_ptr<SequenceBase> built = Make(step, index, depth);
        state.steps[slot] = built;
        return built;
    }

    boost::shared_ptr<SequenceBase> Make(const StepDescription& step, unsigned index,
                                         unsigned depth) {
        const int self = static_cast<int>(index);
        switch (step.kind) {
            case StepKind::List: {
                auto list = boost::make_shared<SequenceList>(step.length, step.restartable);
                Children(step, *list, self, depth + 1);
                return list;
            }
            case StepKind::ListAll:
                return Counted<SequenceListAll>(step, self, depth);
            case StepKind::ListForGrid:
                return Counted<SequenceListForGrid>(step, self, depth);
            case StepKind::TimeGrid:
                return Grid(step, index, depth);
            case StepKind::Dose:
                return Dose(step, index, depth);
            default:
                return Leaf(step, index);
        }
    }

    boost::shared_ptr<SequenceBase> Grid(const StepDescription& step, unsigned index,
                                         unsigned depth) {
        Recorder& recorder = state.recorder;
        // The grid makes one pass per interval, so the count passed here has to agree with the
        // number of AddTimeGrid calls that follow.
        auto grid = boost::make_shared<ObservedComposite<SequenceTimeGrid>>(
            recorder, index, static_cast<unsigned>(step.intervals.size()), step.immediateStart,
            step.restartable);
        for (unsigned interval : step.intervals) {
            grid->AddTimeGrid(interval);
        }
        grid->SetSlotObserver(
            [&recorder, index](const boost::xtime& gridTime, const boost::xtime& start) {
                recorder.SlotReached(index, gridTime, start);
            });
        Children(step, *grid, static_cast<int>(index), depth + 1);
        return grid;
    }

    boost::shared_ptr<SequenceBase> Dose(const StepDescription& step, unsigned index,
                                         unsigned depth) {
        Tree::State& s = state;
        // The callback needs the list it belongs to, which exists only after it.
        auto target = std::make_shared<SequenceBase*>(nullptr);
        // The callback shares the cell that target points to, and the cell is null until the list
        // exists. A plain pointer is enough because the list owns the callback; a shared pointer
        // to the list in there would keep it alive for good.
        auto dose = boost::make_shared<ObservedComposite<SequenceDose>>(
            s.recorder, index,
            [&s, index, target](float value) {
                const std::size_t change = s.recorder.DoseRequested(index, value);
                SequenceBase* list = *target;
                s.panel.RequestDose(index, value, [&s, list, change, value] {
                    // The order matters: the new dose and its record are in place before Resume
                    // lets the run thread go on, so the next x-ray frame is not labelled with the
                    // old dose.
                    s.dose = value;
                    s.recorder.DoseReady(change);
                    list->Resume();
                });
            },
            step.restartable);
        *target = dose.get();
        for (float value : step.doses) {
            dose->AddDose(value);
        }
        Children(step, *dose, static_cast<int>(index), depth + 1);
        return dose;
    }

    boost::shared_ptr<SequenceBase> Leaf(const StepDescription& step, unsigned index) {
        // The lambdas below capture this reference to the State, which is still there when they
        // run, unlike the builder.
        Tree::State& s = state;
        const unsigned width = s.description.width;
        const unsigned height = s.description.height;
        switch (step.kind) {
            case StepKind::Null:
                return boost::make_shared<Observed<SequenceNull>>(s, index, step.length);
            case StepKind::XRay:
                return XRay(step, index);
            case StepKind::Offset: {
                auto offset = boost::make_shared<Observed<SequenceOffset>>(
                    s, index, step.length, width, height, [&s, index](Image& image) {
                        TakeFrame(
                            s, image, NewFrame(s, index, 0),
                            [&s](ImageAcquisition<unsigned short>& buffer, const FrameInfo& info) {
                                s.panel.OffsetFrame(buffer, info);
                            });
                    });
                // A step without an id cannot be named as an input, so it is not registered.
                if (!step.id.empty()) {
                    images[step.id] = offset;
                }
                return offset;
            }
            case StepKind::Tempo:
                return boost::make_shared<Observed<SequenceTempo>>(s, index, step.length,
                                                                   step.seconds);
            case StepKind::DelayedTempo: {
                const long delay = step.delay;
                return boost::make_shared<Observed<SequenceDelayedTempo>>(
                    s, index, step.length, step.seconds,
                    [delay](long& reported) { reported = delay; });
            }
            case StepKind::Dummy:
                return boost::make_shared<Observed<SequenceDummy>>(
                    s, index, step.length,
                    [&s, index] { s.panel.DummyFrame(NewFrame(s, index, 0)); });
            case StepKind::DelayedDummy: {
                const long delay = step.delay;
                auto dummy = boost::make_shared<Observed<SequenceDelayedDummy>>(
                    s, index, step.length,
                    [&s, index] { s.panel.DummyFrame(NewFrame(s, index, 0)); },
                    [delay](long& reported) { reported = delay; });
                dummy->SetMaximumDelayTime(step.maximumDelayTime);
                return dummy;
            }
            case StepKind::Processing: {
                const Process process = step.process;
                return boost::make_shared<Observed<SequenceProcessing>>(
                    s, index, step.length,
                    [&s, index, process] { return RunProcess(s, index, process, nullptr); });
            }
            case StepKind::ProcessingImage: {
                const Process process = step.process;
                auto processing = boost::make_shared<Observed<SequenceProcessingImage>>(
                    s, index, step.length, [&s, index, process](std::vector<Image>& received) {
                        return RunProcess(s, index, process, &received);
                    });
                // The pointer stays good until Root wires the inputs, because step belongs to the
                // description that the State holds.
                inputs.emplace_back(processing, &step);
                return processing;
            }
            default:
                // Make handles the composite kinds, so a kind that has a case in neither switch
                // fails here while the tree is built and not in the middle of a run.
                throw std::logic_error("not a leaf step kind");
        }
    }

    boost::shared_ptr<SequenceBase> XRay(const StepDescription& step, unsigned index) {
        Tree::State& s = state;
        Recorder& recorder = s.recorder;
        // The observer and the preparation run one after the other on the step's worker.
        auto deadline = std::make_shared<boost::xtime>();
        const int ahead = static_cast<int>(step.prepareDelay);
        // The observer set below puts the due time into deadline, and the preparation callback
        // then adds the lead to it: due at t with a prepareDelay of 50, the panel is told t + 50
        // ms. Run the other way round, the callback would read an old or unset time.
        auto xray = boost::make_shared<Observed<SequenceXRay>>(
            s, index, step.length, s.description.width, s.description.height,
            [&s, index](Image& image) {
                // The dose is read when the frame is taken, not when the tree is built, so it
                // follows the deliveries made during the run.
                TakeFrame(s, image, NewFrame(s, index, s.dose.load()),
                          [&s](ImageAcquisition<unsigned short>& buffer, const FrameInfo& info) {
                              s.panel.XRayFrame(buffer, info);
                          });
            },
            [&s, index, deadline, ahead] {
                s.recorder.PreparationCalled(index);
                s.panel.PrepareGenerator(index, AddMilliseconds(*deadline, ahead));
            },
            step.prepareDelay);
        xray->SetPreparationObserver(
            [&recorder, index, deadline](const boost::xtime& due, const boost::xtime&) {
                *deadline = due;
                recorder.PreparationDue(index, due);
            });
        if (!step.id.empty()) {
            images[step.id] = xray;
        }
        return xray;
    }

    template <class List>
    boost::shared_ptr<SequenceBase> Counted(const StepDescription& step, int self, unsigned depth) {
        auto list = boost::make_shared<List>(step.length, step.restartable);
        for (unsigned count : step.lengths) {
            list->AddLength(count);
        }
        Children(step, *list, self, depth + 1);
        // A list with a single count has nothing to move to and stays out of the rounds. Lists
        // with 2 and 3 counts make 3 rounds.
        if (step.lengths.size() > 1) {
            // The lambda captures nothing, so it converts to a plain function pointer that still
            // knows the type of the list. The cast holds because the pointer is stored beside the
            // very list it was made for.
            state.counted.emplace_back(
                list, [](SequenceBase& base) { return static_cast<List&>(base).NextLength(); });
            state.rounds =
                std::max<unsigned>(state.rounds, static_cast<unsigned>(step.lengths.size()));
        }
        return list;
    }

    Tree::State& state;
    // Filled while the image steps are built and read once the whole tree stands; an id leads to
    // the step whose images a processing step receives.
    std::map<std::string, boost::shared_ptr<SequenceImage>> images;
    std::vector<std::pair<boost::shared_ptr<SequenceProcessingImage>, const StepDescription*>>
        inputs;
};

}  // namespace

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Completed:
            return "completed";
        case Outcome::Stopped:
            return "stopped";
        case Outcome::Canceled:
            return "canceled";
        case Outcome::Failed:
            return "failed";
        case Outcome::Incomplete:
            return "incomplete";
        default:
            return "not run";
    }
}

Tree::Tree(const Description& description, Panel& panel)
    : state(std::make_unique<State>(description, panel)) {
    Builder(*state).Root();
}

// Defined here because the unique_ptr needs the complete State to delete it.
Tree::~Tree() = default;

const Description& Tree::GetDescription() const {
    return state->description;
}

SequenceList& Tree::Root() const {
    return *state->root;
}

const std::vector<boost::shared_ptr<SequenceBase>>& Tree::Steps() const {
    return state->steps;
}

unsigned Tree::Rounds() const {
    return state->rounds;
}

Recorder& Tree::Records() const {
    return state->recorder;
}

const FrameStatistics& Tree::Frames() const {
    return state->frameStatistics;
}

void Tree::SeedEstimates(const Plan& plan) {
    for (std::size_t i = 0; i < state->steps.size(); ++i) {
        const StepKind kind = state->recorder.Step(static_cast<unsigned>(i)).kind;
        // Other kinds keep the time step they were built with. Frame times are rounded to the
        // nearest millisecond, so 66.7 becomes 67.
        if (IsFrameStep(kind)) {
            state->steps[i]->SetTimeStep(static_cast<unsigned>(std::lround(plan.FrameTime(kind))));
        } else if (kind == StepKind::Dose) {
            state->steps[i]->SetTimeStep(state->description.generator.settleTime);
        }
    }
}

void Tree::NextRound() {
    // Moves the lists together by one count, so a round uses the counts at the same position in
    // them.
    for (auto& counted : state->counted) {
        counted.second(*counted.first);
    }
}

namespace {

// How long the last kept run of `step` that threw had run, in milliseconds; -1 when none.
double CutShortAfter(const Record& record, std::size_t step) {
    // Searches from the newest run backwards, so the first match is the last one that was cut
    // short.
    for (auto run = record.runs.rbegin(); run != record.runs.rend(); ++run) {
        if (run->step == step && run->cutShort) {
            return MillisecondsSince(run->start, run->end);
        }
    }
    return -1;
}

// What ran, against the plan. A run that threw did not run in full: only the runs that
// ended count as made.
void CountWhatRan(const Record& record, const Plan& plan, Ending& ending) {
    for (std::size_t i = 0; i < plan.Steps().size(); ++i) {
        const PlannedStep& step = plan.Steps()[i];
        if (!step.leaf) {
            // Composites are skipped, as their repetitions already show in the runs of the leaves
            // below them.
            continue;
        }
        // A count vector shorter than the plan stands for steps without such runs, which count as
        // 0.
        const std::uint64_t ran = i < record.endCounts.size() ? record.endCounts[i] : 0;
        const std::uint64_t cut = i < record.cutShortCounts.size() ? record.cutShortCounts[i] : 0;
        ending.runs += ran;
        ending.cutShort += cut;
        if (IsFrameStep(record.steps[i].kind)) {
            ending.frames += ran;
        }
        // With 10 runs planned, 6 ended and 1 cut short, the shortfall says 6 of 10 with 1 cut and
        // how long that one lasted. A step that ran more often than planned is not listed.
        if (ran < step.runs) {
            ending.shortfalls.push_back(
                {step.place, ran, step.runs, cut, cut ? CutShortAfter(record, i) : -1});
        }
    }
    for (const auto& dose : record.doses) {
        // A dose that was requested but not reported ready before the end is not counted.
        ending.dosesDelivered += dose.ready ? 1 : 0;
    }
}

}  // namespace

Ending Tree::Run(const Plan& plan, const std::function<void(unsigned)>& roundBegins) {
    Ending ending;
    SequenceList& root = *state->root;
    // The handlers below also catch what roundBegins throws, so an exception from a round still
    // leads to RunEnded and to a filled Ending.
    state->recorder.RunStarted();
    try {
        bool ok = true;
        for (unsigned round = 1; round <= state->rounds && ok; ++round) {
            // The first round uses the counts the lists were built with, so they move on from the
            // second round. A false result from RunAll ends the loop, and later rounds do not
            // begin.
            if (round > 1) {
                NextRound();
            }
            if (roundBegins) {
                roundBegins(round);
            }
            ok = root.RunAll();
        }
        // Provisional: the comparison with the plan can still turn Completed into Incomplete.
        ending.outcome = ok ? Outcome::Completed : Outcome::Stopped;
    } catch (const SequenceException& error) {
        // This handler comes before the general one because it alone reads the error code, which
        // tells a cancel from a failure.
        ending.errorText = error.what();
        ending.errorCode = error.GetError();
        ending.outcome =
            error.GetError() == ErrorSequence::ERROR_CANCELED ? Outcome::Canceled : Outcome::Failed;
    } catch (const std::exception& error) {
        ending.errorText = error.what();
        ending.outcome = Outcome::Failed;
    } catch (...) {
        ending.errorText = "unknown exception";
        ending.outcome = Outcome::Failed;
    }
    // The record is closed before the snapshot is taken, so the counts below cover the whole run.
    state->recorder.RunEnded();
    ending.processingFailure = state->processingFailure;
    CountWhatRan(state->recorder.Snapshot(), plan, ending);
    // A run can return true and still miss the plan: if one step made 9 of its 10 runs, the
    // outcome becomes Incomplete.
    if (ending.outcome == Outcome::Completed && !ending.shortfalls.empty()) {
        ending.outcome = Outcome::Incomplete;
    } else if (ending.outcome == Outcome::Canceled && ending.shortfalls.empty() &&
               ending.cutShort == 0) {
        // The cancel came after the last planned run began, and that run ended: the run
        // is finished; errorText keeps the library's cancel.
        ending.outcome = Outcome::Completed;
    }
    return ending;
}

}  // namespace korvane::describe
