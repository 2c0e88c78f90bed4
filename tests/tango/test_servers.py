# SPDX-License-Identifier: MIT
# Several panels at once, and servers that end: two servers (one with two devices) driven
# concurrently from one client; a client that disappears mid-run; SIGTERM and the admin
# device's Kill end a run under way within 2 s, and a new server on the same port serves.
import json
import os
import signal
import subprocess
import sys
import time

import numpy
import pytest
import tango

from conftest import EXAMPLES, example, wait_state

DevState = tango.DevState


def test_two_servers_three_panels_at_once(servers, events):
    first = servers(["lab/panel/1", "lab/panel/2"])
    second = servers(["lab/panel/3"])
    panels = [first.proxy("lab/panel/1"), first.proxy("lab/panel/2"), second.proxy()]
    sizes = [(48, 32), (40, 24), (32, 16)]
    watched = []
    for seed, (panel, (width, height)) in enumerate(zip(panels, sizes), start=1):
        panel.Load(example("full-calibration.json", width=width, height=height, seed=seed))
        watched.append(events(panel, "Outcome"))
    for panel in panels:
        panel.Start()
    for panel in panels:
        assert panel.state() == DevState.RUNNING
    for watch in watched:
        watch.until("Outcome", "completed")
    maps = []
    for panel, (width, height) in zip(panels, sizes):
        assert panel.state() == DevState.ON
        offset = panel.OffsetMap
        assert offset.shape == (height, width)
        assert json.loads(panel.Report)["device"].lower() == panel.dev_name().lower()
        maps.append(offset)
    # Each panel's own map: different sizes and seeds give different maps.
    assert not numpy.array_equal(maps[0][:16, :32], maps[2])


def test_properties_from_a_file_database(servers, tmp_path):
    database = tmp_path / "panels.db"
    database.write_text(
        'korvane-seq-tango/test/DEVICE/KorvaneSequence: "lab/panel/1", "lab/panel/2"\n'
        "lab/panel/1->Width: 32\nlab/panel/1->Height: 16\nlab/panel/1->Seed: 7\n")
    server = servers(["lab/panel/1", "lab/panel/2"], file=str(database))
    shapes = []
    for name in server.devices:
        panel = server.proxy(name)
        panel.Load(example("offset-calibration.json"))
        panel.Start()
        wait_state(panel, DevState.ON)
        shapes.append(panel.OffsetMap.shape)
        assert json.loads(panel.Report)["description"]["seed"] == (7 if name.endswith("1") else 1)
    assert shapes == [(16, 32), (64, 64)]  # the second keeps the description's size


CLIENT = """
import sys, time, tango
device = tango.DeviceProxy(sys.argv[1])
device.subscribe_event("StepsDone", tango.EventType.CHANGE_EVENT, lambda event: None)
device.Load(sys.argv[2])
device.Start()
print("started", flush=True)
time.sleep(60)
"""


def test_a_client_that_disappears_leaves_the_run_going(servers):
    server = servers(["lab/panel/1"])
    client = subprocess.Popen(
        [sys.executable, "-c", CLIENT, server.name("lab/panel/1"),
         example("full-calibration.json")], stdout=subprocess.PIPE)
    try:
        assert client.stdout.readline().strip() == b"started"
    finally:
        client.kill()
        client.wait()
    device = server.proxy()
    assert device.state() == DevState.RUNNING
    wait_state(device, DevState.ON, timeout=20)
    assert device.Outcome == "completed"
    device.Start()  # and the device serves the next client
    assert device.state() == DevState.RUNNING


def kill(server, how):
    if how == "Kill":
        server.admin().Kill()
    else:
        server.process.send_signal(getattr(signal, how))


@pytest.mark.parametrize("how", ["SIGTERM", "SIGINT", "Kill"])
def test_a_server_stopped_mid_run_exits_within_two_seconds(servers, how):
    server = servers(["lab/panel/1"])
    device = server.proxy()
    device.Load(example("full-calibration.json"))
    device.Start()
    while device.StepsDone < 5:
        time.sleep(0.01)
    asked = time.monotonic()
    kill(server, how)
    server.process.wait(timeout=10)
    assert time.monotonic() - asked < 2.0
    assert server.process.returncode == 0, server.output()

    again = servers(["lab/panel/1"], port=server.port)
    device = again.proxy()
    assert device.state() == DevState.ON
    device.Load(example("offset-calibration.json"))
    device.Start()
    wait_state(device, DevState.ON)
    assert device.Outcome == "completed"


def test_the_guides_two_panel_script(servers):
    server = servers(["lab/panel/1", "lab/panel/2"])
    script = os.path.join(os.path.dirname(EXAMPLES), "tango", "two_panels.py")
    done = subprocess.run(
        [sys.executable, script, str(server.port),
         os.path.join(EXAMPLES, "offset-calibration.json")],
        capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 2 and all(" completed offset mean " in line for line in lines), lines
