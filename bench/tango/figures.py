# SPDX-License-Identifier: MIT
# Figures of korvane-seq-tango, each beside its floor measured in the same run:
#   - the round trip of a StepsDone read (p50, p99) beside the same read of the tango-test
#     reference device's long64_scalar attribute;
#   - the delivery latency of StepsDone change events (from the server's time stamp to the
#     client's callback, one clock);
#   - a run through the device against the same description run by korvane-seq-run: the
#     wall time of the run as each measures it, and the ratio (target at most 1.05).
import argparse
import json
import os
import queue
import socket
import subprocess
import sys
import tempfile
import time

import numpy
import tango

TANGO_TEST = "/usr/lib/tango/TangoTest"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    def __init__(self, command, device):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            command + ["-nodb", "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % self.port,
                       "-dlist", device], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            self.log.seek(0)
            if b"Ready to accept request" in self.log.read():
                break
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s did not start" % command[0])
            time.sleep(0.02)
        self.proxy = tango.DeviceProxy("tango://127.0.0.1:%d/%s#dbase=no" % (self.port, device))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def percentiles(samples):
    values = numpy.array(samples) * 1e6
    return numpy.percentile(values, 50), numpy.percentile(values, 99)


def round_trips(panel, reference, count):
    ours, floor = [], []
    for _ in range(count):
        for proxy, name, out in ((panel, "StepsDone", ours), (reference, "long64_scalar", floor)):
            start = time.perf_counter()
            proxy.read_attribute(name)
            out.append(time.perf_counter() - start)
    return percentiles(ours), percentiles(floor)


# Without a database, python3-tango 9.3's client misses the server's event heartbeat and,
# about 10 s into a subscription, declares the channel dead and crashes while reconnecting:
# each subscription here lasts one run. (The client then prints a line for each event of a
# subscription it has ended; bench/tango/run filters them out.)


def event_latencies(panel, text):
    received = queue.Queue()

    def arrived(event):
        now = time.time()
        if not event.err and event.attr_value.name.lower() == "stepsdone":
            received.put(now - event.attr_value.time.totime())

    panel.Load(text)
    subscription = panel.subscribe_event("StepsDone", tango.EventType.CHANGE_EVENT, arrived)
    while not received.empty():
        received.get()  # the value read at the subscription
    panel.Start()
    while panel.state() == tango.DevState.RUNNING:
        time.sleep(0.05)
    time.sleep(0.1)
    panel.unsubscribe_event(subscription)
    latencies = []
    while not received.empty():
        latencies.append(received.get())
    return percentiles(latencies), len(latencies)


def device_wall_time(panel, text):
    ended = queue.Queue()
    panel.Load(text)
    subscription = panel.subscribe_event(
        "Outcome", tango.EventType.CHANGE_EVENT,
        lambda event: not event.err and event.attr_value.value != "none" and ended.put(
            time.perf_counter()))
    while not ended.empty():
        ended.get()
    started = time.perf_counter()
    panel.Start()
    finished = ended.get(timeout=120)
    panel.unsubscribe_event(subscription)
    report = json.loads(panel.Report)
    assert report["outcome"] == "completed", report["outcome"]
    return report["wallTime"], (finished - started) * 1000


def runner_wall_time(runner, path):
    with tempfile.TemporaryDirectory() as out:
        started = time.perf_counter()
        subprocess.run([runner, path, "--out", os.path.join(out, "maps")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        process = (time.perf_counter() - started) * 1000
        with open(os.path.join(out, "maps", "report.json")) as report:
            return json.load(report)["runner"]["wallTime"], process


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--runner", required=True)
    parser.add_argument("--examples", required=True)
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    count = 300 if options.quick else 3000
    runs = 2 if options.quick else 5

    path = os.path.join(options.examples, "full-calibration.json")
    with open(path) as source:
        text = source.read()
    ours = Server([options.server, "bench"], "bench/panel/1")
    reference = Server([TANGO_TEST, "bench"], "sys/tg_test/1")
    try:
        panel = ours.proxy
        panel.Load(text)
        (p50, p99), (f50, f99) = round_trips(panel, reference.proxy, count)
        print("StepsDone read round trip: p50 %.0f µs, p99 %.0f µs; tango-test long64_scalar "
              "read: p50 %.0f µs, p99 %.0f µs (%d reads each)" % (p50, p99, f50, f99, count))
        (e50, e99), events = event_latencies(panel, text)
        print("StepsDone event delivery: p50 %.0f µs, p99 %.0f µs (%d events of a run)"
              % (e50, e99, events))
        device, runner = [], []
        for _ in range(runs):
            device.append(device_wall_time(panel, text))
            runner.append(runner_wall_time(options.runner, path))
        run_span = numpy.median([d[0] for d in device]) / numpy.median([r[0] for r in runner])
        print("full calibration, median of %d: the device's run %.1f ms (client, Start to the "
              "Outcome event: %.1f ms), korvane-seq-run's run %.1f ms (process: %.1f ms); "
              "ratio %.3f (target at most 1.05)"
              % (runs, numpy.median([d[0] for d in device]), numpy.median([d[1] for d in device]),
                 numpy.median([r[0] for r in runner]), numpy.median([r[1] for r in runner]),
                 run_span))
    finally:
        ours.stop()
        reference.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
