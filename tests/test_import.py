import tavox
from tavox import _tavox


def test_the_package_loads_its_native_module():
    assert tavox._tavox is _tavox
    assert _tavox.__name__ == "tavox._tavox"
