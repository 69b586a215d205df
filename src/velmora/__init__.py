"""Fast, faithful reading and writing of EDF, EDF+ and BDF biosignal recordings."""

from velmora import _core
from velmora._core import (
    Annotation,
    EdfFile,
    EdfWriter,
    Signal,
    WriterSignal,
    aio,
    inspect,
    write_edf,
)

__all__ = [
    "Annotation",
    "EdfFile",
    "EdfWriter",
    "Signal",
    "WriterSignal",
    "aio",
    "inspect",
    "write_edf",
]
