// libFuzzer target: decodes its input into a tree of steps (every kind, small lengths,
// grid intervals of 1 to 3 ms, waits of 0 s), a script of control operations (Cancel,
// Reset, Resume and the queries, each issued from inside the n-th host callback of the
// run, on the run thread, so that a finding replays exactly) and at most one fault (a
// callback that throws). It runs the tree twice and aborts on anything the library must
// not do: an exception other than the one the fault or a cancel explains, an error raised
// without its log line, a progress counter beyond its bound, a buffer lent but not held or
// held twice, buffers still lent after the image steps began again, or a pool not empty
// once the tree is gone. Hangs are found by libFuzzer's -timeout.
#include <korvane-seq/korvane-seq.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogCapture.h"

namespace {

// Input bytes pass through Reader to Builder, which fills a Model with the step tree, its
// callbacks, a script and an optional fault. RunOnce then runs the tree: callbacks report to
// Model::Call, which issues script entries and throws the fault, and RunOnce judges the outcome,
// the log and the pools against what Call recorded. Both runs share one tree and one Model, whose
// address must not change while the steps exist, because their callbacks point to it. A failed
// check aborts with its text and place.
#define FUZZ_CHECK(condition, text)                                                     \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "model fuzz: %s (%s:%d)\n", text, __FILE__, __LINE__); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

typedef boost::shared_ptr<ImageAcquisition<unsigned short> > ImagePtr;
typedef boost::shared_ptr<SequenceBase> StepPtr;

// Turns the input into small choices, one byte per draw. Once the bytes run out every draw yields
// 0, so any input, even an empty one, decodes to a complete model. Adding, removing or reordering
// draws changes what stored inputs decode to.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    unsigned Byte() { return position < size ? data[position++] : 0u; }
    // Reduces one byte by modulo, so the result never exceeds 255 whatever the bound; byte 7 with
    // bound 3 gives 1. A bound of 0 returns 0 without consuming a byte.
    unsigned Below(unsigned bound) { return bound == 0 ? 0 : Byte() % bound; }
    bool Bit() { return (Byte() & 1u) != 0; }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

// Composite casts 1 to 5 to this type, so Leaf must stay first and the five composite kinds must
// follow it without gaps.
enum class Kind { Leaf, List, ListAll, ListForGrid, TimeGrid, Dose };
// The kind of callback behind a site. RunOnce uses it to decide how a thrown fault must surface:
// converted to a library error for XRay, Dummy and Offset, unchanged for the others.
enum class Site { XRay, Offset, Dummy, Passing, Prepare };
enum class Op { Cancel, Reset, Resume, Query };

// Points into the tree without owning it, so it is usable only while Model::root keeps the steps
// alive. `list` is null for a leaf.
struct Node {
    Kind kind;
    SequenceBase* step;
    SequenceList* list;
};

// Shares ownership of the step, so the image outlives the tree's root until Model::images is
// cleared too.
struct Image {
    boost::shared_ptr<SequenceImage> step;
    unsigned width;
};

struct Script {
    // Counted from 1, because Call increments `callbacks` before comparing. An entry beyond the
    // last callback of a run is not issued.
    unsigned at;  // the host callback of the run from inside which it is issued
    Op control;
    // A raw byte, reduced modulo the number of nodes when used; only Query looks at it, since the
    // other operations go to the root.
    unsigned node;
};

const unsigned height = 2;
// The values must differ: CheckPools compares one width's images with the pool found for that
// width, at the common height.
const unsigned widths[] = {3, 5, 7};

// Everything decoded from one input, plus the state of the current run. A site is an index into
// `sites` and `calls` alike, so `calls` has to be sized after the last site is added and before
// the first run.
struct Model {
    std::vector<Site> sites;
    std::vector<Node> nodes;
    std::vector<Image> images;
    std::vector<boost::shared_ptr<SequenceProcessingImage> > processingImages;
    std::vector<Script> script;
    StepPtr root;
    Kind rootKind = Kind::List;

    // The run's state, all on the run thread except `preparations`.
    unsigned callbacks = 0;
    // -1 means no fault: sites start at 0, so the comparison in Call cannot match.
    int faultSite = -1;
    unsigned faultCall = 0;
    unsigned faultKind = 0;
    std::vector<unsigned> calls;
    int fired = -1;        // the site whose fault left through a run-thread callback
    unsigned issuing = 0;  // control operations under way (issued from a callback)
    bool canceled = false;

    void Call(int site);
    void Issue(const Script& entry);
    void Control(const Script& entry);
};

// Set only on the thread that enters the fuzz target; other threads keep false and leave Call
// before touching the counters, which therefore need no lock.
thread_local bool runThread = false;

void Model::Call(int site) {
    if (!runThread) {
        return;  // the preparation, on the x-ray step's worker: nothing to script there
    }
    // Copied before the script runs, since a control operation may call the same site again and
    // raise the stored count. The fault comparison then still refers to this call.
    const unsigned count = ++calls[static_cast<std::size_t>(site)];
    ++callbacks;
    for (const Script& entry : script) {
        if (entry.at == callbacks) {
            Issue(entry);
        }
    }
    if (site == faultSite && count == faultCall) {
        // A fault met inside a control operation (a Reset that begins a step) is that
        // operation's, which the host catches; it does not end the run.
        if (issuing == 0) {
            fired = site;
        }
        // The order of these cases must match the `kinds` table in RunOnce, which predicts the
        // outcome from the same number.
        switch (faultKind % 4) {
            case 0:
                throw std::runtime_error("fuzz fault");
            case 1:
                throw SequenceException("fuzz fault", ErrorSequence::ERROR_DOSE_TIMEOUT);
            case 2:
                throw 3;
            default:
                throw std::bad_alloc();
        }
    }
}

// The highest value GetCurrent may show, by kind. With length 0, a List may show 1 and a TimeGrid
// only 0; with length 2, a ListAll may show 3 and a List only 2.
unsigned Bound(const Node& node) {
    const unsigned length = node.step->GetLength();
    switch (node.kind) {
        case Kind::List:
        case Kind::ListForGrid:
            return std::max(length, 1u);
        case Kind::ListAll:
        case Kind::Dose:
            return length + 1;
        default:
            return length;
    }
}

// Runs one operation from inside a callback and swallows what it throws, so the surrounding run
// goes on. While `issuing` is above 0, a fault is not recorded as the run's outcome. It is a count
// because an operation can reach another callback that issues a further entry.
void Model::Issue(const Script& entry) {
    ++issuing;
    try {
        Control(entry);
    } catch (...) {
        // Only a host callback's fault can leave a control operation.
        FUZZ_CHECK(faultSite >= 0 && calls[static_cast<std::size_t>(faultSite)] >= faultCall,
                   "a control operation threw without a fault");
    }
    --issuing;
}

void Model::Control(const Script& entry) {
    Node& node = nodes[entry.node % nodes.size()];
    switch (entry.control) {
        case Op::Cancel:
            // Set before the call, so the flag already stands if Cancel leads to further
            // callbacks. RunOnce does not clear it, so a cancel in the first run also accounts for
            // an ERROR_CANCELED in the second.
            canceled = true;
            root->Cancel();
            break;
        case Op::Reset:
            root->Reset();
            break;
        case Op::Resume:
            root->Resume();
            break;
        case Op::Query: {
            SequenceBase& step = *node.step;
            // The values are only summed, not judged: the queries have to return in the middle of
            // a run without throwing. The volatile variable gives the sum a use.
            volatile unsigned sink = step.GetLength() + step.GetTotalLength() +
                                     step.GetTotalTime() + step.GetElapsedTime() +
                                     step.GetNbSteps() + step.IsStopped() + step.Wait(true) +
                                     step.Wait(false);
            if (node.list != nullptr) {
                sink = sink + node.list->GetSpendTime();
            }
            (void)sink;
            FUZZ_CHECK(step.GetCurrent() <= Bound(node), "GetCurrent above its bound");
            break;
        }
    }
}

class Builder {
public:
    Builder(Reader& in, Model& model) : in(in), model(model) {}

    // Builds a composite and its children recursively. The node is recorded before its children,
    // which makes the root nodes[0]. Length is drawn for every kind, though TimeGrid and Dose take
    // theirs from the intervals or doses added below.
    StepPtr Composite(int depth, Kind& kindOut) {
        const Kind kind = static_cast<Kind>(1 + in.Below(5));
        kindOut = kind;
        const bool restartable = in.Bit();
        const unsigned length = in.Below(3);
        boost::shared_ptr<SequenceList> list;
        switch (kind) {
            case Kind::ListAll:
                list.reset(new SequenceListAll(length, restartable));
                break;
            case Kind::ListForGrid:
                list.reset(new SequenceListForGrid(std::max(length, 1u), restartable));
                break;
            case Kind::TimeGrid: {
                boost::shared_ptr<SequenceTimeGrid> grid(
                    new SequenceTimeGrid(1, in.Bit(), restartable));
                const unsigned passes = 1 + in.Below(2);
                for (unsigned i = 0; i < passes; ++i) {
                    grid->AddTimeGrid(1 + in.Below(3));
                }
                list = grid;
                break;
            }
            case Kind::Dose: {
                const int site = AddSite(Site::Passing);
                Model* m = &model;
                // The callback needs the dose before it exists, so it captures a shared cell that
                // is filled after construction. The cell holds a raw pointer because a shared one
                // inside the dose's own callback would keep the dose alive for ever.
                boost::shared_ptr<SequenceDose*> self(new SequenceDose*(nullptr));
                boost::shared_ptr<SequenceDose> dose(new SequenceDose(
                    [m, site, self](float) {
                        // If this throws the scripted fault, the Resume after it is skipped and
                        // this call does not count for the wait.
                        m->Call(site);
                        (*self)->Resume();  // counts for this dose's wait
                    },
                    restartable));
                *self = dose.get();
                const unsigned doses = 1 + in.Below(2);
                for (unsigned i = 0; i < doses; ++i) {
                    // Halves from 0.5 to 4: a draw of 0 gives 0.5 and a draw of 7 gives 4.
                    dose->AddDose(static_cast<float>(1 + in.Below(8)) / 2);
                }
                list = dose;
                break;
            }
            default:
                list.reset(new SequenceList(length, restartable));
                break;
        }
        model.nodes.push_back(Node{kind, list.get(), list.get()});
        const unsigned children = 1 + in.Below(3);
        // The limit is tested before each child, so the tree has at most 14 nodes, and a composite
        // added as the fourteenth stays without children.
        for (unsigned i = 0; i < children && model.nodes.size() < 14; ++i) {
            Kind childKind;
            StepPtr child =
                depth < 2 && in.Below(4) == 0 ? Composite(depth + 1, childKind) : Leaf();
            list->AddSequence(child);
        }
        return list;
    }

private:
    int AddSite(Site site) {
        model.sites.push_back(site);
        return static_cast<int>(model.sites.size()) - 1;
    }

    StepPtr Leaf() {
        Model* m = &model;
        const unsigned length = in.Below(4);
        StepPtr step;
        switch (in.Below(9)) {
            case 0: {
                const int site = AddSite(Site::Dummy);
                step.reset(new SequenceDummy(length, [m, site] { m->Call(site); }));
                break;
            }
            case 1: {
                const int acquire = AddSite(Site::Dummy);
                // Two sites for one step, since their faults must surface differently: one from
                // the acquisition becomes a library error, one from the delay query passes through
                // unchanged.
                const int query = AddSite(Site::Passing);
                const long delay = static_cast<long>(in.Below(4));
                boost::shared_ptr<SequenceDelayedDummy> dummy(new SequenceDelayedDummy(
                    length, [m, acquire] { m->Call(acquire); },
                    [m, query, delay](long& value) {
                        m->Call(query);
                        value = delay;
                    }));
                // Drawn from the same 0 to 3 as the reported delay, so the delay can lie below, at
                // or above the maximum.
                dummy->SetMaximumDelayTime(in.Below(4));
                step = dummy;
                break;
            }
            case 2:
            // Two of the nine values lead here, which makes image steps twice as likely as each
            // other leaf.
            case 3: {
                const unsigned width = widths[in.Below(3)];
                // At most two x-ray steps per tree; after the second, no bit is read and further
                // images are offsets.
                const bool xray = xrays < 2 && in.Bit();
                const int site = AddSite(xray ? Site::XRay : Site::Offset);
                const auto acquire = [m, site, width](ImagePtr& image) {
                    FUZZ_CHECK(image && image->width == width && image->height == height,
                               "acquire handed a buffer of the wrong size");
                    image->pixels[0] = 1;
                    m->Call(site);
                };
                boost::shared_ptr<SequenceImage> image;
                if (xray) {
                    ++xrays;
                    // A fault drawn for this site does not fire when the preparation runs off the
                    // run thread, because Call returns first.
                    const int prepare = AddSite(Site::Prepare);
                    image.reset(new SequenceXRay(
                        length, width, height, acquire, [m, prepare] { m->Call(prepare); },
                        in.Below(3)));
                } else {
                    image.reset(new SequenceOffset(length, width, height, acquire));
                }
                model.images.push_back(Image{image, width});
                step = image;
                break;
            }
            case 4: {
                const int site = AddSite(Site::Passing);
                // False for one value in eight, and also once the input is used up, since Below
                // then gives 0.
                const bool result = in.Below(8) != 0;
                step.reset(new SequenceProcessing(length, [m, site, result] {
                    m->Call(site);
                    return result;
                }));
                break;
            }
            case 5: {
                const int site = AddSite(Site::Passing);
                const bool result = in.Below(8) != 0;
                boost::shared_ptr<SequenceProcessingImage> processing(new SequenceProcessingImage(
                    length, [m, site, result](SequenceProcessingImage::Images&) {
                        m->Call(site);
                        return result;
                    }));
                // Kept aside because images are attached only after the whole tree is built, so a
                // processing step can also use images that come later in it.
                model.processingImages.push_back(processing);
                step = processing;
                break;
            }
            case 6:
                step.reset(new SequenceTempo(length, 0));
                break;
            case 7: {
                const int site = AddSite(Site::Passing);
                step.reset(new SequenceDelayedTempo(length, 0, [m, site](long& delay) {
                    m->Call(site);
                    delay = 0;
                }));
                break;
            }
            default:
                step.reset(new SequenceNull(length));
                break;
        }
        model.nodes.push_back(Node{Kind::Leaf, step.get(), nullptr});
        return step;
    }

    Reader& in;
    Model& model;
    int xrays = 0;
};

// Returns null when no pool of that size is registered. Only the size is compared, so the cast
// relies on pools of these sizes holding unsigned short images, as those of the steps built here
// do.
ImagePool<unsigned short>* PoolOf(unsigned width) {
    for (ImagePoolBase* pool : ImagePoolRegistry::Instance().GetPools()) {
        if (pool->GetWidth() == width && pool->GetHeight() == height) {
            return static_cast<ImagePool<unsigned short>*>(pool);
        }
    }
    return nullptr;
}

// Lent buffers of each size are exactly the images its steps hold, each once.
void CheckPools(Model& model) {
    for (const unsigned width : widths) {
        ImagePool<unsigned short>* pool = PoolOf(width);
        if (pool == nullptr) {
            continue;
        }
        std::vector<void*> held, lent;
        for (const Image& image : model.images) {
            if (image.width != width) {
                continue;
            }
            for (unsigned i = 0; i < image.step->GetLength(); ++i) {
                // An index may have no image, for instance after a run that ended early; such
                // entries are left out.
                if (ImagePtr buffer = image.step->GetImage(i)) {
                    held.push_back(buffer.get());
                }
            }
        }
        for (const ImagePtr& buffer : pool->GetInUse()) {
            lent.push_back(buffer.get());
        }
        // The steps and the pool list buffers in different orders, so both are sorted by address
        // before comparison. Sorting also brings a buffer held twice side by side, where
        // adjacent_find sees it.
        std::sort(held.begin(), held.end());
        std::sort(lent.begin(), lent.end());
        FUZZ_CHECK(std::adjacent_find(held.begin(), held.end()) == held.end(),
                   "two images hold one buffer");
        FUZZ_CHECK(held == lent, "lent buffers differ from the images held");
    }
}

// Runs the tree once and checks the result. Counters start from zero, so the script fires at the
// same callback numbers in each run, but the steps keep the state the previous run left.
void RunOnce(Model& model) {
    LogCapture log(false);
    model.callbacks = 0;
    model.fired = -1;
    std::fill(model.calls.begin(), model.calls.end(), 0u);
    std::string outcome;
    int code = 0;
    std::string what;
    SequenceList* root = static_cast<SequenceList*>(model.root.get());
    try {
        if (model.rootKind == Kind::TimeGrid) {
            // Inside the try block, so that a fault thrown by a callback during Begin is
            // classified like one from RunAll.
            root->Begin();
        }
        outcome = root->RunAll() ? "true" : "false";
    } catch (const SequenceException& error) {
        outcome = "sequence";
        code = error.GetError();
        what = error.what();
    } catch (const boost::bad_function_call&) {
        outcome = "bad_function_call";
    } catch (const std::bad_alloc&) {
        outcome = "bad_alloc";
    } catch (const std::runtime_error& error) {
        outcome = "runtime_error";
        what = error.what();
    } catch (int) {
        outcome = "int";
    } catch (...) {
        outcome = "other";
    }
    std::vector<std::string> errorLines;
    for (const std::string& text : log.Texts()) {
        if (text.compare(0, 4, "[E] ") == 0) {
            errorLines.push_back(text);
        }
    }
    // True when the library itself raised the error, which must then have left exactly one error
    // line. Host exceptions passed through must leave none.
    bool raised = false;
    if (model.fired >= 0) {
        const Site site = model.sites[static_cast<std::size_t>(model.fired)];
        if (site == Site::XRay || site == Site::Dummy || site == Site::Offset) {
            // The code follows from the site and not from the exception: a SequenceException
            // thrown by a Dummy callback must arrive with code 2, while from a Passing site it
            // keeps its own code 4.
            const int expected = site == Site::XRay ? 1 : site == Site::Dummy ? 2 : 3;
            FUZZ_CHECK(outcome == "sequence" && code == expected,
                       "acquisition fault not converted");
            raised = true;
        } else {
            static const char* const kinds[] = {"runtime_error", "sequence", "int", "bad_alloc"};
            FUZZ_CHECK(outcome == kinds[model.faultKind % 4], "host exception not passed through");
            if (outcome == "sequence") {
                FUZZ_CHECK(code == 4 && what == "fuzz fault", "host exception changed");
            }
        }
    } else if (outcome == "sequence") {
        FUZZ_CHECK(code == ErrorSequence::ERROR_CANCELED && model.canceled,
                   "an error that neither a fault nor a cancel explains");
        raised = true;
    } else {
        FUZZ_CHECK(outcome == "true" || outcome == "false", "an exception without a fault");
    }
    FUZZ_CHECK(errorLines.size() == (raised ? 1u : 0u),
               "error lines do not match the raised errors");
    if (raised) {
        // The size check above guarantees that the first element exists. The line must equal the
        // exception's text exactly, between the prefix and the newline.
        FUZZ_CHECK(errorLines[0] == "[E] " + what + "\n", "the error line is not the raised error");
    }
    for (const Node& node : model.nodes) {
        FUZZ_CHECK(node.step->GetCurrent() <= Bound(node), "GetCurrent above its bound");
    }
    CheckPools(model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    Model model;
    runThread = true;
    {
        Builder builder(in, model);
        model.root = builder.Composite(0, model.rootKind);
        for (const auto& processing : model.processingImages) {
            // Without images no byte is drawn and the modulo below is not reached. The same image
            // may be attached twice.
            const unsigned count = model.images.empty() ? 0 : in.Below(3);
            for (unsigned i = 0; i < count; ++i) {
                processing->AddSequenceImage(
                    model.images[in.Below(256) % model.images.size()].step);
            }
        }
        // Bounded work per input: the estimate of leaf steps, grids included.
        if (model.root->GetTotalLength() > 40) {
            model = Model();
            return 0;
        }
        model.calls.assign(model.sites.size(), 0);
        const unsigned entries = in.Below(6);
        for (unsigned i = 0; i < entries; ++i) {
            Script entry;
            entry.at = 1 + in.Below(24);
            entry.control = static_cast<Op>(in.Below(4));
            entry.node = in.Byte();
            model.script.push_back(entry);
        }
        if (!model.sites.empty() && in.Bit()) {
            // Any site may be chosen, including one the run does not reach often enough; the fault
            // then stays unthrown and the run is judged as one without a fault.
            model.faultSite = static_cast<int>(in.Below(static_cast<unsigned>(model.sites.size())));
            model.faultCall = 1 + in.Below(3);
            model.faultKind = in.Below(4);
        }
    }
    RunOnce(model);
    // The second run has the same script but no fault, so it shows whether the tree still works
    // after an exception went through it.
    model.faultSite = -1;
    RunOnce(model);
    // Begin gives every image back; destroying the tree empties the pools.
    for (const Image& image : model.images) {
        image.step->Begin();
    }
    for (const unsigned width : widths) {
        if (ImagePool<unsigned short>* pool = PoolOf(width)) {
            FUZZ_CHECK(pool->GetInUse().empty(), "buffers lent after every image step began again");
        }
    }
    // Drops the root together with the shared pointers in `images` and `processingImages`; any of
    // them left would keep a step, and so its pool's client, alive. The pools are looked up afresh
    // afterwards because one may have gone with its last step.
    model = Model();
    for (const unsigned width : widths) {
        if (ImagePool<unsigned short>* pool = PoolOf(width)) {
            FUZZ_CHECK(pool->GetInUse().empty() && pool->GetBuffers().empty() &&
                           pool->GetClientCount() == 0,
                       "pool not empty once its steps are gone");
        }
    }
    return 0;
}
