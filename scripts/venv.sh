# Sourced by the scripts next to it: makes the project's virtual environment in .venv (once) and
# installs the package, built from this checkout, with the framework stand-ins and the given
# extras ("" for none, "test" for the test tools).
prepare_venv() {
    local extras=$1
    venv=.venv
    [ -x "$venv/bin/python" ] || "${PYTHON:-python3}" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --upgrade pip
    "$venv/bin/python" -m pip install --quiet ./contract
    "$venv/bin/python" -m pip install --quiet ".${extras:+[$extras]}"
}
