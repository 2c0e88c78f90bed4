#!/usr/bin/python3
"""Checks docs/korvane-seq-run-report.schema.json: it is a valid JSON Schema, the report.json
of runs that end in every way (completed, stopped, cancelled, an output not written, earlier
outputs replaced) meets it, and reports with a fault put in do not.

Usage: check_report_schema.py SCHEMA EXAMPLES_DIR RUNNER
"""
import copy
import json
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

import jsonschema

SMALL = ["--width", "16", "--height", "16"]

EVERY_KIND = {"name": "every kind", "generator": {"settleTime": 5}, "steps": [
    {"kind": "null", "length": 2},
    {"kind": "listAll", "lengths": [1, 2], "steps": [{"kind": "dummy"}]},
    {"kind": "timeGrid", "intervals": [10, 10], "immediateStart": True, "steps": [
        {"kind": "xray", "id": "bright", "prepareDelay": 2},
        {"kind": "processing", "process": "mark"}]},
    {"kind": "dose", "doses": [5, 10], "steps": [
        {"kind": "xray", "id": "more"},
        {"kind": "processingImage", "process": "gainPoint", "inputs": ["more"]}]},
    {"kind": "delayedTempo", "seconds": 1, "delay": 1},
    {"kind": "processing", "process": "gainMap"},
    {"kind": "processing", "process": "defectMap"}]}
STOP = {"steps": [{"kind": "processing", "process": "stop"}, {"kind": "null"}]}
WAIT = {"steps": [{"kind": "tempo", "seconds": 3600}]}


def run(runner, description, out, *extra, signals=()):
    """Runs the runner into `out`, sending it `signals` once it runs, and returns its exit
    code and report."""
    with tempfile.NamedTemporaryFile("w", suffix=".json") as file:
        if isinstance(description, dict):
            json.dump(description, file)
            file.flush()
            description = file.name
        command = [runner, str(description), "--out", str(out), *SMALL, *extra]
        if signals:
            process = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, text=True)
            # The first progress line shows the control thread watching the wait.
            process.stderr.readline()
            for sent in signals:
                time.sleep(0.2)
                process.send_signal(sent)
            process.communicate(timeout=60)
            code = process.returncode
        else:
            code = subprocess.run(command, capture_output=True, timeout=300).returncode
    return code, json.loads(pathlib.Path(out, "report.json").read_text(encoding="utf-8"))


def reports(runner, examples_dir, scratch):
    """(what, expected exit code, report) of runs that end in every way."""
    examples = pathlib.Path(examples_dir)
    out = pathlib.Path(scratch, "out")
    yield ("full calibration", 0, *run(runner, examples / "full-calibration.json", out))
    # An earlier run's maps replaced, one of them blocked by a folder in its place.
    (out / "offset-map.png").unlink()
    (out / "offset-map.png").mkdir()
    yield ("offset calibration over it, --force", 4,
           *run(runner, examples / "offset-calibration.json", out, "--force"))
    yield ("every kind", 0, *run(runner, EVERY_KIND, pathlib.Path(scratch, "every")))
    yield ("stopped", 1, *run(runner, STOP, pathlib.Path(scratch, "stop")))
    yield ("cancelled", 130,
           *run(runner, WAIT, pathlib.Path(scratch, "wait"), signals=[signal.SIGINT]))
    yield ("paused, continued, paused and cancelled", 130,
           *run(runner, WAIT, pathlib.Path(scratch, "paused"),
                signals=[signal.SIGUSR1, signal.SIGUSR2, signal.SIGUSR1, signal.SIGINT]))


def faulty(report):
    """Copies of `report`, each with one fault the schema must find."""
    def changed(change):
        copy_ = copy.deepcopy(report)
        change(copy_)
        return copy_
    yield "another schema version", changed(lambda r: r.update(schemaVersion=3))
    yield "no outputs.written", changed(lambda r: r["outputs"].pop("written"))
    yield "an unknown outcome", changed(lambda r: r["result"].update(outcome="fine"))
    yield "a key of its own", changed(lambda r: r.update(colour="red"))
    yield "a run without its step", changed(lambda r: r["runs"][0].pop("step"))
    yield "a pause without its length", changed(
        lambda r: r.update(pauses=[{"at": 1, "by": "SIGUSR1", "continued": True}]))


def main():
    schema_path, examples_dir, runner = sys.argv[1:4]
    schema = json.loads(pathlib.Path(schema_path).read_text(encoding="utf-8"))
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    faults = []
    checked = 0
    with tempfile.TemporaryDirectory() as scratch:
        for what, expected, code, report in reports(runner, examples_dir, scratch):
            checked += 1
            if code != expected or report["result"]["exitCode"] != code:
                faults.append(f"{what}: exit code {code}, report {report['result']['exitCode']},"
                              f" expected {expected}")
            for error in validator.iter_errors(report):
                faults.append(f"{what}: {error.json_path}: {error.message}")
            if what == "full calibration":
                for fault, copy_ in faulty(report):
                    if validator.is_valid(copy_):
                        faults.append(f"a report with {fault} meets the schema")
    for fault in faults:
        print(fault)
    print(f"{checked} reports, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
