"""``python -m vemo_actor_openai``: ask the actors from the command line, or run the demo."""

from vemo_actor_openai.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
