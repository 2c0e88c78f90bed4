#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Offset and gain calibration of a small simulated flat panel, driven by korvane_seq.

The tree: eight dark frames averaged into the offset map, then three doses; at each dose
the generator is set (it resumes the run 10 ms later, from its own thread), four x-ray
frames are taken on a 50 ms time grid and averaged; the grid prepares the x-ray step once
per pass, 20 ms before the step's last slot (one preparation per dose). NumPy fits each
pixel's response over the doses into the gain map. Ctrl-C cancels the run.

    PYTHONPATH=<build>/python python3 examples/python/calibration.py --out /tmp/maps
"""
import argparse
import logging
import pathlib
import threading

import numpy as np

import korvane_seq as ks

WIDTH, HEIGHT = 64, 48
DOSES = (2.5, 5.0, 10.0)  # µGy


class SimulatedPanel:
    """A panel with a fixed offset pattern and pixel gains, read out with noise."""

    def __init__(self, seed=1):
        rng = np.random.default_rng(seed)
        self.offset = 1000 + rng.normal(0, 20, (HEIGHT, WIDTH))
        self.gain = rng.normal(1.0, 0.08, (HEIGHT, WIDTH))
        self.rng = rng
        self.dose = 0.0
        self.prepared = 0

    def read_dark(self, frame):
        frame[...] = np.clip(self.offset + self.rng.normal(0, 4, frame.shape), 0, 65535)

    def read_bright(self, frame):
        signal = self.offset + 300.0 * self.dose * self.gain
        frame[...] = np.clip(signal + self.rng.normal(0, 4, frame.shape), 0, 65535)

    def prepare(self):  # on the x-ray step's worker thread, ahead of the step's last slot
        self.prepared += 1


def build(panel, maps):
    root = ks.SequenceList(1, False)

    dark = ks.SequenceOffset(8, WIDTH, HEIGHT, panel.read_dark)
    average_dark = ks.SequenceProcessingImage(1, lambda frames: keep_mean(maps, "offset", frames))
    average_dark.add_sequence_image(dark)
    root.add_sequence(dark)
    root.add_sequence(average_dark)

    def set_dose(dose):  # on the run thread; the generator answers from its own thread
        panel.dose = dose
        threading.Timer(0.01, doses.resume).start()

    doses = ks.SequenceDose(set_dose, False)
    for dose in DOSES:
        doses.add_dose(dose)
    grid = ks.SequenceTimeGrid(1, True, False)
    grid.add_time_grid(50)
    bright = ks.SequenceXRay(4, WIDTH, HEIGHT, panel.read_bright, panel.prepare, 20)
    average_bright = ks.SequenceProcessingImage(
        1, lambda frames: keep_mean(maps, ("bright", panel.dose), frames)
    )
    average_bright.add_sequence_image(bright)
    grid.add_sequence(bright)
    grid.add_sequence(average_bright)
    doses.add_sequence(grid)
    root.add_sequence(doses)
    return root


def keep_mean(maps, key, frames):
    # The frames view pooled buffers: the mean is a new array, the frames are not kept.
    maps[key] = np.mean(np.stack(frames), axis=0, dtype=np.float64)
    return True


def gain_map(maps):
    doses = np.array(DOSES)
    signal = np.stack([maps[("bright", dose)] - maps["offset"] for dose in DOSES])
    slope = np.tensordot(doses, signal, axes=1) / np.dot(doses, doses)  # per pixel, through 0
    return (slope / slope.mean()).astype(np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, help="folder for offset.npy and gain.npy")
    arguments = parser.parse_args()
    logging.basicConfig(level=logging.INFO, format="  [%(name)s] %(message)s")

    panel = SimulatedPanel()
    maps = {}
    root = build(panel, maps)
    print(f"{root.get_total_length()} steps, estimated {root.get_total_time()} ms")
    try:
        root.run_all()
    except KeyboardInterrupt:
        print(f"interrupted after {root.get_nb_steps()} steps")
        return 130
    except ks.SequenceError as error:
        print(f"the run failed: {error} (code {error.code.name})")
        return 1

    offset, gain = maps["offset"], gain_map(maps)
    true_gain = panel.gain / panel.gain.mean()
    print(f"offset map: mean {offset.mean():.1f}, error {np.abs(offset - panel.offset).max():.1f} max")
    print(f"gain map: {gain.min():.3f} .. {gain.max():.3f}, "
          f"error {np.abs(gain - true_gain).max():.4f} max; {panel.prepared} preparations")
    if arguments.out:
        arguments.out.mkdir(parents=True, exist_ok=True)
        np.save(arguments.out / "offset.npy", offset.astype(np.uint16))
        np.save(arguments.out / "gain.npy", gain)
        print(f"maps written to {arguments.out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
