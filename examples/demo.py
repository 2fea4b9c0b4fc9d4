"""A first look at tavox: the native module loads."""

import tavox

print("tavox native module:", tavox._tavox.__name__)
