"""pip installs the package offline into a venv that sees Debian's numpy and
scikit-learn, and the installed package computes the program's codebook."""

import os
import shutil
import subprocess
import venv

import pytest
from conftest import CBTRAIN, EXAMPLES, ROOT, run


def test_pip_install_into_a_venv(tmp_path):
    if not CBTRAIN.exists():
        pytest.skip(f"{CBTRAIN} is not built")
    # A copy of what the package builds from, so the source tree stays clean.
    for part in ("src", "include", "python"):
        shutil.copytree(
            ROOT / part,
            tmp_path / "repo" / part,
            ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"),
        )
    env_dir = tmp_path / "venv"
    venv.EnvBuilder(system_site_packages=True, with_pip=True).create(env_dir)
    python = env_dir / "bin" / "python"
    environ = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_INDEX_URL")}
    subprocess.run(
        [
            str(python),
            "-m",
            "pip",
            "install",
            "--no-build-isolation",
            "--no-index",
            "-q",
            str(tmp_path / "repo" / "python"),
        ],
        check=True,
        env=environ,
        cwd=tmp_path,
        capture_output=True,
    )
    script = (
        "import sys, cbtrain\n"
        "assert cbtrain.__file__.startswith(sys.prefix), cbtrain.__file__\n"
        "X, y = cbtrain.read_vectors(sys.argv[1])\n"
        "clf = cbtrain.CodebookClassifier(algorithm='group').fit(X, y)\n"
        "cbtrain.write_codebook(sys.argv[2], clf.codebook_, clf.codebook_labels_)\n"
    )
    mine, theirs = tmp_path / "py.cb", tmp_path / "cli.cb"
    subprocess.run(
        [str(python), "-c", script, str(EXAMPLES / "iris.dat"), str(mine)],
        check=True,
        env=environ,
        cwd=tmp_path,
    )
    assert run(CBTRAIN, "-N", EXAMPLES / "iris.dat", theirs) == (0, b"")
    assert mine.read_bytes() == theirs.read_bytes()
