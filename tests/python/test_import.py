import importlib


def test_core_imports():
    core = importlib.import_module("velmora._core")
    assert core.__name__ == "velmora._core"
