"""Fast, faithful reading and writing of EDF, EDF+ and BDF biosignal recordings."""

__version__ = "0.1.0"

from velmora import _core
from velmora._core import (
    Annotation,
    EdfFile,
    EdfWriter,
    Proxy2D,
    Proxy3D,
    Signal,
    SignalGroup,
    WriterSignal,
    aio,
    anonymize,
    edit_header,
    inspect,
    repair,
    write_edf,
)
from velmora._mne import to_mne

__all__ = [
    "Annotation",
    "EdfFile",
    "EdfWriter",
    "Proxy2D",
    "Proxy3D",
    "Signal",
    "SignalGroup",
    "WriterSignal",
    "aio",
    "anonymize",
    "edit_header",
    "inspect",
    "repair",
    "to_mne",
    "write_edf",
]
