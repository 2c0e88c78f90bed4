#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A panel written in Python (mypy --strict clean): a bench detector made of NumPy noise
behind korvane_seq.Panel runs a sequence description, and the offset map it computes
is printed.

    PYTHONPATH=<build>/python python3 examples/python/python_panel.py \
        examples/sequences/offset-calibration.json
"""
import sys
import threading
from typing import Optional

import numpy as np
import numpy.typing as npt

import korvane_seq as ks


class BenchPanel(ks.Panel):
    """Dark frames around 1000 counts, x-ray frames 50 counts per µGy above them, a
    generator that settles in 40 ms, and the offset map as the mean of the dark frames."""

    def __init__(self, width: int, height: int) -> None:
        super().__init__(width, height)
        self.random = np.random.default_rng(7)
        self.offset: Optional[npt.NDArray[np.float64]] = None

    def dark(self) -> npt.NDArray[np.float64]:
        return self.random.normal(1000.0, 3.0, (self.height, self.width))

    def offset_frame(self, frame: ks.Frame, info: ks.PanelFrameInfo) -> None:
        frame[...] = self.dark()

    def xray_frame(self, frame: ks.Frame, info: ks.PanelFrameInfo) -> None:
        frame[...] = self.dark() + 50.0 * info.dose

    def dummy_frame(self, info: ks.PanelFrameInfo) -> None:
        pass

    def prepare_generator(self, step: int, frame_due: float) -> None:
        pass

    def request_dose(self, step: int, dose: float, delivered: ks.DoseDelivered) -> None:
        threading.Timer(0.04, delivered).start()

    def process(self, request: ks.ProcessRequest) -> Optional[bool]:
        if request.process == "offsetMap":
            frames = [received.frame.astype(np.float64) for received in request.frames]
            self.offset = sum(frames, np.zeros((self.height, self.width))) / len(frames)
        return True

    def costs(self) -> ks.PanelCosts:
        return ks.PanelCosts(dark_frame=0.2, xray_frame=0.2)


def main(path: str) -> int:
    description = ks.load(path)
    panel = BenchPanel(description.width, description.height)
    tree = description.build(panel)
    ending = tree.run()
    print(ending)
    if ending.error is not None:
        raise ending.error
    if panel.offset is not None:
        print(f"offset map: mean {panel.offset.mean():.1f}, spread {panel.offset.std():.2f}")
    return 0 if ending.outcome == "completed" else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "examples/sequences/offset-calibration.json"))
