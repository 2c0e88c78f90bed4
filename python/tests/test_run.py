# SPDX-License-Identifier: MIT
"""Runs that leave the caller free: the run handle, asyncio, and frames as they come."""
import asyncio
import threading
import time

import numpy as np
import pytest

import korvane_seq as ks

SIZE = (223, 3)  # a pool of its own


def waiting_tree(restartable=False):
    root = ks.SequenceList(1, restartable)
    root.add_sequence(ks.SequenceDummy(2, lambda: None))
    root.add_sequence(ks.SequenceTempo(1, 30))
    return root


def counting_tree(frames=5):
    root = ks.SequenceList(1)
    root.add_sequence(ks.SequenceOffset(frames, *SIZE, lambda frame: frame.fill(1)))
    return root


def test_a_started_run_ends_with_its_result_progress_and_callbacks():
    release = threading.Event()
    root = ks.SequenceList(1)
    root.add_sequence(ks.SequenceOffset(5, *SIZE, lambda frame: release.wait(10)))
    release.set()
    root.run_all()  # a run before: progress counts this run's steps only
    release.clear()
    called = []
    run = root.start()
    run.add_done_callback(lambda handle: called.append((handle, threading.get_ident())))
    release.set()
    assert run.wait(30) and run.done()
    assert run.result() is True and run.exception() is None
    assert run.progress == ks.Progress(5, 5, 0.0)
    assert called[0][0] is run and called[0][1] != threading.get_ident()
    run.add_done_callback(lambda handle: called.append((handle, threading.get_ident())))
    assert called[1] == (run, threading.get_ident())  # at once, on the caller's thread


@pytest.mark.parametrize("restartable", [False, True], ids=["plain root", "restartable root"])
def test_cancel_then_wait_ends_a_waiting_run_with_cancelled(restartable):
    run = waiting_tree(restartable).start()
    time.sleep(0.05)
    assert not run.done()
    started = time.monotonic()
    run.cancel()
    assert run.wait(10), "the run did not end"
    assert time.monotonic() - started < 10
    assert isinstance(run.exception(), ks.Cancelled)
    with pytest.raises(ks.Cancelled):
        run.result()
    run.cancel()  # a cancel after the end changes nothing


def test_progress_while_running_and_a_result_not_ready():
    reached, release = threading.Event(), threading.Event()

    def frame(_):
        reached.set()
        release.wait(10)

    root = ks.SequenceList(1)
    root.add_sequence(ks.SequenceOffset(1, *SIZE, frame))
    root.add_sequence(ks.SequenceNull(3))
    run = root.start()
    reached.wait(10)
    progress = run.progress
    assert (progress.steps_done, progress.total_steps) == (0, 4)
    with pytest.raises(TimeoutError):
        run.result(timeout=0.01)
    release.set()
    assert run.result(timeout=10) is True


def test_leaving_the_block_cancels_a_running_run_and_waits():
    with waiting_tree(restartable=True).start() as run:
        time.sleep(0.02)
    assert run.done() and isinstance(run.exception(), ks.Cancelled)


def test_a_run_raising_a_host_exception_hands_it_over():
    def fail():
        raise ZeroDivisionError("host")

    root = ks.SequenceList(1)
    root.add_sequence(ks.SequenceProcessing(1, fail))
    with root.start() as run:
        assert isinstance(run.exception(timeout=10), ZeroDivisionError)


def test_an_awaited_run_returns_its_result_and_never_blocks_the_loop():
    ticks = []

    async def ticker():
        while True:
            ticks.append(time.monotonic())
            await asyncio.sleep(0.005)

    async def main():
        tick = asyncio.ensure_future(ticker())
        root = ks.SequenceList(1)
        root.add_sequence(ks.SequenceDummy(20, lambda: time.sleep(0.005)))
        result = await root.run_async()
        tick.cancel()
        return result

    assert asyncio.run(main()) is True
    assert len(ticks) >= 5, "the loop was blocked during the run"


def test_cancelling_the_awaiting_task_cancels_the_run():
    async def main():
        root = waiting_tree()
        run = root.start()
        task = asyncio.ensure_future(run)
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return run

    started = time.monotonic()
    run = asyncio.run(main())
    assert run.done() and isinstance(run.exception(), ks.Cancelled)
    assert time.monotonic() - started < 10  # not the tempo's 30 s


def test_asyncio_run_ends_a_forgotten_run_at_shutdown():
    async def main():
        asyncio.ensure_future(waiting_tree().run_async())
        await asyncio.sleep(0.05)

    started = time.monotonic()
    asyncio.run(main())
    assert time.monotonic() - started < 10


def dose_tree():
    doses = ks.SequenceDose(lambda dose: doses.resume())
    for dose in (1.0, 2.0):
        doses.add_dose(dose)
    bright = ks.SequenceXRay(2, *SIZE, lambda frame: frame.fill(int(doses.get_current_dose())))
    doses.add_sequence(bright)
    root = ks.SequenceList(1)
    dark = ks.SequenceOffset(1, *SIZE, lambda frame: frame.fill(9))
    root.add_sequence(dark)
    root.add_sequence(doses)
    return root, dark, bright


def test_frames_come_with_their_step_index_time_and_dose():
    root, dark, bright = dose_tree()
    before = time.time()
    seen = [(info.step, info.index, info.dose, int(info.frame[0, 0]), info.frame.flags.writeable,
             before <= info.time <= time.time()) for info in root.frames()]
    assert seen == [(dark, 0, None, 9, False, True),
                    (bright, 0, 1.0, 1, False, True), (bright, 1, 1.0, 1, False, True),
                    (bright, 0, 2.0, 2, False, True), (bright, 1, 2.0, 2, False, True)]


@pytest.mark.parametrize("on_main_thread", [True, False], ids=["main thread", "python thread"])
def test_run_all_calls_the_frame_hook_for_a_running_mean(on_main_thread, run_in_thread):
    size = (227, 3) if on_main_thread else (229, 3)  # a pool of its own
    root = ks.SequenceList(50)
    root.add_sequence(ks.SequenceOffset(4, *size, lambda frame: frame.fill(frame.shape[1])))
    total = np.zeros(size[::-1])
    count = [0]

    def accumulate(info):
        total[...] += info.frame
        count[0] += 1

    if on_main_thread:
        assert root.run_all(on_frame=accumulate) is True
    else:
        thread, box = run_in_thread(lambda: root.run_all(accumulate))
        thread.join(30)
        assert box == {"result": True}
    assert count[0] == 200 and np.all(total / count[0] == size[0])
    assert ks.image_pool(*size).in_use <= 4  # no frame kept by the mean


def test_leaving_the_frames_early_cancels_the_run_and_bounds_the_buffers():
    size = (233, 3)  # a pool of its own
    root = ks.SequenceList(1000)
    root.add_sequence(ks.SequenceOffset(1, *size, lambda frame: None))
    iterator = root.frames(backlog=4)
    first = next(iterator)
    time.sleep(0.05)  # the run waits for the consumer
    assert ks.image_pool(*size).in_use <= 1 + 4 + 2  # taken, waiting, the step's own
    for number, info in enumerate(iterator):
        if number == 10:
            break
    iterator.close()
    del first, info
    assert root.get_nb_steps() < 1000


def test_a_failing_frame_hook_fails_the_step_as_its_acquire_function_would():
    def hook(info):
        raise RuntimeError("hook")

    root = counting_tree(2)
    with pytest.raises(ks.SequenceError) as caught:
        root.run_all(on_frame=hook)
    assert caught.value.code == ks.ERROR_OFFSET_ACQUISITION
    assert str(caught.value.__cause__) == "hook"
    with pytest.raises(TypeError, match="on_frame must be callable"):
        root.run_all(on_frame=3)
