# Sourced by a developer's shell: `prepare_venv test` makes .venv with the package built from this
# checkout, the framework stand-ins and every tool the test command uses; `prepare_venv ""` with
# the package alone. The work is done by scripts/project.py, which the README's commands use too.
prepare_venv() {
    venv=.venv
    "${PYTHON:-python3}" scripts/project.py setup ${1:+test dev}
}
