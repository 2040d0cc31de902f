"""CodebookClassifier: the cbtrain engine as a scikit-learn estimator."""

import numbers

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, TransformerMixin
from sklearn.utils import check_array, column_or_1d
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from . import _core

try:  # scikit-learn 1.6 and later
    from sklearn.utils.validation import validate_data as _sk_validate_data
except ImportError:  # earlier versions: the estimator's own method
    _sk_validate_data = None

_ALGORITHMS = ("window", "group", "lbg")
_INT_MAX = np.iinfo(np.int32).max


def _validate(estimator, *args, **kwargs):
    if _sk_validate_data is not None:
        return _sk_validate_data(estimator, *args, **kwargs)
    return estimator._validate_data(*args, **kwargs)


def _integer(name, value, low):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer, not {value!r}")
    if not low <= value <= _INT_MAX:
        raise ValueError(f"{name} must be between {low} and {_INT_MAX}, not {value!r}")
    return int(value)


def _real(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a real number, not {value!r}")
    if not np.isfinite(value):
        raise ValueError(f"{name} must be finite, not {value!r}")
    return float(value)


def _seed(random_state):
    """None: the program's fixed stream; an int: the generator seeded with it;
    a numpy generator: a seed drawn from it."""
    if random_state is None:
        return None
    if isinstance(random_state, (np.random.RandomState, np.random.Generator)):
        draw = getattr(random_state, "integers", None) or random_state.randint
        return int(draw(0, 2**32, dtype=np.int64))
    if isinstance(random_state, numbers.Integral) and not isinstance(
        random_state, (bool, np.bool_)
    ):
        if 0 <= random_state < 2**32:
            return int(random_state)
    raise ValueError(
        f"random_state must be None, an integer from 0 to 2**32 - 1 or a numpy "
        f"generator, not {random_state!r}"
    )


class CodebookClassifier(ClassifierMixin, TransformerMixin, BaseEstimator):
    """Nearest-prototype classifier with a codebook trained as cbtrain does.

    Every class gets codes_per_class code vectors by LBG design (binary
    splitting of the class mean with Lloyd iterations; the largest power of two
    not above codes_per_class is designed, the other rows stay zero vectors),
    then the whole codebook is refined by windowed LVQ or group LVQ. A vector
    is classified by its nearest code vector (squared Euclidean distance).

    Parameters
    ----------
    codes_per_class : int, default=8
        Code vectors per class (the program's ``-c``).
    algorithm : {"window", "group", "lbg"}, default="window"
        "window": LBG design, then windowed LVQ; "group": group LVQ (``-N``);
        "lbg": the LBG design only (``-g``).
    alpha : float, default=0.05
        Initial learning rate of LVQ (``-a``).
    epsilon : float, default=0.1
        Factor of the epsilon update (``-e``).
    window : float, default=0.4
        Window size (``-w``).
    epochs : int, default=10
        LVQ training epochs (``-l``).
    group_size : int, default=1
        Training vectors in a group, for algorithm="group" (``-n``).
    warm_start : bool, default=False
        When True, fitting a fitted estimator again refines its codebook by
        LVQ instead of designing a new one (``-q``); the labels must be among
        ``classes_`` and the number of features the same.
    random_state : None, int or numpy generator, default=None
        None draws training vectors from the program's fixed generator stream,
        so a fit gives the program's codebook; an int seeds that generator.
    verbose : int, default=0
        1: the program's progress lines on standard error; 2 adds the Lloyd
        iteration trace (``-v``, ``-vv``).

    Attributes
    ----------
    codebook_ : ndarray of shape (n_codes, n_features), float32
    codebook_labels_ : ndarray of shape (n_codes,), the class of each code vector
    classes_ : ndarray of shape (n_classes,), the labels in sorted order
    n_features_in_ : int
    feature_names_in_ : ndarray of str, when X had column names
    """

    def __init__(
        self,
        codes_per_class=8,
        algorithm="window",
        alpha=0.05,
        epsilon=0.1,
        window=0.4,
        epochs=10,
        group_size=1,
        warm_start=False,
        random_state=None,
        verbose=0,
    ):
        self.codes_per_class = codes_per_class
        self.algorithm = algorithm
        self.alpha = alpha
        self.epsilon = epsilon
        self.window = window
        self.epochs = epochs
        self.group_size = group_size
        self.warm_start = warm_start
        self.random_state = random_state
        self.verbose = verbose

    @classmethod
    def from_codebook(cls, codebook, labels, **params):
        """A fitted classifier holding a given codebook, such as one that
        ``read_codebook`` read from a file the program wrote. With
        ``warm_start=True`` its next fit retrains that codebook (``-q``)."""
        estimator = cls(**params)
        codebook = check_array(codebook, dtype=np.float32, order="C", force_all_finite=False)
        labels = column_or_1d(labels)
        if labels.shape[0] != codebook.shape[0]:
            raise ValueError(
                f"labels has {labels.shape[0]} entries for {codebook.shape[0]} code vectors"
            )
        estimator.classes_ = np.unique(labels)
        estimator.codebook_ = codebook
        estimator.codebook_labels_ = labels
        estimator.n_features_in_ = codebook.shape[1]
        return estimator

    def _settings(self):
        if self.algorithm not in _ALGORITHMS:
            raise ValueError(f"algorithm must be one of {_ALGORITHMS}, not {self.algorithm!r}")
        return dict(
            codes=_integer("codes_per_class", self.codes_per_class, 1),
            algorithm=self.algorithm,
            alpha=_real("alpha", self.alpha),
            epsilon=_real("epsilon", self.epsilon),
            window=_real("window", self.window),
            epochs=_integer("epochs", self.epochs, 0),
            group_size=_integer("group_size", self.group_size, 1),
            verbose=_integer("verbose", self.verbose, 0),
            seed=_seed(self.random_state),
        )

    def fit(self, X, y):
        """Train the codebook on X (n_samples, n_features) with labels y.

        The labels may be of any sortable kind; they become the program's
        classes 1..K in sorted order (``classes_``).
        """
        settings = self._settings()
        warm = bool(self.warm_start) and hasattr(self, "codebook_")
        X, y = _validate(self, X, y, dtype=np.float32, order="C", reset=not warm)
        check_classification_targets(y)
        if warm:
            classes = self.classes_
            known = np.isin(y, classes)
            if not known.all():
                unseen = np.unique(y[~known])
                raise ValueError(
                    f"warm_start: y holds labels the fitted codebook lacks: {unseen[:10].tolist()}"
                )
            start = self._engine_codebook()
            start_labels = (np.searchsorted(classes, self.codebook_labels_) + 1).astype(np.int32)
        else:
            classes = np.unique(y)
            start = start_labels = None
        if X.shape[0] > _INT_MAX or classes.shape[0] > _INT_MAX:
            raise ValueError("too many samples or classes for the engine")
        internal = (np.searchsorted(classes, y) + 1).astype(np.int32)
        codebook, labels = _core.fit(
            X, internal, start_codebook=start, start_labels=start_labels, **settings
        )
        # Only a finished fit changes the estimator.
        self.classes_ = classes
        self.codebook_ = codebook
        self.codebook_labels_ = classes[labels - 1]
        return self

    def _engine_codebook(self):
        codebook = np.ascontiguousarray(self.codebook_, dtype=np.float32)
        if codebook.ndim != 2 or codebook.shape[0] == 0:
            raise ValueError("the codebook holds no code vectors")
        return codebook

    def _checked(self, X):
        check_is_fitted(self, ("codebook_", "codebook_labels_", "classes_"))
        return _validate(self, X, dtype=np.float32, order="C", reset=False)

    def predict(self, X):
        """The class of each row's nearest code vector (ties to the lower code
        index, as the program classifies)."""
        X = self._checked(X)
        index, _ = _core.classify(self._engine_codebook(), X)
        return np.asarray(self.codebook_labels_)[index]

    def transform(self, X):
        """The squared distance from every row to every code vector, float32 of
        shape (n_samples, n_codes)."""
        X = self._checked(X)
        return _core.distances(self._engine_codebook(), X)

    def decision_function(self, X):
        """Minus the squared distance to each class's nearest code vector, one
        column per class of ``classes_``; with two classes one column,
        d(classes_[0]) - d(classes_[1]), positive towards classes_[1]. A class
        whose code vectors are all not-a-number scores -inf."""
        distance = self.transform(X).astype(np.float64)
        classes = self.classes_
        code_class = np.searchsorted(classes, np.asarray(self.codebook_labels_))
        order = np.argsort(code_class, kind="stable")
        sorted_class = code_class[order]
        starts = np.searchsorted(sorted_class, np.arange(classes.shape[0]))
        present = np.isin(np.arange(classes.shape[0]), sorted_class)
        scores = np.full((distance.shape[0], classes.shape[0]), -np.inf)
        if distance.shape[0] and present.any():
            grouped = np.fmin.reduceat(distance[:, order], starts[present], axis=1)
            scores[:, present] = -grouped
        scores[np.isnan(scores)] = -np.inf
        if classes.shape[0] == 2:
            return scores[:, 1] - scores[:, 0]
        return scores

    def _more_tags(self):
        # transform gives float32 distances whatever the input's type.
        return {"preserves_dtype": [np.float32]}
