"""An answer that runs out of memory raises MemoryError and never crashes the interpreter.

Each actor's answer is run again and again with its N-th allocation failing (allocation_scan.py,
in a child process, so that a crash fails the test instead of ending the run), over every N the
answer reaches, failing every allocation from the N-th on, and the N-th alone.
"""

from __future__ import annotations

import json
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from vemo_actor_openai.testing import ModelService, Reply

testcapi = pytest.importorskip("_testcapi", reason="allocation failures are made with _testcapi")
if not hasattr(testcapi, "set_nomemory"):
    pytest.skip("this _testcapi cannot make allocations fail", allow_module_level=True)
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    # The same scan of the answer written in Python crashes there too (3.13.5t: a segfault in
    # mimalloc after a few hundred single failures), so it tells nothing about the answer.
    pytest.skip(
        "free-threaded CPython crashes under these failures itself", allow_module_level=True
    )

SCAN = Path(__file__).with_name("allocation_scan.py")

# What the model writes: the pollination actor's reply must hold a link to a picture.
REPLIES = {
    "gpt": "Hello.\nHow can I help?",
    "pollination": "Here it is: ![Image](https://image.pollinations.ai/prompt/a%20cat)",
    "dalle": "unused",
}


@pytest.mark.parametrize("actor", REPLIES)
def test_no_allocation_failure_in_an_answer_crashes(
    model_service: ModelService, actor: str
) -> None:
    model_service.default_reply = Reply(text=REPLIES[actor])

    done = subprocess.run(
        [sys.executable, str(SCAN), actor], capture_output=True, text=True, timeout=120
    )

    lines = done.stdout.splitlines()
    assert done.returncode == 0, (lines[-1:], done.stderr[-3000:])
    report = json.loads(lines[-1])
    for kind in ("from", "only"):
        outcomes = report[kind]["outcomes"]
        # The runs that got through gave the reply a run without failures gives.
        assert report[kind]["wrong"] == []
        # The window held the answer: dozens of its allocations failed before runs got through.
        assert outcomes["MemoryError"] >= 40
        assert outcomes["ok"] >= 30
        # CPython's own code reports some failures as SystemError (sniffio's lookup of the
        # running event loop does, run on its own); nothing else may come out.
        assert set(outcomes) <= {"ok", "MemoryError", "SystemError"}
        assert outcomes.get("SystemError", 0) <= 5
