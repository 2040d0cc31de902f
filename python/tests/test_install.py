"""pip installs the package offline into a venv that sees Debian's numpy and
scikit-learn, and the installed package computes the program's codebook."""

import os
import shutil
import subprocess
import time
import venv

import pytest
from conftest import CBTRAIN, EXAMPLES, ROOT, run

import cbtrain
from cbtrain import _core


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The interpreter of a venv the package was pip-installed into, and the
    environment to run it in."""
    if not CBTRAIN.exists():
        pytest.skip(f"{CBTRAIN} is not built")
    tmp_path = tmp_path_factory.mktemp("install")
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
    return python, environ


def test_pip_install_into_a_venv(installed, tmp_path):
    python, environ = installed
    script = (
        "import sys, cbtrain\n"
        "assert cbtrain.__file__.startswith(sys.prefix), cbtrain.__file__\n"
        "X, y = cbtrain.read_vectors(sys.argv[1])\n"
        "clf = cbtrain.CodebookClassifier(algorithm='group').fit(X, y)\n"
        "cbtrain.write_codebook(sys.argv[2], clf.codebook_, clf.codebook_labels_)\n"
        "print(cbtrain.build_id)\n"
    )
    mine, theirs = tmp_path / "py.cb", tmp_path / "cli.cb"
    done = subprocess.run(
        [str(python), "-c", script, str(EXAMPLES / "iris.dat"), str(mine)],
        check=True,
        env=environ,
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert run(CBTRAIN, "-N", EXAMPLES / "iris.dat", theirs) == (0, b"")
    assert mine.read_bytes() == theirs.read_bytes()
    # Built by setup.py from a copy of the same sources: the same build.
    assert done.stdout == cbtrain.build_id + "\n"


def test_the_build_identifier_is_the_hash_of_the_sources():
    import runpy

    import setuptools

    saved = setuptools.setup
    setuptools.setup = lambda **kwargs: None
    try:
        source_hash = runpy.run_path(str(ROOT / "python" / "setup.py"))["source_hash"]()
    finally:
        setuptools.setup = saved
    assert _core.source_hash == source_hash
    assert cbtrain.build_id.split("-")[0] == source_hash[:16]


# ---- a cluster of separate processes running the installed package ----------


class Cluster:
    """A dask scheduler and workers started as commands of the venv's
    interpreter, as on machines of their own; stopped at the end."""

    def __init__(self, python, environ, where):
        self.python, self.environ, self.where = python, environ, where
        self.file = where / "scheduler.json"
        self.processes = []
        self.start("distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                   "--no-dashboard", "--scheduler-file", self.file)

    def start(self, module, *args, cwd=None, environ=None, python=None):
        log = open(self.where / f"process{len(self.processes)}.log", "wb")
        process = subprocess.Popen(
            [str(python or self.python), "-m", module, *map(str, args)],
            cwd=cwd or self.where,
            env=environ or self.environ,
            stdout=log,
            stderr=subprocess.STDOUT,
        )
        self.processes.append(process)
        return process

    def worker(self, name, cwd, environ=None):
        return self.start("distributed.cli.dask_worker", "--scheduler-file", self.file,
                          "--nthreads", "1", "--no-dashboard", "--no-nanny", "--name", name,
                          cwd=cwd, environ=environ)

    def stop(self, process):
        process.terminate()
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                self.stop(process)


@pytest.fixture(scope="module")
def cluster(installed, tmp_path_factory):
    pytest.importorskip("dask", reason="dask is not installed (Debian: python3-dask)")
    pytest.importorskip("distributed", reason="dask.distributed is not installed "
                        "(Debian: python3-distributed)")
    from distributed import Client

    where = tmp_path_factory.mktemp("cluster")
    workdir = where / "workers"
    workdir.mkdir()
    running = Cluster(*installed, where)
    try:
        for i in range(2):
            running.worker(f"installed{i}", workdir)
        for _ in range(600):
            if running.file.exists():
                break
            time.sleep(0.1)
        client = Client(scheduler_file=str(running.file), timeout=60)
        client.wait_for_workers(2, timeout=120)
        yield running, client, workdir
        client.close()
    finally:
        running.close()


def worker_named(client, name):
    infos = client.scheduler_info()["workers"]
    return next(address for address, info in infos.items() if info["name"] == name)


def test_a_cluster_of_commands_gives_the_local_bytes(cluster, tmp_path):
    import numpy as np

    from cbtrain import CodebookClassifier
    from cbtrain import distributed as cbd

    running, client, workdir = cluster
    X, y = cbtrain.read_vectors(EXAMPLES / "letter-train.dat")
    X, y = X[:3000], y[:3000]
    # Files the workers see under names the client cannot open: read there.
    cbtrain.write_codebook(workdir / "train.dat", X, y)
    np.save(workdir / "X.npy", X)
    np.save(workdir / "y.npy", y)
    assert not os.path.exists("train.dat") and not os.path.exists("X.npy")
    params = dict(codes_per_class=4, epochs=2)
    local = CodebookClassifier(**params).fit(X, y)
    want = tmp_path / "local.cb"
    cbtrain.write_codebook(want, local.codebook_, local.codebook_labels_)
    assert run(CBTRAIN, "-c", 4, "-l", 2, workdir / "train.dat", tmp_path / "cli.cb") == (0, b"")
    assert want.read_bytes() == (tmp_path / "cli.cb").read_bytes()
    sources = [
        cbd.read_text_ranges(client, "train.dat", chunk_bytes=20_000),
        cbd.read_text(client, ["train.dat"]),
        (cbd.from_npy("X.npy", rows_per_chunk=700, client=client),
         cbd.from_npy("y.npy", rows_per_chunk=700, client=client)),
    ]
    assert sources[0][0].numblocks[0] > 5
    for i, (Xd, yd) in enumerate(sources):
        got = cbd.fit(client, Xd, yd, task_bytes=4 * 16 * 300, **params)
        path = tmp_path / f"cluster{i}.cb"
        cbtrain.write_codebook(path, got.codebook_, got.codebook_labels_)
        assert path.read_bytes() == want.read_bytes()
    Xt, yt = cbtrain.read_vectors(EXAMPLES / "letter-test.dat")
    Xs, ys = [Xt[:2000], Xt[2000:]], [yt[:2000], yt[2000:] + 100]  # 2000 labels unseen at fit
    assert np.array_equal(cbd.predict(client, local, Xs), local.predict(Xt))
    assert cbd.score(client, local, Xs, ys) == local.score(Xt, np.concatenate(ys))


def test_a_worker_of_another_build_is_refused(cluster, installed, tmp_path):
    import distributed  # noqa: F401

    from cbtrain import CodebookClassifier
    from cbtrain import distributed as cbd

    running, client, workdir = cluster
    python, environ = installed
    X, y = cbtrain.read_vectors(EXAMPLES / "iris.dat")
    # The workers run the installed package, the same build as this client's.
    assert set(client.run(cbd._worker_build).values()) == {cbtrain.build_id}
    local = CodebookClassifier(codes_per_class=2).fit(X, y)
    # A copy of the installed package with one module changed, its version the same.
    site = subprocess.run([str(python), "-c", "import cbtrain; print(cbtrain.__file__)"],
                          env=environ, check=True, capture_output=True, text=True)
    copy = tmp_path / "modified" / "cbtrain"
    shutil.copytree(os.path.dirname(site.stdout.strip()), copy,
                    ignore=shutil.ignore_patterns("__pycache__"))
    with open(copy / "_estimator.py", "a") as f:
        f.write("\n_MODIFIED = True\n")
    modified = running.worker("modified", workdir,
                              dict(environ, PYTHONPATH=str(tmp_path / "modified")))
    try:
        client.wait_for_workers(3, timeout=120)
        address = worker_named(client, "modified")
        calls = [
            lambda: cbd.fit(client, [X], [y], codes_per_class=2),
            lambda: cbd.design(client, [X], [y]),
            lambda: cbd.predict(client, local, [X]),
            lambda: cbd.score(client, local, [X], [y]),
            lambda: cbd.read_text(client, str(EXAMPLES / "iris.dat")),
        ]
        for call in calls:
            with pytest.raises(RuntimeError) as caught:
                call()
            other = client.run(cbd._worker_build, workers=[address])[address]
            assert other != cbtrain.build_id
            assert str(caught.value) == (
                f"worker {address} runs another build of cbtrain ({other}) than this client "
                f"({cbtrain.build_id}); every worker must run the client's build"
            )
    finally:
        running.stop(modified)
    wait_for_workers(client, 2)
    # A worker without the package at all: Debian's interpreter, nothing on its path.
    bare = dict(environ)
    bare.pop("PYTHONPATH", None)
    lacking = running.start("distributed.cli.dask_worker", "--scheduler-file", running.file,
                            "--nthreads", "1", "--no-dashboard", "--no-nanny", "--name", "bare",
                            cwd=workdir, environ=bare, python="/usr/bin/python3")
    try:
        client.wait_for_workers(3, timeout=120)
        address = worker_named(client, "bare")
        with pytest.raises(RuntimeError) as caught:
            cbd.predict(client, local, [X])
        assert str(caught.value) == (
            f"worker {address} cannot run cbtrain: "
            "ModuleNotFoundError(\"No module named 'cbtrain'\")"
        )
    finally:
        running.stop(lacking)
    wait_for_workers(client, 2)
    got = cbd.fit(client, [X], [y], codes_per_class=2)
    assert got.codebook_.tobytes() == local.codebook_.tobytes()


def wait_for_workers(client, n):
    for _ in range(300):  # until the scheduler has seen the others go
        if len(client.scheduler_info()["workers"]) == n:
            return
        time.sleep(0.1)
