"""A short end-to-end run: import velmora."""

import velmora

print("velmora imported:", velmora.__name__)
