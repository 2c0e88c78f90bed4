#!/usr/bin/python3
"""Checks docs/korvane-seq-run.schema.json: it is a valid JSON Schema, every shipped example
and the effective description that its report.json records meet it (and that description
runs again), and on a table of descriptions the schema and the runner (--dry-run) agree.

Usage: check_description_schema.py SCHEMA EXAMPLES_DIR RUNNER
"""
import json
import pathlib
import subprocess
import sys
import tempfile

import jsonschema

OFFSET = {"kind": "offset", "id": "dark", "length": 2}
OFFSET_MAP = {"kind": "processingImage", "process": "offsetMap", "inputs": ["dark"]}


def with_steps(*steps, **top):
    return dict(top, steps=list(steps))


# (what, description, meets the schema and runs)
CASES = [
    ("defaults only", with_steps({"kind": "null"}), True),
    ("every top key", with_steps({"kind": "offset"}, name="n", width=8, height=4, seed=0,
                                 length=2, restartable=True,
                                 panel={"readoutTime": 1, "deadPixels": 0, "hotPixels": 0},
                                 generator={"settleTime": 0, "dose": 0.5}), True),
    ("counted list, rounds", with_steps({"kind": "listAll", "lengths": [1, 2],
                                         "steps": [{"kind": "null"}]}), True),
    ("time grid and dose", with_steps({"kind": "dose", "doses": [1.5], "steps": [
        {"kind": "timeGrid", "intervals": [5], "immediateStart": True,
         "steps": [{"kind": "xray", "prepareDelay": 2}]}]}), True),
    ("waits and delayed steps", with_steps({"kind": "tempo", "seconds": 0},
                                           {"kind": "delayedTempo", "delay": -1},
                                           {"kind": "delayedDummy", "maximumDelayTime": 1,
                                            "delay": 2}), True),
    ("processing", with_steps(OFFSET, OFFSET_MAP, {"kind": "processing", "process": "mark"}),
     True),
    ("no steps key", {"name": "x"}, False),
    ("empty steps", with_steps(), False),
    ("unknown top key", with_steps({"kind": "null"}, colour="red"), False),
    ("unknown kind", with_steps({"kind": "flat"}), False),
    ("missing kind", with_steps({"length": 1}), False),
    ("key of another kind", with_steps({"kind": "offset", "seconds": 1}), False),
    ("length 0", with_steps({"kind": "offset", "length": 0}), False),
    ("length not an integer", with_steps({"kind": "offset", "length": 1.5}), False),
    ("length too large", with_steps({"kind": "null", "length": 100001}), False),
    ("length and lengths", with_steps({"kind": "listAll", "length": 1, "lengths": [1],
                                       "steps": [{"kind": "null"}]}), False),
    ("a count 0", with_steps({"kind": "listAll", "lengths": [2, 0],
                                  "steps": [{"kind": "null"}]}), False),
    ("composite without steps", with_steps({"kind": "list"}), False),
    ("composite with empty steps", with_steps({"kind": "list", "steps": []}), False),
    ("time grid without intervals", with_steps({"kind": "timeGrid", "steps": [{"kind": "xray"}]}),
     False),
    ("interval 0", with_steps({"kind": "timeGrid", "intervals": [0],
                               "steps": [{"kind": "xray"}]}), False),
    ("dose 0", with_steps({"kind": "dose", "doses": [0], "steps": [{"kind": "xray"}]}), False),
    ("process of the other kind", with_steps(OFFSET, {"kind": "processing",
                                                      "process": "offsetMap"}), False),
    ("processingImage without inputs", with_steps({"kind": "processingImage",
                                                   "process": "offsetMap"}), False),
    ("id with a space", with_steps({"kind": "offset", "id": "a b"}), False),
    ("panel key unknown", with_steps({"kind": "null"}, panel={"gamma": 1}), False),
    ("sensitivity 0", with_steps({"kind": "null"}, panel={"sensitivity": 0}), False),
    ("width 0", with_steps({"kind": "null"}, width=0), False),
    ("settle time negative", with_steps({"kind": "null"}, generator={"settleTime": -1}), False),
    # Integers written with a fraction (1.0) are integers to the schema and to the runner.
    ("length 2.0", with_steps({"kind": "null", "length": 2.0}), True),
    ("width 32.0, seed 0.0", with_steps({"kind": "null"}, width=32.0, seed=0.0), True),
    ("seed 2^63 - 1", with_steps({"kind": "null"}, seed=9223372036854775807), True),
    ("seed 2^63", with_steps({"kind": "null"}, seed=9223372036854775808), False),
    ("seed 9.3e18", with_steps({"kind": "null"}, seed=9.3e18), False),
    ("length 1e5 as a float", with_steps({"kind": "null", "length": 1e5}), True),
    ("length 1e5 + 1 as a float", with_steps({"kind": "null", "length": 100001.0}), False),
    ("tempo seconds -0.0", with_steps({"kind": "tempo", "seconds": -0.0}), True),
    # A name's length counts characters.
    ("name of 200 characters, 600 bytes", with_steps({"kind": "null"}, name="€" * 200), True),
    ("name of 201 characters", with_steps({"kind": "null"}, name="€" * 201), False),
    # Doses are floats for the library: the smallest normal float and above.
    ("dose 1.2e-38", with_steps({"kind": "dose", "doses": [1.2e-38],
                                 "steps": [{"kind": "xray"}]}), True),
    ("dose 1e-50", with_steps({"kind": "dose", "doses": [1e-50], "steps": [{"kind": "xray"}]}),
     False),
    ("generator dose 1e-40", with_steps({"kind": "xray"}, generator={"dose": 1e-40}), False),
]

# Texts as written, for what a dictionary cannot hold: exponents, numbers beyond a double.
RAW_CASES = [
    ("length 1e2", '{"steps": [{"kind": "null", "length": 1e2}]}', True),
    ("width 6.4E1", '{"width": 6.4E1, "steps": [{"kind": "null"}]}', True),
    ("length 1e400", '{"steps": [{"kind": "null", "length": 1e400}]}', False),
    ("doses [1e309]", '{"steps": [{"kind": "dose", "doses": [1e309], "steps": '
                      '[{"kind": "xray"}]}]}', False),
    ("length 1.5e0", '{"steps": [{"kind": "null", "length": 1.5e0}]}', False),
]


def runner_accepts(runner, description):
    with tempfile.NamedTemporaryFile("w", suffix=".json", encoding="utf-8") as file:
        if isinstance(description, str):
            file.write(description)
        else:
            json.dump(description, file, ensure_ascii=False)
        file.flush()
        result = subprocess.run([runner, file.name, "--dry-run"], capture_output=True,
                                text=True, timeout=120)
    if result.returncode not in (0, 2):
        raise RuntimeError(f"--dry-run ended with {result.returncode}: {result.stderr}")
    return result.returncode == 0


def main():
    schema_path, examples_dir, runner = sys.argv[1:4]
    schema = json.loads(pathlib.Path(schema_path).read_text(encoding="utf-8"))
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    faults = []

    examples = sorted(pathlib.Path(examples_dir).glob("*.json"))
    if not examples:
        faults.append(f"no examples in {examples_dir}")
    for example in examples:
        for error in validator.iter_errors(json.loads(example.read_text(encoding="utf-8"))):
            faults.append(f"{example.name}: {error.json_path}: {error.message}")

    # The description as the runner ran it, every default filled in, meets the schema too.
    for example in examples:
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([runner, str(example), "--out", out, "--width", "16", "--height",
                            "16"], capture_output=True, timeout=300, check=True)
            report = json.loads(pathlib.Path(out, "report.json").read_text(encoding="utf-8"))
        for error in validator.iter_errors(report["description"]["effective"]):
            faults.append(f"{example.name}, effective: {error.json_path}: {error.message}")
        # ... and runs again as it stands.
        if not runner_accepts(runner, report["description"]["effective"]):
            faults.append(f"{example.name}, effective: refused by the runner")

    for what, description, valid in CASES + RAW_CASES:
        document = json.loads(description) if isinstance(description, str) else description
        schema_says = validator.is_valid(document)
        runner_says = runner_accepts(runner, description)
        if schema_says != valid or runner_says != valid:
            faults.append(f"{what}: expected {'valid' if valid else 'refused'}, the schema says "
                          f"{schema_says}, the runner says {runner_says}")

    for fault in faults:
        print(fault)
    print(f"{len(examples)} examples, {len(CASES) + len(RAW_CASES)} cases, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
