"""The package ships its types: the stub of the native module and the marker a type checker reads."""

import importlib.resources

import tavox


def test_the_package_is_typed():
    files = importlib.resources.files(tavox)
    assert files.joinpath("py.typed").is_file()
    stub = files.joinpath("_tavox.pyi").read_text()
    for name in ("class ActorSystem", "class Context", "class Ref", "def actor", "class Runtime"):
        assert name in stub


def test_the_logging_observer_wants_only_what_its_logger_writes(caplog):
    observer = tavox.LoggingObserver()
    caplog.set_level("WARNING", logger="tavox")
    assert observer.wants(tavox.ActivationFailed) and not observer.wants(tavox.ActivationStarted)
    caplog.set_level("DEBUG", logger="tavox")
    assert observer.wants(tavox.ActivationStarted)
