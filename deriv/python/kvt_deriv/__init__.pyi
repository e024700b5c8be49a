# SPDX-License-Identifier: MIT
# Type stubs of the kvt_deriv package (the docstrings are in __init__.py).
import contextlib
from typing import Any, Callable, Dict, Literal, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt
import scipy.sparse

__version__: str
OK: int
EINVAL: int
ETOL: int
EDOMAIN: int
ESTOPPED: int
MAX_ORDER: int

Mode = Literal["raise", "warn", "ignore"]
Errors = Union[None, Mode, Dict[str, Mode]]
Direction = Union[Literal["central", "both", "forward", "backward"], int]
Method = Literal["adaptive", "central", "forward"]
MultiMethod = Literal["adaptive", "central", "forward", "auto"]
Coloring = Literal["best", "largest_first", "smallest_last", "incidence", "saturation"]
Bound = Union[None, float, npt.ArrayLike]
Progress = Optional[Callable[[int, int, int, int, int], Any]]
Pattern = Union[scipy.sparse.spmatrix, npt.ArrayLike, "Grouping"]

def library_version() -> str: ...
def strerror(status: int) -> str: ...

class DerivativeError(FloatingPointError):
    result: Any
    status: Optional[int]
    def __init__(self, message: str, result: Any = ..., status: Optional[int] = ...) -> None: ...

class ArgumentError(DerivativeError, ValueError): ...
class DerivativeWarning(RuntimeWarning): ...

def geterr() -> Dict[str, str]: ...
def seterr(all: Optional[Mode] = ..., *, invalid: Optional[Mode] = ..., tolerance: Optional[Mode] = ...,
           domain: Optional[Mode] = ..., stopped: Optional[Mode] = ...) -> Dict[str, str]: ...

class errstate(contextlib.ContextDecorator):
    def __init__(self, all: Optional[Mode] = ..., *, invalid: Optional[Mode] = ..., tolerance: Optional[Mode] = ...,
                 domain: Optional[Mode] = ..., stopped: Optional[Mode] = ...) -> None: ...
    def __enter__(self) -> "errstate": ...
    def __exit__(self, *exc: Any) -> bool: ...

class Result:
    value: Any
    error: Any
    status: Union[int, np.ndarray]
    evaluations: int
    noise: float
    step: float
    argument: int
    index: int
    @property
    def ok(self) -> bool: ...
    def __bool__(self) -> bool: ...
    def explain(self) -> str: ...
    def __iter__(self) -> Any: ...

class Grouping:
    group: np.ndarray
    groups: int
    pattern: scipy.sparse.csr_matrix
    def __init__(self, group: np.ndarray, groups: int, pattern: scipy.sparse.csr_matrix) -> None: ...

class CheckReport:
    verdict: int
    status: int
    wrong: int
    undecided: int
    worst: Tuple[int, int]
    worst_ratio: float
    analytic: np.ndarray
    numerical: np.ndarray
    error: np.ndarray
    mismatch: np.ndarray
    allowed: np.ndarray
    ratio: np.ndarray
    verdicts: np.ndarray
    evaluations: int
    argument: int
    index: int
    @property
    def ok(self) -> bool: ...
    def __bool__(self) -> bool: ...

def derivative(f: Callable[..., Any], x: npt.ArrayLike, order: int = ..., *,
               method: Literal["adaptive", "central", "forward", "backward", "complex"] = ...,
               direction: Optional[Direction] = ..., lower: Optional[float] = ..., upper: Optional[float] = ...,
               scale: Optional[float] = ..., step: Union[None, float, npt.ArrayLike] = ...,
               rel_tol: Optional[float] = ..., abs_tol: Optional[float] = ..., noise: Optional[float] = ...,
               noise_rel: Optional[float] = ..., max_evaluations: Optional[int] = ..., vectorized: bool = ...,
               progress: Progress = ..., errors: Errors = ...) -> Result: ...
def complex_step(f: Callable[..., Any], x: npt.ArrayLike, *, scale: Optional[float] = ..., step: Optional[float] = ...,
                 lower: Optional[float] = ..., upper: Optional[float] = ..., rel_tol: Optional[float] = ...,
                 abs_tol: Optional[float] = ..., vectorized: bool = ..., errors: Errors = ...) -> Result: ...

class State:
    n: int
    values: np.ndarray
    def __init__(self, n: int) -> None: ...
    def reset(self) -> None: ...

def gradient(f: Callable[[np.ndarray], Any], x: npt.ArrayLike, *, method: MultiMethod = ..., lower: Bound = ...,
             upper: Bound = ..., scale: Bound = ..., step: Optional[float] = ..., rel_tol: Optional[float] = ...,
             abs_tol: Optional[float] = ..., noise: Optional[float] = ..., noise_rel: Optional[float] = ...,
             max_evaluations: Optional[int] = ..., direction: Optional[Direction] = ...,
             fx: Optional[npt.ArrayLike] = ..., vectorized: bool = ..., progress: Progress = ...,
             errors: Errors = ..., state: Optional[State] = ...) -> Result: ...
def jacobian(f: Callable[[np.ndarray], Any], x: npt.ArrayLike, m: Optional[int] = ..., *, method: MultiMethod = ...,
             lower: Bound = ..., upper: Bound = ..., scale: Bound = ..., step: Optional[float] = ...,
             rel_tol: Optional[float] = ..., abs_tol: Optional[float] = ..., noise: Optional[float] = ...,
             noise_rel: Optional[float] = ..., max_evaluations: Optional[int] = ...,
             direction: Optional[Direction] = ..., fx: Optional[npt.ArrayLike] = ..., vectorized: bool = ...,
             progress: Progress = ..., errors: Errors = ..., state: Optional[State] = ...) -> Result: ...
def hessian(f: Callable[[np.ndarray], Any], x: npt.ArrayLike, *, method: Method = ..., lower: Bound = ...,
            upper: Bound = ..., scale: Bound = ..., step: Optional[float] = ..., rel_tol: Optional[float] = ...,
            abs_tol: Optional[float] = ..., noise: Optional[float] = ..., noise_rel: Optional[float] = ...,
            max_evaluations: Optional[int] = ..., direction: Optional[Direction] = ...,
            fx: Optional[npt.ArrayLike] = ..., vectorized: bool = ..., progress: Progress = ...,
            errors: Errors = ...) -> Result: ...
def hessian_diagonal(f: Callable[[np.ndarray], Any], x: npt.ArrayLike, *, method: Method = ..., lower: Bound = ...,
                     upper: Bound = ..., scale: Bound = ..., step: Optional[float] = ...,
                     rel_tol: Optional[float] = ..., abs_tol: Optional[float] = ..., noise: Optional[float] = ...,
                     noise_rel: Optional[float] = ..., max_evaluations: Optional[int] = ...,
                     direction: Optional[Direction] = ..., fx: Optional[npt.ArrayLike] = ...,
                     vectorized: bool = ..., progress: Progress = ..., errors: Errors = ...) -> Result: ...
def directional(f: Callable[[np.ndarray], Any], x: npt.ArrayLike, v: npt.ArrayLike, m: Optional[int] = ..., *,
                method: Method = ..., lower: Bound = ..., upper: Bound = ..., scale: Optional[float] = ...,
                step: Optional[float] = ..., rel_tol: Optional[float] = ..., abs_tol: Optional[float] = ...,
                noise: Optional[float] = ..., noise_rel: Optional[float] = ...,
                max_evaluations: Optional[int] = ..., direction: Optional[Direction] = ...,
                fx: Optional[npt.ArrayLike] = ..., vectorized: bool = ..., progress: Progress = ...,
                errors: Errors = ...) -> Result: ...

def sparse_jacobian(f: Callable[[np.ndarray], Any], x: npt.ArrayLike, pattern: Pattern, *,
                    grouping: Optional[Grouping] = ..., method: Method = ..., lower: Bound = ..., upper: Bound = ...,
                    scale: Bound = ..., step: Optional[float] = ..., rel_tol: Optional[float] = ...,
                    abs_tol: Optional[float] = ..., noise: Optional[float] = ..., noise_rel: Optional[float] = ...,
                    max_evaluations: Optional[int] = ..., direction: Optional[Direction] = ...,
                    coloring: Optional[Coloring] = ..., coloring_effort: Optional[int] = ..., vectorized: bool = ...,
                    progress: Progress = ..., errors: Errors = ...) -> Result: ...
def sparse_hessian(f: Callable[[np.ndarray], Any], x: npt.ArrayLike, pattern: Pattern, *, method: Method = ...,
                   lower: Bound = ..., upper: Bound = ..., scale: Bound = ..., step: Optional[float] = ...,
                   rel_tol: Optional[float] = ..., abs_tol: Optional[float] = ..., noise: Optional[float] = ...,
                   noise_rel: Optional[float] = ..., max_evaluations: Optional[int] = ...,
                   direction: Optional[Direction] = ..., coloring: Optional[Coloring] = ...,
                   coloring_effort: Optional[int] = ..., vectorized: bool = ..., progress: Progress = ...,
                   errors: Errors = ...) -> Result: ...
def sparse_hessian_from_gradient(g: Callable[[np.ndarray], Any], x: npt.ArrayLike, pattern: Pattern, *,
                                 recovery: Literal["direct", "substitution"] = ..., method: Method = ...,
                                 lower: Bound = ..., upper: Bound = ..., scale: Bound = ...,
                                 step: Optional[float] = ..., rel_tol: Optional[float] = ...,
                                 abs_tol: Optional[float] = ..., noise: Optional[float] = ...,
                                 noise_rel: Optional[float] = ..., max_evaluations: Optional[int] = ...,
                                 direction: Optional[Direction] = ..., coloring: Optional[Coloring] = ...,
                                 coloring_effort: Optional[int] = ..., fx: Optional[npt.ArrayLike] = ...,
                                 vectorized: bool = ..., progress: Progress = ..., errors: Errors = ...) -> Result: ...
def sparse_pattern(f: Callable[[np.ndarray], Any], x: npt.ArrayLike, m: Optional[int] = ..., *,
                   how: Literal["union", "nan", "probe"] = ..., lower: Bound = ..., upper: Bound = ...,
                   scale: Bound = ..., vectorized: bool = ..., errors: Errors = ...) -> Result: ...
def group_columns(pattern: Pattern, *, coloring: Coloring = ..., coloring_effort: int = ...,
                  errors: Errors = ...) -> Grouping: ...
def check_gradient(f: Callable[[np.ndarray], Any], grad: Union[Callable[[np.ndarray], Any], npt.ArrayLike],
                   x: npt.ArrayLike, *, method: Method = ..., lower: Bound = ..., upper: Bound = ...,
                   scale: Bound = ..., rel_tol: Optional[float] = ..., abs_tol: Optional[float] = ...,
                   noise: Optional[float] = ..., noise_rel: Optional[float] = ...,
                   max_evaluations: Optional[int] = ..., vectorized: bool = ..., errors: Errors = ...) -> CheckReport: ...
def check_jacobian(f: Callable[[np.ndarray], Any], jac: Union[Callable[[np.ndarray], Any], npt.ArrayLike],
                   x: npt.ArrayLike, m: Optional[int] = ..., *, method: Method = ..., lower: Bound = ...,
                   upper: Bound = ..., scale: Bound = ..., rel_tol: Optional[float] = ...,
                   abs_tol: Optional[float] = ..., noise: Optional[float] = ..., noise_rel: Optional[float] = ...,
                   max_evaluations: Optional[int] = ..., vectorized: bool = ..., errors: Errors = ...) -> CheckReport: ...
