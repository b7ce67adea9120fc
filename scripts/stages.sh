# scripts/stages.sh: sourced by scripts/setup, scripts/main and scripts/test, each giving its own name.
# A command runs in stages, each announced by a "==>" line. A stage that fails stops the command, and a line
# names that stage and the exit status (then, where it tells more, a last line on the environment's pip or the
# package index); Ctrl-C stops it with status 130 and says so.
set -euo pipefail
command_name=scripts/$1  # whatever link started it
current_stage=starting  # until the first stage
stage_uses_index=
stage_advice=
venv_python=
environment_lock=
exec {command_stderr}>&2  # the stderr the command was given (see report_failure)

# A Ctrl-C also ends this watcher, a child that only waits for the command to end: the kernel ends it, and
# nothing can miss that. bash itself may drop its INT trap, or cut it short and go on, so each step asks the
# watcher too. It is made before the INT trap is set and before any program runs, so that no Ctrl-C the trap
# takes comes before it: until the trap is set, a Ctrl-C ends the command as any program.
exec {ctrl_c_watch}> >(exec cat >/dev/null 2>&1 {command_stderr}>&-)
ctrl_c_watcher=$!

# ctrl_c_seen: whether a Ctrl-C has ended the watcher (gone, or ended and not yet reaped).
ctrl_c_seen() {
    local stat
    kill -0 "$ctrl_c_watcher" 2>/dev/null || return 0
    { read -r stat <"/proc/$ctrl_c_watcher/stat"; } 2>/dev/null && [[ $stat == *") Z "* ]]
}

# stop_if_interrupted: stop with status 130 if a Ctrl-C has ended the watcher.
stop_if_interrupted() {
    if ctrl_c_seen; then exit 130; fi
}

# report_interrupt: Ctrl-C stops the command with status 130, which the exit report names. bash may itself end
# the command with 130 on a Ctrl-C, even part way through this trap, so the exit report is the one place that
# says so. Inside the exit report, it lets the report finish.
report_interrupt() {
    [[ " ${FUNCNAME[*]} " == *" report_failure "* ]] || exit 130
}

# report_failure: on status 130, or any status once a Ctrl-C has ended the watcher, say that Ctrl-C stopped
# the command, and where, and end with 130. On another status other than 0 in a stage, name the stage; then what
# the stage found wrong and what to do, where it says; else, once the environment is made, say when its pip does
# not work, else which index a stage that fetches from it used and whether it answers.
report_failure() {
    local status=$? index
    # The command may end inside a redirection of stderr (a Ctrl-C in a builtin's 2>/dev/null).
    exec 2>&"$command_stderr"
    # A failure that a Ctrl-C caused may come before the watcher has ended; it is given a moment.
    if [ "$status" = 130 ] || ctrl_c_seen || { [ "$status" != 0 ] && sleep 0.05 && ctrl_c_seen; }; then
        echo "$command_name: interrupted (Ctrl-C) while ${current_stage:-finishing}" >&2
        exit 130
    fi
    [ "$status" != 0 ] && [ -n "$current_stage" ] || return 0
    echo "$command_name: stopped with exit status $status while $current_stage" >&2
    if [ -n "$stage_advice" ]; then echo "$command_name: $stage_advice" >&2; return 0; fi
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

# From here on, the exit is reported, and so is a Ctrl-C.
trap report_failure EXIT
trap report_interrupt INT

root=${BASH_SOURCE[0]%/scripts/*}  # sourced by its full path
cd "$root"

# stage <what it does> [index]: announce a stage; "index" marks one that fetches from the package index.
stage() {
    stop_if_interrupted
    current_stage=$1 stage_uses_index=${2:-} stage_advice=
    echo "==> $current_stage"
}

# stages_done: what runs from here reports for itself, so a status other than 0 names no stage.
stages_done() { stop_if_interrupted; current_stage=; }

# pip <arguments>: the environment's pip, quiet. Its status is kept; of what it says, only the warning that a
# configured find-links location does not exist here is dropped. The filter ignores Ctrl-C so that it still
# passes on what pip says when it stops.
pip() {
    stop_if_interrupted
    { "$venv_python" -m pip --disable-pip-version-check -q "$@" 2>&1 1>&3 3>&- \
        | (trap '' INT; exec sed -u "/^WARNING: Location '.*' is ignored: /d") >&2; } 3>&1
}

# python_version <python>: what the interpreter says it is, as "CPython 3.10.13"; fails where it does not run.
python_version() {
    "$1" -c 'import platform; print(platform.python_implementation(), platform.python_version())' 2>/dev/null
}

# is_wanted <version>: whether python_version said CPython 3.10.
is_wanted() { [[ $1 == "CPython 3.10."* ]]; }

# find_python: set base_python to the interpreter that environments are made from: KERLOX_PYTHON, else pyenv's
# 3.10.13, else python3.10 on the PATH. One that is not CPython 3.10 stops the command before anything is
# installed, saying what it is.
find_python() {
    local candidate version named=${KERLOX_PYTHON:-}
    base_python=
    if [ -n "$named" ]; then
        candidate=$named
        if [ ! -f "$named" ] || [ ! -x "$named" ]; then
            stage_advice="KERLOX_PYTHON names $named, which is no executable file; point it at a CPython 3.10"
            stage_advice+=" interpreter, or leave it unset"
            return 1
        fi
    else
        for candidate in "${HOME:-}/.pyenv/versions/3.10.13/bin/python3.10" "$(command -v python3.10 || true)"; do
            if [ -n "$candidate" ] && [ -x "$candidate" ]; then break; fi
            candidate=
        done
        if [ -z "$candidate" ]; then
            stage_advice="CPython 3.10 not found: install it (pyenv install 3.10.13) or set KERLOX_PYTHON"
            return 1
        fi
    fi
    if ! version=$(python_version "$candidate"); then
        stage_advice="${named:+KERLOX_PYTHON names }$candidate, which does not run; CPython 3.10 is needed"
        return 1
    fi
    if ! is_wanted "$version"; then
        stage_advice="${named:+KERLOX_PYTHON names }$candidate, which is $version; CPython 3.10 is needed: "
        if [ -n "$named" ]; then
            stage_advice+="point KERLOX_PYTHON at a 3.10 interpreter (pyenv install 3.10.13 makes one), or leave it unset"
        else
            stage_advice+="install it (pyenv install 3.10.13) or set KERLOX_PYTHON to a 3.10 interpreter"
        fi
        return 1
    fi
    base_python=$candidate
}

# pip_works <python>: whether the interpreter runs and its pip answers.
pip_works() { "$1" -m pip --version >/dev/null 2>&1; }

# check_writable <folder> <advice>...: stop unless the command can write in the folder, with the advice (its
# words joined), in which REASON becomes why the system refused.
check_writable() {
    local folder=$1 probe
    shift
    if probe=$(mktemp -p "$folder" .kerlox-write-check.XXXXXX 2>&1); then rm -f "$probe"; return; fi
    stage_advice="$*"
    stage_advice=${stage_advice//REASON/${probe##*: }}
    return 1
}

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

# make_environment <venv>: make the environment, unless it is there, made by CPython 3.10, with a working pip.
# One made by another interpreter, or without pip (a set-up stopped while making it or while pip upgraded
# itself), is made again; a folder that is no environment is only added to, never cleared.
make_environment() {
    local venv=$1 made_by
    if made_by=$(python_version "$venv/bin/python") && is_wanted "$made_by" && pip_works "$venv/bin/python"; then
        return
    fi
    find_python
    if [ -e "$venv/pyvenv.cfg" ]; then
        if [ -n "$made_by" ] && ! is_wanted "$made_by"; then
            echo "$command_name: $venv was made by $made_by, not CPython 3.10; making it again" >&2
        else
            echo "$command_name: $venv is incomplete (no working pip, as after a set-up that was stopped);" \
                "making it again" >&2
        fi
        "$base_python" -m venv --clear "$venv"
    else
        "$base_python" -m venv "$venv"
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
    check_writable . "the project's folder $root cannot be written to (REASON), and the commands build there:" \
        "clone the project into a folder you can write to, and run the command from there"
    check_writable "$(dirname "$venv")" "$venv cannot be made there (REASON): point KERLOX_VENV at a folder you" \
        "can write to"
    # A named interpreter is checked before anything, even where no environment is to be made with it.
    if [ -n "${KERLOX_PYTHON:-}" ]; then find_python; fi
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
