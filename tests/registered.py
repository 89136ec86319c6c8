"""Checks that the test classes CTest runs, given as MODULE.CLASS arguments
(the list in CMakeLists.txt), are the test classes of the test_*.py modules
here: every class with tests that no other class of its module builds on.
A class that others build on (a base with the shared cases) may be listed or
not; a name that is no test class here fails too.

Usage: registered.py MODULE.CLASS...
"""
import glob
import importlib
import inspect
import os
import sys
import unittest


def test_classes(module):
    """(must, may): the names of MODULE's test classes that must be run on
    their own, and of those that others of the module build on."""
    loader = unittest.TestLoader()
    own = {name: cls for name, cls in inspect.getmembers(module, inspect.isclass)
           if cls.__module__ == module.__name__ and issubclass(cls, unittest.TestCase)
           and loader.getTestCaseNames(cls)}
    bases = {name for name, cls in own.items()
             if any(other is not cls and issubclass(other, cls) for other in own.values())}
    prefix = module.__name__ + "."
    return {prefix + name for name in own if name not in bases}, {prefix + name for name in bases}


def main(registered):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    must, may = set(), set()
    for path in sorted(glob.glob(os.path.join(here, "test_*.py"))):
        module = importlib.import_module(os.path.basename(path)[:-3])
        leaves, bases = test_classes(module)
        must |= leaves
        may |= bases
    problems = [f"{name}: a test class that CTest never runs (add it to the list in tests/CMakeLists.txt)"
                for name in sorted(must - registered)]
    problems += [f"{name}: listed in tests/CMakeLists.txt but no test class of tests/test_*.py"
                 for name in sorted(registered - must - may)]
    for problem in problems:
        print(problem, file=sys.stderr)
    print(f"{len(registered)} test classes listed, {len(must)} that must be", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    sys.exit(main(set(sys.argv[1:])))
