"""cbtrain: labelled codebooks for nearest-prototype classifiers.

The engine of the cbtrain program (per-class LBG design, windowed or group LVQ)
as a scikit-learn estimator, plus the program's file format:

    import cbtrain
    X, y = cbtrain.read_vectors("examples/letter-train.dat")
    clf = cbtrain.CodebookClassifier(codes_per_class=16).fit(X, y)

Fitting the rows of a data file in file order with random_state=None gives the
codebook the cbtrain program writes for that file, bit for bit.
"""

import hashlib as _hashlib
import os as _os

from ._core import source_hash as _source_hash
from ._core import version as __version__
from ._estimator import CodebookClassifier
from ._io import (
    read_codebook,
    read_label_map,
    read_metric,
    read_vectors,
    write_codebook,
    write_metric,
)


def _package_hash():
    here = _os.path.dirname(_os.path.abspath(__file__))
    listing = ""
    for name in sorted(n for n in _os.listdir(here) if n.endswith(".py")):
        with open(_os.path.join(here, name), "rb") as f:
            listing += f"{name} {_hashlib.sha256(f.read()).hexdigest()}\n"
    return _hashlib.sha256(listing.encode()).hexdigest()


# Which build this is, beyond the version: the hash of the sources the
# compiled engine was built from, then the hash of this package's modules.
# cbtrain.distributed refuses workers whose build differs from the client's.
build_id = f"{_source_hash[:16]}-{_package_hash()[:16]}"

__all__ = [
    "CodebookClassifier",
    "read_vectors",
    "read_codebook",
    "read_label_map",
    "read_metric",
    "write_metric",
    "write_codebook",
    "build_id",
    "__version__",
]
