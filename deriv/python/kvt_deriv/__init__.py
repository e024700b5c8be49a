# SPDX-License-Identifier: MIT
"""Derivatives by finite differences with an error beside every number.

kvt_deriv is the Python face of the kvt deriv library: every derivative and
every error estimate is computed by the compiled library, so the results are
the bits its C and C++ interfaces give for the same function, on any machine.

One variable
    derivative          f', f'', ... f^(8) by the adaptive method (or a fixed
                        rule), at a point or an array of points
    complex_step        f' from one complex evaluation
Many variables, f: R^n -> R^m
    gradient, jacobian, hessian, hessian_diagonal, directional
Sparse (scipy.sparse CSR in and out)
    sparse_jacobian, sparse_hessian, sparse_hessian_from_gradient,
    sparse_pattern, group_columns
Checking hand-written derivatives
    check_gradient, check_jacobian
Statuses
    errstate, seterr, geterr, DerivativeError, ArgumentError, DerivativeWarning

Statuses.  Every call ends with a status: OK, EINVAL (an argument out of
range: nothing was evaluated), ETOL (a tolerance not met, or no convergence
seen: the best estimate and its error are returned), EDOMAIN (no finite
samples around a point: NaN there) or ESTOPPED (the progress callback asked
to stop).  As NumPy does for floating-point errors, what happens to a status
other than OK is chosen per category, with `seterr` or the `errstate` context
manager (or a call's own ``errors=`` argument):

    category    status      default
    invalid     EINVAL      "raise"  (ArgumentError, a ValueError)
    tolerance   ETOL        "warn"   (DerivativeWarning, a RuntimeWarning)
    domain      EDOMAIN     "warn"
    stopped     ESTOPPED    "ignore"

and each mode is "raise" (DerivativeError, a FloatingPointError, carrying
the result), "warn" or "ignore".  The setting is held in a context variable:
each thread (and each asyncio task) has its own, as in NumPy.  Wrong Python
types and shapes (a vectorised f returning too few values, a pattern of the
wrong size) raise TypeError or ValueError at once, like NumPy.

Callables.  f is called with a float (one variable) or an (n,) array (many
variables) and returns a float or an array of m values.  With
``vectorized=True`` f takes many points in one call: an array of points for
one variable (returning as many values), an (n, k) array of k points for
many variables (returning (m, k), or (k,) when m = 1); these calls go to the
library's batch entry points, which hand f whole stages of points.  f is
always called from the thread that made the call.  An exception raised by f
stops the library at once (no evaluation follows it) and propagates with its
traceback.

Threads.  The library's own work runs without the GIL, which is taken again
for each call of f, so calls made from several threads at once run in
parallel wherever f is not the bottleneck.  Every call is independent (its
own work memory, no shared state); one f may be used by several concurrent
calls only if f itself is safe to call from several threads.
"""
from __future__ import annotations

import contextlib
import contextvars
import warnings

import numpy as np

from . import _core

__all__ = [
    "derivative", "complex_step", "gradient", "jacobian", "hessian", "hessian_diagonal", "directional",
    "sparse_jacobian", "sparse_hessian", "sparse_hessian_from_gradient", "sparse_pattern", "group_columns",
    "check_gradient", "check_jacobian", "Result", "Grouping", "CheckReport", "State", "errstate", "seterr", "geterr",
    "DerivativeError", "ArgumentError", "DerivativeWarning", "OK", "EINVAL", "ETOL", "EDOMAIN", "ESTOPPED",
    "MAX_ORDER", "library_version", "strerror",
]

__version__ = _core.version()

OK, EINVAL, ETOL, EDOMAIN, ESTOPPED = 0, 1, 2, 3, 4
MAX_ORDER = _core.MAX_ORDER

_CATEGORY = {EINVAL: "invalid", ETOL: "tolerance", EDOMAIN: "domain", ESTOPPED: "stopped"}
_MODES = ("raise", "warn", "ignore")
_DEFAULTS = {"invalid": "raise", "tolerance": "warn", "domain": "warn", "stopped": "ignore"}
_policy = contextvars.ContextVar("kvt_deriv_policy", default=_DEFAULTS)


def library_version() -> str:
    """The compiled library's version, "MAJOR.MINOR.PATCH"."""
    return _core.version()


def strerror(status: int) -> str:
    """The library's description of a status code."""
    return _core.strerror(int(status))


# ---- Statuses ------------------------------------------------------------------


class DerivativeError(FloatingPointError):
    """A status raised under the "raise" mode; ``.result`` holds the result."""

    def __init__(self, message, result=None, status=None):
        super().__init__(message)
        self.result = result
        self.status = status


class ArgumentError(DerivativeError, ValueError):
    """KVT_DERIV_EINVAL: an argument out of range, nothing evaluated."""


class DerivativeWarning(RuntimeWarning):
    """A status reported under the "warn" mode."""


def _resolve(all=None, **categories):
    new = {}
    for name, mode in categories.items():
        if name not in _DEFAULTS:
            raise TypeError(f"unknown category {name!r}: one of {', '.join(_DEFAULTS)}")
        if mode is not None:
            new[name] = mode
    if all is not None:
        new = {**{k: all for k in _DEFAULTS}, **new}
    for mode in new.values():
        if mode not in _MODES:
            raise ValueError(f"mode {mode!r}: one of 'raise', 'warn', 'ignore'")
    return new


def geterr() -> dict:
    """The current handling of each status category, as a dict."""
    return dict(_policy.get())


def seterr(all=None, *, invalid=None, tolerance=None, domain=None, stopped=None) -> dict:
    """Sets how statuses are handled (as numpy.seterr); returns the old setting.

    Parameters
    ----------
    all : {"raise", "warn", "ignore"}, optional
        Every category at once; the named ones below override it.
    invalid, tolerance, domain, stopped : {"raise", "warn", "ignore"}, optional
        EINVAL, ETOL, EDOMAIN and ESTOPPED.
    """
    old = geterr()
    _policy.set({**old, **_resolve(all, invalid=invalid, tolerance=tolerance, domain=domain, stopped=stopped)})
    return old


class errstate(contextlib.ContextDecorator):
    """A context manager (or decorator) setting the status handling inside it.

    Examples
    --------
    >>> with kvt_deriv.errstate(tolerance="raise"):
    ...     r = kvt_deriv.derivative(f, 1.0, rel_tol=1e-15)   # raises DerivativeError on ETOL
    """

    def __init__(self, all=None, *, invalid=None, tolerance=None, domain=None, stopped=None):
        self._new = _resolve(all, invalid=invalid, tolerance=tolerance, domain=domain, stopped=stopped)
        self._tokens = []

    def __enter__(self):
        self._tokens.append(_policy.set({**_policy.get(), **self._new}))
        return self

    def __exit__(self, *exc):
        _policy.reset(self._tokens.pop())
        return False


def _handle(result, statuses, errors, what):
    """Applies the policy to the statuses found (an iterable of ints)."""
    policy = _policy.get()
    if errors is not None:
        policy = {**policy, **(_resolve(**errors) if isinstance(errors, dict) else _resolve(errors))}
    found = sorted({int(s) for s in statuses if int(s) != OK})
    for s in found:
        mode = policy.get(_CATEGORY.get(s, "invalid"), "raise")
        if mode == "ignore":
            continue
        if s == EINVAL and np.ndim(result.status) == 0:
            message = f"{what}: {_core.explain(s, result.argument, result.index)}"
        else:
            message = f"{what}: {_core.strerror(s)}"
            if np.ndim(result.status) != 0:
                message += f" at {int(np.count_nonzero(np.asarray(result.status) == s))} of {np.size(result.status)} points"
        if mode == "raise":
            raise (ArgumentError if s == EINVAL else DerivativeError)(message, result, s)
        warnings.warn(DerivativeWarning(message), stacklevel=3)
    return result


# ---- Results -------------------------------------------------------------------


class Result:
    """What a derivative call returns.

    Attributes
    ----------
    value : float or numpy.ndarray or scipy.sparse.csr_matrix
        The estimate(s).
    error : same type as value, or None
        The estimated absolute error of each estimate (an estimate, not a
        bound; None for a sparsity pattern, which has no error).
    status : int or numpy.ndarray of int
        OK, EINVAL, ETOL, EDOMAIN or ESTOPPED: the call's (the worst of its
        entries), or one per point when x is an array of points.
    evaluations : int
        Evaluations of f made by the call (points, for a vectorised f).
    noise, step : float
        The noise of f the errors allow for and the step of the estimate
        (the largest over entries; 0 where the method reports none).
    argument, index : int
        With EINVAL: the library's code of the argument at fault and its
        element (explain() names them).
    """

    __slots__ = ("value", "error", "status", "evaluations", "noise", "step", "argument", "index")

    def __init__(self, value, error, status, evaluations=0, noise=0.0, step=0.0, argument=0, index=0):
        self.value, self.error, self.status = value, error, status
        self.evaluations, self.noise, self.step = int(evaluations), float(noise), float(step)
        self.argument, self.index = int(argument), int(index)

    @property
    def ok(self) -> bool:
        """Every status is OK."""
        return bool(np.all(np.asarray(self.status) == OK))

    def __bool__(self):
        return self.ok

    def explain(self) -> str:
        """The status in words (for an array of points, the worst one)."""
        s = int(np.max(self.status)) if np.ndim(self.status) else int(self.status)
        return _core.explain(s, self.argument, self.index)

    def __iter__(self):
        # value, error = kvt_deriv.derivative(f, x)
        return iter((self.value, self.error))

    def __repr__(self):
        return (f"Result(value={self.value!r}, error={self.error!r}, status={self.status!r}, "
                f"evaluations={self.evaluations})")


def _result(value, error, outcome, status=None):
    s, evaluations, noise, step, argument, index = outcome
    return Result(value, error, s if status is None else status, evaluations, noise, step, argument, index)


# ---- Options -------------------------------------------------------------------

_DIRECTIONS = {"central": 0, "both": 0, "forward": 1, "backward": -1, 0: 0, 1: 1, -1: -1}
_METHODS = {"adaptive": 0, "central": 1, "forward": 2, "auto": 3}
_COLORINGS = {"best": 0, "largest_first": 1, "smallest_last": 2, "incidence": 3, "saturation": 4}
_RECOVERIES = {"direct": 0, "substitution": 1}
_PATTERNS = {"union": 0, "nan": 1, "probe": 2}


def _choice(table, value, name):
    try:
        return table[value]
    except (KeyError, TypeError):
        raise ValueError(f"{name} {value!r}: one of {', '.join(repr(k) for k in table if isinstance(k, str))}") from None


def _options(*, order=None, direction=None, step=None, scale=None, lower=None, upper=None, rel_tol=None,
             abs_tol=None, noise=None, noise_rel=None, max_evaluations=None, method=None, coloring=None,
             coloring_effort=None, progress=None, fx=None, n=None, state=None):
    """The library's options from keywords; None leaves a field at its default."""
    o = {}
    if order is not None:
        o["order"] = int(order)
    if direction is not None:
        o["direction"] = _choice(_DIRECTIONS, direction, "direction")
    if method is not None:
        o["method"] = _choice(_METHODS, method, "method")
    for key, v in (("step", step), ("rel_tol", rel_tol), ("abs_tol", abs_tol), ("noise_abs", noise),
                   ("noise_rel", noise_rel)):
        if v is not None:
            o[key] = float(v)
    for key, many, v in (("scale", "scales", scale), ("lower", "lower_bounds", lower),
                         ("upper", "upper_bounds", upper)):
        if v is None:
            continue
        if np.ndim(v) == 0:
            o[key] = float(v)
        else:
            a = np.ascontiguousarray(v, dtype=float).ravel()
            if n is None or a.size != n:
                raise ValueError(f"{key}: a scalar{'' if n is None else f' or {n} values'}, got shape {np.shape(v)}")
            o[many] = a
    if max_evaluations is not None:
        o["max_evaluations"] = int(max_evaluations)
    if coloring is not None:
        o["coloring"] = _choice(_COLORINGS, coloring, "coloring")
    if coloring_effort is not None:
        o["coloring_effort"] = int(coloring_effort)
    if progress is not None:
        o["progress"] = progress
    if fx is not None:
        o["fx"] = np.ascontiguousarray(fx, dtype=float).ravel()
    if state is not None:
        if not isinstance(state, State):
            raise TypeError(f"state: a kvt_deriv.State, got {type(state).__name__}")
        o["state"] = (state.n, state.values)
    return o


class State:
    """What ``method="auto"`` keeps across calls, for a solver's loop.

    Per variable: the last accepted step, the truncation measured there,
    the noise allowed for and what the last call did.  Pass the same State
    to successive `gradient` or `jacobian` calls at slowly moving x: each
    call starts from the steps the last one accepted and verifies them (2
    samples for a variable found linear, 3 for another) instead of placing
    the full stencil (4).  The result is a function of x and of the state:
    the same state gives the same bits, a fresh one the bits of a call
    without it.  Not for concurrent calls.

    Parameters
    ----------
    n : int
        The number of variables of the calls it serves.

    Attributes
    ----------
    n : int
    values : ndarray
        The library's record (float64, updated in place by each call).
    """

    def __init__(self, n):
        self.n = int(n)
        if self.n < 1:
            raise ValueError(f"n: at least one variable, got {n!r}")
        self.values = np.zeros(_core.state_size(self.n))

    def reset(self):
        """Forget what earlier calls found: the next call is stateless."""
        self.values[:] = 0.0

    def __repr__(self):
        return f"State(n={self.n})"


def _point(x):
    a = np.ascontiguousarray(x, dtype=float)
    if a.ndim != 1:
        raise ValueError(f"x: a 1-D array of n values, got shape {a.shape}")
    return a


# ---- One variable ---------------------------------------------------------------


def derivative(f, x, order=1, *, method="adaptive", direction=None, lower=None, upper=None, scale=None,
               step=None, rel_tol=None, abs_tol=None, noise=None, noise_rel=None, max_evaluations=None,
               vectorized=False, progress=None, errors=None):
    """The order-th derivative of f at x, with its estimated error.

    Parameters
    ----------
    f : callable
        ``f(t) -> float`` for a float t; with ``vectorized=True``, ``f(t)``
        for a 1-D array t returns an array of as many values.
    x : float or array_like
        The point, or an array of points (any shape; results have its shape).
    order : int, optional
        1 to MAX_ORDER (8); the fixed rules take 1 only.
    method : {"adaptive", "central", "forward", "backward", "complex"}, optional
        "adaptive" (default): Richardson extrapolation to the limit of double
        precision, f's noise measured, bounds kept, about 20 evaluations.
        "central", "forward", "backward": one fixed 4-point rule at `step`
        (default: a power of two near 2^-20 max(|x|, 1), central, or 2^-18,
        one-sided), refined once: 4 or 8 evaluations, a modelled error.
        "complex": the complex step, see `complex_step`.
    direction : {"central", "forward", "backward"}, optional
        The adaptive method's side: samples on both sides of x (default), or
        only at t >= x or t <= x.
    lower, upper : float, optional
        f's domain: no sample is taken outside [lower, upper].
    scale : float, optional
        The distance over which f changes (default max(|x|, 1)).
    step : float or array_like, optional
        The first step (adaptive), or the rule's step (fixed rules; one per
        point for an array x).
    rel_tol, abs_tol : float, optional
        Stop once error <= max(abs_tol, rel_tol |value|); ETOL when not met.
    noise, noise_rel : float, optional
        f's absolute and relative noise when known (measured otherwise).
    max_evaluations : int, optional
        Budget of evaluations per point.
    vectorized : bool, optional
        f takes an array of points: the call goes through the library's
        batch entry points (kvt_deriv_adaptive_batch, _central_batch, ...).
    progress : callable, optional
        ``progress(done, planned, stage, entries_done, entries)`` after each
        stage; a true return stops the call (ESTOPPED).  Adaptive only.
    errors : str or dict, optional
        This call's status handling (see `errstate`).

    Returns
    -------
    Result
        value, error, status (one per point for an array x), evaluations.

    Examples
    --------
    >>> r = kvt_deriv.derivative(np.exp, 1.0)
    >>> r.value, r.error
    (2.718281828459056, 2.8456209428166504e-13)
    >>> kvt_deriv.derivative(np.sqrt, 1e-6, order=2, lower=0).value
    -250000000.0007969
    """
    if method == "complex":
        if order != 1:
            raise ValueError("method 'complex': order 1 only")
        return complex_step(f, x, lower=lower, upper=upper, scale=scale, step=step, rel_tol=rel_tol,
                            abs_tol=abs_tol, vectorized=vectorized, errors=errors)
    scalar = np.ndim(x) == 0
    xs = np.ascontiguousarray(x, dtype=float)
    shape = xs.shape
    flat = xs.ravel()
    if method in ("central", "forward", "backward"):
        if order != 1:
            raise ValueError(f"method {method!r}: order 1 only (the adaptive method takes 1 to {MAX_ORDER})")
        unused = [k for k, v in (("direction", direction), ("lower", lower), ("upper", upper), ("scale", scale),
                                 ("rel_tol", rel_tol), ("abs_tol", abs_tol), ("noise", noise),
                                 ("noise_rel", noise_rel), ("max_evaluations", max_evaluations),
                                 ("progress", progress)) if v is not None]
        if unused:
            raise TypeError(f"method {method!r} takes a step only, not {', '.join(unused)}")
        kind = ("central", "forward", "backward").index(method)
        if scalar and not vectorized:
            h = np.nan if step is None else float(step)
            v, e, out, _ = _core.fixed(kind, f, float(flat[0]), h)
            return _handle(_result(v, e, out), [out[0]], errors, "derivative")
        h = None if step is None else np.ascontiguousarray(np.broadcast_to(np.asarray(step, dtype=float), shape)).ravel()
        g = f if vectorized else (lambda t: np.array([float(f(float(u))) for u in t]))
        v, e, out, _ = _core.fixed_batch(kind, g, flat, h)
        if scalar:
            return _handle(_result(float(v[0]), float(e[0]), out), [out[0]], errors, "derivative")
        return _handle(_result(v.reshape(shape), e.reshape(shape), out, np.zeros(shape, dtype=int) + out[0]),
                       [out[0]], errors, "derivative")
    if method != "adaptive":
        raise ValueError(f"method {method!r}: one of 'adaptive', 'central', 'forward', 'backward', 'complex'")
    o = _options(order=order, direction=direction, step=step, scale=scale, lower=lower, upper=upper,
                 rel_tol=rel_tol, abs_tol=abs_tol, noise=noise, noise_rel=noise_rel,
                 max_evaluations=max_evaluations, progress=progress)
    if scalar and not vectorized:
        v, e, out = _core.adaptive(f, float(flat[0]), o)
        return _handle(_result(v, e, out), [out[0]], errors, "derivative")
    if vectorized:
        v, e, st, out = _core.adaptive_batch(f, flat, o)
        if out[0] == EINVAL:
            return _handle(_result(v.reshape(shape), e.reshape(shape), out), [EINVAL], errors, "derivative")
        if scalar:
            return _handle(_result(float(v[0]), float(e[0]), out, int(st[0])), [st[0]], errors, "derivative")
        r = _result(v.reshape(shape), e.reshape(shape), out, st.reshape(shape))
        return _handle(r, np.unique(st), errors, "derivative")
    # An array of points and a scalar f: one library call per point.
    v, e = np.empty(flat.size), np.empty(flat.size)
    st = np.empty(flat.size, dtype=int)
    evaluations, noise_max, step_max = 0, 0.0, 0.0
    for i, t in enumerate(flat):
        v[i], e[i], out = _core.adaptive(f, float(t), o)
        st[i] = out[0]
        evaluations += out[1]
        noise_max, step_max = max(noise_max, out[2]), max(step_max, out[3])
    r = Result(v.reshape(shape), e.reshape(shape), st.reshape(shape), evaluations, noise_max, step_max)
    return _handle(r, np.unique(st), errors, "derivative")


def complex_step(f, x, *, scale=None, step=None, lower=None, upper=None, rel_tol=None, abs_tol=None,
                 vectorized=False, errors=None):
    """f'(x) from one evaluation of f at x + ih (kvt_deriv_complex_step).

    Exact to f's own rounding for code that is analytic in its complex
    argument; silently wrong for code that is not (abs of a complex, a
    branch on the real part, conj, real-only calls): check such code once
    against `derivative`.

    Parameters
    ----------
    f : callable
        ``f(z) -> complex`` for a complex z; with ``vectorized=True``, f takes
        a complex array and returns one of as many values (one call in all).
    x : float or array_like
        The point(s).
    scale : float, optional
        h = 2^-100 times the largest power of two <= scale (default 1).
    step : float, optional
        h itself.
    lower, upper, rel_tol, abs_tol :
        As for `derivative` (x must lie in [lower, upper]).

    Returns
    -------
    Result
        error is 2^-47 |value|, a rounding allowance, not a bound.

    Examples
    --------
    >>> kvt_deriv.complex_step(np.exp, 1.0).value     # scipy: approx_derivative(np.exp, 1.0, method="cs")
    2.718281828459045
    """
    o = _options(scale=scale, step=step, lower=lower, upper=upper, rel_tol=rel_tol, abs_tol=abs_tol)
    scalar = np.ndim(x) == 0
    xs = np.ascontiguousarray(x, dtype=float)
    shape, flat = xs.shape, xs.ravel()
    if scalar and not vectorized:
        v, e, out = _core.complex_step(f, float(flat[0]), o)
        return _handle(_result(v, e, out), [out[0]], errors, "complex_step")
    if vectorized:
        v, e, st, out = _core.complex_step_batch(f, flat, o)
    else:
        v, e = np.empty(flat.size), np.empty(flat.size)
        st = np.empty(flat.size, dtype=np.intc)
        for i, t in enumerate(flat):
            v[i], e[i], one = _core.complex_step(f, float(t), o)
            st[i] = one[0]
        out = (OK, flat.size - int(np.count_nonzero(st == EINVAL)), 0.0, 0.0, 0, 0)
    if scalar:
        return _handle(_result(float(v[0]), float(e[0]), out, int(st[0])), [st[0]], errors, "complex_step")
    return _handle(_result(v.reshape(shape), e.reshape(shape), out, st.reshape(shape)), np.unique(st), errors,
                   "complex_step")


# ---- Many variables --------------------------------------------------------------


def _values_count(f, x, vectorized):
    """m, and f(x), from one evaluation of f at x."""
    fx = f(x.reshape(-1, 1)) if vectorized else f(x.copy())
    fx = np.asarray(fx, dtype=float).ravel()
    return fx.size, fx


def _multi(kind, name, f, x, m, v, vectorized, errors, o):
    x = _point(x)
    extra = 0
    if m is None and kind in (1, 4):
        m, fx = _values_count(f, x, vectorized)
        extra = 1
        if o.get("method") in (_METHODS["forward"], _METHODS["auto"]) and "fx" not in o:
            o["fx"] = fx
    value, error, out = _core.multivariate(kind, f, bool(vectorized), int(m or 1), x, o, v)
    r = _result(value, error, out)
    r.evaluations += extra
    return _handle(r, [out[0]], errors, name)


AUTO_DOC = "  \"auto\": the cheapest\n        stencil whose measured error meets rel_tol (default 2^-20): order 4\n        from x +- h, x +- 2h per variable (4 n + 1 evaluations), the adaptive\n        search for an entry that misses it; with ``state`` (a `State`) later\n        calls verify the steps kept (2 or 3 per variable)."
STATE_DOC = "\n    state : State, optional\n        What method \"auto\" keeps across calls (see `State`)."

_MULTI_DOC = """
    Parameters
    ----------
    f : callable
        ``f(x)`` for an (n,) array x returns {returns}; with
        ``vectorized=True``, ``f(X)`` for an (n, k) array of k points returns
        {vreturns}, and the library hands it whole stages of points.
    x : array_like
        The point, n finite values inside the bounds.{extra}
    method : {{"adaptive", "central", "forward"{auto}}}, optional
        "adaptive" (default): the adaptive method along each coordinate, with
        its measured error per entry.{auto_doc}  "central": one central difference per
        variable at 2^-17 scale_j ({central} evaluations).  "forward": one
        forward difference at 2^-26 scale_j ({forward}).  The gradient's and
        Jacobian's errors under the fixed rules are measured from one more
        sample per variable and f(x) (in the counts given); the Hessians'
        are a model, not a measurement.
    lower, upper : float or array_like, optional
        The domain, for all variables or one value per variable.
    scale : float or array_like, optional
        The distance over which f changes, per variable (default max(|x_j|, 1)).
    step, rel_tol, abs_tol, noise, noise_rel, max_evaluations :
        As for `derivative`, per one-variable search.
    direction : {{"central", "forward", "backward"}}, optional
        The side of the samples (forward method: the side of the difference).
    fx : array_like, optional
        f(x), when you have it (the forward method then saves an evaluation).
    vectorized : bool, optional
        f takes an (n, k) array of points.
    progress, errors :
        As for `derivative`.{state}

    Returns
    -------
    Result
        value and error {shape}; status the worst of the entries.
"""


def _multi_options(n, method, direction, lower, upper, scale, step, rel_tol, abs_tol, noise, noise_rel,
                   max_evaluations, progress, fx, state=None):
    return _options(method=method, direction=direction, lower=lower, upper=upper, scale=scale, step=step,
                    rel_tol=rel_tol, abs_tol=abs_tol, noise=noise, noise_rel=noise_rel,
                    max_evaluations=max_evaluations, progress=progress, fx=fx, n=n, state=state)


def gradient(f, x, *, method="adaptive", lower=None, upper=None, scale=None, step=None, rel_tol=None,
             abs_tol=None, noise=None, noise_rel=None, max_evaluations=None, direction=None, fx=None,
             vectorized=False, progress=None, errors=None, state=None):
    x = _point(x)
    o = _multi_options(x.size, method, direction, lower, upper, scale, step, rel_tol, abs_tol, noise, noise_rel,
                       max_evaluations, progress, fx, state)
    return _multi(0, "gradient", f, x, 1, None, vectorized, errors, o)


def jacobian(f, x, m=None, *, method="adaptive", lower=None, upper=None, scale=None, step=None, rel_tol=None,
             abs_tol=None, noise=None, noise_rel=None, max_evaluations=None, direction=None, fx=None,
             vectorized=False, progress=None, errors=None, state=None):
    x = _point(x)
    o = _multi_options(x.size, method, direction, lower, upper, scale, step, rel_tol, abs_tol, noise, noise_rel,
                       max_evaluations, progress, fx, state)
    return _multi(1, "jacobian", f, x, m, None, vectorized, errors, o)


def hessian(f, x, *, method="adaptive", lower=None, upper=None, scale=None, step=None, rel_tol=None,
            abs_tol=None, noise=None, noise_rel=None, max_evaluations=None, direction=None, fx=None,
            vectorized=False, progress=None, errors=None):
    x = _point(x)
    o = _multi_options(x.size, method, direction, lower, upper, scale, step, rel_tol, abs_tol, noise, noise_rel,
                       max_evaluations, progress, fx)
    return _multi(2, "hessian", f, x, 1, None, vectorized, errors, o)


def hessian_diagonal(f, x, *, method="adaptive", lower=None, upper=None, scale=None, step=None, rel_tol=None,
                     abs_tol=None, noise=None, noise_rel=None, max_evaluations=None, direction=None, fx=None,
                     vectorized=False, progress=None, errors=None):
    x = _point(x)
    o = _multi_options(x.size, method, direction, lower, upper, scale, step, rel_tol, abs_tol, noise, noise_rel,
                       max_evaluations, progress, fx)
    return _multi(3, "hessian_diagonal", f, x, 1, None, vectorized, errors, o)


def directional(f, x, v, m=None, *, method="adaptive", lower=None, upper=None, scale=None, step=None,
                rel_tol=None, abs_tol=None, noise=None, noise_rel=None, max_evaluations=None, direction=None,
                fx=None, vectorized=False, progress=None, errors=None):
    x = _point(x)
    v = np.ascontiguousarray(v, dtype=float).ravel()
    if v.size != x.size:
        raise ValueError(f"v: {x.size} values, got {v.size}")
    if scale is not None and np.ndim(scale) != 0:
        raise ValueError("scale: the directional derivative takes one scale, along t")
    o = _multi_options(x.size, method, direction, lower, upper, scale, step, rel_tol, abs_tol, noise, noise_rel,
                       max_evaluations, progress, fx)
    return _multi(4, "directional", f, x, m, v, vectorized, errors, o)


gradient.__doc__ = """The gradient of a scalar f: R^n -> R at x (kvt_deriv_gradient).

    Adaptive: about 14 evaluations per variable; SciPy's equivalent is
    ``scipy.optimize.approx_fprime(x, f)`` (no error, one fixed step).
""" + _MULTI_DOC.format(returns="a float", vreturns="k values", extra="", central="3n + 1", forward="2n + 1",
                        shape="(n,)", auto=', "auto"', auto_doc=AUTO_DOC, state=STATE_DOC)
jacobian.__doc__ = """The Jacobian of f: R^n -> R^m at x (kvt_deriv_jacobian), m x n.

    SciPy's equivalent: ``scipy.optimize.approx_derivative(f, x)``.
""" + _MULTI_DOC.format(returns="m values", vreturns="an (m, k) array", central="3n + 1", forward="2n + 1",
                        extra="\n    m : int, optional\n        The number of values of f; when not given, f is "
                              "evaluated once at x to learn it\n        (counted in evaluations).",
                        shape="(m, n)", auto=', "auto"', auto_doc=AUTO_DOC, state=STATE_DOC)
hessian.__doc__ = """The Hessian of a scalar f at x (kvt_deriv_hessian), n x n, symmetric to the bit.
""" + _MULTI_DOC.format(returns="a float", vreturns="k values", extra="", central="2n^2 + 1",
                        forward="1 + 2n + n(n-1)/2", shape="(n, n)", auto="", auto_doc="", state="")
hessian_diagonal.__doc__ = """The n second derivatives d^2 f / d x_j^2 of a scalar f (kvt_deriv_hessian_diagonal).
""" + _MULTI_DOC.format(returns="a float", vreturns="k values", extra="", central="about 2n + 1",
                        forward="about 2n + 1", shape="(n,)", auto="", auto_doc="", state="")
directional.__doc__ = """J v, the derivative of f(x + t v) at t = 0 (kvt_deriv_directional), m values.
""" + _MULTI_DOC.format(returns="m values", vreturns="an (m, k) array", central="2", forward="2",
                        extra="\n    v : array_like\n        The direction, n finite values, not all 0.\n"
                              "    m : int, optional\n        As for `jacobian`.", shape="(m,)", auto="", auto_doc="", state="")


# ---- Sparse ------------------------------------------------------------------------


class Grouping:
    """A grouping of a pattern's columns (`group_columns`), for reuse.

    Attributes
    ----------
    group : numpy.ndarray
        group[j], the group of column j, in 0 .. groups - 1.
    groups : int
        The number of groups: the evaluations of a forward sparse Jacobian,
        less one.
    pattern : scipy.sparse.csr_matrix
        The pattern grouped.
    """

    __slots__ = ("group", "groups", "pattern")

    def __init__(self, group, groups, pattern):
        self.group, self.groups, self.pattern = group, int(groups), pattern

    def __repr__(self):
        return f"Grouping(groups={self.groups}, n={self.group.size})"


def _pattern(pattern, shape=None, name="pattern"):
    """A CSR matrix with sorted, unique indices (its stored entries are the pattern)."""
    import scipy.sparse as sp

    if isinstance(pattern, Grouping):
        pattern = pattern.pattern
    if sp.issparse(pattern):
        p = sp.csr_matrix(pattern, copy=True)
    else:
        p = sp.csr_matrix(np.asarray(pattern, dtype=bool))
    p.sum_duplicates()
    p.sort_indices()
    if shape is not None and p.shape != shape:
        raise ValueError(f"{name}: shape {shape}, got {p.shape}")
    return p


def _indices(p):
    return (np.ascontiguousarray(p.indptr, dtype=np.uintp), np.ascontiguousarray(p.indices, dtype=np.uintp))


def _sparse_result(p, value, error, out):
    import scipy.sparse as sp

    v = sp.csr_matrix((value, p.indices.copy(), p.indptr.copy()), shape=p.shape)
    e = sp.csr_matrix((error, p.indices.copy(), p.indptr.copy()), shape=p.shape)
    return _result(v, e, out)


_SPARSE_DOC = """
    Parameters
    ----------
    f : callable
        As for `jacobian` (``vectorized=True``: f takes an (n, k) array).
    x : array_like
        The point, n values.
    pattern : scipy.sparse matrix, array_like or Grouping
        The entries wanted: the stored entries of a sparse matrix (explicit
        zeros included), or the nonzeros of a dense array.
    method : {{"adaptive", "central", "forward"}}, optional
        {methods}
    lower, upper, scale, step, rel_tol, abs_tol, noise, noise_rel, max_evaluations, direction :
        As for `jacobian`.
    coloring : {{"best", "largest_first", "smallest_last", "incidence", "saturation"}}, optional
        The ordering of the greedy grouping (default: the best of them).
    coloring_effort : int, optional
        Iterations of tabu search for fewer groups (default 0).
    vectorized, progress, errors :
        As for `jacobian`.

    Returns
    -------
    Result
        value and error as scipy.sparse.csr_matrix of the pattern's shape and
        entries; status the worst of the entries.
"""


def _sparse_options(n, method, direction, lower, upper, scale, step, rel_tol, abs_tol, noise, noise_rel,
                    max_evaluations, coloring, coloring_effort, progress, fx=None):
    return _options(method=method, direction=direction, lower=lower, upper=upper, scale=scale, step=step,
                    rel_tol=rel_tol, abs_tol=abs_tol, noise=noise, noise_rel=noise_rel,
                    max_evaluations=max_evaluations, coloring=coloring, coloring_effort=coloring_effort,
                    progress=progress, fx=fx, n=n)


def sparse_jacobian(f, x, pattern, *, grouping=None, method="adaptive", lower=None, upper=None, scale=None,
                    step=None, rel_tol=None, abs_tol=None, noise=None, noise_rel=None, max_evaluations=None,
                    direction=None, coloring=None, coloring_effort=None, vectorized=False, progress=None,
                    errors=None):
    x = _point(x)
    if isinstance(pattern, Grouping) and grouping is None:
        grouping = pattern
    p = _pattern(pattern)
    if p.shape[1] != x.size:
        raise ValueError(f"pattern: {x.size} columns (the size of x), got {p.shape[1]}")
    o = _sparse_options(x.size, method, direction, lower, upper, scale, step, rel_tol, abs_tol, noise, noise_rel,
                        max_evaluations, coloring, coloring_effort, progress)
    rs, cs = _indices(p)
    group = None if grouping is None else np.ascontiguousarray(grouping.group, dtype=np.uintp)
    groups = 0 if grouping is None else grouping.groups
    value, error, out = _core.sparse(0, f, bool(vectorized), x.size, p.shape[0], x, o, rs, cs, group, groups, 0)
    return _handle(_sparse_result(p, value, error, out), [out[0]], errors, "sparse_jacobian")


sparse_jacobian.__doc__ = """The Jacobian of f: R^n -> R^m at the entries of a pattern (kvt_deriv_sparse_jacobian).

    Columns that share no row are perturbed together (Curtis, Powell and
    Reid): the forward method takes 2 groups + 1 evaluations (the second
    point of a group measures its errors), where a dense Jacobian takes
    2n + 1.  SciPy's equivalent:
    ``approx_derivative(f, x, sparsity=pattern)`` (no error).
    grouping : Grouping, optional
        A grouping from `group_columns`, computed once and reused.
""" + _SPARSE_DOC.format(methods="FORWARD: groups + 1 evaluations; CENTRAL: 2 groups; ADAPTIVE (default): "
                                  "the adaptive method along each group, measured errors.")


def sparse_hessian(f, x, pattern, *, method="central", lower=None, upper=None, scale=None, step=None,
                   rel_tol=None, abs_tol=None, noise=None, noise_rel=None, max_evaluations=None, direction=None,
                   coloring=None, coloring_effort=None, vectorized=False, progress=None, errors=None):
    x = _point(x)
    p = _pattern(pattern, (x.size, x.size))
    o = _sparse_options(x.size, method, direction, lower, upper, scale, step, rel_tol, abs_tol, noise, noise_rel,
                        max_evaluations, coloring, coloring_effort, progress)
    rs, cs = _indices(p)
    value, error, out = _core.sparse(1, f, bool(vectorized), x.size, 1, x, o, rs, cs, None, 0, 0)
    return _handle(_sparse_result(p, value, error, out), [out[0]], errors, "sparse_hessian")


sparse_hessian.__doc__ = """The Hessian of a scalar f at the entries of a pattern, from values of f (kvt_deriv_sparse_hessian).

    With a gradient at hand, `sparse_hessian_from_gradient` takes far fewer
    evaluations and is symmetric to the bit.
""" + _SPARSE_DOC.format(methods="CENTRAL (default; ADAPTIVE selects it): at most 4 nnz evaluations; "
                                  "FORWARD: at most 1 + n + groups + nnz.")


def sparse_hessian_from_gradient(g, x, pattern, *, recovery="direct", method="central", lower=None, upper=None,
                                 scale=None, step=None, rel_tol=None, abs_tol=None, noise=None, noise_rel=None,
                                 max_evaluations=None, direction=None, coloring=None, coloring_effort=None, fx=None,
                                 vectorized=False, progress=None, errors=None):
    x = _point(x)
    p = _pattern(pattern, (x.size, x.size))
    o = _sparse_options(x.size, method, direction, lower, upper, scale, step, rel_tol, abs_tol, noise, noise_rel,
                        max_evaluations, coloring, coloring_effort, progress, fx)
    rs, cs = _indices(p)
    rec = _choice(_RECOVERIES, recovery, "recovery")
    value, error, out = _core.sparse(2, g, bool(vectorized), x.size, x.size, x, o, rs, cs, None, 0, rec)
    return _handle(_sparse_result(p, value, error, out), [out[0]], errors, "sparse_hessian_from_gradient")


sparse_hessian_from_gradient.__doc__ = """The Hessian at the entries of a pattern from the caller's gradient g (kvt_deriv_sparse_hessian_from_gradient).

    g(x) returns the n gradient values.  The pattern is symmetrised and
    entries (i, j) and (j, i) have the same bits.  A band of half-width b
    takes b + 2 gradients with ``recovery="substitution"``, 2b + 2 direct.
    recovery : {"direct", "substitution"}, optional
        "direct" (default): every entry one difference; "substitution":
        fewer gradients, errors that add up along chains.
    fx : array_like, optional
        g(x), when you have it (forward method).
""" + _SPARSE_DOC.format(methods="CENTRAL (default; ADAPTIVE selects it): 2 x colours gradients; "
                                  "FORWARD: colours + 1.")


def sparse_pattern(f, x, m=None, *, how="union", lower=None, upper=None, scale=None, vectorized=False,
                   errors=None):
    """The sparsity pattern of f's Jacobian at x, for a black box (kvt_deriv_sparse_pattern).

    Parameters
    ----------
    f : callable
        As for `jacobian`; f must accept NaN inputs for ``how="nan"`` and
        ``"union"``.
    x : array_like
        The point, n finite values.
    m : int, optional
        The number of values of f (when not given, one evaluation at x).
    how : {"union", "nan", "probe"}, optional
        NaN propagation, random probing, or (default) their union, the
        conservative choice.  No method proves a zero: the pattern is what
        the tests saw at x, and it errs towards extra entries.
    lower, upper, scale :
        As for `jacobian` (probes stay inside the bounds).

    Returns
    -------
    Result
        value: a scipy.sparse.csr_matrix of dtype bool, m x n, ready for
        `sparse_jacobian`; error None.
    """
    import scipy.sparse as sp

    x = _point(x)
    extra = 0
    if m is None:
        m, _ = _values_count(f, x, vectorized)
        extra = 1
    o = _options(lower=lower, upper=upper, scale=scale, n=x.size)
    rs, cs, out = _core.sparse_pattern(f, bool(vectorized), int(m), x, o, _choice(_PATTERNS, how, "how"))
    if out[0] == OK:
        value = sp.csr_matrix((np.ones(cs.size, dtype=bool), cs.astype(np.intp), rs.astype(np.intp)),
                              shape=(int(m), x.size))
    else:
        value = sp.csr_matrix((int(m), x.size), dtype=bool)
    r = _result(value, None, out)
    r.evaluations += extra
    return _handle(r, [out[0]], errors, "sparse_pattern")


def group_columns(pattern, *, coloring="best", coloring_effort=0, errors=None):
    """Groups the columns of a sparsity pattern (kvt_deriv_sparse_group_options).

    Columns that share no row go into one group; four greedy orderings
    compete under "best" (the default), and ``coloring_effort`` iterations of
    tabu search look for fewer groups, for a grouping that will be reused.

    Parameters
    ----------
    pattern : scipy.sparse matrix or array_like
        m x n.
    coloring : {"best", "largest_first", "smallest_last", "incidence", "saturation"}, optional
    coloring_effort : int, optional

    Returns
    -------
    Grouping
        group (n,), groups, and the pattern; pass it to `sparse_jacobian`.
    """
    p = _pattern(pattern)
    rs, cs = _indices(p)
    o = _options(coloring=coloring, coloring_effort=coloring_effort)
    group, groups, out = _core.sparse_group(p.shape[1], p.shape[0], rs, cs, o)
    if out[0] != OK:
        _handle(_result(group, None, out), [out[0]], errors, "group_columns")
    return Grouping(group.astype(np.intp), groups, p)


# ---- Checks -------------------------------------------------------------------------


class CheckReport:
    """What `check_gradient` and `check_jacobian` return; prints as a table of
    the wrong entries, exactly as the C++ kvt::check_report does.

    Attributes
    ----------
    ok : bool
        Every entry agrees with the numerical derivative.
    verdict : int
        0 (every entry agrees), 1 (some wrong) or 2 (none wrong, some undecided).
    status : int
        The numerical Jacobian's status.
    wrong, undecided : int
        Counts of entries.
    worst : (int, int)
        The entry with the largest mismatch / allowed.
    worst_ratio : float
    analytic, numerical, error, mismatch, allowed, ratio : numpy.ndarray
        Per entry, (m, n) (the gradient: (1, n)).
    verdicts : numpy.ndarray of int
        Per entry: 0 agrees, 1 wrong, 2 undecided.
    evaluations : int
    """

    def __init__(self, summary, entries, table, out):
        (self.verdict, self.status, self.wrong, self.undecided, row, col, self.worst_ratio) = summary
        self.worst = (row, col)
        self.analytic, self.numerical = entries["analytic"], entries["numerical"]
        self.error, self.mismatch = entries["error"], entries["mismatch"]
        self.allowed, self.ratio = entries["allowed"], entries["ratio"]
        self.verdicts = entries["verdict"]
        self.evaluations = int(out[1])
        self.argument, self.index = int(out[4]), int(out[5])
        self._table = table

    @property
    def ok(self) -> bool:
        return self.verdict == 0

    def __bool__(self):
        return self.ok

    def __str__(self):
        return self._table

    def __repr__(self):
        return f"CheckReport(wrong={self.wrong}, undecided={self.undecided}, status={self.status})"


def _analytic(a, x, count, name):
    values = a(x.copy()) if callable(a) else a
    values = np.ascontiguousarray(values, dtype=float).ravel()
    if values.size != count:
        raise ValueError(f"{name}: {count} values, got {values.size}")
    return values


def _check(f, analytic, x, m, vectorized, errors, o, name):
    summary, entries, table, out = _core.check(f, bool(vectorized), m, x, analytic, o)
    report = CheckReport(summary, entries, table, out)
    if out[0] == EINVAL:
        _handle(_result(None, None, out), [EINVAL], errors, name)
    return report


def check_gradient(f, grad, x, *, method="adaptive", lower=None, upper=None, scale=None, rel_tol=None,
                   abs_tol=None, noise=None, noise_rel=None, max_evaluations=None, vectorized=False, errors=None):
    """Checks a hand-written gradient of the scalar f at x (kvt_deriv_check_gradient).

    An entry is wrong when it differs from the numerical value by more than
    16 of its measured errors plus 2^-40 of its size; an entry the numerical
    side cannot decide is undecided, never wrong.  SciPy's
    ``scipy.optimize.check_grad`` returns one norm of the difference.

    Parameters
    ----------
    f : callable
        As for `gradient`.
    grad : callable or array_like
        ``grad(x)`` returning the n values, or the values.
    x : array_like
        A typical point (each variable's scale is then |x_j|, 1 where 0).
    method, lower, upper, scale, rel_tol, abs_tol, noise, noise_rel, max_evaluations, vectorized :
        As for `gradient`.

    Returns
    -------
    CheckReport
        ``print(report)`` lists the wrong entries; ``bool(report)`` is True
        when every entry agrees.
    """
    x = _point(x)
    o = _multi_options(x.size, method, None, lower, upper, scale, None, rel_tol, abs_tol, noise, noise_rel,
                       max_evaluations, None, None)
    return _check(f, _analytic(grad, x, x.size, "grad"), x, 1, vectorized, errors, o, "check_gradient")


def check_jacobian(f, jac, x, m=None, *, method="adaptive", lower=None, upper=None, scale=None, rel_tol=None,
                   abs_tol=None, noise=None, noise_rel=None, max_evaluations=None, vectorized=False, errors=None):
    """Checks a hand-written Jacobian (m x n) of f at x (kvt_deriv_check_jacobian).

    jac is ``jac(x)`` returning an (m, n) array, or the array; m defaults to
    its number of rows.  Otherwise as `check_gradient`.
    """
    x = _point(x)
    values = jac(x.copy()) if callable(jac) else jac
    values = np.asarray(values, dtype=float)
    if m is None:
        m = values.shape[0] if values.ndim == 2 else values.size // max(x.size, 1)
    o = _multi_options(x.size, method, None, lower, upper, scale, None, rel_tol, abs_tol, noise, noise_rel,
                       max_evaluations, None, None)
    return _check(f, _analytic(values, x, int(m) * x.size, "jac"), x, int(m), vectorized, errors, o,
                  "check_jacobian")
