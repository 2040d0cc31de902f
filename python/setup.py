"""Builds cbtrain._core from the library sources of the repository around this
directory, with the flags the library's arithmetic needs (no contraction into
fused multiply-adds, no fast-math), so the package computes what the program
computes. Install with: pip install --no-build-isolation ./python
"""

import glob
import hashlib
import os

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


# setuptools takes only paths relative to this directory.
def here(path):
    return os.path.relpath(path, HERE)


# CBTRAIN_BUILD_JOBS compile jobs at once (default 4).
ParallelCompile("CBTRAIN_BUILD_JOBS", default=4).install()

# The library is every source under src/ but the programs' main functions.
LIBRARY = sorted(
    here(path)
    for path in glob.glob(os.path.join(ROOT, "src", "**", "*.cpp"), recursive=True)
    if not os.path.basename(path).endswith("main.cpp")
)
if not LIBRARY:
    raise SystemExit(f"cbtrain: no library sources under {ROOT}/src: build from the repository")



def source_hash():
    """What cmake/source_hash.cmake computes: SHA-256 of "<path> <SHA-256>\\n"
    over the library's, the headers' and the extension's sources in sorted
    order, the identifier of the build the extension carries."""
    names = []
    for part in ("src", "include", os.path.join("python", "src")):
        for path in glob.glob(os.path.join(ROOT, part, "**", "*"), recursive=True):
            if os.path.isfile(path) and path.endswith((".cpp", ".h", ".inc")):
                names.append(os.path.relpath(path, ROOT).replace(os.sep, "/"))
    listing = ""
    for name in sorted(names):
        with open(os.path.join(ROOT, name), "rb") as f:
            listing += f"{name} {hashlib.sha256(f.read()).hexdigest()}\n"
    return hashlib.sha256(listing.encode()).hexdigest()


setup(
    ext_modules=[
        Pybind11Extension(
            "cbtrain._core",
            [os.path.join("src", name) for name in ("_core.cpp", "_parts.cpp", "_labels.cpp")] + LIBRARY,
            include_dirs=[here(os.path.join(ROOT, "src")), here(os.path.join(ROOT, "include"))],
            cxx_std=17,
            define_macros=[("CBTRAIN_SOURCE_HASH", f'"{source_hash()}"')],
            extra_compile_args=["-O3", "-ffp-contract=off", "-fno-fast-math"],
            extra_link_args=["-pthread"],
        )
    ],
    cmdclass={"build_ext": build_ext},
)
