// SPDX-License-Identifier: MIT
// The panel interface: what a host implements to put its detector and x-ray generator
// behind a description. The tree built from a description (Tree.h) calls these operations
// from its steps' callbacks; the host's code never sees the step classes' callbacks.
//
//   frames       OffsetFrame, XRayFrame into the pooled buffer the step lent; DummyFrame
//   generator    PrepareGenerator at its due time (the x-ray step's preparation delay
//                ahead of a frame); RequestDose, answered with the hand-shake once the
//                generator delivers the dose
//   outputs      Process: the frames an offsetMap or gainPoint step received, and the
//                gainMap and defectMap steps; where the calibration goes is the host's
//   costs        Costs: what a frame and the processing cost, measured or declared, for
//                the estimate
//
// Threads: every operation but PrepareGenerator is called on the run thread (the thread
// that runs the tree); PrepareGenerator on the x-ray step's worker thread, concurrently
// with the run. DoseDelivered may be called from any thread, also from within RequestDose.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <korvane-seq/detail/BoostThreadConfig.h>

#include <boost/thread/xtime.hpp>

#include <korvane-seq/ImageAcquisition.h>
#include <korvane-seq/describe/Description.h>
#include <korvane-seq/describe/Export.h>

namespace korvane::describe {

/// What the tree knows about a frame when it asks for it, and keeps with the frame.
struct FrameInfo {
    unsigned step = 0;    // the step's index in the tree (Tree::Steps, Recorder's steps)
    unsigned index = 0;   // the repetition of the step (0 for its first frame of a run)
    float dose = 0;       // µGy the generator holds for an x-ray frame; 0 for other frames
    boost::xtime time{};  // when the tree asked for the frame
};

/// A frame a processing step received: the buffer and what the tree knew when it was
/// taken.
struct ReceivedFrame {
    const ImageAcquisition<unsigned short>* image = nullptr;
    FrameInfo info;
};

/// One run of a processing step that computes a calibration output.
struct ProcessRequest {
    Process process = Process::None;  // OffsetMap, GainPoint, GainMap or DefectMap
    unsigned step = 0;                // the processing step's index in the tree
    /// OffsetMap, GainPoint: the frames of its inputs (empty buffers left out), in the
    /// order of its inputs. GainMap, DefectMap: none.
    std::vector<ReceivedFrame> frames;
};

/// Milliseconds per frame or per processing run that the host measured or declares, on
/// top of what the description itself says (the panel's readoutTime, waits, slots).
struct PanelCosts {
    double darkFrame = 0;     // OffsetFrame and DummyFrame
    double xrayFrame = 0;     // XRayFrame
    double frameSum = 0;      // per frame an offsetMap or gainPoint step receives
    double gainFit = 0;       // a gainMap step, per distinct dose of the description
    double defectSearch = 0;  // a defectMap step
};

/// Called once the generator delivers a requested dose: the dose list then goes on.
using DoseDelivered = std::function<void()>;

class KORVANE_DESCRIBE_API Panel {
public:
    virtual ~Panel();

    /// Fills `image.pixels` (the description's width × height) with a dark frame. Run
    /// thread. An exception fails the step (the library's code 3), and the run.
    virtual void OffsetFrame(ImageAcquisition<unsigned short>& image, const FrameInfo& info) = 0;
    /// Fills `image.pixels` with an x-ray frame at `info.dose`. Run thread. An exception
    /// fails the step (code 1).
    virtual void XRayFrame(ImageAcquisition<unsigned short>& image, const FrameInfo& info) = 0;
    /// Reads out a frame and drops it. Run thread. An exception fails the step (code 2).
    virtual void DummyFrame(const FrameInfo& info) = 0;
    /// Prepares the generator for the x-ray frame of step `step` due at `frameDue`; called
    /// the step's prepareDelay ahead of it. Worker thread of the step. Whatever it throws
    /// is dropped by the library's worker.
    virtual void PrepareGenerator(unsigned step, const boost::xtime& frameDue) = 0;
    /// Asks the generator for `dose` µGy for the dose list `step`; call `delivered` (once,
    /// from any thread) when the generator holds it. A newer request replaces one not yet
    /// delivered, whose `delivered` is then never called. Run thread; should not block.
    virtual void RequestDose(unsigned step, float dose, DoseDelivered delivered) = 0;
    /// Computes a calibration output. False, with `why`, when it cannot: the run stops.
    /// Run thread.
    virtual bool Process(const ProcessRequest& request, std::string& why) = 0;
    /// The costs of frames and processing, for the estimate. Any thread, before the run.
    virtual PanelCosts Costs() const { return {}; }
};

}  // namespace korvane::describe
