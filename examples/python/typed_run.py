#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A typed script (mypy --strict clean): a dark series run in the background with a running
mean over its frames, its progress shown until it ends, then the same run awaited."""
import asyncio
import time
from typing import Optional

import numpy as np
import numpy.typing as npt

import korvane_seq as ks

WIDTH, HEIGHT = 32, 24


def read_dark(frame: ks.Frame) -> None:
    frame[...] = 1000


def build() -> ks.SequenceList:
    root = ks.SequenceList(4)
    root.add_sequence(ks.SequenceOffset(5, WIDTH, HEIGHT, read_dark))
    root.add_sequence(ks.SequenceTempo(1, 0))
    return root


class RunningMean:
    def __init__(self) -> None:
        self.total: npt.NDArray[np.float64] = np.zeros((HEIGHT, WIDTH))
        self.count = 0

    def __call__(self, info: ks.FrameInfo) -> None:
        self.total += info.frame
        self.count += 1

    def mean(self) -> Optional[npt.NDArray[np.float64]]:
        return self.total / self.count if self.count else None


def in_background() -> float:
    mean = RunningMean()
    with build().start(on_frame=mean) as run:
        while not run.wait(timeout=0.01):
            progress: ks.Progress = run.progress
            print(f"{progress.steps_done}/{progress.total_steps} steps", end="\r")
        assert run.result() is True
    result = mean.mean()
    assert result is not None
    return float(result.mean())


async def awaited() -> bool:
    try:
        return await build().run_async()
    except ks.Cancelled:
        return False


def main() -> int:
    started = time.monotonic()
    print(f"mean {in_background():.1f} DN")
    frames = sum(1 for info in build().frames() if info.index == 0)
    print(f"{frames} first frames; awaited: {asyncio.run(awaited())}; "
          f"{time.monotonic() - started:.2f} s (korvane_seq {ks.__version__})")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
