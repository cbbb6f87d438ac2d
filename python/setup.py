"""Marks the wheel as one for this platform when it carries a bundled libkorvel.

The package itself is pure Python and runs on any CPython 3.9 or later: the tag stays py3-none,
and only the platform part says where the library inside can run.
"""
from pathlib import Path

from setuptools import Distribution, setup
from wheel.bdist_wheel import bdist_wheel

BUNDLED = Path(__file__).resolve().parent / "korvel" / "_bundled" / "libkorvel.so.0"


class LibraryDistribution(Distribution):
    def has_ext_modules(self) -> bool:
        return True


class BdistWheel(bdist_wheel):
    def get_tag(self):
        python, abi, platform = super().get_tag()
        return (python, abi, platform) if self.root_is_pure else ("py3", "none", platform)


setup(distclass=LibraryDistribution if BUNDLED.exists() else Distribution,
      cmdclass={"bdist_wheel": BdistWheel})
