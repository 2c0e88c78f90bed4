// SPDX-License-Identifier: MIT
// A sequence description: the frame size, the simulated panel and generator, and the tree
// of steps, read from the JSON format of docs/korvane-seq-run.schema.json. Load checks
// every value before anything is built or run; a fault is a DescriptionError that names
// its place in the text, for example "run.json:7:18: steps[2].intervals[0]: ...".
//
// Threads: plain data and pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <korvane-seq/describe/Export.h>

namespace korvane::describe {

/// Every step kind of the library, by the name it has in a description.
enum class StepKind {
    Null,             // "null": SequenceNull
    List,             // "list": SequenceList
    ListAll,          // "listAll": SequenceListAll
    ListForGrid,      // "listForGrid": SequenceListForGrid
    TimeGrid,         // "timeGrid": SequenceTimeGrid
    Dose,             // "dose": SequenceDose
    XRay,             // "xray": SequenceXRay
    Offset,           // "offset": SequenceOffset
    Tempo,            // "tempo": SequenceTempo
    DelayedTempo,     // "delayedTempo": SequenceDelayedTempo
    Dummy,            // "dummy": SequenceDummy
    DelayedDummy,     // "delayedDummy": SequenceDelayedDummy
    Processing,       // "processing": SequenceProcessing
    ProcessingImage,  // "processingImage": SequenceProcessingImage
};

/// What a processing step computes.
enum class Process {
    None,
    Mark,       // processing: records a mark in the timeline, goes on
    Stop,       // processing: ends the run with false
    GainMap,    // processing: fits the gain map from the gain points gathered so far
    DefectMap,  // processing: finds defects in the offset and gain maps
    OffsetMap,  // processingImage: the offset map is the mean of the frames received
    GainPoint,  // processingImage: adds the frames received to the points of the gain fit
};

/// The description's name of a kind or a process ("timeGrid", "offsetMap").
KORVANE_DESCRIBE_API const char* KindName(StepKind kind);
KORVANE_DESCRIBE_API const char* ProcessName(Process process);
KORVANE_DESCRIBE_API bool IsComposite(StepKind kind);
KORVANE_DESCRIBE_API bool IsImageStep(StepKind kind);
/// Frames read out by the panel: image steps and dummies.
KORVANE_DESCRIBE_API bool IsFrameStep(StepKind kind);

struct StepDescription {
    StepKind kind = StepKind::List;
    std::string place;  // where the step stands in the file, "" for the root
    std::string id;     // optional; image steps are named by it in processing inputs
    unsigned length = 1;
    std::vector<unsigned> lengths;  // counted lists: the counts given to AddLength
    bool restartable = false;
    bool immediateStart = false;
    std::vector<unsigned> intervals;  // time grid, milliseconds
    std::vector<float> doses;         // dose list, µGy (each at least the smallest normal float)
    unsigned prepareDelay = 0;        // x-ray, milliseconds
    int seconds = 0;                  // waits
    long delay = 0;                   // delayed steps: the delay the simulated host reports
    unsigned maximumDelayTime = 0;    // delayed dummy
    Process process = Process::None;
    std::vector<std::string> inputs;  // processingImage: ids of the image steps feeding it
    std::vector<StepDescription> steps;
};

/// The simulated flat panel. Counts are detector units (ADU).
struct PanelDescription {
    double offset = 1000;      // mean dark level
    double offsetSpread = 25;  // pixel-to-pixel spread of the dark level (standard deviation)
    double columnSpread = 30;  // spread of the dark level between readout columns
    double readNoise = 3;      // per-frame noise of a pixel (standard deviation)
    double sensitivity = 50;   // mean counts per µGy
    double gainSpread = 0.03;  // pixel-to-pixel spread of the gain, relative
    double vignetting = 0.25;  // relative loss of gain from the centre to the corners
    unsigned deadPixels = 4;   // pixels with almost no gain
    unsigned hotPixels = 4;    // pixels with a far higher dark level
    double deadGain = 0.05;    // relative gain of a dead pixel
    double hotOffset = 4000;   // extra dark level of a hot pixel
    unsigned readoutTime = 0;  // milliseconds each frame takes to read out
};

/// The simulated x-ray generator.
struct GeneratorDescription {
    unsigned settleTime = 40;  // milliseconds from a dose request to Resume
    float dose = 10;           // µGy delivered before any dose list set one
};

struct Description {
    std::string name;
    unsigned width = 64;
    unsigned height = 64;
    std::uint64_t seed = 1;
    PanelDescription panel;
    GeneratorDescription generator;
    StepDescription root;  // a list whose children are the file's "steps"
};

/// A fault of a description, with its place: the source, the line and column in its text
/// (counted from 1; columns count characters), and the path of the value (`where`).
class KORVANE_DESCRIBE_API DescriptionError : public std::runtime_error {
public:
    /// what() is "source:line:column: where: message"; the line and column are left out
    /// when `line` is 0, the source when it is empty, `where` when it is empty.
    DescriptionError(const std::string& source, std::size_t line, std::size_t column,
                     const std::string& where, const std::string& message);
    /// The path of the value, "steps[2].intervals[0]"; "" for the description as a whole;
    /// "line 3, column 7" for a fault of the text itself (not valid JSON, too deep).
    const std::string& where() const { return place; }
    /// The message without the place.
    const std::string& message() const { return text; }
    const std::string& source() const { return sourceName; }
    /// 0 when the fault has no place in the text (a value given outside it, such as the
    /// frame size of a command line).
    std::size_t line() const { return atLine; }
    std::size_t column() const { return atColumn; }

private:
    std::string sourceName;
    std::size_t atLine;
    std::size_t atColumn;
    std::string place;
    std::string text;
};

/// Limits that keep a run within what the machine and the library's 32-bit counters hold.
struct Limits {
    static constexpr unsigned maxSide = 65535;
    static constexpr unsigned maxLength = 100000;
    static constexpr unsigned maxInterval = 3600000;
    static constexpr unsigned maxPrepareDelay = 60000;
    static constexpr int maxSeconds = 3600;
    static constexpr unsigned maxDepth = 16;
    static constexpr std::uint64_t maxSteps = 10000000;
    static constexpr std::uint64_t maxFrameMemory = std::uint64_t(1) << 30;
    static constexpr std::uint64_t maxPixels = std::uint64_t(1) << 24;  // 4096 × 4096
    static constexpr std::uint64_t maxGainMemory = std::uint64_t(1) << 30;
    static constexpr std::uint64_t maxNominalTime = 0x7fffffff;
};

/// The largest description text Load reads, in bytes.
constexpr std::size_t maxDescriptionBytes = std::size_t(16) << 20;
/// The deepest nesting of arrays and objects in a description's text, far above what
/// maxDepth levels of steps need.
constexpr unsigned maxTextDepth = 64;

/// Reads and checks a description; `sourceName` names the text in errors ("run.json",
/// "standard input"). Throws DescriptionError at the first fault, in time and memory
/// linear in the text's size.
KORVANE_DESCRIBE_API Description Load(const std::string& text, const std::string& sourceName);

/// The description as JSON text with every default filled in, in the format Load reads:
/// Load(EffectiveText(d)) gives `d` again.
KORVANE_DESCRIBE_API std::string EffectiveText(const Description& description);

/// Checks a frame size: each side from 1 to 65535 and width × height × 2 below 2^32.
/// `where` names the source of the values in the error (which has no line).
KORVANE_DESCRIBE_API void CheckFrameSize(unsigned long long width, unsigned long long height,
                                         const std::string& where);

/// Checks what depends on the frame size (call it again after changing it): the number of
/// pixels of the simulated panel, the memory that image steps reserve and that the gain fit
/// gathers (one sum per pixel per distinct dose), and the number of defect pixels. Throws
/// DescriptionError without a line.
KORVANE_DESCRIBE_API void CheckSizeDependent(const Description& description);

/// The number of leaf steps the tree runs by its nominal counts (64-bit, no overflow).
KORVANE_DESCRIBE_API std::uint64_t NominalSteps(const StepDescription& step);

/// Whether a delayed dummy declines to begin: its maximum delay is set and the delay the
/// host reports is below it.
KORVANE_DESCRIBE_API bool Declines(const StepDescription& step);

}  // namespace korvane::describe
