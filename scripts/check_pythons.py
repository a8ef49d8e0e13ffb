"""Runs the suite on the newest CPythons: 3.14 and 3.15 from Debian unstable, release and debug
builds, and the free-threaded 3.13 built with pyenv, each in its own virtual environment.

`python3 scripts/check_pythons.py` (as root: it runs debootstrap and chroot), or `run(root)` from
the full check. What it makes lies outside the checkout, in $VEMO_PLATFORM_CACHE
(/var/cache/vemo-actor-openai by default) and pyenv's versions, and is reused by later runs: an
unstable root, made once with the Python packages and a compiler, where a copy of the checkout is
built and tested with `chroot`; and pyenv's 3.13.5t, built from Debian's source tarball of that
release, because the package index and Debian's archive are all a CI machine may reach. A thing
half made by an interrupted run has no completion mark (or fails its own check) and is made
again from scratch.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from pathlib import Path

CACHE = Path(os.environ.get("VEMO_PLATFORM_CACHE", "/var/cache/vemo-actor-openai"))
CHROOT_VERSIONS = ("3.14", "3.15")
UNSTABLE_PACKAGES = (
    *(
        f"python{version}{part}"
        for version in CHROOT_VERSIONS
        for part in ("", "-venv", "-dev", "-dbg")
    ),
    "g++",
    "cmake",
    "ninja-build",
    "ca-certificates",
)
FREE_THREADED = "3.13.5t"
# Debian's source package of the same release; its upstream tarball is the one pyenv expects.
FREE_THREADED_SOURCE = ("trixie", "python3.13", "3.13.5")
# What building CPython with the modules the suite and its dependencies use needs.
CPYTHON_BUILD_PACKAGES = (
    "build-essential",
    "pkg-config",
    *("libssl-dev", "libffi-dev", "zlib1g-dev", "libbz2-dev", "liblzma-dev"),
    *("libsqlite3-dev", "libreadline-dev", "libncurses-dev", "uuid-dev"),
)
# What installing the package is made from: a change to any of these means a new build.
BUILD_INPUTS = ("pyproject.toml", "CMakeLists.txt", "README.md", "src", "contract")
CXX_DIRS = ("runtime", "answers", "actor", "graphist")
JOBS = "4"


def say(text: str) -> None:
    print(f"-- {text}", flush=True)


def run_command(
    command: Sequence[str | Path], env: Mapping[str, str] | None = None, **options: object
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(part) for part in command],
        check=True,
        stdin=subprocess.DEVNULL,
        text=True,
        env=None if env is None else {**os.environ, **env},
        **options,
    )


def quiet(command: Sequence[str | Path], env: Mapping[str, str] | None = None) -> None:
    """Runs a long step whose output matters only when it fails."""
    done = subprocess.run(
        [str(part) for part in command],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        env=None if env is None else {**os.environ, **env},
    )
    if done.returncode != 0:
        print(done.stdout[-20000:], done.stderr[-20000:], sep="\n", flush=True)
        raise SystemExit(f"failed ({done.returncode}): {' '.join(map(str, command))}")


def ensure_packages(packages: Sequence[str]) -> None:
    """Installs those of the system packages that are missing."""
    missing = [
        package
        for package in packages
        if subprocess.run(
            ["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True
        ).stdout
        != "install ok installed"
    ]
    if not missing:
        return
    say(f"installing the system packages {' '.join(missing)}")
    install = ["apt-get", "install", "-y", "-q", *missing]
    if subprocess.run(install, stdin=subprocess.DEVNULL, capture_output=True).returncode != 0:
        quiet(["apt-get", "update", "-q"])  # a fresh machine may have no package lists yet
        quiet(install)


# --- the unstable root -------------------------------------------------------------------------


def debian_mirror() -> str:
    """The Debian archive this machine's apt sources name, so that the root comes from where the
    machine's own packages come from."""
    # Beside this module in scripts/, which is on the path whenever a stage runs.
    from apt_sources import debian_archive

    return debian_archive()


def mounts_under(path: Path) -> list[Path]:
    """Everything mounted at or below `path`, deepest first."""
    found = []
    for line in Path("/proc/self/mounts").read_text().splitlines():
        target = Path(line.split()[1].encode().decode("unicode_escape"))
        if target == path or path in target.parents:
            found.append(target)
    return sorted(found, key=lambda target: len(target.parts), reverse=True)


def remove_tree(path: Path) -> None:
    # A run that was killed may have left /dev and /proc mounted inside: deleting through them
    # would delete the machine's own device nodes.
    for target in mounts_under(path):
        subprocess.run(["umount", "-l", str(target)], check=False)
    if mounts_under(path):
        raise SystemExit(f"{path} still has mounts inside; not removing it")
    shutil.rmtree(path, ignore_errors=True)


def unstable_root() -> Path:
    root = CACHE / "unstable"
    mark = CACHE / "unstable.done"
    recipe = {"mirror": debian_mirror(), "packages": sorted(UNSTABLE_PACKAGES)}
    if root.is_dir() and mark.exists() and json.loads(mark.read_text()) == recipe:
        return root
    ensure_packages(["debootstrap"])
    say(f"making a Debian unstable root in {root} from {recipe['mirror']} (once, a few minutes)")
    mark.unlink(missing_ok=True)
    remove_tree(root)
    partial = CACHE / "unstable.partial"
    remove_tree(partial)
    CACHE.mkdir(parents=True, exist_ok=True)
    keyring = Path("/usr/share/keyrings/debian-archive-keyring.gpg")
    quiet(
        [
            "debootstrap",
            "--variant=minbase",
            *([f"--keyring={keyring}"] if keyring.exists() else []),
            f"--include={','.join(UNSTABLE_PACKAGES)}",
            "unstable",
            partial,
            recipe["mirror"],
        ]
    )
    partial.rename(root)
    mark.write_text(json.dumps(recipe))
    return root


def host_certificates() -> Path | None:
    """The certificate bundle pip uses on this machine, which may hold a local proxy's own
    authority that the root's bundle lacks."""
    for candidate in (
        os.environ.get("PIP_CERT"),
        os.environ.get("SSL_CERT_FILE"),
        "/etc/ssl/certs/ca-certificates.crt",
    ):
        if candidate and Path(candidate).is_file():
            return Path(candidate)
    return None


@contextmanager
def mounted(root: Path) -> Iterator[None]:
    """/proc and /dev inside the root for as long as the block runs, taken down on every exit."""
    done: list[Path] = []
    try:
        for target, command in (
            (root / "proc", ["mount", "-t", "proc", "proc"]),
            # A slave bind: whatever happens below it inside the root does not reach the machine.
            (root / "dev", ["mount", "--bind", "/dev"]),
        ):
            run_command([*command, target])
            done.append(target)
            if target.name == "dev":
                run_command(["mount", "--make-rslave", target])
        yield
    finally:
        for target in reversed(done):
            subprocess.run(["umount", "-l", str(target)], check=False)


def copy_checkout(root: Path, destination: Path) -> None:
    """The checkout as it is now, committed or not, without what git ignores (.venv, build)."""
    listing = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        cwd=root,
        capture_output=True,
        check=False,
    )
    if listing.returncode == 0:
        names = [name for name in listing.stdout.decode().split("\0") if name]
    else:  # an unpacked source archive
        skipped = {".git", ".venv", "build", "__pycache__", ".pytest_cache", ".hypothesis"}
        names = [
            path.relative_to(root).as_posix()
            for path in root.rglob("*")
            if path.is_file() and not skipped.intersection(path.relative_to(root).parts)
        ]
    shutil.rmtree(destination, ignore_errors=True)
    destination.mkdir(parents=True)
    for name in names:
        source = root / name
        if source.is_file():
            (destination / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, destination / name)


# --- the free-threaded 3.13 --------------------------------------------------------------------


def pyenv_root() -> Path:
    if "PYENV_ROOT" in os.environ:
        return Path(os.environ["PYENV_ROOT"])
    if shutil.which("pyenv"):
        return Path(run_command(["pyenv", "root"], capture_output=True).stdout.strip())
    return Path.home() / ".pyenv"


def works(python: Path) -> bool:
    """Whether an installation is whole: the last steps of a build install pip."""
    check = (
        "import ssl, sqlite3, ctypes, sysconfig, pip;"
        " assert sysconfig.get_config_var('Py_GIL_DISABLED')"
    )
    try:
        done = subprocess.run(
            [str(python), "-c", check], stdin=subprocess.DEVNULL, capture_output=True
        )
    except OSError:  # missing, or not (yet) executable
        return False
    return done.returncode == 0


def free_threaded_python() -> Path:
    pyenv = pyenv_root()
    prefix = pyenv / "versions" / FREE_THREADED
    python = prefix / "bin" / "python3.13t"
    if works(python):
        return python
    build = pyenv / "plugins" / "python-build" / "bin" / "python-build"
    definition = pyenv / "plugins" / "python-build" / "share" / "python-build" / "3.13.5"
    if not build.is_file() or not definition.is_file():
        raise SystemExit(f"pyenv with python-build for {FREE_THREADED} is needed; none in {pyenv}")
    say(f"building CPython {FREE_THREADED} with pyenv (once, a few minutes)")
    suite, package, release = FREE_THREADED_SOURCE
    tarball = f"Python-{release}.tar.xz"
    found = re.search(re.escape(tarball) + r"#([0-9a-f]{64})", definition.read_text())
    if found is None:
        raise SystemExit(f"{definition} names no checksum for {tarball}")
    downloads = CACHE / "python-build-cache"
    cached = downloads / tarball
    if not cached.is_file() or sha256(cached) != found.group(1):
        downloads.mkdir(parents=True, exist_ok=True)
        upstream = debian_source(suite, package, f"{package}_{release}.orig.tar.xz")
        if sha256(upstream) != found.group(1):
            raise SystemExit(f"{upstream.name} is not the {tarball} pyenv expects")
        shutil.copy(upstream, cached)
    ensure_packages(CPYTHON_BUILD_PACKAGES)
    remove_tree(prefix)
    quiet(
        [build, FREE_THREADED, prefix],
        env={"PYTHON_BUILD_CACHE_PATH": str(downloads), "MAKE_OPTS": f"-j{JOBS}"},
    )
    if not works(python):
        raise SystemExit(f"the build of {FREE_THREADED} in {prefix} does not run")
    return python


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def debian_source(suite: str, package: str, name: str) -> Path:
    """One file of a Debian source package, fetched with a private apt configuration so that the
    machine's own sources and lists stay as they are."""
    state = CACHE / f"apt-{suite}"
    sources = state / "sources.list"
    for folder in ("lists/partial", "cache/archives/partial", "parts", "preferences.d", "src"):
        (state / folder).mkdir(parents=True, exist_ok=True)
    keyring = "/usr/share/keyrings/debian-archive-keyring.gpg"
    sources.write_text(f"deb-src [signed-by={keyring}] {debian_mirror()} {suite} main\n")
    options = [
        f"-oDir::Etc::SourceList={sources}",
        f"-oDir::Etc::SourceParts={state / 'parts'}",
        f"-oDir::Etc::PreferencesParts={state / 'preferences.d'}",
        f"-oDir::State::Lists={state / 'lists'}",
        f"-oDir::Cache={state / 'cache'}",
    ]
    quiet(["apt-get", *options, "update", "-q"])
    done = subprocess.run(
        ["apt-get", *options, "source", "--download-only", "-q", package],
        cwd=state / "src",
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
    )
    if done.returncode != 0 or not (state / "src" / name).is_file():
        print(done.stdout, done.stderr, flush=True)
        raise SystemExit(f"no {name} from Debian {suite}")
    return state / "src" / name


# --- building and testing ----------------------------------------------------------------------


def source_digest(tree: Path) -> str:
    digest = hashlib.sha256()
    for name in (*BUILD_INPUTS, *CXX_DIRS):
        top = tree / name
        for path in [top] if top.is_file() else sorted(top.rglob("*")):
            relative = path.relative_to(tree)
            if path.is_file() and "__pycache__" not in relative.parts:
                digest.update(relative.as_posix().encode() + b"\0" + path.read_bytes())
    return digest.hexdigest()


class Where:
    """Runs commands on this machine, or inside a root through chroot with a clean environment."""

    def __init__(self, root: Path | None = None, env: Mapping[str, str] | None = None) -> None:
        self.root = root
        self.prefix: list[str] = (
            ["chroot", str(root), "env", "-i", *(f"{k}={v}" for k, v in (env or {}).items())]
            if root
            else []
        )

    def path(self, host_path: Path) -> str:
        return "/" + host_path.relative_to(self.root).as_posix() if self.root else str(host_path)


def prepare(python: str, venv: Path, tree: Path, where: Where, *, only_binary: bool = False) -> str:
    """Makes `venv` with the package built from `tree`, unless it was built from the same
    sources last time; returns its Python as `where` names it."""
    record = venv / "vemo-install.json"
    sources = source_digest(tree)
    venv_python = f"{where.path(venv)}/bin/python"
    if record.exists() and json.loads(record.read_text()).get("sources") == sources:
        return venv_python
    record.unlink(missing_ok=True)
    shutil.rmtree(venv, ignore_errors=True)
    pip = [*where.prefix, venv_python, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    quiet([*where.prefix, python, "-m", "venv", where.path(venv)])
    quiet([*pip, "--upgrade", "pip"])
    install_as_the_readme_says(venv, tree, where, free_threaded_313=only_binary)
    record.write_text(json.dumps({"sources": sources}))
    return venv_python


def readme_install_commands(tree: Path) -> list[list[str]]:
    """The command blocks of the README's Install section: the first for every CPython but the
    free-threaded 3.13, the second for that one."""
    text = (tree / "README.md").read_text(encoding="utf-8")
    found = re.search(r"^## Install\n(.*?)^## ", text, re.MULTILINE | re.DOTALL)
    if found is None:
        raise SystemExit("README.md has no Install section")
    blocks = re.findall(r"^```sh\n(.*?)^```$", found.group(1), re.MULTILINE | re.DOTALL)
    if len(blocks) != 2 or "--only-binary" not in blocks[1]:
        raise SystemExit(
            "README.md's Install section must hold two command blocks: the install line, then "
            "the free-threaded 3.13's (with --only-binary)"
        )
    return [[line for line in block.splitlines() if line.strip()] for block in blocks]


def install_as_the_readme_says(
    venv: Path, tree: Path, where: Where, *, free_threaded_313: bool
) -> None:
    """Runs the README's install commands for this Python as a reader runs them: in the checkout,
    with `venv` first on PATH, word for word. pip's -v, given through its environment, must show
    the build's steps as they go, as the README says it does (or that none was left to do, where
    the checkout's build folder holds an earlier build)."""
    commands = readme_install_commands(tree)[1 if free_threaded_313 else 0]
    bin_folder = shlex.quote(f"{where.path(venv)}/bin")
    script = " && ".join(
        [
            f"cd {shlex.quote(where.path(tree))}",
            f'export PATH={bin_folder}:"$PATH" PIP_VERBOSE=1 CMAKE_BUILD_PARALLEL_LEVEL={JOBS}',
            *commands,
        ]
    )
    done = subprocess.run(
        [*where.prefix, "sh", "-c", script],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
    )
    said = done.stdout + done.stderr
    if done.returncode != 0:
        print(said[-30000:], flush=True)
        raise SystemExit(f"failed ({done.returncode}): the README's install for {where.path(venv)}")
    if not re.search(r"^\s*(\[\d+/\d+\] |ninja: no work to do)", said, re.MULTILINE):
        print(said[-30000:], flush=True)
        raise SystemExit("pip install -v showed no build steps as the C++ was built")
    say(f"installed as the README says: {'; '.join(commands)}")


def pytest_summary(
    label: str, command: Sequence[str], cwd: Path | None, env: dict[str, str]
) -> bool:
    done = subprocess.run(
        [*command, "-m", "pytest", "-q", "--tb=short", "-p", "no:cacheprovider"],
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        env={**os.environ, **env},
    )
    lines = done.stdout.strip().splitlines() or ["no output"]
    if done.returncode != 0:
        # A fatal error's report opens with its cause and ends with the deepest frames.
        errors = done.stderr
        if len(errors) > 6000:
            errors = f"{errors[:4000]}\n...\n{errors[-2000:]}"
        print(done.stdout[-30000:], errors, sep="\n", flush=True)
    say(f"{label}: {lines[-1].strip('= ')}")
    return done.returncode == 0


def chroot_runs(root: Path) -> list[bool]:
    tree = unstable_root()
    project = tree / "work" / "project"
    copy_checkout(root, project)
    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": "/root",
        "LANG": "C.UTF-8",
        "CMAKE_BUILD_PARALLEL_LEVEL": JOBS,
    }
    for name in ("http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"):
        if name in os.environ:
            env[name] = os.environ[name]
    certificates = host_certificates()
    if certificates:
        shutil.copy(certificates, tree / "etc" / "host-certificates.crt")
        env["PIP_CERT"] = "/etc/host-certificates.crt"
    shutil.copy("/etc/resolv.conf", tree / "etc" / "resolv.conf")
    results = []
    with mounted(tree):
        for version in CHROOT_VERSIONS:
            inside = Where(tree, env)
            venv = tree / "work" / f"venv-{version}"
            python = prepare(f"python{version}", venv, project, inside)
            full = subprocess.run(
                [*inside.prefix, python, "-c", "import sys; print(sys.version.split()[0])"],
                capture_output=True,
                text=True,
                check=True,
            ).stdout.strip()
            command = [
                *inside.prefix,
                *("sh", "-c", f'cd {inside.path(project)} && exec {python} "$@"', "sh"),
            ]
            results.append(pytest_summary(f"Python {full}", command, None, {}))
        results += debug_runs(tree, project, env)
    return results


# --- the debug builds --------------------------------------------------------------------------


def debug_runs(tree: Path, project: Path, env: Mapping[str, str]) -> list[bool]:
    """The suite on Debian's debug builds of the same versions (python3.Xd), in the root that is
    already mounted: CPython's own assertions are on there, and reference counts are checked on
    every change, so a slip of the runtime's C-API use aborts the run where a release build
    would go on. The package is built against the debug interpreter's headers."""
    # A failed assertion aborts the interpreter: faulthandler shows where.
    inside = Where(tree, {**env, "PYTHONFAULTHANDLER": "1"})
    results = []
    for version in CHROOT_VERSIONS:
        venv = tree / "work" / f"venv-{version}d"
        python = prepare(f"python{version}d", venv, project, inside)
        command = [
            *inside.prefix,
            *("sh", "-c", f'cd {inside.path(project)} && exec {python} "$@"', "sh"),
        ]
        results.append(pytest_summary(f"Python {version}d (debug build)", command, None, {}))
    return results


def free_threaded_run(root: Path) -> list[bool]:
    python = free_threaded_python()
    venv = root / "build" / f"venv-{FREE_THREADED}"
    # Some dependencies (pydantic-core, jiter) have no free-threaded wheel in their newest
    # release, and building them needs a Rust toolchain: older releases that have one are used.
    venv_python = prepare(str(python), venv, root, Where(), only_binary=True)
    # Importing the modules must leave the GIL off; the suite then runs with it forced off, so
    # that a module that would turn it on cannot hide a race.
    probe = (
        "import sys, warnings; warnings.simplefilter('error');"
        " import vemo_actor_openai.actor, vemo_actor_openai.graphist;"
        " print('off' if not sys._is_gil_enabled() else 'on')"
    )
    imported = subprocess.run(
        [venv_python, "-c", probe], stdin=subprocess.DEVNULL, capture_output=True, text=True
    )
    gil_off = imported.stdout.strip() == "off"
    if gil_off:
        say(f"Python {FREE_THREADED}: importing the modules leaves the GIL off")
    else:
        said = (imported.stdout + imported.stderr).strip().splitlines() or ["no output"]
        say(f"Python {FREE_THREADED}: importing the modules turns the GIL on: {said[-1]}")
    passed = pytest_summary(
        f"Python {FREE_THREADED} (PYTHON_GIL=0)", [venv_python], root, {"PYTHON_GIL": "0"}
    )
    return [gil_off, passed]


def run(root: Path) -> None:
    if os.geteuid() != 0:
        raise SystemExit("the new-Python check runs debootstrap and chroot: run it as root")
    results = [*chroot_runs(root), *free_threaded_run(root)]
    if not all(results):
        raise SystemExit("the suite failed on a new Python (see above)")


if __name__ == "__main__":
    try:
        run(Path(__file__).resolve().parents[1])
    except subprocess.CalledProcessError as failure:
        raise SystemExit(failure.returncode) from None
