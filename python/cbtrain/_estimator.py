"""CodebookClassifier: the cbtrain engine as a scikit-learn estimator."""

from numbers import Integral, Real

import numpy as np
from sklearn.base import (
    BaseEstimator,
    ClassifierMixin,
    ClassNamePrefixFeaturesOutMixin,
    TransformerMixin,
)
from sklearn.utils import check_array, column_or_1d
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from . import _core

try:  # scikit-learn 1.6 and later
    from sklearn.utils.validation import validate_data as _sk_validate_data
except ImportError:  # earlier versions: the estimator's own method
    _sk_validate_data = None

_ALGORITHMS = ("window", "group", "lbg")
_INT_MAX = int(np.iinfo(np.int32).max)
# Rates and factors travel to the engine as float32: a larger value would
# arrive there as infinity.
_FLOAT_MAX = float(np.finfo(np.float32).max)


def _validate(estimator, *args, **kwargs):
    if _sk_validate_data is not None:
        return _sk_validate_data(estimator, *args, **kwargs)
    return estimator._validate_data(*args, **kwargs)


class _Range(Interval):
    """scikit-learn's interval that also refuses True and False, which are
    integers to Python but never a count or a rate here."""

    def is_satisfied_by(self, val):
        return not isinstance(val, (bool, np.bool_)) and super().is_satisfied_by(val)


def _count(low):
    return [_Range(Integral, low, _INT_MAX, closed="both")]


def _rate():
    return [_Range(Real, 0.0, _FLOAT_MAX, closed="both")]


def _seed(random_state):
    """None: the program's fixed stream; an int: the generator seeded with it;
    a numpy generator: a seed drawn from it."""
    if random_state is None:
        return None
    if isinstance(random_state, (np.random.RandomState, np.random.Generator)):
        draw = getattr(random_state, "integers", None) or random_state.randint
        return int(draw(0, 2**32, dtype=np.int64))
    return int(random_state)


def _fitted_state(estimator):
    return {k: v for k, v in vars(estimator).items() if k.endswith("_") and not k.startswith("_")}


class CodebookClassifier(
    ClassNamePrefixFeaturesOutMixin, ClassifierMixin, TransformerMixin, BaseEstimator
):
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
        Initial learning rate of LVQ (``-a``), from 0 to the largest float32.
    epsilon : float, default=0.1
        Factor of the epsilon update (``-e``), from 0 to the largest float32.
    window : float, default=0.4
        Window size (``-w``), from 0 to the largest float32.
    epochs : int, default=10
        LVQ training epochs (``-l``).
    group_size : int, default=1
        Training vectors in a group, for algorithm="group" (``-n``); a fit
        with more than the training vectors is refused (the members are drawn
        with replacement, so a larger group only repeats them, slowly).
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

    ``transform`` gives one column per code vector; ``get_feature_names_out``
    names them ``codebookclassifier0`` ... in codebook order, and
    ``set_output(transform="pandas")`` makes it a DataFrame with those columns.

    Parameters out of range raise ValueError naming the parameter at fit
    (scikit-learn's parameter constraints), and so does a fit whose codebook
    comes out with NaN or infinite values (the rates named, to be lowered).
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

    _parameter_constraints = {
        "codes_per_class": _count(1),
        "algorithm": [StrOptions(set(_ALGORITHMS))],
        "alpha": _rate(),
        "epsilon": _rate(),
        "window": _rate(),
        "epochs": _count(0),
        "group_size": _count(1),
        "warm_start": ["boolean"],
        "random_state": [
            None,
            _Range(Integral, 0, 2**32 - 1, closed="both"),
            np.random.RandomState,
            np.random.Generator,
        ],
        "verbose": _count(0),
    }

    def _settings(self):
        self._validate_params()
        return dict(
            codes=int(self.codes_per_class),
            algorithm=self.algorithm,
            alpha=float(self.alpha),
            epsilon=float(self.epsilon),
            window=float(self.window),
            epochs=int(self.epochs),
            group_size=int(self.group_size),
            verbose=int(self.verbose),
            seed=_seed(self.random_state),
        )

    def _check_group_size(self, n_samples):
        # A group draws its members with replacement: more members than
        # vectors only repeats them, at a cost that grows with group_size.
        if self.algorithm == "group" and self.group_size > n_samples:
            raise ValueError(
                f"group_size={self.group_size} is above the number of training vectors "
                f"(n_samples = {n_samples}); it must be at most that"
            )

    def _overflow_message(self):
        if self.algorithm == "lbg":
            cause = "the LBG design overflowed on X's magnitude; scale X down"
        else:
            cause = (
                f"its steps overflowed with alpha={self.alpha!r}, epsilon={self.epsilon!r}; "
                "lower alpha or epsilon (or scale X down)"
            )
        return f"the fit gave a codebook with NaN or infinite values: {cause}"

    def fit(self, X, y):
        """Train the codebook on X (n_samples, n_features) with labels y.

        The labels may be of any sortable kind; they become the program's
        classes 1..K in sorted order (``classes_``). A fit that fails leaves
        the estimator as it was: unfitted, or, with warm_start, holding the
        codebook it held before.
        """
        before = _fitted_state(self)
        try:
            return self._fit(X, y)
        except BaseException:
            for name in _fitted_state(self):
                delattr(self, name)
            self.__dict__.update(before)
            raise

    def _fit(self, X, y):
        settings = self._settings()
        warm = bool(self.warm_start) and hasattr(self, "codebook_")
        X, y = _validate(self, X, y, dtype=np.float32, order="C", reset=not warm)
        check_classification_targets(y)
        self._check_group_size(X.shape[0])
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
        if not np.isfinite(codebook).all():
            raise ValueError(self._overflow_message())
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

    @property
    def _n_features_out(self):
        # transform's columns, one per code vector: get_feature_names_out
        # names them codebookclassifier0, codebookclassifier1, ...
        return self.codebook_.shape[0]

    def _more_tags(self):
        # transform gives float32 distances whatever the input's type.
        return {"preserves_dtype": [np.float32]}
