"""The main job runs a whole migration of the example application."""
import subprocess
import sys
from pathlib import Path

MAIN = Path(__file__).parents[1] / "example" / "main.py"


def test_main_job_migrates_forward_back_and_forward_again():
    done = subprocess.run([sys.executable, str(MAIN)], capture_output=True, text=True, check=True)
    lines = done.stdout.splitlines()
    assert "  garage 'North', capacity 2" in lines
    backward = lines.index("Back to the first migration:")
    assert lines[backward + 1].split() == ["backward", "APP", "0002_garage_capacity.py"]
    assert lines[-1].split() == ["class", "Garage:", "capacity,", "name"]
