# SPDX-License-Identifier: MIT
"""Cancel, reset and Ctrl-C from Python while a run is under way."""
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import korvane_seq as ks


class Leaf(ks.SequenceBase):
    """Records, at the start of each step, whether the run was already cancelled."""

    def __init__(self, length, state):
        super().__init__(length)
        self.state = state

    def run_one(self):
        time.sleep(0)  # lets a control thread in between steps, also on one loaded core
        self.state["steps"] += 1
        if self.state["cancel_returned"]:
            self.state["late_steps"] += 1
        return True


def small_tree(state):
    root = ks.SequenceList(1, False)
    for _ in range(5):
        inner = ks.SequenceList(2, False)
        inner.add_sequence(Leaf(3, state))
        inner.add_sequence(ks.SequenceDummy(1, lambda: None))
        root.add_sequence(inner)
    return root


def test_cancel_at_random_moments_from_a_python_thread_always_ends_the_run():
    # Hunts a cancel lost at a step boundary, and a deadlock between the GIL, the list's
    # locks and the callbacks: the control thread cancels once at a random moment, then
    # repeats the request (as a host must) until the run has ended.
    rng = random.Random(14)
    outcomes = {"canceled": 0, "completed": 0}
    # The moments are drawn over the length of a run on this machine, measured first, so
    # that they land inside runs on a fast machine and on a loaded one alike.
    lengths = []
    for _ in range(5):
        started = time.perf_counter()
        small_tree({"steps": 0, "cancel_returned": False, "late_steps": 0}).run_all()
        lengths.append(time.perf_counter() - started)
    run_length = sorted(lengths)[len(lengths) // 2]
    for run in range(300):
        state = {"steps": 0, "cancel_returned": False, "late_steps": 0}
        root = small_tree(state)
        ended = threading.Event()
        ready = threading.Event()
        delay = rng.uniform(0, 1.5 * run_length)

        def control():
            ready.set()
            time.sleep(delay)
            while not ended.is_set():
                root.cancel()
                ended.wait(0.002)

        thread = threading.Thread(target=control)
        thread.start()
        ready.wait()
        try:
            result = root.run_all()
            assert result is True, f"run {run}: a bare False"
            outcomes["completed"] += 1
        except ks.SequenceError as error:
            assert error.code == ks.ERROR_CANCELED, f"run {run}: {error}"
            outcomes["canceled"] += 1
        finally:
            ended.set()
            thread.join(timeout=10)
        assert not thread.is_alive()
    assert outcomes["canceled"] > 0


def test_a_cancel_that_has_returned_lets_no_step_begin():
    # Once cancel() has returned, no leaf step of a plain tree begins; the run ends with
    # "sequence canceled".
    rng = random.Random(11)
    for run in range(200):
        state = {"steps": 0, "cancel_returned": False, "late_steps": 0}
        root = ks.SequenceList(1, False)
        started = threading.Event()

        def control():
            started.wait()
            time.sleep(rng.uniform(0, 0.002))
            root.cancel()
            state["cancel_returned"] = True

        def frame():
            started.set()
            time.sleep(0.0001)

        root.add_sequence(ks.SequenceDummy(200, frame))
        for _ in range(3):
            root.add_sequence(Leaf(2, state))
        thread = threading.Thread(target=control)
        thread.start()
        try:
            with pytest.raises(ks.SequenceError) as caught:
                root.run_all()
        finally:
            thread.join(timeout=10)
        assert caught.value.code == ks.ERROR_CANCELED
        assert state["late_steps"] == 0, f"run {run}: {state}"


def test_cancel_ends_a_wait_at_once_from_a_python_thread(run_in_thread):
    root = ks.SequenceList(1, False)
    root.add_sequence(ks.SequenceTempo(1, 30))
    timer = threading.Timer(0.05, root.cancel)
    started = time.monotonic()
    timer.start()
    with pytest.raises(ks.SequenceError) as caught:
        root.run_all()
    assert caught.value.code == ks.ERROR_CANCELED
    assert str(caught.value) == ".\\SequenceTempo(48): sequence canceled"
    assert 0.05 <= time.monotonic() - started < 10


def test_reset_from_a_python_thread_restarts_on_the_run_thread():
    # The run thread parks inside step 5 while the control thread resets the restartable
    # list; the list then starts over on the run thread: 5 + 10 steps, two begins.
    reached, released = threading.Event(), threading.Event()

    class Parked(ks.SequenceBase):
        def __init__(self):
            super().__init__(10)
            self.steps, self.begins = 0, []

        def begin(self):
            self.begins.append(threading.get_ident())
            return super().begin()

        def run_one(self):
            self.steps += 1
            if self.steps == 5:
                reached.set()
                released.wait(10)
            return True

    step = Parked()
    root = ks.SequenceList(1, True)
    root.add_sequence(step)

    def control():
        reached.wait(10)
        queries = (root.get_current(), root.get_nb_steps(), root.get_total_time())
        root.reset()
        released.set()
        return queries

    thread = threading.Thread(target=control)
    thread.start()
    assert root.run_all() is True
    thread.join(10)
    assert step.steps == 15
    assert len(step.begins) == 2 and step.begins[0] == step.begins[1]


def test_resume_from_a_python_thread_ends_the_dose_wait():
    dose = ks.SequenceDose(lambda value: threading.Timer(0.02, dose.resume).start(), False)
    dose.add_dose(1.0)
    dose.add_dose(2.0)
    dose.add_sequence(ks.SequenceNull(1))
    root = ks.SequenceList(1, False)
    root.add_sequence(dose)
    assert root.run_all() is True
    assert dose.get_current_dose() == 2.0


CHILD = textwrap.dedent(
    """
    import sys, time
    import korvane_seq as ks

    def ready():
        print("ready", flush=True)

    root = ks.SequenceList(1, False)
    root.add_sequence(ks.SequenceDummy(1, ready))
    if sys.argv[1] == "wait":
        root.add_sequence(ks.SequenceTempo(1, 60))
    else:
        root.add_sequence(ks.SequenceDummy(1000, lambda: time.sleep(0.05)))
    root.add_sequence(ks.SequenceDummy(1, lambda: print("after", flush=True)))
    try:
        root.run_all()
        print("completed", flush=True)
    except KeyboardInterrupt as interrupt:
        print("interrupted", type(interrupt.__context__).__name__, root.get_nb_steps(),
              flush=True)
    """
)


@pytest.mark.parametrize("moment", ["wait", "frame"])
def test_ctrl_c_cancels_the_run_and_raises_keyboard_interrupt_once_it_has_ended(moment):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, moment],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=os.environ,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.2)  # into the wait, or a few frames on
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert out.split()[0] == "interrupted", out + err
    assert "after" not in out and "completed" not in out
    assert time.monotonic() - sent < 5
