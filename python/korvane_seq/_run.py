# SPDX-License-Identifier: MIT
"""Runs that leave the caller free: a handle to a run on a thread of its own, its asyncio
form, and the frames of a run as they come."""

import asyncio
import queue
import threading
import time
import typing

import numpy
import numpy.typing

from . import _korvane_seq

__all__ = ["FrameInfo", "Progress", "Run", "frames", "run_async", "start"]

_CANCEL_REPEAT = 0.1  # s: a cancel met by a restartable list is repeated until the run ends


class FrameInfo:
    """One frame as it comes: the read-only (height, width) uint16 array over the pooled
    buffer (valid as long as it is referenced), its step, its index in the step's run, the
    time it was acquired (seconds since 1970, as time.time()) and the dose announced last
    in the run (None before any)."""

    __slots__ = ("frame", "step", "index", "time", "dose")

    def __init__(self, frame: numpy.typing.NDArray[numpy.uint16],
                 step: "_korvane_seq.SequenceImage", index: int, time: float,
                 dose: typing.Optional[float]) -> None:
        self.frame = frame
        self.step = step
        self.index = index
        self.time = time
        self.dose = dose

    def __repr__(self) -> str:
        return (f"FrameInfo(step={self.step!r}, index={self.index}, time={self.time:.6f}, "
                f"dose={self.dose!r}, frame={self.frame.shape[1]}x{self.frame.shape[0]})")


class Progress(typing.NamedTuple):
    """Where a run is: steps done in this run, the steps of a whole run, and the remaining
    time the library estimates, in seconds."""

    steps_done: int
    total_steps: int
    remaining_time: float


class Run:
    """A run of a tree on a thread of its own (a daemon thread: at interpreter exit it is
    cancelled). Made by ``SequenceList.start``.

    Threads: every method may be called from any thread. Done-callbacks run on the run's
    thread once it has ended (at once, on the caller's thread, when added after the end).
    As a context manager, leaving the block cancels a run still going and waits for it.
    Awaiting the handle waits without blocking the event loop; cancelling the awaiting task
    cancels the run.
    """

    def __init__(self, root: "_korvane_seq.SequenceList",
                 on_frame: typing.Optional[typing.Callable[[FrameInfo], None]] = None) -> None:
        self._root = root
        # The run goes through a plain list of one repetition around the root, whose own
        # cancel ends the run after the current step: a restartable root alone answers a
        # cancel by starting again.
        self._outer = _korvane_seq.SequenceList(1)
        self._outer.add_sequence(root)
        self._on_frame = on_frame
        self._ended = threading.Event()
        self._lock = threading.Lock()
        self._callbacks: typing.List[typing.Callable[["Run"], None]] = []  # guarded by _lock
        self._result: typing.Optional[bool] = None
        self._exception: typing.Optional[BaseException] = None
        self._cancelled = False
        self._steps_at_start = root.get_nb_steps()
        self._thread = threading.Thread(target=self._run, name="korvane_seq run", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        try:
            self._result = self._outer.run_all(self._on_frame)
        except BaseException as error:  # noqa: B902 - handed to whoever asks for it
            self._exception = error
        with self._lock:
            self._ended.set()
            callbacks, self._callbacks = self._callbacks, []
        for callback in callbacks:
            self._call(callback)

    def _call(self, callback: typing.Callable[["Run"], None]) -> None:
        try:
            callback(self)
        except Exception:  # a failing callback must not hide the run's outcome
            import logging

            logging.getLogger("korvane_seq").exception("a run's done-callback raised")

    def cancel(self) -> None:
        """Cancels the run: it ends with Cancelled after the current step (a wait ends at
        once), also under a restartable root; the cancel is repeated every 100 ms until
        the run has ended (a cancel made before the run's first step would be cleared by
        its begin). Any thread; never blocks."""
        self._outer.cancel()
        with self._lock:
            if self._ended.is_set() or self._cancelled:
                return
            self._cancelled = True
        _Repeater.add(self)

    def pause(self) -> None:
        """Holds the run before its next leaf step (one under way finishes); its waits
        keep their remaining time and a time grid shifts its slots. A cancel ends the
        pause and the run. Any thread; never blocks."""
        self._outer.pause()

    def continue_(self) -> None:
        """Ends the pause: the run goes on where it was held; nothing without a pause.
        Any thread; never blocks."""
        self._outer.continue_()

    def is_paused(self) -> bool:
        """Whether the run is paused (by pause() on this handle)."""
        return self._outer.is_paused()

    def wait(self, timeout: typing.Optional[float] = None) -> bool:
        """Waits until the run has ended or `timeout` seconds have passed; True once ended."""
        return self._ended.wait(timeout)

    def done(self) -> bool:
        """Whether the run has ended."""
        return self._ended.is_set()

    def result(self, timeout: typing.Optional[float] = None) -> bool:
        """The run's result (as run_all's), or its exception raised; TimeoutError when it
        has not ended within `timeout` seconds."""
        if not self._ended.wait(timeout):
            raise TimeoutError("the run has not ended yet")
        if self._exception is not None:
            raise self._exception
        assert self._result is not None
        return self._result

    def exception(self,
                  timeout: typing.Optional[float] = None) -> typing.Optional[BaseException]:
        """What the run raised, or None; TimeoutError when it has not ended in time."""
        if not self._ended.wait(timeout):
            raise TimeoutError("the run has not ended yet")
        return self._exception

    @property
    def progress(self) -> Progress:
        """Steps done in this run, steps of a whole run, and the estimated remaining time."""
        root = self._root
        remaining_ms = max(0, root.get_total_time() - root.get_spend_time())
        if self._ended.is_set():
            remaining_ms = 0
        return Progress(root.get_nb_steps() - self._steps_at_start, root.get_total_length(),
                        remaining_ms / 1000.0)

    def add_done_callback(self, callback: typing.Callable[["Run"], None]) -> None:
        """Calls callback(run) once the run has ended."""
        with self._lock:
            if not self._ended.is_set():
                self._callbacks.append(callback)
                return
        self._call(callback)

    def __enter__(self) -> "Run":
        return self

    def __exit__(self, *exc_info: object) -> None:
        if not self._ended.is_set():
            self.cancel()
        self._ended.wait()

    def __await__(self) -> typing.Generator[typing.Any, None, bool]:
        return self._wait_async().__await__()

    async def _wait_async(self) -> bool:
        loop = asyncio.get_running_loop()
        ended = loop.create_future()

        def end() -> None:
            if not ended.done():
                ended.set_result(None)

        def wake(_: "Run") -> None:
            loop.call_soon_threadsafe(end)

        self.add_done_callback(wake)
        try:
            await asyncio.shield(ended)
        except asyncio.CancelledError:
            self.cancel()
            while not ended.done():  # the end of the run, without blocking the loop
                try:
                    await asyncio.shield(ended)
                except asyncio.CancelledError:
                    pass
            raise
        return self.result()


class _Repeater:
    """One daemon thread for the whole process that repeats the cancel of every cancelled
    run until it has ended."""

    _lock = threading.Lock()
    _runs: typing.List[Run] = []  # guarded by _lock
    _thread: typing.Optional[threading.Thread] = None  # guarded by _lock

    @classmethod
    def add(cls, run: Run) -> None:
        with cls._lock:
            cls._runs.append(run)
            if cls._thread is None:
                cls._thread = threading.Thread(target=cls._repeat, name="korvane_seq cancel",
                                               daemon=True)
                cls._thread.start()

    @classmethod
    def _repeat(cls) -> None:
        while True:
            time.sleep(_CANCEL_REPEAT)
            with cls._lock:
                cls._runs = [run for run in cls._runs if not run.done()]
                runs = list(cls._runs)
            for run in runs:
                run._outer.cancel()


def start(self: "_korvane_seq.SequenceList",
          on_frame: typing.Optional[typing.Callable[[FrameInfo], None]] = None) -> Run:
    """Starts the whole run on a thread of its own and returns its handle at once.
    on_frame(info) runs on that thread after each acquire function."""
    return Run(self, on_frame)


async def run_async(
        self: "_korvane_seq.SequenceList",
        on_frame: typing.Optional[typing.Callable[[FrameInfo], None]] = None) -> bool:
    """The run as a coroutine: ``await root.run_async()`` returns run_all's result without
    blocking the event loop; cancelling the awaiting task cancels the run (and waits for
    its end)."""
    return await Run(self, on_frame)


_END = object()


def frames(self: "_korvane_seq.SequenceList",
           backlog: int = 16) -> typing.Iterator[FrameInfo]:
    """Runs the tree and yields each frame as it comes. The run waits while `backlog`
    frames are waiting to be taken, so at most that many buffers are held for the
    iterator. Closing the iterator early cancels the run; the run's exception (Cancelled
    for a cancel from elsewhere) is raised after the last frame."""
    waiting: "queue.Queue[typing.Any]" = queue.Queue(maxsize=backlog)
    closed = threading.Event()

    def put(item: typing.Any) -> None:
        while not closed.is_set():
            try:
                waiting.put(item, timeout=_CANCEL_REPEAT)
                return
            except queue.Full:
                pass

    run = Run(self, put)
    run.add_done_callback(lambda _: put(_END))
    try:
        while True:
            item = waiting.get()
            if item is _END:
                break
            yield item
        run.result()
    finally:
        if not run.done():
            run.cancel()  # before the hook stops waiting, so no frame runs past it
            closed.set()
            run.wait()
