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
from sklearn.utils._param_validation import Interval, Options, StrOptions
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from . import _core

try:  # scikit-learn 1.6 and later
    from sklearn.utils.validation import validate_data as _sk_validate_data
except ImportError:  # earlier versions: the estimator's own method
    _sk_validate_data = None

_PROGRAMS = ("window", "group", "lbg")  # the program's own rules
_FAMILY = ("lvq1", "olvq1", "glvq", "grlvq", "gmlvq")  # the LVQ family
_ALGORITHMS = _PROGRAMS + _FAMILY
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


def _metric_attributes(metric):
    """The fitted attributes a metric gives: relevance_ and lambda_ (the
    matrix of the distance (x - w)^T lambda_ (x - w)) for grlvq and gmlvq,
    omega_ for gmlvq."""
    out = {}
    if metric["lambda"] is not None:
        out["relevance_"] = metric["lambda"]
        out["lambda_"] = np.diag(metric["lambda"].astype(np.float64))
    if metric["omega"] is not None:
        omega = metric["omega"]
        wide = omega.astype(np.float64)
        out["omega_"] = omega
        out["lambda_"] = wide.T @ wide
        out["relevance_"] = np.diag(out["lambda_"]).copy()
    return out


def _fitted_state(estimator):
    return {k: v for k, v in vars(estimator).items() if k.endswith("_") and not k.startswith("_")}


class CodebookClassifier(
    ClassNamePrefixFeaturesOutMixin, ClassifierMixin, TransformerMixin, BaseEstimator
):
    """Nearest-prototype classifier with a codebook trained as cbtrain does.

    The program's rules ("window", "group", "lbg") give every class
    codes_per_class code vectors by LBG design (binary splitting of the class
    mean with Lloyd iterations; the largest power of two not above
    codes_per_class is designed, the other rows stay zero vectors), then refine
    the whole codebook by windowed LVQ or group LVQ. The LVQ family ("lvq1",
    "olvq1", "glvq", "grlvq", "gmlvq") designs exactly codes_per_class code
    vectors per class (a class with fewer distinct vectors gets those), then
    refines them by its rule; grlvq learns a relevance of each feature, gmlvq a
    projection Omega, and their distance is the learnt one. A vector is
    classified by its nearest code vector under the distance of the rule.

    Parameters
    ----------
    codes_per_class : int, default=8
        Code vectors per class (the program's ``-c``).
    algorithm : str, default="window"
        "window": LBG design, then windowed LVQ; "group": group LVQ (``-N``);
        "lbg": the LBG design only (``-g``); "lvq1", "olvq1", "glvq", "grlvq",
        "gmlvq": the rules of that name.
    alpha : float or None, default=None
        Initial learning rate of LVQ (``-a``), from 0 to the largest float32;
        None: the rule's default, 0.3 for olvq1 and 0.05 for the others.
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
    relevance_rate : float or None, default=None
        grlvq and gmlvq: the initial learning rate of the metric; None: alpha / 50.
    activation : {"identity", "sigmoid"}, default="identity"
        glvq, grlvq, gmlvq: f of the cost f(mu).
    beta : float, default=2.0
        The sigmoid's slope (above 0).
    rank : int or None, default=None
        gmlvq: rows of Omega, from 1 to the number of features; None: that number.
    n_jobs : int or None, default=None
        Threads of the engine: None the environment's CBTRAIN_THREADS, else
        every core the process may use; an int that many; -1 every core.
        Threads never change a result.
    warm_start : bool, default=False
        When True, fitting a fitted estimator again refines its codebook (and
        grlvq's or gmlvq's metric) instead of designing a new one (``-q``);
        the labels must be among ``classes_`` and the number of features the same.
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
    temperature_ : float
        tau of ``predict_proba``, fitted at the end of ``fit`` by maximising
        the training vectors' log-likelihood (Newton's method in double on
        1 / tau with a fixed bracket and stopping rule).
    metric_ : dict
        The learnt metric as ``cbtrain.read_metric`` gives it (rule, dim,
        rank, temperature, lambda, omega).
    relevance_ : ndarray of shape (n_features,), grlvq and gmlvq
        grlvq: the relevances lambda (float32, summing to 1); gmlvq: the
        diagonal of Omega^T Omega.
    lambda_ : ndarray of shape (n_features, n_features), grlvq and gmlvq
        The matrix of the distance (x - w)^T lambda_ (x - w): diag(lambda) or
        Omega^T Omega (float64).
    omega_ : ndarray of shape (rank, n_features), float32, gmlvq
    history_ : dict of ndarrays, the LVQ family
        One entry per epoch (a learning curve): ``epoch``, ``cost`` (glvq,
        grlvq, gmlvq: the sum of f(mu) over the epoch's steps), ``errors``
        (steps whose vector's nearest code vector before the step had another
        label), ``steps``, ``rate_mean``, ``relevance_sum`` and
        ``relevance_max`` (grlvq, gmlvq), as ``cbfit -v`` reports them.
    n_features_in_ : int
    feature_names_in_ : ndarray of str, when X had column names

    ``transform`` gives one column per code vector; ``get_feature_names_out``
    names them ``codebookclassifier0`` ... in codebook order, and
    ``set_output(transform="pandas")`` makes it a DataFrame with those columns.

    Parameters out of range raise ValueError naming the parameter at fit
    (scikit-learn's parameter constraints), and so does a fit whose codebook
    comes out with NaN or infinite values, or so far that a row of X is 1e30
    or more from every code vector (the rates named, to be lowered).
    """

    def __init__(
        self,
        codes_per_class=8,
        algorithm="window",
        alpha=None,
        epsilon=0.1,
        window=0.4,
        epochs=10,
        group_size=1,
        relevance_rate=None,
        activation="identity",
        beta=2.0,
        rank=None,
        n_jobs=None,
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
        self.relevance_rate = relevance_rate
        self.activation = activation
        self.beta = beta
        self.rank = rank
        self.n_jobs = n_jobs
        self.warm_start = warm_start
        self.random_state = random_state
        self.verbose = verbose

    @classmethod
    def from_codebook(cls, codebook, labels, metric=None, **params):
        """A fitted classifier holding a given codebook, such as one that
        ``read_codebook`` read from a file the program wrote, and optionally a
        metric (``read_metric``'s dict; its temperature, when above 0, makes
        ``predict_proba`` work). With ``warm_start=True`` its next fit
        retrains that codebook (``-q``) and metric."""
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
        if metric is not None:
            metric = _checked_metric(metric, codebook.shape[1])
            estimator.metric_ = metric
            if metric["temperature"] > 0:
                estimator.temperature_ = metric["temperature"]
            estimator.__dict__.update(_metric_attributes(metric))
        return estimator

    _parameter_constraints = {
        "codes_per_class": _count(1),
        "algorithm": [StrOptions(set(_ALGORITHMS))],
        "alpha": [None] + _rate(),
        "epsilon": _rate(),
        "window": _rate(),
        "epochs": _count(0),
        "group_size": _count(1),
        "relevance_rate": [None] + _rate(),
        "activation": [StrOptions({"identity", "sigmoid"})],
        "beta": [_Range(Real, 0.0, _FLOAT_MAX, closed="right")],
        "rank": [None] + _count(1),
        "n_jobs": [None, Options(Integral, {-1})] + _count(1),
        "warm_start": ["boolean"],
        "random_state": [
            None,
            _Range(Integral, 0, 2**32 - 1, closed="both"),
            np.random.RandomState,
            np.random.Generator,
        ],
        "verbose": _count(0),
    }

    def _alpha(self):
        if self.alpha is not None:
            return float(self.alpha)
        return float(_core.alpha_olvq1 if self.algorithm == "olvq1" else _core.defaults["alpha"])

    def _settings(self):
        self._validate_params()
        return dict(
            codes=int(self.codes_per_class),
            algorithm=self.algorithm,
            alpha=self._alpha(),
            epsilon=float(self.epsilon),
            window=float(self.window),
            epochs=int(self.epochs),
            group_size=int(self.group_size),
            verbose=int(self.verbose),
            seed=_seed(self.random_state),
            relevance_rate=-1.0 if self.relevance_rate is None else float(self.relevance_rate),
            activation=self.activation,
            beta=float(self.beta),
            rank=0 if self.rank is None else int(self.rank),
            threads=self._threads(),
        )

    def _threads(self):
        # None: the engine's own rule; -1: every core the process may use (0).
        n_jobs = getattr(self, "n_jobs", None)
        if n_jobs is None:
            return None
        return 0 if n_jobs == -1 else int(n_jobs)

    def _check_sizes(self, n_samples, n_features):
        # A group draws its members with replacement: more members than
        # vectors only repeats them, at a cost that grows with group_size.
        if self.algorithm == "group" and self.group_size > n_samples:
            raise ValueError(
                f"group_size={self.group_size} is above the number of training vectors "
                f"(n_samples = {n_samples}); it must be at most that"
            )
        if self.algorithm == "gmlvq" and self.rank is not None and self.rank > n_features:
            raise ValueError(
                f"rank={self.rank} is above the number of features ({n_features}); "
                "it must be at most that"
            )

    def _overflow_message(self, what="gave a codebook with NaN or infinite values"):
        if self.algorithm == "lbg":
            cause = "the LBG design overflowed on X's magnitude; scale X down"
        else:
            names = ["alpha", "epsilon"] if self.algorithm in ("window", "group") else ["alpha"]
            if self.algorithm in ("grlvq", "gmlvq"):
                names.append("relevance_rate")
            values = {"alpha": self._alpha()}
            shown = ", ".join(f"{n}={values.get(n, getattr(self, n))!r}" for n in names)
            cause = (
                f"its steps overflowed with {shown}; lower {' or '.join(names)} "
                "(or scale X down)"
            )
        return f"the fit {what}: {cause}"

    def fit(self, X, y):
        """Train the codebook on X (n_samples, n_features) with labels y.

        The labels may be of any sortable kind; they become the program's
        classes 1..K in sorted order (``classes_``). A fit that fails leaves
        the estimator as it was: unfitted, or, with warm_start, holding the
        codebook it held before.
        """
        before = _fitted_state(self)
        try:
            fitted = self._fit(X, y)
        except BaseException:
            for name in _fitted_state(self):
                delattr(self, name)
            self.__dict__.update(before)
            raise
        # A finished fit replaces every fitted attribute (a gmlvq model
        # refitted by lvq1 keeps no omega_).
        for name in set(_fitted_state(self)) - set(fitted) - {"n_features_in_",
                                                                "feature_names_in_"}:
            delattr(self, name)
        self.__dict__.update(fitted)
        return self

    def _fit(self, X, y):
        settings = self._settings()
        warm = bool(self.warm_start) and hasattr(self, "codebook_")
        X, y = _validate(self, X, y, dtype=np.float32, order="C", reset=not warm)
        check_classification_targets(y)
        self._check_sizes(X.shape[0], X.shape[1])
        start_metric = None
        if warm:
            classes = self.classes_
            known = np.isin(y, classes)
            if not known.all():
                unseen = np.unique(y[~known])
                raise ValueError(
                    f"warm_start: y holds labels the fitted codebook lacks: {unseen[:10].tolist()}"
                )
            start = self._engine_codebook()
            start_labels = self._engine_labels()
            start_metric = getattr(self, "metric_", None)
        else:
            classes = np.unique(y)
            start = start_labels = None
        if X.shape[0] > _INT_MAX or classes.shape[0] > _INT_MAX:
            raise ValueError("too many samples or classes for the engine")
        internal = (np.searchsorted(classes, y) + 1).astype(np.int32)
        try:
            codebook, labels, metric, history = _core.fit(
                X,
                internal,
                start_codebook=start,
                start_labels=start_labels,
                start_metric=start_metric,
                **settings,
            )
        except ValueError as e:
            # The LVQ family stops where a value leaves the float range.
            if "left the finite range" in str(e):
                raise ValueError(self._overflow_message()) from e
            raise
        if not np.isfinite(codebook).all() or not all(
            np.isfinite(metric[k]).all() for k in ("lambda", "omega") if metric[k] is not None
        ):
            raise ValueError(self._overflow_message())
        # Finite code vectors can still be too far for any distance to be
        # finite: such a row of X would be classified by the fallback alone
        # (cbfit refuses the codebook too).
        _, nearest = _core.classify(
            codebook, X, metric if _learnt(metric) else None, settings["threads"]
        )
        far = np.flatnonzero(nearest >= np.float32(1e30))
        if far.size:
            raise ValueError(self._overflow_message(
                f"left row {far[0]} of X 1e30 or more from every code vector"
                + (" (or the warm start's codebook was that far)" if warm else "")
            ))
        try:
            metric["temperature"] = _core.fit_temperature(
                codebook, labels, X, internal, metric if _learnt(metric) else None,
                settings["threads"]
            )
        except ValueError as e:
            # Every class has code vectors here: only distances beyond the
            # float range leave none to fit with.
            raise ValueError(self._overflow_message()) from e
        fitted = dict(
            classes_=classes,
            codebook_=codebook,
            codebook_labels_=classes[labels - 1],
            metric_=metric,
            temperature_=metric["temperature"],
        )
        fitted.update(_metric_attributes(metric))
        if self.algorithm in _FAMILY:
            fitted["history_"] = history
        return fitted

    def _engine_codebook(self):
        codebook = np.ascontiguousarray(self.codebook_, dtype=np.float32)
        if codebook.ndim != 2 or codebook.shape[0] == 0:
            raise ValueError("the codebook holds no code vectors")
        return codebook

    def _engine_labels(self):
        return (np.searchsorted(self.classes_, self.codebook_labels_) + 1).astype(np.int32)

    def _engine_metric(self):
        # The Euclidean rules go through the program's own search.
        metric = getattr(self, "metric_", None)
        return metric if metric is not None and _learnt(metric) else None

    def _checked(self, X):
        check_is_fitted(self, ("codebook_", "codebook_labels_", "classes_"))
        return _validate(self, X, dtype=np.float32, order="C", reset=False)

    def predict(self, X):
        """The class of each row's nearest code vector under the rule's
        distance (ties to the lower code index, as the program classifies)."""
        X = self._checked(X)
        index, _ = _core.classify(
            self._engine_codebook(), X, self._engine_metric(), self._threads()
        )
        return np.asarray(self.codebook_labels_)[index]

    def transform(self, X):
        """The distance (squared Euclidean, or the learnt metric's) from every
        row to every code vector, float32 of shape (n_samples, n_codes)."""
        X = self._checked(X)
        return _core.distances(self._engine_codebook(), X, self._engine_metric(), self._threads())

    def decision_function(self, X):
        """Minus the distance to each class's nearest code vector, one column
        per class of ``classes_``; with two classes one column,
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

    def _probabilities(self, X):
        X = self._checked(X)
        if not hasattr(self, "temperature_"):
            raise AttributeError(
                "this codebook has no temperature_: fit it, or give from_codebook a metric "
                "with a temperature"
            )
        labels = self._engine_labels()
        metric = dict(self._engine_metric() or _euclidean(X.shape[1]))
        metric["temperature"] = float(self.temperature_)
        p, log_p = _core.class_probabilities(
            self._engine_codebook(), labels, X, metric, self._threads()
        )
        # The engine's columns are the codebook's classes; classes_ may hold
        # more (a class without code vectors has probability 0).
        columns = np.unique(labels) - 1
        if columns.shape[0] == self.classes_.shape[0]:
            return p, log_p
        full = np.zeros((X.shape[0], self.classes_.shape[0]))
        full_log = np.full(full.shape, -np.inf)
        full[:, columns], full_log[:, columns] = p, log_p
        return full, full_log

    def predict_proba(self, X):
        """Class probabilities, one column per class of ``classes_``: p_k
        proportional to exp(-D_k / temperature_), D_k the distance to class
        k's nearest code vector. The largest is always the class ``predict``
        gives (ties included)."""
        return self._probabilities(X)[0]

    def predict_log_proba(self, X):
        """The logarithms of ``predict_proba``, computed as such (no log of a
        rounded 0)."""
        return self._probabilities(X)[1]

    @property
    def _n_features_out(self):
        # transform's columns, one per code vector: get_feature_names_out
        # names them codebookclassifier0, codebookclassifier1, ...
        return self.codebook_.shape[0]

    def _more_tags(self):
        # transform gives float32 distances whatever the input's type.
        return {"preserves_dtype": [np.float32]}


def _learnt(metric):
    return metric["lambda"] is not None or metric["omega"] is not None


def _euclidean(dim):
    return {"rule": "window", "dim": dim, "rank": 0, "temperature": 0.0, "lambda": None,
            "omega": None}


def _checked_metric(metric, dim):
    metric = dict(metric)
    if metric.get("dim") != dim:
        raise ValueError(f"the metric is of dimension {metric.get('dim')}, the codebook {dim}")
    for key in ("lambda", "omega"):
        if metric.get(key) is not None:
            metric[key] = np.ascontiguousarray(metric[key], dtype=np.float32)
        else:
            metric[key] = None
    # Zeros put every code vector at distance 0: each vector would go to the
    # first one, whatever its class (the metric file refuses them too).
    zeros_of = {"lambda": "the relevances are all 0", "omega": "every entry of omega is 0"}
    for key, zeros in zeros_of.items():
        if metric[key] is not None and metric[key].size > 0 and not metric[key].any():
            raise ValueError(f"{zeros}: the metric measures no distance")
    metric["temperature"] = float(metric.get("temperature", 0.0))
    metric["rank"] = int(metric.get("rank", 0))
    return metric
