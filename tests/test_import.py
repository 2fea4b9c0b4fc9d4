import tavox
from tavox import _tavox


def test_the_package_loads_its_native_module():
    assert tavox._tavox is _tavox
    assert _tavox.__name__ == "tavox._tavox"


def test_the_package_brings_its_collections():
    # A node hosts the built-in collections for the cluster whatever its program imports, and a type name
    # from a peer resolves only in modules already imported.
    import subprocess
    import sys

    code = "import sys, tavox; print('tavox.collections' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout == "True\n"
