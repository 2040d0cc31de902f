"""cbtrain: labelled codebooks for nearest-prototype classifiers.

The engine of the cbtrain program (per-class LBG design, windowed or group LVQ)
as a scikit-learn estimator, plus the program's file format:

    import cbtrain
    X, y = cbtrain.read_vectors("examples/letter-train.dat")
    clf = cbtrain.CodebookClassifier(codes_per_class=16).fit(X, y)

Fitting the rows of a data file in file order with random_state=None gives the
codebook the cbtrain program writes for that file, bit for bit.
"""

from ._core import version as __version__
from ._estimator import CodebookClassifier
from ._io import read_codebook, read_vectors, write_codebook

__all__ = ["CodebookClassifier", "read_vectors", "read_codebook", "write_codebook", "__version__"]
