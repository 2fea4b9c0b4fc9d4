"""The package ships its types: the stub of the native module and the marker a type checker reads."""

import importlib.resources

import tavox


def test_the_package_is_typed():
    files = importlib.resources.files(tavox)
    assert files.joinpath("py.typed").is_file()
    stub = files.joinpath("_tavox.pyi").read_text()
    for name in ("class ActorSystem", "class Context", "class Ref", "def actor", "class Runtime"):
        assert name in stub


def test_the_package_names_what_its_help_and_errors_speak_of():
    from importlib import metadata

    assert tavox.__version__ == metadata.version("tavox")
    # `ask` refuses a message that is not an Askable by that name, so the name is there to import.
    assert "Askable" in tavox.__all__ and tavox.Askable.__doc__
    # The two classes of actor types say how their keys come to be.
    assert tavox.Actor.__doc__ == "An actor type whose keys are created only by `start`."
    assert tavox.DefaultedActor.__doc__ == "An actor type whose keys are created on demand with `initial`."
    assert not hasattr(tavox.ActorSystem, "start")


def test_the_logging_observer_wants_only_what_its_logger_writes(caplog):
    observer = tavox.LoggingObserver()
    caplog.set_level("WARNING", logger="tavox")
    assert observer.wants(tavox.ActivationFailed) and not observer.wants(tavox.ActivationStarted)
    caplog.set_level("DEBUG", logger="tavox")
    assert observer.wants(tavox.ActivationStarted)


def test_a_subinterpreter_cannot_import_the_module():
    import pytest

    interpreters = pytest.importorskip("_interpreters")
    # A legacy configuration lets single-phase modules load: the module refuses by itself.
    config = interpreters.new_config("legacy")
    iid = interpreters.create(config)
    try:
        error = interpreters.run_string(
            iid,
            "try:\n"
            "    import tavox._tavox\n"
            "    raise SystemExit('imported')\n"
            "except ImportError as e:\n"
            "    assert 'main interpreter only' in str(e), str(e)\n",
        )
        assert error is None, error
    finally:
        interpreters.destroy(iid)
    # The main interpreter's module is untouched.
    assert tavox.ActorSystem()._schema(int) is not None
