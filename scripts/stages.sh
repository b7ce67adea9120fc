# scripts/stages.sh: sourced by scripts/setup, scripts/main and scripts/test.
# A command runs in stages, each announced by a "==>" line. A stage that fails stops the command, and the
# last line names that stage and the exit status; Ctrl-C stops it with status 130 and says so.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
command_name=scripts/$(basename "$0")
current_stage=
stage_uses_index=
venv_python=

# stage <what it does> [index]: announce a stage; "index" marks one that fetches from the package index.
stage() {
    current_stage=$1 stage_uses_index=${2:-}
    echo "==> $current_stage"
}

# stages_done: what runs from here reports for itself, so a status other than 0 names no stage.
stages_done() { current_stage=; }

report_failure() {
    local status=$? index
    [ "$status" != 0 ] && [ -n "$current_stage" ] || return 0
    echo "$command_name: stopped with exit status $status while $current_stage" >&2
    if [ -n "$stage_uses_index" ] && [ -x "$venv_python" ] \
        && ! index=$("$venv_python" "$root/scripts/probe_index.py"); then
        echo "$command_name: the package index $index could not be reached" \
            "(check the network, a proxy or PIP_INDEX_URL)" >&2
    fi
}

report_interrupt() {
    echo "$command_name: interrupted (Ctrl-C) while ${current_stage:-finishing}" >&2
    stages_done
    exit 130
}

trap report_failure EXIT
trap report_interrupt INT

# pip <arguments>: the environment's pip, quiet. Its status is kept; of what it says, only the warning that a
# configured find-links location does not exist here is dropped. The filter ignores Ctrl-C so that it still
# passes on what pip says when it stops.
pip() {
    { "$venv_python" -m pip --disable-pip-version-check -q "$@" 2>&1 1>&3 3>&- \
        | (trap '' INT; exec sed -u "/^WARNING: Location '.*' is ignored: /d") >&2; } 3>&1
}

find_python() {
    local candidate
    for candidate in "${KERLOX_PYTHON:-}" "${HOME:-}/.pyenv/versions/3.10.13/bin/python3.10" \
        "$(command -v python3.10 || true)"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then echo "$candidate"; return; fi
    done
    echo "CPython 3.10 not found: install it (pyenv install 3.10.13) or set KERLOX_PYTHON" >&2
    return 1
}

# setup_venv <venv> <sanitize: ON or OFF> <requirements file>...: make the environment and install into it the
# pinned tools, the stand-in framework and the native modules with the test-only ones (inert until a test
# imports them). Every command installs the release build from one build tree, so none rebuilds another's.
setup_venv() {
    local venv=$1 sanitize=OFF requirements build_dir=build/release build="release build"
    if [ "$2" = ON ]; then sanitize=ON build_dir=build/sanitize build="sanitizer build (ASan + UBSan)"; fi
    shift 2

    stage "making the environment $venv"
    if [ ! -x "$venv/bin/python" ]; then
        local python
        python=$(find_python)
        "$python" -m venv "$venv"
    fi
    venv_python=$venv/bin/python

    stage "installing the pinned tools from the package index into $venv: pip, $*" index
    pip install pip==25.3
    for requirements; do pip install -r "$requirements"; done

    # From a clean build directory: files left there by an earlier or interrupted build would go in again.
    # Its build backend comes from the package index.
    stage "installing the stand-in framework (standin/) into $venv" index
    rm -rf standin/build standin/src/*.egg-info
    pip install --no-deps --force-reinstall ./standin

    stage "building the native modules into $venv: $build, with the test-only modules"
    pip install --no-deps --no-build-isolation -Cbuild-dir="$build_dir" \
        -Ccmake.define.KERLOX_SANITIZE="$sanitize" -Ccmake.define.KERLOX_TEST_MODULES=ON .
}
