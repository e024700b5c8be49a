# SPDX-License-Identifier: MIT
# The Python face's own contracts: exceptions from f, the status policy,
# vectorised calls and their shapes, arrays of points, sparse results.
import math
import threading
import traceback
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import kvt_deriv as kd


class Stop(Exception):
    pass


class Recorder:
    """Records every call's argument; raises Stop on call number `fail`."""

    def __init__(self, f, fail=None):
        self.f, self.fail, self.calls = f, fail, []

    def __call__(self, x):
        self.calls.append(np.array(x, copy=True))
        if self.fail is not None and len(self.calls) == self.fail:
            raise Stop(f"call {self.fail}")
        return self.f(x)


X3 = np.array([0.3, -0.7, 1.1])
TRI = sp.diags([1.0, 1.0, 1.0], [-1, 0, 1], shape=(6, 6), format="csr")


def cubes(x):
    return x * x * x


RAISING = {
    "derivative": lambda f: kd.derivative(f, 0.5),
    "derivative_vectorized": lambda f: kd.derivative(f, np.linspace(0, 1, 300), vectorized=True),
    "derivative_central": lambda f: kd.derivative(f, 0.5, method="central"),
    "central_vectorized": lambda f: kd.derivative(f, np.linspace(0, 1, 5), method="central", vectorized=True),
    "complex_step": lambda f: kd.complex_step(f, 0.5),
    "gradient": lambda f: kd.gradient(lambda x: float(np.sum(f(x))), X3),
    "jacobian_vectorized": lambda f: kd.jacobian(f, X3, 3, vectorized=True),
    "hessian": lambda f: kd.hessian(lambda x: float(np.sum(f(x))), X3),
    "directional": lambda f: kd.directional(f, X3, [1.0, 0.0, 1.0], 3),
    "sparse_jacobian": lambda f: kd.sparse_jacobian(f, np.linspace(1, 2, 6), TRI, method="forward"),
    "sparse_hessian_from_gradient": lambda f: kd.sparse_hessian_from_gradient(f, np.linspace(1, 2, 6), TRI),
    "sparse_pattern": lambda f: kd.sparse_pattern(f, np.linspace(1, 2, 6), 6),
    "check_jacobian": lambda f: kd.check_jacobian(f, np.eye(3), X3),
}


ONE_CALL = {"complex_step", "central_vectorized"}   # f is called once (or twice) in all


@pytest.mark.parametrize("entry", sorted(RAISING))
@pytest.mark.parametrize("fail", [1, 3])
def test_an_exception_in_f_propagates_and_nothing_is_evaluated_after_it(entry, fail):
    if entry in ONE_CALL:
        fail = 1
    rec = Recorder(cubes, fail)
    with pytest.raises(Stop) as info:
        RAISING[entry](rec)
    assert len(rec.calls) == fail
    # The traceback reaches into f.
    assert any(frame.name == "__call__" for frame in traceback.extract_tb(info.value.__traceback__))


def test_a_vectorised_f_returning_the_wrong_shape_is_a_value_error():
    with pytest.raises(ValueError, match="values"):
        kd.derivative(lambda t: t[:-1], np.linspace(0, 1, 4), vectorized=True)
    with pytest.raises(ValueError, match=r"\(m, k\)"):
        kd.jacobian(lambda X: X[:2].T, X3, 2, vectorized=True)
    with pytest.raises(ValueError, match="values"):
        kd.jacobian(lambda x: x[:2], X3, 3)


@pytest.mark.parametrize("call", [
    lambda: kd.derivative(lambda t: None, 1.0),
    lambda: kd.derivative(lambda t: None, np.ones(3), vectorized=True),
    lambda: kd.derivative(lambda t: [object()] * t.size, np.ones(3), vectorized=True),
    lambda: kd.complex_step(lambda z: None, 1.0),
    lambda: kd.complex_step(lambda z: None, np.ones(2), vectorized=True),
    lambda: kd.gradient(lambda x: None, X3),
    lambda: kd.jacobian(lambda X: None, X3, 2, vectorized=True),
])
def test_an_f_returning_no_number_is_a_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_per_variable_options_and_fx_must_have_their_sizes():
    f = lambda x: np.array([x[0] * x[1], x[2]])
    with pytest.raises(ValueError, match="fx"):
        kd.jacobian(f, X3, 2, method="forward", fx=[1.0])
    with pytest.raises(ValueError, match="lower"):
        kd.jacobian(f, X3, 2, lower=[0.0, 0.0])
    with pytest.raises(ValueError, match="scale"):
        kd.gradient(lambda x: float(x[0]), X3, scale=[1.0, 2.0, 3.0, 4.0])
    r = kd.jacobian(f, X3, 2, method="forward", fx=f(X3))   # f(x) given: 2n evaluations (errors measured), the same bits
    assert r.evaluations == 6
    assert r.value.tobytes() == kd.jacobian(f, X3, 2, method="forward").value.tobytes()


def test_a_vectorised_f_receives_n_by_k_points_and_gives_the_point_by_point_bits():
    rec = Recorder(lambda X: np.array([X[0] * X[1], X[1] - X[2] * X[0]]))
    a = kd.jacobian(rec, X3, 2, vectorized=True)
    b = kd.jacobian(lambda x: np.array([x[0] * x[1], x[1] - x[2] * x[0]]), X3, 2)
    assert all(c.ndim == 2 and c.shape[0] == 3 for c in rec.calls)
    assert sum(c.shape[1] for c in rec.calls) == a.evaluations == b.evaluations
    assert a.value.tobytes() == b.value.tobytes() and a.error.tobytes() == b.error.tobytes()


def test_arrays_of_points_keep_their_shape_and_each_point_its_own_status():
    x = np.array([[0.5, 1.0, 2.0], [-1.0, 3.0, 0.25]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        v = kd.derivative(np.sqrt, x, vectorized=True, lower=0.0, errors={"invalid": "ignore"})
    assert v.value.shape == x.shape and v.status.shape == x.shape
    assert v.status[1, 0] == kd.EINVAL and math.isnan(v.value[1, 0])
    assert np.count_nonzero(v.status == kd.OK) == 5
    s = kd.derivative(math.sqrt, x, lower=0.0, errors="ignore")   # one scalar call per point: the same bits
    assert s.value.tobytes() == v.value.tobytes() and s.error.tobytes() == v.error.tobytes()
    assert (s.status == v.status).all()


def test_the_complex_step_on_an_array_calls_a_vectorised_f_once_with_the_scalar_bits():
    rec = Recorder(lambda z: z * z * z + np.exp(z))
    x = np.linspace(-1, 1, 7)
    a = kd.complex_step(rec, x, vectorized=True)
    assert len(rec.calls) == 1 and rec.calls[0].dtype == complex and rec.calls[0].size == 7
    b = kd.complex_step(lambda z: z * z * z + np.exp(z), x)
    assert a.value.tobytes() == b.value.tobytes() and a.evaluations == 7


# ---- The status policy -----------------------------------------------------------

def etol():
    return kd.derivative(math.exp, 1.0, rel_tol=1e-17, max_evaluations=12)


def test_defaults_invalid_raises_tolerance_warns():
    assert kd.geterr() == {"invalid": "raise", "tolerance": "warn", "domain": "warn", "stopped": "ignore"}
    with pytest.raises(kd.ArgumentError, match=r"options->order") as info:
        kd.derivative(math.exp, 1.0, order=9)
    assert isinstance(info.value, ValueError) and info.value.result.status == kd.EINVAL
    with pytest.warns(kd.DerivativeWarning, match="tolerance"):
        r = etol()
    assert r.status == kd.ETOL and math.isfinite(r.value)


@pytest.mark.parametrize("mode", ["raise", "warn", "ignore"])
def test_errstate_modes(mode):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with kd.errstate(tolerance=mode):
            if mode == "raise":
                with pytest.raises(kd.DerivativeError) as info:
                    etol()
                assert isinstance(info.value, FloatingPointError) and info.value.result.status == kd.ETOL
            else:
                assert etol().status == kd.ETOL
    assert len([w for w in seen if issubclass(w.category, kd.DerivativeWarning)]) == (mode == "warn")
    assert kd.geterr()["tolerance"] == "warn"   # restored


def test_seterr_errstate_nesting_per_call_errors_and_threads():
    old = kd.seterr(all="ignore")
    try:
        assert kd.geterr() == dict.fromkeys(old, "ignore")
        assert kd.derivative(math.exp, 1.0, order=9).status == kd.EINVAL   # ignored: NaN, not raised
        with kd.errstate(invalid="raise"):
            with kd.errstate(tolerance="raise"):
                seen = {}
                t = threading.Thread(target=lambda: seen.update(kd.geterr()))
                t.start()
                t.join()
                assert seen == {"invalid": "raise", "tolerance": "warn", "domain": "warn", "stopped": "ignore"}
                with pytest.raises(kd.DerivativeError):
                    etol()
                assert etol.__call__ and kd.derivative(math.exp, 1.0, rel_tol=1e-17, max_evaluations=12,
                                                       errors="ignore").status == kd.ETOL
            with pytest.raises(kd.ArgumentError):
                kd.derivative(math.exp, 1.0, order=9)
        with pytest.raises(ValueError):
            kd.errstate(tolerance="loud")
        with pytest.raises(TypeError):
            kd.errstate(overflow="raise")
    finally:
        kd.seterr(**old)


def test_a_domain_failure_warns_and_a_stop_is_silent():
    with pytest.warns(kd.DerivativeWarning, match="finite"):
        r = kd.derivative(lambda t: math.nan, 1.0)
    assert r.status == kd.EDOMAIN and math.isnan(r.value)
    seen = []
    r = kd.gradient(lambda x: float(np.sum(x * x)), X3, progress=lambda *p: seen.append(p) or len(seen) == 2)
    assert r.status == kd.ESTOPPED and len(seen) == 2 and np.isnan(r.value).any()
    done, planned = seen[-1][0], seen[-1][1]
    assert r.evaluations == done <= planned


# ---- Many variables and sparse ------------------------------------------------------

def test_jacobian_learns_m_from_one_evaluation_which_the_forward_rule_reuses():
    f = Recorder(lambda x: np.array([x[0] * x[1], x[2]]))
    r = kd.jacobian(f, X3, method="forward")
    assert r.value.shape == (2, 3) and len(f.calls) == r.evaluations == 7   # f(x) once, then 2n (errors measured)
    same = kd.jacobian(lambda x: np.array([x[0] * x[1], x[2]]), X3, 2, method="forward")
    assert r.value.tobytes() == same.value.tobytes()


def test_sparse_results_are_csr_in_the_pattern_with_its_explicit_zeros():
    p = TRI.copy()
    p.data[:] = 0.0   # stored zeros still mark the entries wanted
    r = kd.sparse_jacobian(lambda x: x * x * x, np.linspace(1, 2, 6), p, method="forward")
    assert isinstance(r.value, sp.csr_matrix) and isinstance(r.error, sp.csr_matrix)
    assert r.value.nnz == TRI.nnz and (r.value.indices == TRI.indices).all()
    assert np.allclose(r.value.diagonal(), 3 * np.linspace(1, 2, 6) ** 2, rtol=1e-6)
    assert r.evaluations == 7   # three groups, two points each (errors measured), and f(x)
    with pytest.raises(ValueError, match="columns"):
        kd.sparse_jacobian(lambda x: x, np.ones(5), TRI)


def test_pattern_and_grouping_feed_the_sparse_jacobian():
    f = lambda x: np.concatenate([x[:-1] * x[1:], [x[-1]]])
    x = np.linspace(1, 2, 8)
    p = kd.sparse_pattern(f, x).value
    assert isinstance(p, sp.csr_matrix) and p.dtype == bool and p.nnz == 15
    g = kd.group_columns(p)
    assert g.groups == 2 and len(set(g.group[:2])) == 2
    a, b = kd.sparse_jacobian(f, x, g, method="forward"), kd.sparse_jacobian(f, x, p, method="forward")
    assert a.value.data.tobytes() == b.value.data.tobytes() and a.evaluations == 5   # 2 groups x 2 + f(x)
    with pytest.raises(kd.ArgumentError, match="coloring"):
        kd.group_columns(p, coloring_effort=-1)


def test_a_pattern_longer_than_the_first_pass_room_is_found_by_a_second():
    n = 5000   # one dense row: more entries than the first pass's room, 32 m + 4096
    calls = []
    r = kd.sparse_pattern(lambda x: calls.append(1) or np.sum(x), np.ones(n), 1)
    assert r.status == kd.OK and r.value.nnz == n and (r.value.indices == np.arange(n)).all()
    assert r.evaluations == len(calls) and len(calls) % 2 == 0   # the second pass repeats the first


def test_a_pattern_denser_than_the_default_work_is_found_with_the_room_it_asks():
    n = 40   # dense 40 x 40: more entries than the default work holds (4 (n + m))
    calls = []
    f = lambda x: calls.append(1) or np.full(n, np.sum(x * x))
    r = kd.sparse_pattern(f, np.ones(n), n)
    assert r.status == kd.OK and r.value.nnz == n * n
    assert r.evaluations == len(calls)


def test_check_jacobian_finds_the_wrong_entry():
    f = lambda x: np.array([x[0] * x[1], math.sin(x[0])])
    good = lambda x: np.array([[x[1], x[0]], [math.cos(x[0]), 0.0]])
    bad = lambda x: np.array([[x[1], x[0]], [math.cos(x[0]), 1e-6]])
    assert kd.check_jacobian(f, good, [0.5, 2.0])
    r = kd.check_jacobian(f, bad, [0.5, 2.0])
    assert not r and r.wrong == 1 and r.worst == (1, 1) and r.verdicts[1, 1] == 1
    assert str(r).startswith("1 wrong, 0 undecided of 4 entries\n")


def test_concurrent_calls_from_threads_give_the_serial_bits():
    f = lambda x: float(np.sum(np.sin(x) * x))
    serial = kd.hessian(f, X3).value.tobytes()
    out = [None] * 4

    def run(i):
        out[i] = kd.hessian(f, X3).value.tobytes()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out == [serial] * 4


def test_auto_with_a_state_verifies_kept_steps_and_its_bits_follow_the_state():
    def f(x):
        return np.array([x[0] * x[0] * x[1], math.exp(0.5 * x[1]), 3.0 * x[0] - x[1]])

    x = np.array([0.8, -0.4])
    stateless = kd.jacobian(f, x, 3, method="auto")
    a, b = kd.State(2), kd.State(2)
    first = kd.jacobian(f, x, 3, method="auto", state=a)
    assert first.value.tobytes() == stateless.value.tobytes()  # a fresh state: the stateless bits
    assert first.error.tobytes() == stateless.error.tobytes()
    assert np.any(a.values != 0)  # the library wrote the State's own array
    later = kd.jacobian(f, x, 3, method="auto", state=a)
    assert later.status == kd.OK and later.evaluations < first.evaluations
    kd.jacobian(f, x, 3, method="auto", state=b)  # the same history: the same bits
    again = kd.jacobian(f, x, 3, method="auto", state=b)
    assert again.value.tobytes() == later.value.tobytes() and again.evaluations == later.evaluations
    a.reset()
    assert kd.jacobian(f, x, 3, method="auto", state=a).value.tobytes() == stateless.value.tobytes()


def test_a_state_for_other_variables_is_refused_before_any_evaluation():
    calls = []
    f = lambda x: calls.append(1) or float(np.sum(x * x))
    with pytest.raises(kd.ArgumentError, match="state"):
        kd.gradient(f, X3, method="auto", state=kd.State(2))
    assert calls == []
    with pytest.raises(TypeError):
        kd.gradient(f, X3, method="auto", state=np.zeros(12))
