# SPDX-License-Identifier: MIT
"""Panels written in Python: every example description runs on one and calls what its
steps say, frames are lent writable for the call and stay intact when kept, what a panel
method raises ends the run with its code and traceback, the dose hand-shake from any
thread, the refusals, and the collection of a panel that refers to its tree."""
import concurrent.futures
import gc
import json
import pathlib
import threading
import time
import traceback
import weakref

import numpy
import pytest

import korvane_seq

EXAMPLES = sorted((pathlib.Path(__file__).resolve().parents[2] / "examples" / "sequences").glob("*.json"))


def description(steps, width=16, height=8):
    return korvane_seq.load(json.dumps({"width": width, "height": height, "steps": steps}))


class RecordingPanel(korvane_seq.Panel):
    """Fills each frame with a value of its own, delivers doses from a timer thread, and
    records every call."""

    def __init__(self, width, height):
        super().__init__(width, height)
        self.lock = threading.Lock()
        self.calls = []  # (method, details), guarded by lock
        self.run_thread = None
        self.prepare_threads = set()
        self.serial = 0

    def record(self, method, *details):
        with self.lock:
            self.calls.append((method, *details))

    def fill(self, method, frame, info):
        assert frame.flags.writeable and frame.dtype == numpy.uint16
        assert frame.shape == (self.height, self.width)
        self.run_thread = threading.get_ident()
        self.serial += 1
        frame[:] = self.serial
        self.record(method, info, self.serial)

    def offset_frame(self, frame, info):
        self.fill("offset", frame, info)

    def xray_frame(self, frame, info):
        self.fill("xray", frame, info)

    def dummy_frame(self, info):
        self.record("dummy", info)

    def prepare_generator(self, step, frame_due):
        self.prepare_threads.add(threading.get_ident())
        self.record("prepare", step, frame_due)

    def request_dose(self, step, dose, delivered):
        self.record("dose", step, dose)
        threading.Timer(0.005, lambda: self.record("delivered", dose, delivered())).start()

    def process(self, request):
        frames = [(int(frame[0, 0]), info.step, frame.flags.writeable) for frame, info in request.frames]
        self.record("process", request.process, request.step, frames)


def planned(steps, times=1, found=None):
    """What a description asks of its panel, from its steps: frames of each kind, the
    doses in order, and the frames each processing step receives."""
    found = found or {"offset": 0, "xray": 0, "dummy": 0, "doses": [], "process": [], "lengths": {}}
    for step in steps:
        kind, length = step["kind"], step.get("length", 1)
        if step.get("id"):
            found["lengths"][step["id"]] = length
        if kind in ("offset", "xray", "dummy"):
            found[kind] += times * length
        elif kind == "dose":
            for dose in step["doses"]:
                found["doses"] += [float(dose)] * times
                planned(step["steps"], times, found)
        elif kind == "timeGrid":
            planned(step["steps"], times * len(step["intervals"]), found)
        elif kind in ("list", "listAll", "listForGrid"):
            planned(step["steps"], times * length, found)
        elif kind == "processingImage":
            received = sum(found["lengths"][name] for name in step["inputs"])
            found["process"] += [(step["process"], received)] * times
        elif kind == "processing":
            found["process"] += [(step["process"], 0)] * times
    return found


@pytest.fixture(scope="module")
def example_runs():
    """Each example run on a recording panel, the three at once (their waits dominate)."""
    def run(path):
        loaded = korvane_seq.load(path)
        panel = RecordingPanel(loaded.width, loaded.height)
        ending = loaded.build(panel).run()
        return json.loads(path.read_text()), panel, ending

    with concurrent.futures.ThreadPoolExecutor(len(EXAMPLES)) as pool:
        return dict(zip([p.name for p in EXAMPLES], pool.map(run, EXAMPLES)))


@pytest.mark.parametrize("name", [p.name for p in EXAMPLES])
def test_every_example_runs_on_a_python_panel_as_its_steps_say(example_runs, name):
    text, panel, ending = example_runs[name]
    expected = planned(text["steps"])
    assert (ending.outcome, ending.error) == ("completed", None)
    calls = panel.calls
    kinds = [call[0] for call in calls]
    for kind in ("offset", "xray", "dummy"):
        assert kinds.count(kind) == expected[kind], kind
    assert ending.frames == expected["offset"] + expected["xray"] + expected["dummy"]
    assert [call[2] for call in calls if call[0] == "dose"] == expected["doses"]
    assert [call[1:] for call in calls if call[0] == "delivered"] == [(d, True) for d in expected["doses"]]
    assert ending.doses_delivered == len(expected["doses"])
    processed = [call for call in calls if call[0] == "process"]
    assert [(call[1], len(call[3])) for call in processed] == expected["process"]
    # A processing step receives the frames its inputs took, read-only, with their infos.
    taken = {call[2]: call[1].step for call in calls if call[0] in ("offset", "xray")}
    for call in processed:
        for value, step, writeable in call[3]:
            assert taken[value] == step and not writeable
    # An x-ray frame is taken at the dose delivered before it; prepared on the worker.
    dose = None
    for call in calls:
        if call[0] == "delivered":
            dose = call[1]
        elif call[0] == "xray":
            assert call[1].dose == dose and call[1].index == 0
        if call[0] in ("offset", "xray", "dummy"):
            assert abs(call[1].time - time.time()) < 3600  # seconds since 1970
    prepared = [call for call in calls if call[0] == "prepare"]
    assert len(prepared) == expected["xray"]
    assert all(due > time.time() - 3600 for _, _, due in prepared)
    assert panel.run_thread not in panel.prepare_threads


def test_a_frame_is_writable_for_the_call_and_a_kept_frame_keeps_its_pixels():
    pool_in_use = getattr(korvane_seq.image_pool(16, 8), "in_use", 0)
    # Three runs of a two-frame step: the pool lends the same two buffers each run.
    panel = RecordingPanel(16, 8)
    tree = description([{"kind": "list", "length": 3, "steps": [
        {"kind": "offset", "id": "dark", "length": 2},
        {"kind": "processingImage", "process": "offsetMap", "inputs": ["dark"]}]}]).build(panel)
    kept, received = [], []

    def offset_frame(frame, info):
        RecordingPanel.offset_frame(panel, frame, info)
        kept.append((frame, frame[2:4]))

    panel.offset_frame = offset_frame
    panel.process = lambda request: received.extend(frame for frame, _ in request.frames)
    assert tree.run().outcome == "completed"
    assert [int(frame[0, 0]) for frame, _ in kept] == [1, 2, 3, 4, 5, 6]
    assert all((view == index + 1).all() for index, (_, view) in enumerate(kept))
    assert [int(frame[0, 0]) for frame in received] == [1, 2, 3, 4, 5, 6]
    assert not any(frame.flags.writeable for frame, _ in kept)
    with pytest.raises(ValueError, match="read-only"):
        kept[0][0][0, 0] = 7
    pool = korvane_seq.image_pool(16, 8)
    del tree, panel, offset_frame
    gc.collect()
    assert pool.in_use == pool_in_use + len(kept) + len(received)  # each kept view, its buffer
    kept.clear()
    received.clear()
    assert pool.in_use == pool_in_use


class Failing(RecordingPanel):
    def __init__(self, method, error):
        super().__init__(16, 8)
        self.failing, self.error = method, error

    def __getattribute__(self, name):
        if name == object.__getattribute__(self, "failing"):
            def raising(*arguments):
                raise object.__getattribute__(self, "error")
            return raising
        return object.__getattribute__(self, name)


DOSE_AND_FRAME = [{"kind": "dose", "doses": [5], "steps": [{"kind": "xray", "length": 1}]}]
OFFSET_MAP = [{"kind": "offset", "id": "dark", "length": 2},
              {"kind": "processingImage", "process": "offsetMap", "inputs": ["dark"]},
              {"kind": "processing", "process": "defectMap"}]


@pytest.mark.parametrize("method, steps, code", [
    ("offset_frame", [{"kind": "offset"}], korvane_seq.ERROR_OFFSET_ACQUISITION),
    ("xray_frame", DOSE_AND_FRAME, korvane_seq.ERROR_XRAY_ACQUISITION),
    ("dummy_frame", [{"kind": "dummy"}], korvane_seq.ERROR_DUMMY_ACQUISITION),
])
def test_an_exception_in_a_frame_method_fails_the_step_with_its_code(method, steps, code):
    raised = OSError("the detector is off")
    ending = description(steps).build(Failing(method, raised)).run()
    assert (ending.outcome, ending.error_code) == ("failed", code)
    assert isinstance(ending.error, korvane_seq.SequenceError) and ending.error.code == code
    assert ending.error.__cause__ is raised
    assert traceback.extract_tb(raised.__traceback__)[-1].name == "raising"


@pytest.mark.parametrize("method, steps, outcome, failure", [
    ("process", OFFSET_MAP, "stopped",
     "the panel's process() raised OSError: the detector is off"),
    ("request_dose", DOSE_AND_FRAME, "failed", ""),
])
def test_an_exception_in_process_or_request_dose_ends_the_run_with_it(method, steps, outcome, failure):
    raised = OSError("the detector is off")
    ending = description(steps).build(Failing(method, raised)).run()
    assert (ending.outcome, ending.processing_failure) == (outcome, failure)
    assert ending.error is raised
    assert traceback.extract_tb(raised.__traceback__)[-1].name == "raising"


@pytest.mark.parametrize("result, failure", [
    (False, "the panel's process() returned False for offsetMap"),
    (1, "the panel's process() must return None or a bool, not int"),
    (True, ""),
    (numpy.bool_(True), ""),
])
def test_process_answers_with_none_or_a_bool(result, failure):
    panel = RecordingPanel(16, 8)
    panel.process = lambda request: result
    ending = description(OFFSET_MAP).build(panel).run()
    assert ending.outcome == ("stopped" if failure else "completed")
    assert ending.processing_failure == failure and ending.error is None


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_in_a_panel_method_is_raised_by_run_as_itself(error):
    tree = description([{"kind": "offset", "length": 3}]).build(Failing("offset_frame", error()))
    with pytest.raises(error):
        tree.run()


def test_a_method_the_panel_does_not_define_fails_its_step():
    ending = description([{"kind": "dummy"}]).build(korvane_seq.Panel(16, 8)).run()
    assert ending.error_code == korvane_seq.ERROR_DUMMY_ACQUISITION
    assert isinstance(ending.error.__cause__, NotImplementedError)
    assert "Panel does not define dummy_frame()" in str(ending.error.__cause__)


def test_delivered_counts_once_and_never_after_the_tree():
    answers, kept = [], []

    class Direct(RecordingPanel):
        def request_dose(self, step, dose, delivered):
            kept.append(delivered)
            answers.extend([delivered(), delivered()])  # from within, as the contract allows

    tree = description(DOSE_AND_FRAME).build(Direct(16, 8))
    ending = tree.run()
    assert (ending.outcome, ending.doses_delivered, answers) == ("completed", 1, [True, False])
    del tree
    gc.collect()
    assert kept[0]() is False


def test_a_panel_that_never_delivers_is_cancelled_cleanly(run_in_thread):
    requested = threading.Event()

    class Silent(RecordingPanel):
        def request_dose(self, step, dose, delivered):
            self.record("dose", step, dose)
            requested.set()

    panel = Silent(16, 8)
    tree = description(DOSE_AND_FRAME).build(panel)
    thread, box = run_in_thread(tree.run)
    assert requested.wait(20)
    started = time.monotonic()
    while thread.is_alive() and time.monotonic() - started < 20:
        tree.root.cancel()  # repeated: a cancel before the run began is not kept
        thread.join(0.05)
    assert not thread.is_alive()
    ending = box["result"]
    assert (ending.outcome, ending.error_code) == ("canceled", korvane_seq.ERROR_CANCELED)
    assert ending.doses_delivered == 0 and ending.error is None
    assert [call[0] for call in panel.calls] == ["dose"]


def test_the_refusals():
    loaded = description([{"kind": "offset"}])
    panel = RecordingPanel(16, 8)
    tree = loaded.build(panel)
    with pytest.raises(ValueError, match="already serves another built tree"):
        loaded.build(panel)
    del tree
    gc.collect()
    assert loaded.build(panel).run().outcome == "completed"
    with pytest.raises(ValueError, match="serves frames of 8 x 8 pixels; the description needs 16 x 8"):
        loaded.build(RecordingPanel(8, 8))
    for wrong in (42, object(), korvane_seq.SimulatedPanel):
        with pytest.raises(TypeError, match=f"or a SimulatedPanel, not {type(wrong).__name__}"):
            loaded.build(wrong)
    with pytest.raises(ValueError, match="at least 1 x 1 pixels"):
        korvane_seq.Panel(0, 8)

    class NoInit(korvane_seq.Panel):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="__init__"):
        NoInit()


@pytest.mark.parametrize("costs, error, text", [
    (lambda: 3.0, TypeError, "must return a korvane_seq.PanelCosts, not float"),
    (lambda: korvane_seq.PanelCosts(dark_frame=-1), ValueError, "dark_frame must be a finite"),
    (lambda: korvane_seq.PanelCosts(gain_fit=float("nan")), ValueError, "gain_fit must be a finite"),
])
def test_costs_are_checked_when_the_tree_is_built(costs, error, text):
    panel = RecordingPanel(16, 8)
    panel.costs = costs
    with pytest.raises(error, match=text):
        description([{"kind": "offset"}]).build(panel)
    assert description([{"kind": "offset"}]).build(RecordingPanel(16, 8)).estimated_time == 0
    panel.costs = lambda: korvane_seq.PanelCosts(dark_frame=250)
    assert description([{"kind": "offset", "length": 4}]).build(panel).estimated_time == 1.0


@pytest.mark.parametrize("keep", ["tree", "root"])
def test_a_panel_that_refers_to_its_tree_is_collected(keep):
    panel = RecordingPanel(16, 8)
    tree = description([{"kind": "offset"}]).build(panel)
    setattr(panel, keep, tree if keep == "tree" else tree.root)
    gone = weakref.ref(panel)
    del panel, tree
    gc.collect()
    assert gone() is None


def test_the_tree_keeps_its_panel_alive():
    tree = description([{"kind": "offset", "length": 2}]).build(RecordingPanel(16, 8))
    root = tree.root
    gc.collect()
    assert tree.run().frames == 2
    del tree
    gc.collect()
    assert root.get_total_length() == 2  # the root keeps the tree, and the tree its panel


def test_an_exception_in_prepare_generator_is_logged_and_ends_the_preparations(caplog):
    class Offline(RecordingPanel):
        def prepare_generator(self, step, frame_due):
            super().prepare_generator(step, frame_due)
            raise RuntimeError("generator offline")

    panel = Offline(16, 8)
    grid = [{"kind": "dose", "doses": [5], "steps": [{"kind": "timeGrid", "intervals": [30, 30, 30],
                                                      "steps": [{"kind": "xray", "prepareDelay": 10}]}]}]
    with caplog.at_level("ERROR", logger="korvane_seq"):
        ending = description(grid).build(panel).run()
    assert (ending.outcome, ending.frames, ending.error) == ("completed", 3, None)
    assert [call[0] for call in panel.calls].count("prepare") == 1
    assert "prepare_generator raised RuntimeError('generator offline')" in caplog.text
