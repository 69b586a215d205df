"""`python -m velmora`: the command line, as the `velmora` script runs it."""

from velmora.cli import main

raise SystemExit(main())
