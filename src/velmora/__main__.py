"""`python -m velmora`: the command line, as the `velmora` script runs it."""

from velmora.cli import main

if __name__ == "__main__":  # importing the module (as stubtest does) runs nothing
    raise SystemExit(main())
