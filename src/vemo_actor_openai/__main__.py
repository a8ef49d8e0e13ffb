"""``python -m vemo_actor_openai``: ask the actors from the command line, run the demo, or
serve canned answers locally."""

from vemo_actor_openai.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
