"""scripts/main: the build it installs is the test command's, and its hint to run the job again works anywhere."""
import re
import subprocess


def native_builds(workspace):
    return [line for line in workspace.pip_calls() if "-Cbuild-dir" in line]


def test_main_and_test_install_one_release_build_with_the_test_only_modules(workspace):
    assert workspace.run("main").returncode == 0
    [main_build] = native_builds(workspace)
    assert workspace.run("test", pytest={".venv": 0}, env={"KERLOX_SKIP_SANITIZE": "1"}).returncode == 0
    # The same build tree and settings: the test command builds only what changed since the main job.
    assert native_builds(workspace) == [main_build, main_build]
    assert "-Ccmake.define.KERLOX_TEST_MODULES=ON" in main_build.split()


def test_the_hint_to_run_the_job_again_works_from_any_directory(workspace, tmp_path_factory):
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    done = workspace.run("main", cwd=elsewhere)
    assert done.returncode == 0, done.stderr
    [hint] = re.findall(r"(?i)to run (?:it|the job) again without reinstalling[^:]*: (.+?)\)?$", done.stdout,
                        re.MULTILINE)
    again = subprocess.run(hint, shell=True, cwd=tmp_path_factory.mktemp("another"), env=workspace.environment(),
                           capture_output=True, text=True)
    assert (again.returncode, again.stdout) == (0, "the job ran\n"), again.stderr
