"""Clients shared by answers, for programs that run many answers.

By default every answer makes its own client, as the actors are documented to do, and closes it
when it ends; the client library's own client classes are given TLS settings made once for the
process, so a new client costs little more than the rest of a short answer. ``share_clients()``
lets answers share clients instead, which also saves each answer its own connection; a shared
client is made with the same settings made once, so a program that runs each answer on an event
loop of its own pays no more for its one client per loop than the default does. It works
through the names the answers look up when they run, ``AsyncOpenAI`` in
``vemo_actor_openai.actor`` and ``OpenAI`` in ``vemo_actor_openai.graphist``: while sharing is
on, calling such a name with no arguments, as an answer does, gives the client shared by every
answer on the same event loop (for the blocking client: on every thread) that runs with the same
``OPENAI_API_KEY`` and ``OPENAI_BASE_URL``, read at each call. Called with arguments, the names
make a plain client of their own. A name that a test or a program has bound to something else is
left alone, and so bypasses sharing.

An answer closes only a client that has a ``close``; a shared client is handed out without one,
so no answer closes it. The shared clients of an event loop are closed when the loop shuts down
its asynchronous generators, which ``asyncio.run`` does before it closes the loop; a program
that runs and closes loops itself awaits ``close_shared_clients()`` before closing the loop.
The blocking clients are closed by ``share_clients(False)``, or when the interpreter exits.
"""

from __future__ import annotations

import asyncio
import atexit
import os
import threading
import weakref
from collections.abc import AsyncGenerator
from types import ModuleType
from typing import Any

import openai

from ._answers import library_client

__all__ = ["close_shared_clients", "share_clients"]

# The settings that tell shared clients apart: each pair gets a client of its own.
Settings = tuple[str | None, str | None]

# Guards the tables below: sharing is turned on and off, and clients are shared, from any thread.
_lock = threading.Lock()
_loops: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _LoopClients] = (
    weakref.WeakKeyDictionary()
)
_blocking: dict[Settings, SharedClient] = {}
# Closings scheduled on live loops by share_clients(False), kept until done: a loop keeps only
# weak references to its tasks.
_closing: set[asyncio.Task[None]] = set()


def _settings() -> Settings:
    return os.environ.get("OPENAI_API_KEY"), os.environ.get("OPENAI_BASE_URL")


class SharedClient:
    """A shared client as the answers see it: every attribute of the client except ``close``."""

    __slots__ = ("client",)

    def __init__(self, client: Any) -> None:
        self.client = client

    def __getattr__(self, name: str) -> Any:
        if name == "close":
            raise AttributeError(
                "'SharedClient' object has no attribute 'close': shared clients are closed by "
                "share_clients(False) or close_shared_clients()"
            )
        return getattr(self.client, name)

    def __repr__(self) -> str:
        return f"<shared {self.client!r}>"


class _LoopClients:
    """The shared asynchronous clients of one event loop.

    They are closed by an asynchronous generator that is started on the loop and kept
    suspended: the loop closes its generators before it closes (``asyncio.run`` does), and
    closing this one runs its ``finally`` on the loop while the loop still runs, which is the one
    time an ending loop lets its clients close their connections.
    """

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.clients: dict[Settings, SharedClient] = {}
        self._loop = weakref.ref(loop)
        self._guard = self._closed_with_the_loop()
        # The first step registers the generator with the running loop and stops at its yield.
        try:
            self._guard.asend(None).send(None)
        except StopIteration:
            pass

    async def _closed_with_the_loop(self) -> AsyncGenerator[None, None]:
        try:
            yield
        finally:
            loop = self._loop()
            with _lock:
                if loop is not None and _loops.get(loop) is self:
                    del _loops[loop]
            for shared in list(self.clients.values()):
                await shared.client.close()
            self.clients.clear()

    async def close(self) -> None:
        await self._guard.aclose()


class _SharedAsyncOpenAI:
    """What ``AsyncOpenAI`` of module ``actor`` is while sharing is on."""

    def __init__(self, client_class: type[openai.AsyncOpenAI]) -> None:
        self.client_class = client_class

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        if args or kwargs:
            return self.client_class(*args, **kwargs)
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            # Outside a loop there is no loop end to close a shared client at.
            return self.client_class()
        settings = _settings()
        with _lock:
            loop_clients = _loops.get(loop)
            if loop_clients is None:
                _drop_closed_loops()
                loop_clients = _loops[loop] = _LoopClients(loop)
            shared = loop_clients.clients.get(settings)
            if shared is None:
                shared = loop_clients.clients[settings] = SharedClient(
                    library_client(self.client_class, openai.DefaultAsyncHttpxClient)
                )
        return shared


def shares_library_clients(bound: Any) -> bool:
    """Whether ``bound`` is what sharing put in place of the client library's own
    ``AsyncOpenAI``."""
    return isinstance(bound, _SharedAsyncOpenAI) and bound.client_class is openai.AsyncOpenAI


class _SharedOpenAI:
    """What ``OpenAI`` of module ``graphist`` is while sharing is on."""

    def __init__(self, client_class: type[openai.OpenAI]) -> None:
        self.client_class = client_class

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        if args or kwargs:
            return self.client_class(*args, **kwargs)
        settings = _settings()
        with _lock:
            shared = _blocking.get(settings)
            if shared is None:
                shared = _blocking[settings] = SharedClient(
                    library_client(self.client_class, openai.DefaultHttpxClient)
                )
        return shared


def _drop_closed_loops() -> None:
    for loop in [loop for loop in _loops if loop.is_closed()]:
        _let_go(_loops.pop(loop))


def _let_go(loop_clients: _LoopClients) -> None:
    """Lets go of the clients of a loop that was closed without closing its generators.

    Their connections died with the loop and cannot be closed any more. A client that is not
    marked closed would try all the same when it is collected, on whatever loop runs then, and
    log that loop's failure. Closing a client marks it closed before it touches a connection, so
    only that first step of the close is taken, here, without a loop; the dead connections then
    fail or wait, and neither is of interest.
    """
    for shared in loop_clients.clients.values():
        closing = shared.client.close()
        try:
            closing.send(None)
        except (StopIteration, RuntimeError):
            pass
        finally:
            closing.close()
    loop_clients.clients.clear()


def _sharing_modules() -> list[tuple[ModuleType, str, type]]:
    from . import actor, graphist

    return [(actor, "AsyncOpenAI", _SharedAsyncOpenAI), (graphist, "OpenAI", _SharedOpenAI)]


def share_clients(on: bool = True) -> None:
    """Turns sharing of clients between answers on (the default) or off.

    Turning it off gives the modules their client classes back and closes the shared clients:
    the blocking ones at once; the asynchronous ones of a running or not yet closed loop on that
    loop, as soon as it runs again (at the latest when it shuts down); those of a closed loop are
    let go.
    """
    with _lock:
        for module, name, factory in _sharing_modules():
            bound = getattr(module, name)
            if on and bound is getattr(openai, name):
                setattr(module, name, factory(bound))
            elif not on and isinstance(bound, factory):
                setattr(module, name, bound.client_class)
        if on:
            return
        blocking = list(_blocking.values())
        _blocking.clear()
        loops = list(_loops.items())
        _loops.clear()
    _close_blocking(blocking)
    for loop, loop_clients in loops:
        try:
            loop.call_soon_threadsafe(_close_on_loop, loop_clients)
        except RuntimeError:  # the loop is closed
            _let_go(loop_clients)


def _close_on_loop(loop_clients: _LoopClients) -> None:
    task = asyncio.get_running_loop().create_task(loop_clients.close())
    _closing.add(task)
    task.add_done_callback(_closing.discard)


async def close_shared_clients() -> None:
    """Closes the shared clients of the running event loop, before the loop ends.

    Sharing stays on: an answer that runs later on this loop gets a new shared client.
    """
    with _lock:
        loop_clients = _loops.pop(asyncio.get_running_loop(), None)
    if loop_clients is not None:
        await loop_clients.close()


def _close_blocking(blocking: list[SharedClient]) -> None:
    """Closes blocking clients that requests in worker threads may still be using: their
    connections are cut first, since a socket closed under a blocked read does not wake it, and
    the request would hold its thread until the client's timeout."""
    from . import graphist

    for shared in blocking:
        graphist._cut_requests(shared.client)
        shared.client.close()


@atexit.register
def _close_blocking_clients() -> None:
    with _lock:
        blocking = list(_blocking.values())
        _blocking.clear()
    _close_blocking(blocking)
