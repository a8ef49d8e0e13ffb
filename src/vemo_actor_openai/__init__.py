"""GPT and picture actors for the vemo actor framework, written in C++."""

from .actor import GptActor, GptMindset

__all__ = ["GptActor", "GptMindset"]
