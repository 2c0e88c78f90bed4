# SPDX-License-Identifier: MIT
"""Pause and continue from another Python thread: the run holds, keeps its place and goes
on; a cancel ends a pause."""
import threading
import time

import pytest

import korvane_seq as ks

SLOT = 0.1  # s: the grid's interval
HOLD = 0.4  # s: how long the control thread keeps a run paused
CLOCKS = 0.002  # s: the grid's times pass through the system clock


def test_a_paused_grid_holds_its_slots_and_shifts_the_later_ones_by_the_pause():
    # The control thread pauses while the second slot's step runs, so no start of the third
    # was decided; that step begins only after continue_(), on a slot moved by at least the
    # pause, and the fourth keeps the grid's spacing.
    second_running, paused = threading.Event(), threading.Event()
    starts, slots, pause = [], [], {}

    def acquire():
        starts.append(time.monotonic())
        if len(starts) == 2:
            second_running.set()
            assert paused.wait(10)

    grid = ks.SequenceTimeGrid(1, True)
    grid.add_time_grid(int(SLOT * 1000))
    grid.add_sequence(ks.SequenceDummy(4, acquire))
    grid.set_slot_observer(lambda due, start: slots.append(due))
    root = ks.SequenceList(1)  # the run begins the grid, which sets its start time
    root.add_sequence(grid)

    def control():
        assert second_running.wait(10)
        grid.pause()
        pause["from"] = time.monotonic()
        pause["seen"] = grid.is_paused()
        paused.set()
        time.sleep(HOLD)
        pause["to"] = time.monotonic()
        grid.continue_()

    thread = threading.Thread(target=control)
    thread.start()
    try:
        assert root.run_all() is True
    finally:
        thread.join(10)
    assert pause["seen"] and not grid.is_paused()
    assert len(starts) == 4 and len(slots) == 4
    assert pause["to"] <= starts[2] < pause["to"] + 5
    held = pause["to"] - pause["from"]
    assert slots[2] - slots[1] >= SLOT + held - CLOCKS
    assert slots[3] - slots[2] == pytest.approx(SLOT, abs=CLOCKS)
    assert grid.get_paused_time() >= int(held * 1000)


def test_a_tempo_paused_from_the_run_handle_waits_only_its_remaining_time_after_continue():
    root = ks.SequenceList(1)
    root.add_sequence(ks.SequenceTempo(1, 1))
    started = time.monotonic()
    run = root.start()
    time.sleep(0.3)
    run.pause()
    paused_at = time.monotonic()
    assert run.is_paused()
    time.sleep(HOLD)
    continued_at = time.monotonic()
    run.continue_()
    assert not run.is_paused()
    assert run.result(timeout=30) is True
    assert time.monotonic() - started >= 1.0 + (continued_at - paused_at)


def test_cancel_during_a_pause_ends_the_run_with_cancelled_and_no_leaf_begins():
    # A pause made before the run holds its first leaf; the cancel ends the hold at once.
    began = []
    root = ks.SequenceList(1)
    root.add_sequence(ks.SequenceDummy(3, lambda: began.append(time.monotonic())))
    root.pause()
    run = root.start()
    time.sleep(0.2)
    assert not run.done() and began == [] and root.is_paused()
    cancelled_at = time.monotonic()
    run.cancel()
    with pytest.raises(ks.Cancelled):
        run.result(timeout=10)
    assert time.monotonic() - cancelled_at < 5
    assert began == []
    assert root.get_paused_time() >= 200
    root.continue_()


def test_a_dose_lists_time_out_stands_still_in_a_pause():
    announced = threading.Event()
    dose = ks.SequenceDose(lambda value: announced.set(), False)
    dose.add_dose(1.0)
    dose.add_sequence(ks.SequenceNull(1))
    assert dose.get_timeout_left() == 120000
    seen = {}

    def control():
        assert announced.wait(10)
        time.sleep(0.05)
        dose.pause()
        time.sleep(0.05)  # the wait holds its time left once it has seen the pause
        seen["first"] = dose.get_timeout_left()
        time.sleep(0.2)
        seen["later"] = dose.get_timeout_left()
        dose.continue_()
        dose.resume()

    thread = threading.Thread(target=control)
    thread.start()
    try:
        assert dose.run_all() is True
    finally:
        thread.join(10)
    assert seen["first"] == seen["later"] < 120000


def test_the_pause_operations_answer_to_their_cpp_names():
    step = ks.SequenceDose(None)
    for cpp, python in [("Pause", "pause"), ("Continue", "continue_"),
                        ("IsPaused", "is_paused"), ("GetPausedTime", "get_paused_time"),
                        ("GetTimeoutLeft", "get_timeout_left")]:
        assert getattr(step, cpp) == getattr(step, python), cpp
    step.Pause()
    step.Pause()
    assert step.IsPaused()
    step.Continue()
    assert not step.is_paused()
    step.continue_()  # without a pause: nothing
    assert not step.is_paused()
