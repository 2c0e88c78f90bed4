// SPDX-License-Identifier: MIT
// The description of a run: the frame size, the simulated panel and generator, and the
// tree of steps that korvane-seq-run builds from a JSON file. Parsing checks every value
// before anything is built or run; a fault is reported as a DescriptionError that names
// its place in the file, for example "steps[2].intervals[0]".
//
// Threads: plain data and pure functions; any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane_run {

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
const char* KindName(StepKind kind);
const char* ProcessName(Process process);
bool IsComposite(StepKind kind);
bool IsImageStep(StepKind kind);

struct StepDescription {
    StepKind kind = StepKind::List;
    std::string place;  // where the step stands in the file, "" for the root
    std::string id;     // optional; image steps are named by it in processing inputs
    unsigned length = 1;
    std::vector<unsigned> lengths;  // counted lists: the counts given to AddLength
    bool restartable = false;
    bool immediateStart = false;
    std::vector<unsigned> intervals;  // time grid, milliseconds
    std::vector<float> doses;         // dose list, µGy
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

/// A fault of a description, with the place where it was found.
class DescriptionError : public std::runtime_error {
public:
    DescriptionError(const std::string& place, const std::string& message);
    /// "steps[2].intervals[0]", or "" for the description as a whole.
    const std::string& Place() const { return place; }
    /// The message without the place.
    const std::string& Message() const { return message; }
    /// Where in the text the fault stands; 0 when it is not known (a fault of the command
    /// line, or of the file as a whole).
    std::size_t Line() const { return line; }
    std::size_t Column() const { return column; }
    void SetPosition(std::size_t line, std::size_t column);
    /// The same error placed at `line` and `column`, for a throw expression.
    DescriptionError At(std::size_t line, std::size_t column) const;

private:
    std::string place;
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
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

/// Parses and checks a description; `source` names it in syntax errors. Throws
/// DescriptionError on the first fault.
Description ParseDescription(const std::string& text);

/// The largest description file read, in bytes.
constexpr std::size_t maxDescriptionBytes = std::size_t(16) << 20;

/// Reads and parses a file; "-" reads standard input. Throws DescriptionError (place "")
/// when it cannot be read: missing, a folder, a FIFO or a device, or larger than
/// maxDescriptionBytes (refused before it is read).
Description LoadDescription(const std::string& file);

/// Checks a frame size: each side from 1 to 65535 and width × height × 2 below 2^32.
/// `place` names the source of the values in the error.
void CheckFrameSize(unsigned long long width, unsigned long long height, const std::string& place);

/// Checks what depends on the frame size (called again after the command line changed
/// it): the number of pixels of the simulated panel, the memory that image steps reserve
/// and that the gain fit gathers (one sum per pixel per distinct dose), and the number of
/// defect pixels.
void CheckSizeDependent(const Description& description);

/// The number of leaf steps the tree runs by its nominal counts (64-bit, no overflow).
std::uint64_t NominalSteps(const StepDescription& step);

}  // namespace korvane_run
