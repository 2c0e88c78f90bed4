# SPDX-License-Identifier: MIT
"""Steps whose callbacks refer to them are collected; the interpreter exits cleanly while a
daemon thread is inside a run."""
import gc
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

import korvane_seq as ks

SIZE = (211, 5)  # a pool of its own


def dose_resuming_itself():
    # As examples/python/calibration.py builds it: the dose callback resumes its own list.
    def set_dose(dose):
        doses.resume()

    doses = ks.SequenceDose(set_dose)
    doses.add_dose(1.0)
    doses.add_sequence(ks.SequenceNull(1))
    return doses


def xray_reading_itself():
    def acquire(frame):
        frame.fill(xray.get_current())

    xray = ks.SequenceXRay(3, *SIZE, acquire)
    return xray


def python_step_holding_its_list():
    class Holding(ks.SequenceBase):
        def run_one(self):
            return self.parent.get_current() >= 0

    inner = ks.SequenceList(1)
    step = Holding(2)
    step.parent = inner
    inner.add_sequence(step)
    return inner


def grid_observing_itself():
    grid = ks.SequenceTimeGrid(1, True)
    grid.add_time_grid(1)
    grid.add_sequence(ks.SequenceDummy(2, lambda: grid.get_current()))
    grid.set_slot_observer(lambda due, start: grid.get_nb_steps())
    return grid


def processing_reading_its_image_step():
    xray = ks.SequenceXRay(1, *SIZE, lambda frame: frame.fill(1))
    processing = ks.SequenceProcessingImage(1, lambda images: xray.get_image(0) is not None)
    processing.add_sequence_image(xray)
    group = ks.SequenceList(1)
    group.add_sequence(xray)
    group.add_sequence(processing)
    return group


CYCLES = [dose_resuming_itself, xray_reading_itself, python_step_holding_its_list,
          grid_observing_itself, processing_reading_its_image_step]


@pytest.mark.parametrize("build", CYCLES, ids=[b.__name__ for b in CYCLES])
def test_a_step_whose_callback_refers_to_it_is_collected_with_its_frames(build):
    def run_and_forget():
        step = build()
        root = ks.SequenceList(1)
        root.add_sequence(step)
        assert root.run_all() is True
        return weakref.ref(step), weakref.ref(root)

    pool_before = ks.image_pool(*SIZE)
    clients = pool_before.clients if pool_before else 0
    references = run_and_forget()
    gc.collect()
    assert [ref() for ref in references] == [None, None]
    pool = ks.image_pool(*SIZE)
    if pool is not None:
        assert pool.clients == clients and pool.in_use == 0, pool


def test_a_step_still_held_by_a_live_list_keeps_its_callback():
    # The step's own Python object is otherwise unreachable; the list's C++ holds it.
    root = ks.SequenceList(1)
    seen = []

    def add():
        def acquire():
            seen.append(dummy.get_current())

        dummy = ks.SequenceDummy(2, acquire)
        root.add_sequence(dummy)

    add()
    gc.collect()
    assert root.run_all() is True
    assert seen == [0, 1]


def test_a_step_owned_by_a_run_in_progress_is_not_collected():
    started, release = threading.Event(), threading.Event()
    root = ks.SequenceList(1)

    def acquire():
        started.set()
        release.wait(10)

    root.add_sequence(ks.SequenceDummy(1, acquire))
    box = {}
    thread = threading.Thread(target=lambda: box.update(result=root.run_all()))
    thread.start()
    started.wait(10)
    reference = weakref.ref(root)
    del root
    gc.collect()
    assert reference() is not None
    release.set()
    thread.join(10)
    assert box == {"result": True}


EXIT = textwrap.dedent(
    """
    import sys, threading, time
    import korvane_seq as ks

    started = threading.Event()

    def frame(*args):
        started.set()
        time.sleep(0.002)

    class Step(ks.SequenceBase):
        def run_one(self):
            return True

    def tree(restartable):
        root = ks.SequenceList(100000, restartable)
        root.add_sequence(ks.SequenceDummy(1, frame))
        root.add_sequence(ks.SequenceOffset(1, 8, 4, frame))
        if not restartable:  # a grid's cancel ends even a restartable root
            grid = ks.SequenceTimeGrid(1, True)
            grid.add_time_grid(1)
            grid.add_sequence(ks.SequenceXRay(2, 8, 4, frame, lambda: None, 1))
            root.add_sequence(grid)
        root.add_sequence(ks.SequenceProcessing(1, lambda: True))
        root.add_sequence(Step(1))
        return root

    def poll(root):
        while True:
            root.get_nb_steps()

    def run(root):
        try:
            root.run_all()
        except ks.Cancelled:
            pass

    root = tree(sys.argv[1] == "restartable")
    threading.Thread(target=run, args=(root,), daemon=True).start()
    if sys.argv[1] == "polled":
        threading.Thread(target=poll, args=(root,), daemon=True).start()
    started.wait(10)
    time.sleep(0.05)
    sys.exit(7)
    """
)


@pytest.mark.parametrize("case", ["plain", "polled", "restartable"])
def test_the_interpreter_exits_with_its_status_while_a_daemon_thread_runs(case):
    # A restartable root answers each cancel by starting again: the exit handler gives up
    # after its wait and the run's thread parks at its next callback.
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", EXIT, case], capture_output=True, text=True,
                              timeout=60)
        assert (done.returncode, done.stderr) == (7, "")


def test_no_run_starts_once_the_interpreter_is_ending():
    script = textwrap.dedent(
        """
        import atexit

        def late():
            try:
                ks.SequenceList(1).run_all()
            except RuntimeError as error:
                print(error)

        atexit.register(late)  # runs after the package's own handler, registered later
        import korvane_seq as ks
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.stdout == "the interpreter is shutting down: no run starts now\n", done.stderr


def test_collections_during_a_run_leave_its_callbacks_whole():
    # The callbacks are owned by their steps alone, while the run thread copies the steps'
    # owning pointers without the GIL and the main thread collects again and again.
    def build():
        root = ks.SequenceList(400)
        inner = ks.SequenceList(1)
        inner.add_sequence(ks.SequenceDummy(2, lambda: [0] * 3))
        inner.add_sequence(ks.SequenceOffset(1, *SIZE, lambda frame: frame.fill(len([1, 2]))))
        inner.add_sequence(ks.SequenceProcessing(1, lambda: bool([1])))
        root.add_sequence(inner)
        return root

    root = build()
    run = root.start()
    while not run.wait(0):
        gc.collect()
    assert run.result() is True
