// SPDX-License-Identifier: MIT
#include "TreeBuilder.h"

#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/make_shared.hpp>

#include <korvane-seq/korvane-seq.h>

namespace korvane_run {

namespace {

// Turns a run's description into a tree of library steps whose callbacks act on the simulated
// detector, generator and calibration. BuildTree walks the description depth first through
// Builder; each step is registered with the recorder before its children, and the index it gets
// there is what its callbacks report under. During the run, acquisition callbacks fill the lent
// buffers and note the dose of each in the shared context, and processing callbacks later look
// that dose up by buffer address. The callbacks refer to the context, so it has to outlive the
// tree. Between rounds, NextRound moves the counted lists on.
typedef boost::shared_ptr<ImageAcquisition<unsigned short> > Image;

// A leaf step that reports the start and the end of each RunOne to the recorder. The
// library's steps are extended the way any host may: RunOne is virtual and public.
template <class Step>
class Observed : public Step {
public:
    // Recorder and index come first; the remaining arguments go unchanged to the constructor of
    // the library step.
    template <class... Args>
    Observed(Recorder& recorder, unsigned index, Args&&... args)
        : Step(std::forward<Args>(args)...), recorder(recorder), index(index) {}

    // StepStarted hands back a number for this run, and exactly one of StepCutShort (an exception)
    // or StepEnded (a result) then closes it. GetCurrent is read before the library's RunOne, so
    // it is the count as this run begins.
    bool RunOne() override {
        const std::size_t run = recorder.StepStarted(index, this->GetCurrent());
        bool result = false;
        try {
            result = Step::RunOne();
        } catch (...) {
            // The run is closed in the record first, then the exception goes on to the caller as
            // it came, so the tree still unwinds as it would without the recorder.
            recorder.StepCutShort(run);
            throw;
        }
        recorder.StepEnded(run, result);
        return result;
    }

private:
    // A reference, not a copy: the recorder has to live as long as the step. It is the one in
    // RunContext, which outlives the tree.
    Recorder& recorder;
    const unsigned index;
};

// A composite that waits of its own inside its RunOne (a time grid for its slots, a dose
// list for the generator): the recorder knows it is under way, so that a cancel during its
// wait names it.
template <class Step>
class ObservedComposite : public Step {
public:
    template <class... Args>
    ObservedComposite(Recorder& recorder, unsigned index, Args&&... args)
        : Step(std::forward<Args>(args)...), recorder(recorder), index(index) {}

    // CompositeEnded takes no index, so starts and ends have to pair up like brackets when
    // composites nest. That is why the exception path ends the composite too before it rethrows.
    bool RunOne() override {
        recorder.CompositeStarted(index);
        bool result = false;
        try {
            result = Step::RunOne();
        } catch (...) {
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

// Lists at most six values, then the total number, and puts the unit once at the end: seven values
// 10 to 70 with " ms" give "10, 20, 30, 40, 50, 60, … (7) ms".
std::string Join(const std::vector<unsigned>& values, const char* unit) {
    std::ostringstream text;
    for (std::size_t i = 0; i < values.size() && i < 6; ++i) {
        text << (i ? ", " : "") << values[i];
    }
    if (values.size() > 6) {
        text << ", … (" << values.size() << ")";
    }
    text << unit;
    return text.str();
}

// Composes the text in order: kind, id if there is one, count or contents, timing, restartable. An
// x-ray step "a" of length 3 with a prepareDelay of 200 gives its kind name followed by " a ×3,
// prepared 200 ms ahead".
std::string Label(const StepDescription& step) {
    std::ostringstream text;
    text << KindName(step.kind);
    if (!step.id.empty()) {
        text << ' ' << step.id;
    }
    // Kinds that are described by their contents (intervals, doses, counts, process) have their
    // own case; the others fall to the default and show their length. Two intervals of 100 and 200
    // give ", 2 passes of 100, 200 ms".
    switch (step.kind) {
        case StepKind::TimeGrid:
            text << ", "
                 << (step.intervals.size() == 1 ? "1 pass"
                                                : std::to_string(step.intervals.size()) + " passes")
                 << " of " << Join(step.intervals, " ms")
                 << (step.immediateStart ? ", immediate start" : "");
            break;
        // Doses are floats and Join takes unsigned values, so the cut after six entries is
        // repeated here.
        case StepKind::Dose: {
            text << ' ';
            for (std::size_t i = 0; i < step.doses.size() && i < 6; ++i) {
                text << (i ? ", " : "") << step.doses[i];
            }
            if (step.doses.size() > 6) {
                text << ", … (" << step.doses.size() << ")";
            }
            text << " µGy";
            break;
        }
        case StepKind::ListAll:
        case StepKind::ListForGrid:
            text << " ×" << Join(step.lengths, "");
            break;
        case StepKind::Processing:
            text << ' ' << ProcessName(step.process);
            break;
        case StepKind::ProcessingImage: {
            text << ' ' << ProcessName(step.process) << " ←";
            for (const auto& input : step.inputs) {
                text << ' ' << input;
            }
            break;
        }
        default:
            text << " ×" << step.length;
            break;
    }
    // A second switch, because these kinds already got their "×length" from the default above and
    // the timing has to follow it.
    switch (step.kind) {
        case StepKind::XRay:
            if (step.prepareDelay) {
                text << ", prepared " << step.prepareDelay << " ms ahead";
            }
            break;
        case StepKind::Tempo:
            text << " of " << step.seconds << " s";
            break;
        case StepKind::DelayedTempo:
            text << " of " << step.seconds << " s, delay " << step.delay << " s";
            break;
        case StepKind::DelayedDummy:
            text << ", maximum delay " << step.maximumDelayTime << ", delay " << step.delay;
            break;
        default:
            break;
    }
    if (step.restartable) {
        text << ", restartable";
    }
    return text.str();
}

// The frames among `images` (empty ones left out) as pixel arrays of the detector's size.
std::vector<const std::uint16_t*> Frames(const std::vector<Image>& images, RunContext& context,
                                         std::string& why) {
    // An empty result has two meanings: no frame was there, or a size did not match. Only `why`
    // tells them apart, so callers test `why` and not the vector.
    std::vector<const std::uint16_t*> frames;
    for (const Image& image : images) {
        if (!image) {
            continue;
        }
        if (image->width != context.detector.Width() ||
            image->height != context.detector.Height()) {
            why = "a frame has another size than the panel";
            return {};
        }
        // The pointers do not own the pixels; they hold only while the images in the caller's
        // vector do.
        frames.push_back(image->pixels.get());
    }
    return frames;
}

// Keeps the first reason only, since later failures tend to follow from it, and always returns
// false. That lets a caller write `return Compute(why) || Fail(c, why)`.
bool Fail(RunContext& context, const std::string& why) {
    if (context.processingFailure.empty()) {
        context.processingFailure = why;
    }
    return false;
}

// Lives only while the tree is built. No callback captures it, which is why the helpers they call
// are static and take the context.
class Builder {
public:
    Builder(RunContext& context, BuiltTree& tree) : context(context), tree(tree) {}

    void Root() {
        const StepDescription& root = context.description.root;
        // The root has no parent (-1) and depth 0, and its label is put together here instead of
        // by Label: length 2 and restartable give "list ×2, restartable".
        StepInfo info{"steps",
                      "list" + std::string(" ×") + std::to_string(root.length) +
                          (root.restartable ? ", restartable" : ""),
                      StepKind::List, -1, 0};
        const unsigned index = context.recorder.AddStep(info);
        tree.root = boost::make_shared<SequenceList>(root.length, root.restartable);
        // Goes in before the children are built, so that the root is step 0 here as in the
        // recorder.
        tree.steps.push_back(tree.root);
        Children(root, *tree.root, static_cast<int>(index), 1);
        // Processing inputs name image steps anywhere in the tree, so they are wired last.
        for (const auto& pending : inputs) {
            // Images are added in the order of the description. An id that no x-ray or offset step
            // registered makes `at` throw std::out_of_range, which ends the build.
            for (const auto& id : pending.second->inputs) {
                pending.first->AddSequenceImage(images.at(id));
            }
        }
    }

private:
    // Depth-first recursion: Build makes the whole subtree of a child before that child is added
    // to its list. A template, so that AddSequence is called on the concrete list type.
    template <class List>
    void Children(const StepDescription& step, List& list, int parent, unsigned depth) {
        for (const auto& child : step.steps) {
            list.AddSequence(Build(child, parent, depth));
        }
    }

    boost::shared_ptr<SequenceBase> Build(const StepDescription& step, int parent, unsigned depth) {
        const unsigned index =
            context.recorder.AddStep(StepInfo{step.place, Label(step), step.kind, parent, depth});
        // The place is taken before Make, because Make recurses and appends the children. For a
        // root holding a list of two leaves, the list takes 1 and the leaves 2 and 3, matching the
        // recorder. It is kept as an index, since growing the vector would invalidate a reference
        // to the element.
        const std::size_t slot = tree.steps.size();
        tree.steps.emplace_back();
        boost::shared_ptr<SequenceBase> built = Make(step, index, depth);
        tree.steps[slot] = built;
        return built;
    }

    // The callbacks made here run long after the builder is gone. They therefore capture the
    // context or recorder by reference, and index, process and delay by value.
    boost::shared_ptr<SequenceBase> Make(const StepDescription& step, unsigned index,
                                         unsigned depth) {
        RunContext& c = context;
        Recorder& recorder = c.recorder;
        const unsigned width = c.description.width;
        const unsigned height = c.description.height;
        const int self = static_cast<int>(index);
        switch (step.kind) {
            case StepKind::Null:
                return boost::make_shared<Observed<SequenceNull> >(recorder, index, step.length);
            // Plain lists are not wrapped: they do no waiting of their own to be recorded, and
            // their leaves report themselves.
            case StepKind::List: {
                auto list = boost::make_shared<SequenceList>(step.length, step.restartable);
                Children(step, *list, self, depth + 1);
                return list;
            }
            case StepKind::ListAll:
                return Counted<SequenceListAll>(step, self, depth);
            case StepKind::ListForGrid:
                return Counted<SequenceListForGrid>(step, self, depth);
            case StepKind::TimeGrid: {
                // The constructor is told the number of passes, and the loop below then adds one
                // interval for each.
                auto grid = boost::make_shared<ObservedComposite<SequenceTimeGrid> >(
                    recorder, index, static_cast<unsigned>(step.intervals.size()),
                    step.immediateStart, step.restartable);
                for (unsigned interval : step.intervals) {
                    grid->AddTimeGrid(interval);
                }
                grid->SetSlotObserver(
                    [&recorder, index](const boost::xtime& gridTime, const boost::xtime& start) {
                        recorder.SlotReached(index, gridTime, start);
                    });
                Children(step, *grid, self, depth + 1);
                return grid;
            }
            case StepKind::Dose: {
                // The callback needs the list it belongs to, which exists only after it.
                auto target = std::make_shared<SequenceBase*>(nullptr);
                // The callback shares a cell that is filled once the step exists. The cell holds a
                // raw pointer on purpose: a shared_ptr in it would let the step keep itself alive
                // through its own callback.
                auto dose = boost::make_shared<ObservedComposite<SequenceDose> >(
                    recorder, index,
                    [&c, index, target](float value) {
                        // The recorder numbers the change before the generator is asked for it.
                        // The generator passes the same number to DoseReady, which pairs each
                        // request with its completion.
                        const std::size_t change = c.recorder.DoseRequested(index, value);
                        c.generator.RequestDose(*target, value, change);
                    },
                    step.restartable);
                *target = dose.get();
                for (float value : step.doses) {
                    dose->AddDose(value);
                }
                Children(step, *dose, self, depth + 1);
                return dose;
            }
            case StepKind::XRay: {
                auto xray = boost::make_shared<Observed<SequenceXRay> >(
                    recorder, index, step.length, width, height,
                    [&c, index](Image& image) {
                        // Read once, so that the frame is made with the same dose that is noted
                        // for its buffer below.
                        const float dose = c.generator.Dose();
                        c.detector.XRayFrame(Pixels(c, image), dose);
                        // Keyed by the address of the buffer object: when the library lends the
                        // buffer again, the new dose replaces the old one. Pixels has already
                        // refused an empty pointer by this point.
                        c.frameDose[image.get()] = dose;
                        CountFrame(c, index, image);
                    },
                    [&recorder, index] { recorder.PreparationCalled(index); }, step.prepareDelay);
                // The deadline comes from this observer and the actual call from the preparation
                // callback above; the same index lets the recorder set one against the other.
                xray->SetPreparationObserver(
                    [&recorder, index](const boost::xtime& deadline, const boost::xtime&) {
                        recorder.PreparationDue(index, deadline);
                    });
                // Only a step with an id can be named as a processing input.
                if (!step.id.empty()) {
                    images[step.id] = xray;
                }
                return xray;
            }
            case StepKind::Offset: {
                auto offset = boost::make_shared<Observed<SequenceOffset> >(
                    recorder, index, step.length, width, height, [&c, index](Image& image) {
                        c.detector.DarkFrame(Pixels(c, image));
                        // Dark frames are noted with dose 0 instead of being left out, so that a
                        // gainPoint step that receives one refuses it rather than assuming the
                        // generator's current dose.
                        c.frameDose[image.get()] = 0.0f;
                        CountFrame(c, index, image);
                    });
                if (!step.id.empty()) {
                    images[step.id] = offset;
                }
                return offset;
            }
            case StepKind::Tempo:
                return boost::make_shared<Observed<SequenceTempo> >(recorder, index, step.length,
                                                                    step.seconds);
            case StepKind::DelayedTempo: {
                const long delay = step.delay;
                return boost::make_shared<Observed<SequenceDelayedTempo> >(
                    recorder, index, step.length, step.seconds,
                    [delay](long& reported) { reported = delay; });
            }
            case StepKind::Dummy:
                // Dummy frames go into neither the frame statistics nor the dose table.
                return boost::make_shared<Observed<SequenceDummy> >(recorder, index, step.length,
                                                                    [&c] { DummyFrame(c); });
            case StepKind::DelayedDummy: {
                const long delay = step.delay;
                auto dummy = boost::make_shared<Observed<SequenceDelayedDummy> >(
                    recorder, index, step.length, [&c] { DummyFrame(c); },
                    [delay](long& reported) { reported = delay; });
                dummy->SetMaximumDelayTime(step.maximumDelayTime);
                return dummy;
            }
            case StepKind::Processing: {
                const Process process = step.process;
                // The callback's result becomes the step's result; a false one has its reason in
                // processingFailure.
                return boost::make_shared<Observed<SequenceProcessing> >(
                    recorder, index, step.length,
                    [&c, index, process] { return RunProcess(c, index, process); });
            }
            case StepKind::ProcessingImage: {
                const Process process = step.process;
                auto processing = boost::make_shared<Observed<SequenceProcessingImage> >(
                    recorder, index, step.length, [&c, process](std::vector<Image>& received) {
                        return RunProcessImages(c, process, received);
                    });
                // Only noted here, because an input may be built later than this step. The pointer
                // stays good: it points into the context's description, which does not change.
                inputs.emplace_back(processing, &step);
                return processing;
            }
        }
        return boost::shared_ptr<SequenceBase>();
    }

    template <class List>
    boost::shared_ptr<SequenceBase> Counted(const StepDescription& step, int self, unsigned depth) {
        // Each entry of `lengths` is a count the list can run with, one after the other, not a
        // number of children.
        auto list = boost::make_shared<List>(step.length, step.restartable);
        for (unsigned count : step.lengths) {
            list->AddLength(count);
        }
        Children(step, *list, self, depth + 1);
        if (step.lengths.size() > 1) {
            // The lambda captures nothing, so it converts to a plain function pointer. It
            // remembers the concrete type, which lets one vector hold both kinds of counted list
            // behind SequenceBase.
            tree.countedLists.push_back(CountedList{
                list, [](SequenceBase& base) { return static_cast<List&>(base).NextLength(); }});
            // The list with the most counts decides: lists with 3 and 2 counts give 3 rounds.
            // Lists with a single count are not entered, as they have nothing to move on to.
            tree.rounds =
                std::max<unsigned>(tree.rounds, static_cast<unsigned>(step.lengths.size()));
        }
        return list;
    }

    // The pixels of a buffer the library lent, checked against the panel's size.
    static std::uint16_t* Pixels(RunContext& c, Image& image) {
        // Throws instead of returning a failure, because the acquisition callbacks return nothing.
        // The width is widened to size_t before the multiplication, so the product is formed in
        // that type.
        if (!image || image->pixelCount != std::size_t(c.detector.Width()) * c.detector.Height()) {
            throw std::runtime_error("the buffer does not have the panel's size");
        }
        return image->pixels.get();
    }

    // Uses the image unchecked, so it has to come after Pixels in a callback.
    static void CountFrame(RunContext& c, unsigned step, const Image& image) {
        c.frameStatistics.Add(step, image->pixels.get(), image->pixelCount);
    }

    static void DummyFrame(RunContext& c) {
        // A dummy frame is read out and dropped: it clears the panel, nothing is kept.
        thread_local std::vector<std::uint16_t> scratch;
        // The buffer stays with its thread between calls, so memory is allocated only when the
        // panel needs more than before.
        scratch.resize(std::size_t(c.detector.Width()) * c.detector.Height());
        c.detector.DarkFrame(scratch.data());
    }

    static bool RunProcess(RunContext& c, unsigned index, korvane_run::Process process) {
        std::string why;
        switch (process) {
            case korvane_run::Process::Mark:
                c.recorder.MarkReached(index);
                return true;
            case korvane_run::Process::Stop:
                // A stop takes the same way out as a failure: false, with this text as the reason
                // unless an earlier one is already there.
                return Fail(c, "a stop step ended the run");
            case korvane_run::Process::GainMap:
                // `||` evaluates its left side first, so `why` is filled before Fail reads it, and
                // Fail is skipped on success.
                return c.calibration.ComputeGainMap(why) || Fail(c, why);
            case korvane_run::Process::DefectMap:
                return c.calibration.ComputeDefectMap(why) || Fail(c, why);
            default:
                return Fail(c, "unknown processing");
        }
    }

    static bool RunProcessImages(RunContext& c, korvane_run::Process process,
                                 std::vector<Image>& received) {
        std::string why;
        // An offset map takes all frames together, whatever their dose; a gain point below needs
        // them split by dose.
        if (process == korvane_run::Process::OffsetMap) {
            const auto frames = Frames(received, c, why);
            if (!why.empty()) {
                return Fail(c, why);
            }
            return c.calibration.SetOffsetFrames(frames, why) || Fail(c, why);
        }
        if (process == korvane_run::Process::GainPoint) {
            // Frames are grouped by the dose they were taken at.
            std::map<float, std::vector<Image> > byDose;
            for (const Image& image : received) {
                if (!image) {
                    continue;
                }
                auto known = c.frameDose.find(image.get());
                // A buffer with no noted dose counts as taken at the generator's present dose.
                // Groups form on exactly equal floats: frames at 2, 5 and 2 give two groups, of
                // two frames and one.
                byDose[known == c.frameDose.end() ? c.generator.Dose() : known->second].push_back(
                    image);
            }
            if (byDose.empty()) {
                return Fail(c, "gainPoint received no frame");
            }
            for (const auto& group : byDose) {
                const auto frames = Frames(group.second, c, why);
                if (!why.empty()) {
                    return Fail(c, why);
                }
                // The map runs in ascending order, so a group at dose 0 comes up before those with
                // dose: with 0, 5 and 10 the step fails before any gain frames are added.
                if (group.first <= 0) {
                    return Fail(c, "gainPoint received frames taken without dose");
                }
                c.calibration.AddGainFrames(group.first, frames);
            }
            return true;
        }
        return Fail(c, "unknown processing");
    }

    RunContext& context;
    BuiltTree& tree;
    // Image steps by id, collected while building and looked up when Root wires the inputs.
    std::map<std::string, boost::shared_ptr<SequenceImage> > images;
    // Processing steps still waiting for their inputs, each with the description that names them.
    std::vector<std::pair<boost::shared_ptr<SequenceProcessingImage>, const StepDescription*> >
        inputs;
};

}  // namespace

// The generator's callback captures `this`, so a context has to stay at its address. The recorder
// is declared before the generator, so it exists first and is destroyed after it.
RunContext::RunContext(const Description& description)
    : description(description),
      detector(description.panel, description.width, description.height, description.seed),
      generator(description.generator, [this](std::size_t change) { recorder.DoseReady(change); }),
      calibration(description.width, description.height) {}

// The builder is a temporary that is gone on return; what remains are the steps, with callbacks
// that point into `context`.
BuiltTree BuildTree(RunContext& context) {
    BuiltTree tree;
    Builder(context, tree).Root();
    return tree;
}

void NextRound(BuiltTree& tree) {
    for (auto& counted : tree.countedLists) {
        // The result is ignored because lists run out at different times: with 3 and 2 counts, the
        // second call still moves the first list while the other has none left.
        counted.nextLength(*counted.list);
    }
}

}  // namespace korvane_run
