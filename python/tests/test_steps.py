# SPDX-License-Identifier: MIT
"""Every step kind built and run from Python, and custom steps written in Python."""
import threading

import pytest

import korvane_seq as ks

calls = []


def record(name):
    def function(*args):
        calls.append(name)

    return function


def make_dose():
    holder = {}

    def dose(value):
        calls.append(("dose", value))
        holder["dose"].resume()

    holder["dose"] = ks.SequenceDose(dose, False)
    holder["dose"].add_dose(1.5)
    holder["dose"].add_dose(3.0)
    holder["dose"].add_sequence(ks.SequenceDummy(1, record("dummy")))
    return holder["dose"]


def make_grid():
    grid = ks.SequenceTimeGrid(1, True, False)
    grid.add_time_grid(5)
    grid.add_sequence(ks.SequenceDummy(3, record("slot")))
    return grid


def make_list_all():
    counted = ks.SequenceListAll(1, False)
    counted.add_length(2)
    counted.add_sequence(ks.SequenceDummy(1, record("pass")))
    return counted


def make_list_for_grid():
    counted = ks.SequenceListForGrid(1, False)
    counted.add_length(2)
    counted.add_sequence(ks.SequenceDummy(1, record("pass")))
    return counted


def make_processing_image():
    xray = ks.SequenceXRay(2, 8, 4, lambda frame: frame.fill(11), None, 0)
    seen = []

    def process(images):
        seen.extend(int(image.sum()) for image in images)
        calls.append(("process", tuple(seen)))
        return True

    processing = ks.SequenceProcessingImage(1, process)
    processing.add_sequence_image(xray)
    group = ks.SequenceList(1, False)
    group.add_sequence(xray)
    group.add_sequence(processing)
    return group


# (step factory, the calls the run makes)
CASES = [
    ("null", lambda: ks.SequenceNull(3), []),
    ("dummy", lambda: ks.SequenceDummy(2, record("dummy")), ["dummy", "dummy"]),
    (
        "delayed dummy, runs",
        lambda: ks.SequenceDelayedDummy(1, record("dummy"), lambda: 5),
        ["dummy"],
    ),
    ("tempo of 0 s", lambda: ks.SequenceTempo(2, 0), []),
    ("delayed tempo, nothing left", lambda: ks.SequenceDelayedTempo(1, 1, lambda: 2), []),
    ("offset", lambda: ks.SequenceOffset(2, 4, 2, record("dark")), ["dark", "dark"]),
    (
        "x-ray",
        lambda: ks.SequenceXRay(1, 4, 2, record("bright"), None, 0),
        ["bright"],
    ),
    ("processing", lambda: ks.SequenceProcessing(2, lambda: calls.append("p") or True), ["p", "p"]),
    ("list", lambda: nested_list(), ["dummy"] * 4),
    ("counted list", make_list_all, ["pass", "pass"]),
    ("counted list for a grid", make_list_for_grid, ["pass", "pass"]),
    ("time grid", make_grid, ["slot"] * 3),
    ("dose list", make_dose, [("dose", 1.5), "dummy", ("dose", 3.0), "dummy"]),
    ("processing over images", make_processing_image, [("process", (352, 352))]),
]


def nested_list():
    inner = ks.SequenceList(2, False)
    inner.add_sequence(ks.SequenceDummy(1, record("dummy")))
    outer = ks.SequenceList(2, False)
    outer.add_sequence(inner)
    return outer


@pytest.mark.parametrize("name,factory,expected", CASES, ids=[case[0] for case in CASES])
def test_each_step_kind_runs_under_a_root(name, factory, expected):
    calls.clear()
    root = ks.SequenceList(1, False)
    step = factory()
    root.add_sequence(step)
    assert root.run_all() is True
    assert calls == expected
    assert root.get_total_length() >= 1 or name == "null"


def test_a_processing_step_that_returns_false_ends_the_run_with_false():
    root = ks.SequenceList(1, False)
    root.add_sequence(ks.SequenceProcessing(1, lambda: False))
    root.add_sequence(ks.SequenceDummy(1, record("never")))
    calls.clear()
    assert root.run_all() is False
    assert calls == []


def test_a_delayed_dummy_below_its_maximum_leaves_itself_out():
    calls.clear()
    step = ks.SequenceDelayedDummy(1, record("dummy"), lambda: 5)
    step.set_maximum_delay_time(100)
    root = ks.SequenceList(1, False)
    root.add_sequence(step)
    root.add_sequence(ks.SequenceNull(1))
    root.run_all()
    assert calls == []


class Counting(ks.SequenceBase):
    """A Python leaf step: counts its steps and its begins, on the thread that runs them."""

    def __init__(self, length, result=True):
        super().__init__(length)
        self.begins = 0
        self.steps = 0
        self.threads = set()
        self.result = result

    def begin(self):
        self.begins += 1
        self.threads.add(threading.get_ident())
        return super().begin()

    def run_one(self):
        self.steps += 1
        self.threads.add(threading.get_ident())
        return self.result


def test_a_python_step_is_driven_like_a_library_step():
    step = Counting(3)
    root = ks.SequenceList(2, False)
    root.add_sequence(step)
    del_root_reference_check = step
    assert root.run_all() is True
    assert (step.begins, step.steps) == (2, 6)
    assert len(step.threads) == 1
    assert del_root_reference_check.get_current() == 3


def test_a_python_step_lives_as_long_as_its_list():
    root = ks.SequenceList(1, False)
    root.add_sequence(Counting(2))  # no other reference is kept
    assert root.run_all() is True


def test_a_python_step_without_run_one_fails_clearly():
    class Empty(ks.SequenceBase):
        pass

    root = ks.SequenceList(1, False)
    root.add_sequence(Empty(1))
    with pytest.raises(RuntimeError, match="run_one"):
        root.run_all()


def test_run_all_off_the_main_thread_runs_on_the_calling_thread(run_in_thread):
    step = Counting(2)
    root = ks.SequenceList(1, False)
    root.add_sequence(step)
    thread, box = run_in_thread(root.run_all)
    thread.join()
    assert box == {"result": True}
    assert step.threads == {thread.ident}


def test_queries_and_hand_driven_protocol():
    root = ks.SequenceList(2, False)
    root.add_sequence(ks.SequenceNull(3))
    assert (root.get_length(), root.get_total_length()) == (2, 6)
    assert root.begin() is True
    steps = 1
    while root.run_one() and root.next():
        steps += 1
    assert steps == 6
    assert root.get_current() == 2


@pytest.mark.parametrize(
    "factory,message",
    [
        (lambda: ks.SequenceDummy(1, 42), "dummy acquire function must be callable"),
        (lambda: ks.SequenceList(1, False).add_sequence(None), "needs a step"),
    ],
)
def test_wrong_arguments_are_refused(factory, message):
    with pytest.raises(TypeError, match=message):
        factory()



class Driving(ks.SequenceBase):
    """A Python step that drives a library step by hand: its run_one holds the GIL, gives
    it up in the child's run_one, and the child's callback takes it back."""

    def __init__(self, length, child):
        super().__init__(length)
        self.child = child

    def begin(self):
        return super().begin() and self.child.begin()

    def run_one(self):
        return self.child.run_one()


@pytest.mark.parametrize("on_main_thread", [True, False], ids=["main thread", "python thread"])
def test_callbacks_take_the_gil_again_inside_calls_that_gave_it_up(on_main_thread, run_in_thread):
    seen = []
    root = ks.SequenceList(2, False)

    def acquire():
        # get_current gives the GIL up and takes it back inside the callback's own hold.
        seen.append(("acquire", threading.get_ident(), root.get_current()))

    def prepare():
        seen.append(("prepare", threading.get_ident(), root.get_current()))

    grid = ks.SequenceTimeGrid(1, True, False)
    grid.add_time_grid(20)
    grid.add_sequence(ks.SequenceXRay(2, 2, 2, lambda frame: frame.fill(7), prepare, 5))
    grid.add_sequence(Driving(2, ks.SequenceDummy(2, acquire)))
    root.add_sequence(grid)
    if on_main_thread:
        assert root.run_all()
    else:
        thread, box = run_in_thread(root.run_all)
        thread.join(30)
        assert box == {"result": True}
    acquired = [entry for entry in seen if entry[0] == "acquire"]
    assert [entry[2] for entry in acquired] == [0, 0, 1, 1]
    assert len({entry[1] for entry in acquired}) == 1
