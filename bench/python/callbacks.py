#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Python figures of korvane_seq, each beside its floor measured in the same run.

1. One Python host callback per frame: a dummy step whose acquire function is a Python
   no-op, run by run_all, less the same step with a C++ no-op (the library's own cost per
   frame, which a C++ host pays too). Floors: a bare pybind11 call of the same callable
   with the GIL held (target: at most 2x), and the same call from a thread that does not
   hold the GIL, which is where a callback runs: take the GIL, call, release it.
2. The same for an offset step, whose acquire function also receives the frame as a
   NumPy array over the pooled buffer.
3. Slot lateness of a time grid whose leaves call Python, while another Python thread runs
   a busy loop, against clock_nanosleep's lateness under the same load (both at 1 ns of
   timer slack, as the library's step waits). Target: p99 within
   1.2x the floor's p99.
4. The per-frame hook: a 10,000-frame run with on_frame=hook, less the same run without
   it, per frame; beside the same hook called from a plain Python loop with a FrameInfo
   made per call (and with one made once).
5. C heap allocations per frame of a warm run (dummy and offset steps with Python no-ops),
   counted by a malloc wrapper preloaded into a child interpreter. Target: 0.
6. The run handle's cancel() -> wait() latency, a run waiting in a SequenceTempo, p99;
   beside a threading.Event set -> wait() between two Python threads (the floor of any
   handle that a Python thread waits on) and the library's own cancel figure
   (docs/performance.md, "3 cancel latency").
"""
import argparse
import contextlib
import json
import os
import subprocess
import statistics
import sys
import threading
import time

import korvane_bench_floor as floor
import numpy
import korvane_seq as ks


def noop():
    pass


def noop_frame(frame):
    pass


def on_thread(function):
    # Off the main thread run_all runs on the calling thread, with no signal polling; the
    # floors are measured on such a thread too.
    holder = {}
    thread = threading.Thread(target=lambda: holder.update(value=function()))
    thread.start()
    thread.join()
    return holder["value"]


def run_per_frame(step, runs, frames):
    root = ks.SequenceList(runs, False)
    root.add_sequence(step)
    start = time.perf_counter_ns()
    root.run_all()
    return (time.perf_counter_ns() - start) / (runs * frames)


def best(function, repeats):
    return min(on_thread(function) for _ in range(repeats))


def best_in_turn(functions, repeats):
    """The least of `repeats` runs of each of `functions` (a dict), taken in turn on one
    thread, so that a burst of other work on the machine lands in all of them alike."""
    def measure():
        least = {name: float("inf") for name in functions}
        for _ in range(repeats):
            for name, function in functions.items():
                least[name] = min(least[name], function())
        return least
    return on_thread(measure)


def callback_cost(frames, repeats):
    least = best_in_turn({
        "python": lambda: run_per_frame(ks.SequenceDummy(frames, noop), 1, frames),
        "library": lambda: floor.dummy_step_ns(frames),
        "bare": lambda: floor.ns_per_call(noop, frames),
        "taking": lambda: floor.ns_per_call_taking_the_gil(noop, frames),
        "restoring": lambda: floor.ns_per_call_restoring_the_thread_state(noop, frames),
    }, repeats)
    return {
        "per_frame_ns": least["python"],
        "library_step_with_cxx_noop_ns": least["library"],
        "callback_ns": least["python"] - least["library"],
        "floor_bare_call_ns": least["bare"],
        "floor_call_taking_gil_ns": least["taking"],
        "floor_call_restoring_thread_state_ns": least["restoring"],
    }


def image_callback_cost(runs, frames, repeats):
    # 4x4 frames: the pool's own work per frame stays small beside the callback's.
    least = best_in_turn({
        "python": lambda: run_per_frame(ks.SequenceOffset(frames, 4, 4, noop_frame), runs, frames),
        "library": lambda: floor.offset_step_ns(runs, frames, 4, 4),
    }, repeats)
    return {"per_frame_ns": least["python"], "library_step_with_cxx_noop_ns": least["library"],
            "callback_ns": least["python"] - least["library"]}


# Run by a child interpreter that preloads libkorvane_bench_allocations.so: the allocations
# of a run of 110 repetitions of a 100-frame step less those of 10 repetitions, per frame,
# each run made after a first one that warms the pool up.
ALLOCATION_PROBE = r"""
import ctypes, json, threading
import korvane_seq as ks
count = ctypes.CDLL(None).korvane_heap_allocations
count.restype = ctypes.c_ulong

def noop():
    pass

def noop_frame(frame):
    pass

def noop_hook(info):
    pass

def allocations(make, runs, hook):
    root = ks.SequenceList(runs, False)
    root.add_sequence(make())
    root.run_all(on_frame=hook)
    before = count()
    root.run_all(on_frame=hook)
    return count() - before

steps = {"dummy": (lambda: ks.SequenceDummy(100, noop), None),
         "offset": (lambda: ks.SequenceOffset(100, 4, 4, noop_frame), None),
         "offset with a frame hook": (lambda: ks.SequenceOffset(100, 4, 4, noop_frame), noop_hook)}
result = {}

def measure():
    for name, (make, hook) in steps.items():
        result[name] = (allocations(make, 110, hook) - allocations(make, 10, hook)) / (100 * 100)

thread = threading.Thread(target=measure)
thread.start()
thread.join()
print(json.dumps(result))
"""


def heap_allocations_per_frame():
    library = os.path.join(os.path.dirname(floor.__file__), "libkorvane_bench_allocations.so")
    environment = dict(os.environ, LD_PRELOAD=library)
    output = subprocess.run([sys.executable, "-c", ALLOCATION_PROBE], env=environment,
                            check=True, capture_output=True, text=True).stdout
    return json.loads(output)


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


def hook_cost(frames, repeats):
    def noop_hook(info):
        pass

    def run(hook):
        # 10-frame steps repeated: the pool stays at its working size.
        root = ks.SequenceList(frames // 10, False)
        root.add_sequence(ks.SequenceOffset(10, 4, 4, noop_frame))
        root.run_all(on_frame=hook)  # warms the pool up
        start = time.perf_counter_ns()
        root.run_all(on_frame=hook)
        return (time.perf_counter_ns() - start) / frames

    with_hook = best(lambda: run(noop_hook), repeats)
    without = best(lambda: run(None), repeats)
    step = ks.SequenceOffset(1, 4, 4, None)
    array = numpy.zeros((4, 4), numpy.uint16)

    def loop_making_info():
        start = time.perf_counter_ns()
        for index in range(frames):
            noop_hook(ks.FrameInfo(array, step, index, 0.0, None))
        return (time.perf_counter_ns() - start) / frames

    def loop_with_one_info():
        info = ks.FrameInfo(array, step, 0, 0.0, None)
        start = time.perf_counter_ns()
        for _ in range(frames):
            noop_hook(info)
        return (time.perf_counter_ns() - start) / frames

    return {
        "run_with_hook_ns_per_frame": with_hook,
        "run_without_hook_ns_per_frame": without,
        "hook_ns_per_frame": with_hook - without,
        "python_loop_making_frameinfo_ns": best(loop_making_info, repeats),
        "python_loop_bare_call_ns": best(loop_with_one_info, repeats),
    }


def cancel_latency(runs):
    latencies = []
    for _ in range(runs):
        waiting = threading.Event()
        root = ks.SequenceList(1, False)
        root.add_sequence(ks.SequenceDummy(1, waiting.set))
        root.add_sequence(ks.SequenceTempo(1, 30))
        run = root.start()
        waiting.wait()
        time.sleep(0.002)  # into the wait
        start = time.perf_counter_ns()
        run.cancel()
        run.wait()
        latencies.append((time.perf_counter_ns() - start) / 1000)
        assert isinstance(run.exception(), ks.Cancelled)
    floor_values = []
    for _ in range(runs):
        ready, go, woken = threading.Event(), threading.Event(), []

        def waiter():
            ready.set()
            go.wait()
            woken.append(time.perf_counter_ns())

        thread = threading.Thread(target=waiter)
        thread.start()
        ready.wait()
        time.sleep(0.002)
        start = time.perf_counter_ns()
        go.set()
        thread.join()
        floor_values.append((woken[0] - start) / 1000)
    return {"handle": summary(latencies), "floor_event_wake": summary(floor_values)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    arguments = parser.parse_args()
    frames = 20000 if arguments.quick else 200000
    slots = 100 if arguments.quick else 400
    interval = 25

    results = {}
    repeats = 3 if arguments.quick else 5
    turns = 10 if arguments.quick else 30  # the callback figures: short runs, in turn
    c = callback_cost(frames, turns)
    c["ratio_to_bare_call"] = c["callback_ns"] / c["floor_bare_call_ns"]
    c["ratio_to_call_without_gil"] = c["callback_ns"] / c["floor_call_restoring_thread_state_ns"]
    c["ratio_to_call_taking_gil"] = c["callback_ns"] / c["floor_call_taking_gil_ns"]
    results["callback"] = {key: round(value, 2) for key, value in c.items()}
    i = image_callback_cost(20, 1000, turns)
    i["ratio_to_bare_call"] = i["callback_ns"] / c["floor_bare_call_ns"]
    i["ratio_to_call_without_gil"] = i["callback_ns"] / c["floor_call_restoring_thread_state_ns"]
    results["image callback"] = {key: round(value, 2) for key, value in i.items()}
    for label, busy in (("idle", False), ("busy python thread", True)):
        floor_values, grid_values = [], []
        # In turn, a quarter at a time, so that a burst of other work on the machine lands
        # in both.
        with BusyThread() if busy else contextlib.nullcontext():
            for _ in range(4):
                floor_values += floor.sleep_lateness_us(interval, slots // 4)
                grid_values += slot_lateness(interval, slots // 4)
        results["slots, " + label] = {
            "interval_ms": interval,
            "grid": summary(grid_values),
            "floor_clock_nanosleep": summary(floor_values),
            "ratio_p99": round(percentile(grid_values, 99) / percentile(floor_values, 99), 2),
        }

    results["frame hook"] = {key: round(value, 1) for key, value in
                             hook_cost(10000, repeats).items()}
    results["cancel -> wait"] = cancel_latency(50 if arguments.quick else 400)
    results["heap allocations per frame"] = heap_allocations_per_frame()

    c, i = results["callback"], results["image callback"]
    print("korvane_seq Python figures (floors measured in the same run)")
    print(f"  dummy step, Python no-op     {c['per_frame_ns']:8.1f} ns/frame")
    print(f"  dummy step, C++ no-op        {c['library_step_with_cxx_noop_ns']:8.1f} ns/frame"
          " (the library's own)")
    print(f"  Python callback              {c['callback_ns']:8.1f} ns")
    print(f"  floor: bare call, GIL held   {c['floor_bare_call_ns']:8.1f} ns   ratio "
          f"{c['ratio_to_bare_call']:.2f} (target <= 2)")
    print(f"  floor: call without the GIL  {c['floor_call_restoring_thread_state_ns']:8.1f} ns"
          f"   ratio {c['ratio_to_call_without_gil']:.2f} (restore state, call, save state)")
    print(f"  floor: gil_scoped_acquire    {c['floor_call_taking_gil_ns']:8.1f} ns   ratio "
          f"{c['ratio_to_call_taking_gil']:.2f}")
    print(f"  offset step, Python no-op    {i['per_frame_ns']:8.1f} ns/frame; C++ no-op "
          f"{i['library_step_with_cxx_noop_ns']:.1f}; callback with its array "
          f"{i['callback_ns']:.1f} ns: ratio {i['ratio_to_bare_call']:.2f} to the bare call, "
          f"{i['ratio_to_call_without_gil']:.2f} to the call without the GIL")
    for key, value in results.items():
        if key.startswith("slots"):
            g, f = value["grid"], value["floor_clock_nanosleep"]
            print(f"  {key} ({value['interval_ms']} ms): grid p50 {g['p50_us']} p99 {g['p99_us']} "
                  f"max {g['max_us']} µs; clock_nanosleep p50 {f['p50_us']} p99 {f['p99_us']} "
                  f"max {f['max_us']} µs; p99 ratio {value['ratio_p99']} (target <= 1.2)")
    h = results["frame hook"]
    print(f"  frame hook, 10,000 frames     {h['hook_ns_per_frame']:8.1f} ns/frame (run "
          f"{h['run_with_hook_ns_per_frame']:.1f} with, {h['run_without_hook_ns_per_frame']:.1f}"
          f" without); plain Python loop: {h['python_loop_making_frameinfo_ns']:.1f} ns with a "
          f"FrameInfo made per call, {h['python_loop_bare_call_ns']:.1f} ns calling alone")
    a = results["heap allocations per frame"]
    print(f"  heap allocations per frame, warm run: dummy step {a['dummy']:.2f}, offset step "
          f"{a['offset']:.2f}, with a frame hook {a['offset with a frame hook']:.2f} (target 0)")
    k = results["cancel -> wait"]
    print(f"  run handle cancel() -> wait()  p50 {k['handle']['p50_us']} p99 {k['handle']['p99_us']}"
          f" max {k['handle']['max_us']} µs; threading.Event wake p50 "
          f"{k['floor_event_wake']['p50_us']} p99 {k['floor_event_wake']['p99_us']} µs "
          "(the library's cancel: docs/performance.md)")
    if arguments.json:
        with open(arguments.json, "w") as out:
            json.dump(results, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
