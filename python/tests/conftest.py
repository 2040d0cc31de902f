"""Shared fixtures: the cbtrain and cbeval programs of the build and the shipped
data sets. CTest passes CBTRAIN_BINARY and CBTRAIN_EXAMPLES; run by hand,
the tests look in ../../build and ../../examples."""

import os
import subprocess
from pathlib import Path

import pytest

import cbtrain

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = Path(os.environ.get("CBTRAIN_EXAMPLES", ROOT / "examples"))
CBTRAIN = Path(os.environ.get("CBTRAIN_BINARY", ROOT / "build" / "cbtrain"))
CBEVAL = CBTRAIN.with_name("cbeval")


def run(program, *args):
    """Runs a program of the build; returns (status, stderr bytes)."""
    if not program.exists():
        pytest.skip(f"{program} is not built")
    done = subprocess.run([str(program), *map(str, args)], capture_output=True)
    return done.returncode, done.stderr


@pytest.fixture(scope="session")
def iris():
    return EXAMPLES / "iris.dat"


@pytest.fixture(scope="session")
def letter_subset(tmp_path_factory):
    """The first 2000 records of the letter training set, as a file."""
    lines = (EXAMPLES / "letter-train.dat").read_text().splitlines(keepends=True)
    path = tmp_path_factory.mktemp("data") / "letter2000.dat"
    path.write_text("".join(lines[:2001]))
    return path


@pytest.fixture(scope="session")
def letter_data(letter_subset):
    return cbtrain.read_vectors(letter_subset)
