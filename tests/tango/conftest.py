# SPDX-License-Identifier: MIT
# Fixtures of the tango tests: servers started on free loopback ports without a database,
# stopped by the test that started them (also when it fails), and helpers that wait for
# change events.
import json
import os
import numbers
import queue
import signal
import socket
import subprocess
import tempfile
import time

import pytest
import tango

SERVER = os.environ.get("KORVANE_TANGO_SERVER", "korvane-seq-tango")
FAULTY_SERVER = os.environ.get("KORVANE_TANGO_FAULTY_SERVER", "korvane-seq-tango-faulty")
EXAMPLES = os.environ.get("KORVANE_EXAMPLES", "examples/sequences")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def example(name, **changes):
    """The text of an example description, with top-level values changed."""
    with open(os.path.join(EXAMPLES, name)) as source:
        description = json.load(source)
    description.update(changes)
    return json.dumps(description)



# A command that waits for a run to end (Init in a run) can take longer than the client's
# default 3 s in a sanitizer build on a loaded machine with two cores.
def patient(proxy):
    proxy.set_timeout_millis(30000)
    return proxy

class Server:
    """A korvane-seq-tango process serving `devices` on 127.0.0.1:`port`."""

    def __init__(self, devices, port=None, executable=SERVER, instance="test", file=None):
        """Without `file` the devices are named by -dlist; with it, a file database names
        them and holds their properties."""
        self.devices = devices
        self.port = port or free_port()
        self.instance = instance
        self.log = tempfile.TemporaryFile()
        where = ["-file=%s" % file] if file else ["-nodb", "-dlist", ",".join(devices)]
        self.process = subprocess.Popen(
            [executable, instance] + where + ["-ORBendPoint", "giop:tcp:127.0.0.1:%d" % self.port],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.wait_ready()

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def wait_ready(self, timeout=15):
        deadline = time.monotonic() + timeout
        while "Ready to accept request" not in self.output():
            if self.process.poll() is not None:
                raise RuntimeError("the server ended at start:\n" + self.output())
            if time.monotonic() > deadline:
                raise RuntimeError("the server did not start:\n" + self.output())
            time.sleep(0.02)

    def name(self, device):
        return "tango://127.0.0.1:%d/%s#dbase=no" % (self.port, device)

    def proxy(self, device=None):
        return patient(tango.DeviceProxy(self.name(device or self.devices[0])))

    def admin(self):
        return patient(tango.DeviceProxy(self.name("dserver/%s/%s" % (
            os.path.basename(self.process.args[0]), self.instance))))

    def stop(self):
        """Ends the server with SIGTERM; returns its output when it did not exit with 0 (a
        sanitizer's report, say), else None."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        failure = None
        if self.process.returncode != 0:
            failure = "exit status %d:\n%s" % (self.process.returncode, self.output())
        self.log.close()
        return failure


@pytest.fixture
def servers():
    """Starts servers: servers(["a/b/c"], ...); each is stopped after the test."""
    started = []

    def start(devices, **options):
        server = Server(devices, **options)
        started.append(server)
        return server

    yield start
    failures = [failure for failure in (server.stop() for server in started) if failure]
    if failures:
        pytest.fail("a server did not end cleanly: " + "\n".join(failures))


@pytest.fixture
def device(servers):
    return servers(["test/panel/1"]).proxy()



def reached(seen, wanted):
    """Whether an event's value is the one waited for: equal, or for counts at least it."""
    if isinstance(wanted, numbers.Integral) and not isinstance(wanted, bool):
        return isinstance(seen, numbers.Integral) and seen >= wanted
    return seen == wanted

class Events:
    """Change events of a device's attributes, in a queue."""

    def __init__(self, proxy, names=("State", "StepsDone", "Outcome")):
        self.proxy = proxy
        self.queue = queue.Queue()
        self.ids = [proxy.subscribe_event(name, tango.EventType.CHANGE_EVENT, self.queue.put)
                    for name in names]

    def until(self, name, value, timeout=30):
        """The values of the events received until `name` had `value` (a count: at least
        `value`, since the device samples it and may pass a value by); fails on a time-out."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                event = self.queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                pytest.fail("no %s event with %r within %s s; seen %r" % (name, value, timeout,
                                                                         seen))
            if event.err:
                continue
            seen.append((event.attr_value.name.lower(), event.attr_value.value))
            if seen[-1][0] == name.lower() and reached(seen[-1][1], value):
                return seen

    def close(self):
        for event_id in self.ids:
            try:
                self.proxy.unsubscribe_event(event_id)
            except tango.DevFailed:
                pass  # the server has gone already


@pytest.fixture
def events():
    opened = []

    def subscribe(proxy, *names):
        watched = Events(proxy, *([names] if names else []))
        opened.append(watched)
        return watched

    yield subscribe
    for watched in opened:
        watched.close()


def wait_state(proxy, state, timeout=10):
    deadline = time.monotonic() + timeout
    while proxy.state() != state:
        if time.monotonic() > deadline:
            pytest.fail("the device stayed %s, not %s: %s" % (proxy.state(), state,
                                                             proxy.status()))
        time.sleep(0.01)
