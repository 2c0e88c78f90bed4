#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Python figures of korvane_seq, each beside its floor measured in the same run.

1. One Python host callback per frame (a dummy step's acquire function, run by run_all)
   against a bare pybind11 call of the same callable. Target: at most 2x the floor.
2. Slot lateness of a time grid whose leaves call Python, while another Python thread runs
   a busy loop, against clock_nanosleep's lateness under the same load. Target: p99 within
   1.2x the floor's p99.
"""
import argparse
import json
import statistics
import sys
import threading
import time

import korvane_bench_floor as floor
import korvane_seq as ks


def noop():
    pass


def callback_cost(frames, repeats):
    per_frame, bare, taking = [], [], []
    for _ in range(repeats):
        root = ks.SequenceList(1, False)
        root.add_sequence(ks.SequenceDummy(frames, noop))
        holder = {}

        # Off the main thread run_all runs on the calling thread, with no signal polling.
        def run():
            start = time.perf_counter_ns()
            root.run_all()
            holder["ns"] = (time.perf_counter_ns() - start) / frames

        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        per_frame.append(holder["ns"])
        bare.append(floor.ns_per_call(noop, frames))
        taking.append(floor.ns_per_call_taking_the_gil(noop, frames))
    return min(per_frame), min(bare), min(taking)


def library_step_cost(frames):
    # The library's own cost per step with no Python in it.
    root = ks.SequenceList(1, False)
    root.add_sequence(ks.SequenceNull(frames))
    start = time.perf_counter_ns()
    root.run_all()
    return (time.perf_counter_ns() - start) / frames


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def slot_lateness(interval_ms, slots):
    grid = ks.SequenceTimeGrid(1, True, False)
    grid.add_time_grid(interval_ms)
    grid.add_sequence(ks.SequenceDummy(slots, noop))
    lateness = []
    grid.set_slot_observer(lambda due, start: lateness.append((start - due) * 1e6))
    root = ks.SequenceList(1, False)
    root.add_sequence(grid)
    root.run_all()
    return lateness[1:]  # the first slot starts at once


class BusyThread:
    def __enter__(self):
        self.stop = False
        self.thread = threading.Thread(target=self.spin)
        self.thread.start()
        return self

    def spin(self):
        count = 0
        while not self.stop:
            count += 1

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


def summary(values):
    return {
        "p50_us": round(statistics.median(values), 1),
        "p99_us": round(percentile(values, 99), 1),
        "max_us": round(max(values), 1),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    arguments = parser.parse_args()
    frames = 20000 if arguments.quick else 200000
    slots = 100 if arguments.quick else 400
    interval = 25

    results = {}
    per_frame, bare, taking = callback_cost(frames, 3 if arguments.quick else 5)
    library = library_step_cost(frames)
    results["callback"] = {
        "per_frame_ns": round(per_frame, 1),
        "floor_bare_call_ns": round(bare, 1),
        "floor_call_taking_gil_ns": round(taking, 1),
        "library_step_without_python_ns": round(library, 1),
        "ratio_to_bare_call": round(per_frame / bare, 2),
        "ratio_to_call_taking_gil": round(per_frame / taking, 2),
    }
    for label, busy in (("idle", False), ("busy python thread", True)):
        if busy:
            with BusyThread():
                floor_values = floor.sleep_lateness_us(interval, slots)
                grid_values = slot_lateness(interval, slots)
        else:
            floor_values = floor.sleep_lateness_us(interval, slots)
            grid_values = slot_lateness(interval, slots)
        results["slots, " + label] = {
            "interval_ms": interval,
            "grid": summary(grid_values),
            "floor_clock_nanosleep": summary(floor_values),
            "ratio_p99": round(percentile(grid_values, 99) / percentile(floor_values, 99), 2),
        }

    c = results["callback"]
    print("korvane_seq Python figures (floor measured in the same run)")
    print(f"  callback per frame      {c['per_frame_ns']:9.1f} ns")
    print(f"  floor: bare call        {c['floor_bare_call_ns']:9.1f} ns   ratio "
          f"{c['ratio_to_bare_call']:.2f} (target <= 2)")
    print(f"  floor: call taking GIL  {c['floor_call_taking_gil_ns']:9.1f} ns   ratio "
          f"{c['ratio_to_call_taking_gil']:.2f}")
    print(f"  library step, no Python {c['library_step_without_python_ns']:9.1f} ns")
    for key, value in results.items():
        if key.startswith("slots"):
            g, f = value["grid"], value["floor_clock_nanosleep"]
            print(f"  {key} ({value['interval_ms']} ms): grid p50 {g['p50_us']} p99 {g['p99_us']} "
                  f"max {g['max_us']} µs; clock_nanosleep p50 {f['p50_us']} p99 {f['p99_us']} "
                  f"max {f['max_us']} µs; p99 ratio {value['ratio_p99']} (target <= 1.2)")
    if arguments.json:
        with open(arguments.json, "w") as out:
            json.dump(results, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
