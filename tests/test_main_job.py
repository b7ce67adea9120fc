"""The main job runs a whole migration of the example application and shows what is stored after each step."""
import re
import subprocess
import sys
from pathlib import Path

MAIN = Path(__file__).parents[1] / "example" / "main.py"

# Each step's announcement, then lines its block must hold: what ran, the Garage class and the stored garage.
STEPS = [
    ("1. Forward to the first migration", ["forward CORE 0001_initial.py", "forward APP 0001_initial.py",
                                           "class Garage: name", "no garage stored"]),
    ("2. Store a garage", ["class Garage: name", "garage 'North': name='North'"]),
    ("3. Forward to the latest", ["forward APP 0002_garage_capacity.py", "class Garage: name, capacity",
                                  "garage 'North': name='North', capacity=2"]),
    ("4. Back to the first migration", ["backward APP 0002_garage_capacity.py", "class Garage: name",
                                        "garage 'North': name='North'"]),
    ("5. Forward again, on the asynchronous road", ["forward APP 0002_garage_capacity.py",
                                                   "class Garage: name, capacity",
                                                   "garage 'North': name='North', capacity=2"]),
]


def test_main_job_shows_the_stored_garage_after_each_step():
    done = subprocess.run([sys.executable, str(MAIN)], capture_output=True, text=True, check=True)
    header, *steps = re.split(r"^(?=\d+\. )", done.stdout, flags=re.MULTILINE)
    shown = []
    for block in steps:
        announced, *lines = block.splitlines()
        shown.append((announced, [" ".join(line.split()) for line in lines]))
    assert len(shown) == len(STEPS)
    for (announced, lines), (announcement, expected) in zip(shown, STEPS):
        assert announced.startswith(announcement)
        assert [line for line in expected if line not in lines] == [], announced

    # The class schemas listed first are the classes that the latest migration leaves stored.
    schemas = re.findall(r"^  (\w+) \(USER\): (.*)$", header, flags=re.MULTILINE)
    assert schemas and [f"class {name}: {fields}" for name, fields in schemas] == [
        line for line in shown[-1][1] if line.startswith("class ")]
