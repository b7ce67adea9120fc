# scripts/stages.sh: sourced by scripts/setup, scripts/main and scripts/test.
# A command runs in stages, each announced by a "==>" line. A stage that fails stops the command, and a line
# names that stage and the exit status (then, where it tells more, a last line on the environment's pip or the
# package index); Ctrl-C stops it with status 130 and says so.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
command_name=scripts/$(basename "$(readlink -f "$0")")
current_stage=
stage_uses_index=
venv_python=
environment_lock=

# stage <what it does> [index]: announce a stage; "index" marks one that fetches from the package index.
stage() {
    current_stage=$1 stage_uses_index=${2:-}
    echo "==> $current_stage"
}

# stages_done: what runs from here reports for itself, so a status other than 0 names no stage.
stages_done() { current_stage=; }

# report_failure: on a status other than 0 in a stage, name the stage; then, once the environment is made, say
# when its pip does not work, else which index a stage that fetches from it used and whether it answers.
report_failure() {
    local status=$? index
    [ "$status" != 0 ] && [ -n "$current_stage" ] || return 0
    echo "$command_name: stopped with exit status $status while $current_stage" >&2
    [ -n "$venv_python" ] || return 0
    if ! pip_works "$venv_python"; then
        echo "$command_name: ${venv_python%/bin/python} has no working pip; the next command makes it again" >&2
    elif [ -n "$stage_uses_index" ]; then
        if index=$("$venv_python" "$root/scripts/probe_index.py"); then
            echo "$command_name: pip was told to use $index, which answers" >&2
        else
            echo "$command_name: pip was told to use $index, which could not be reached" \
                "(check the network or a proxy)" >&2
        fi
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

# pip_works <python>: whether the interpreter runs and its pip answers.
pip_works() { "$1" -m pip --version >/dev/null 2>&1; }

# lock_environment <venv>: hold the environment for this command, after waiting for any other command at work
# on it. The lock is a file beside the environment, which it outlives; the kernel releases it when its holder
# ends, however it ends. A command works on one environment at a time: locking one releases the last.
lock_environment() {
    if [ -n "$environment_lock" ]; then exec {environment_lock}>&-; fi
    exec {environment_lock}>"${1%/}.lock"
    flock -n "$environment_lock" && return
    echo "$command_name: another command is at work on $1; waiting for it to finish" >&2
    flock "$environment_lock"
}

# make_environment <venv>: make the environment, unless it is there with a working pip. One without (a set-up
# stopped while making it or while pip upgraded itself) is made again; a folder that is no environment is
# only added to, never cleared.
make_environment() {
    local venv=$1 python
    if pip_works "$venv/bin/python"; then return; fi
    python=$(find_python)
    if [ -e "$venv/pyvenv.cfg" ]; then
        echo "$command_name: $venv is incomplete (no working pip, as after a set-up that was stopped);" \
            "making it again" >&2
        "$python" -m venv --clear "$venv"
    else
        "$python" -m venv "$venv"
    fi
}

# setup_venv <venv> <sanitize: ON or OFF> <requirements file>...: make the environment and install into it the
# pinned tools, the stand-in framework and the native modules with the test-only ones (inert until a test
# imports them). Every command installs the release build from one build tree, so none rebuilds another's.
setup_venv() {
    local venv=$1 sanitize=OFF requirements build_dir=build/release build
    if [ "$2" = ON ]; then sanitize=ON build_dir=build/sanitize; fi
    build=$(build_name "$sanitize")
    shift 2

    stage "making the environment $venv"
    venv_python=
    lock_environment "$venv"
    make_environment "$venv"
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

# build_name <sanitize: ON or OFF>: the build, as the commands name it.
build_name() {
    if [ "$1" = ON ]; then echo "sanitizer build (ASan + UBSan)"; else echo "release build"; fi
}
