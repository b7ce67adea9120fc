"""The guide to writing a migration (example/garage/README.md) runs as written: its files go into a copy of the
application, each of its scripts prints what the guide shows, and its backward data function undoes what the
forward one did from any migration a run starts at."""
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

APP = Path(__file__).parents[1] / "example" / "garage"
GUIDE = (APP / "README.md").read_text()
# A python block opens with a comment naming its file in the copy; a text block shows what the script before
# it prints.
BLOCKS = re.findall(r"^```(python|text)\n(.*?)^```$", GUIDE, flags=re.MULTILINE | re.DOTALL)
FILES = {re.match(r"# ([\w/]+\.py)", text)[1]: text for language, text in BLOCKS if language == "python"}
PRINTS = {}
for (language, text), (next_language, shown) in zip(BLOCKS, BLOCKS[1:]):
    if (language, next_language) == ("python", "text"):
        PRINTS[re.match(r"# ([\w/]+\.py)", text)[1]] = shown

NO_GARAGE_CLASS = "LookupError: No model is registered for class 'Garage'"

# From each migration down to each lower one, in a run of its own: the newest version of the garage stored at
# 1, or what stopped the run and whether the lakehouse is as it was.
EVERY_WAY_BACK = """
import copy, json, sys
sys.path.insert(0, sys.argv[1])
from kerlox_data.lakehouse import LAKEHOUSE, reset_lakehouse
from migrate import migrate

outcomes = {}
for start in range(1, 5):
    for target in range(start):
        reset_lakehouse()
        migrate(1).get_model("Garage")(name="North").save()
        migrate(start)
        before = copy.deepcopy(LAKEHOUSE.state)
        try:
            migrate(target)
            [newest] = [v.values for v in LAKEHOUSE.state.tables["Garage"].versions if v.is_latest]
            outcomes[f"{start} {target}"] = newest["name"]
        except Exception as error:
            outcomes[f"{start} {target}"] = [f"{type(error).__name__}: {error}", LAKEHOUSE.state == before]
print(json.dumps(outcomes))
"""


@pytest.fixture(scope="module")
def guide_app(tmp_path_factory):
    """A copy of the application with the guide's files in it."""
    app = tmp_path_factory.mktemp("garage")
    shutil.copytree(APP, app, dirs_exist_ok=True)
    for name, text in FILES.items():
        (app / name).parent.mkdir(parents=True, exist_ok=True)
        (app / name).write_text(text)
    return app


def run(*command):
    done = subprocess.run([sys.executable, *map(str, command)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_every_file_of_the_guide_is_a_migration_or_a_script_shown_with_what_it_prints():
    assert PRINTS and set(FILES) - set(PRINTS) == {name for name in FILES if "/migrations/" in f"/{name}"}


@pytest.mark.parametrize("script", PRINTS)
def test_each_script_of_the_guide_prints_what_the_guide_shows(guide_app, script):
    assert run(guide_app / script) == PRINTS[script]


def test_the_backward_data_function_undoes_the_forward_one_from_any_migration(guide_app):
    outcomes = json.loads(run("-c", EVERY_WAY_BACK, guide_app).splitlines()[-1])
    # Only a run from 3 straight to 0 has no class for it, as the guide says: it stops and changes nothing, and the
    # message goes on to say how a class gets its model.
    error, unchanged = outcomes.pop("3 0")
    assert error.startswith(f"{NO_GARAGE_CLASS}: a migration run gives a class its model") and unchanged
    assert NO_GARAGE_CLASS in GUIDE
    assert outcomes == {f"{start} {target}": "Garage North" if target >= 3 else "North"
                        for start in range(1, 5) for target in range(start) if (start, target) != (3, 0)}
