"""GPT and picture actors for the vemo actor framework, written in C++."""

from .actor import GptActor, GptMindset
from .sharing import close_shared_clients, share_clients

__all__ = ["GptActor", "GptMindset", "close_shared_clients", "share_clients"]
