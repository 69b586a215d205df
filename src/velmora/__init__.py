"""Fast, faithful reading and writing of EDF, EDF+ and BDF biosignal recordings."""

from velmora import _core

__all__ = ["_core"]
