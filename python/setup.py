"""Tags the wheel for its platform when it carries a bundled libkorvel.

The package itself is pure Python and runs on any CPython 3.9 or later (py3-none); a wheel
with the library inside can only be installed where that library runs.
"""
from pathlib import Path

from setuptools import setup
from wheel.bdist_wheel import bdist_wheel

BUNDLED = Path(__file__).resolve().parent / "korvel" / "_bundled" / "libkorvel.so.0"


class BdistWheel(bdist_wheel):
    def finalize_options(self) -> None:
        super().finalize_options()
        self.root_is_pure = not BUNDLED.exists()

    def get_tag(self):
        python, abi, platform = super().get_tag()
        return (python, abi, platform) if self.root_is_pure else ("py3", "none", platform)


setup(cmdclass={"bdist_wheel": BdistWheel})
