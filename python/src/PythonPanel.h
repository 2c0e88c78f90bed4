// SPDX-License-Identifier: MIT
// Panels written in Python: korvane_seq.Panel, whose subclasses implement the panel
// interface of the description component (Panel.h) in snake_case methods, and the adapter
// that puts such an object behind that interface for a built tree.
//
// Frames. offset_frame and xray_frame get a writable (height, width) uint16 array over the
// buffer the step lent (read-only once the method returns), process the received frames
// read-only, all without a copy. An array the panel keeps past the call keeps its buffer
// out of the pool until its last view goes (Images.h): the step goes on with a copy of
// the frame in another buffer, so that the kept pixels never change.
//
// Errors. What a frame method raises fails the step as the panel interface says (offset 3,
// x-ray 1, dummy 2) and is kept for the run's ending (TakeAcquisitionError), as are the
// exceptions of request_dose and process; process answers False for them, with the
// exception's type and text as the reason. What prepare_generator raises is logged and
// ends the step's preparations, as for a preparation function.
//
// Threads: the adapter's operations are called as the panel interface says (the run
// thread; PrepareGenerator on an x-ray step's worker; Costs on the building thread) and
// hold the GIL (CallbackGil) for the Python call alone. A delivered() callable may be
// called from any Python thread; it gives the GIL up while it reaches the tree.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include <korvane-seq/describe/Panel.h>
#include <korvane-seq/describe/Tree.h>

#include "Callables.h"
#include "Images.h"

namespace korvane_python {

namespace py = pybind11;

// The C++ part of every korvane_seq.Panel: the frame size it serves and whether a built
// tree uses it.
struct PanelBase {
    PanelBase(unsigned width, unsigned height);
    const unsigned width;
    const unsigned height;
    std::atomic<bool> taken{false};  // a built tree uses the panel
};

// What a panel adapter shares with the delivered() callables it handed out.
struct DoseGate;

class PythonPanel : public korvane::describe::Panel {
public:
    /// `panel` is a korvane_seq.Panel; the adapter keeps it alive. GIL held.
    explicit PythonPanel(const py::handle& panel);
    /// Closes the dose gate, then drops the panel with the GIL. Any thread.
    ~PythonPanel() override;
    PythonPanel(const PythonPanel&) = delete;
    PythonPanel& operator=(const PythonPanel&) = delete;

    /// The tree built on the panel, whose image steps hold the frames' buffers. Before its
    /// run, on the building thread.
    void Attach(const korvane::describe::Tree& built);
    /// From now on no delivered() reaches the tree; waits for one under way. Before the
    /// tree is destroyed; any thread without the GIL.
    void Close();

    PanelBase& Base() const { return *base; }
    /// The Python panel, borrowed (the adapter owns a reference for its whole life).
    PyObject* Object() const { return panel->ptr(); }

    void OffsetFrame(ImageAcquisition<unsigned short>& image,
                     const korvane::describe::FrameInfo& info) override;
    void XRayFrame(ImageAcquisition<unsigned short>& image,
                   const korvane::describe::FrameInfo& info) override;
    void DummyFrame(const korvane::describe::FrameInfo& info) override;
    void PrepareGenerator(unsigned step, const boost::xtime& frameDue) override;
    void RequestDose(unsigned step, float dose,
                     korvane::describe::DoseDelivered delivered) override;
    bool Process(const korvane::describe::ProcessRequest& request, std::string& why) override;
    korvane::describe::PanelCosts Costs() const override;

private:
    // Where the tree keeps a frame's buffer: the element of its image step, and the pool.
    struct Slot {
        ImagePtr* image = nullptr;
        Pool* pool = nullptr;
    };

    Slot SlotOf(const Image* image, unsigned step) const;
    void Frame(Image& image, const korvane::describe::FrameInfo& info, PyObject* method);
    /// A new korvane_seq.PanelFrameInfo. GIL held.
    py::object Info(const korvane::describe::FrameInfo& info) const;

    std::shared_ptr<py::object> panel;
    PanelBase* base;  // the C++ part of `panel`
    std::shared_ptr<py::object> frameInfo;
    std::shared_ptr<py::object> receivedFrame;
    std::shared_ptr<py::object> processRequest;
    const korvane::describe::Tree* tree = nullptr;
    std::shared_ptr<DoseGate> gate;
};

/// Binds Panel, PanelCosts and DoseDelivered. GIL held.
void BindPanel(py::module_& module);

}  // namespace korvane_python
