// SPDX-License-Identifier: MIT
// kvt_deriv._core - the Python module over the compiled library: it adapts
// Python callables and NumPy arrays to the C interface and does no
// arithmetic of its own (every derivative and error comes from the
// library).  The package kvt_deriv (kvt_deriv/__init__.py) builds the
// public functions, results and the status policy on these calls.
//
// Callables.  The library calls back through the trampolines below, each of
// which takes the GIL for the call of f and gives it up again; the library's
// own work runs without the GIL.  An exception raised by f (or a result of
// the wrong shape) is a C++ exception here (pybind11::error_already_set,
// pybind11::value_error): it unwinds through the library, which is built
// with exceptions and allocates nothing, so no evaluation follows it, and
// pybind11 restores the Python exception, traceback included.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <kvt_deriv.hpp>

namespace py = pybind11;

namespace {

using darray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using carray = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;
using zarray = py::array_t<std::size_t, py::array::c_style | py::array::forcecast>;

// Everything one call of the library needs alive: the options (from the
// defaults, fields assigned by name), the report, the per-variable arrays,
// the callables and an evaluation count for the entry points without a report.
struct Call {
    // Holds raw pointers into this same object: report, the array members, state_record and, for
    // progress, this itself. A Call must therefore stay where it was constructed, since a copy or
    // a move would leave these pointers aimed at the old object.
    kvt_deriv_options o;
    kvt_deriv_report report{};
    // These own the memory behind the raw pointers of the same names in o. darray::ensure may
    // build a converted temporary, for example from a list or an integer array, and that temporary
    // has to live until the library returns.
    darray lower_bounds, upper_bounds, scales, fx;
    py::array_t<double> state_values;  // a State's values, written in place
    kvt_deriv_state state_record{};
    // Python references, so they must be dropped with the GIL held. Each entry point that releases
    // the GIL declares its Call before the release scope, so the GIL is back before the Call is
    // destroyed, also when an exception unwinds.
    py::object f, progress;
    // Set by record() and read by multi_point and multi_batch to size their arrays. They stay 0
    // for the one-variable entry points, whose trampolines do not use them.
    std::size_t n = 0, m = 0;
    // Incremented by the trampolines before f is called, so an evaluation that raises is counted
    // too.
    long evaluations = 0;

    // Starts from the defaults and overwrites just the fields named in d, so a key left out keeps
    // its default and an empty dict gives the defaults alone. A value of the wrong type makes
    // py::cast throw, and an unknown key is refused, so a misspelt option cannot pass unnoticed.
    explicit Call(const py::dict &d, py::object fn = py::none()) : f(std::move(fn))
    {
        const kvt_deriv_options defaults = KVT_DERIV_OPTIONS_INIT;
        o = defaults;
        o.report = &report;
        report.status = KVT_DERIV_EINVAL;
        for (auto item : d) {
            const std::string k = py::cast<std::string>(item.first);
            py::handle v = item.second;
            if (k == "order") o.order = py::cast<int>(v);
            else if (k == "direction") o.direction = py::cast<int>(v);
            else if (k == "step") o.step = py::cast<double>(v);
            else if (k == "scale") o.scale = py::cast<double>(v);
            else if (k == "lower") o.lower = py::cast<double>(v);
            else if (k == "upper") o.upper = py::cast<double>(v);
            else if (k == "rel_tol") o.rel_tol = py::cast<double>(v);
            else if (k == "abs_tol") o.abs_tol = py::cast<double>(v);
            else if (k == "max_evaluations") o.max_evaluations = py::cast<int>(v);
            else if (k == "method") o.method = py::cast<int>(v);
            else if (k == "noise_abs") o.noise_abs = py::cast<double>(v);
            else if (k == "noise_rel") o.noise_rel = py::cast<double>(v);
            else if (k == "coloring") o.coloring = py::cast<int>(v);
            else if (k == "coloring_effort") o.coloring_effort = py::cast<int>(v);
            else if (k == "lower_bounds") { lower_bounds = darray::ensure(v); o.lower_bounds = lower_bounds.data(); }
            else if (k == "upper_bounds") { upper_bounds = darray::ensure(v); o.upper_bounds = upper_bounds.data(); }
            else if (k == "scales") { scales = darray::ensure(v); o.scales = scales.data(); }
            else if (k == "fx") { fx = darray::ensure(v); o.fx = fx.data(); }
            else if (k == "state") {
                // (n, values): a State's variables and its float64 array, which
                // the library reads and updates in place (no copy).
                const py::tuple t = py::reinterpret_borrow<py::tuple>(v);
                // Borrowed, not converted: ensure() could hand back a copy, and the library's
                // updates would then land in the copy and be lost to the caller's State.
                state_values = py::reinterpret_borrow<py::array_t<double>>(t[1]);
                // The library gets a bare pointer and no strides, so a sliced or transposed array
                // would be read and written at the wrong places.
                if (!(state_values.flags() & py::array::c_style) || !state_values.writeable())
                    throw py::value_error("state: its values must be a writeable contiguous float64 array");
                state_record.n = py::cast<std::size_t>(t[0]);
                state_record.values = state_values.mutable_data();
                o.state = &state_record;
            }
            else if (k == "progress") {
                // None leaves o.progress at its default, so the library has no reason to take the
                // GIL for reports nobody wants.
                if (!v.is_none()) {
                    progress = py::reinterpret_borrow<py::object>(v);
                    o.progress = &progress_call;
                    o.progress_data = this;
                }
            } else
                throw py::value_error("unknown option " + k);
        }
    }

    // What the call found: status, evaluations, noise, step, argument, index.
    py::tuple outcome(int status, long evaluations_made) const
    {
        // Noise, step, argument and index always come from the report. An entry point whose C
        // function takes no options leaves them at zero unless it sets them by hand, as
        // fixed_batch does for the argument.
        return py::make_tuple(status, evaluations_made, report.noise, report.step, report.argument, report.index);
    }
    // For the entry points whose C function fills the report's own evaluation count. The others
    // pass a count explicitly.
    py::tuple outcome(int status) const { return outcome(status, report.evaluations); }

    // Static because the C interface needs a plain function pointer; the object comes back through
    // data, which the constructor set to this. None and false values give 0, a true value gives 1.
    static int progress_call(const kvt_deriv_progress *p, void *data)
    {
        Call *c = static_cast<Call *>(data);
        // The library runs with the GIL released, so it must be taken before any Python object is
        // touched, the argument tuple included.
        py::gil_scoped_acquire gil;
        py::object r = c->progress(p->done, p->planned, p->stage, p->entries_done, p->entries);
        return r.is_none() ? 0 : (PyObject_IsTrue(r.ptr()) == 1 ? 1 : 0);
    }
};

// The work array a query asked for, not initialised (the library writes
// before it reads; a batch call's array is 13 doubles a point, and zeroing
// it would cost as much as the rule's arithmetic).  A size query's
// SIZE_MAX (overflow) gives an empty array, which the call refuses.
class Work {
public:
    // new double[] leaves the values uninitialised, where std::make_unique<double[]>(n) would zero
    // them. A need of 0 or SIZE_MAX gives a null pointer with size 0, and the pair is passed on as
    // it is, so the library sees a work array of length 0.
    explicit Work(std::size_t need) : size_(need == SIZE_MAX ? 0 : need), p_(size_ ? new double[size_] : nullptr) {}
    double *data() noexcept { return p_.get(); }
    std::size_t size() const noexcept { return size_; }

private:
    // Must stay declared before p_: members are initialised in declaration order, and p_ reads
    // size_ to decide how much to allocate.
    std::size_t size_;
    std::unique_ptr<double[]> p_;
};

// ---- One variable ------------------------------------------------------------

double scalar_call(double t, void *params)
{
    Call *c = static_cast<Call *>(params);
    py::gil_scoped_acquire gil;
    ++c->evaluations;
    py::object r = c->f(t);
    // PyFloat_AsDouble signals failure by returning -1.0 with a Python error set. An f that really
    // returns -1.0 has no error pending, so both conditions are needed to tell the two apart.
    const double v = PyFloat_AsDouble(r.ptr());  // a float, or anything with __float__
    if (v == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    return v;
}

// f on an array of count points: fx[i] = f(x)[i].  The points are a fresh
// array (the library's work memory is never shown to f).
void no_none(py::handle r)
{
    if (r.is_none())  // NumPy would read it as NaN
        throw py::type_error("f returned None, not numbers");
}

// Compares the number of values, not the shape: for count = 3, arrays of shape (3,), (3, 1) and
// (1, 3) all pass, and a plain float passes for count = 1. what ends the error message, as in "2
// values for 3 points".
void copy_values(py::handle r, std::size_t count, double *fx, const char *what)
{
    no_none(r);
    // ensure() returns an empty handle instead of throwing when the conversion fails, which lets
    // the message below name the type f returned.
    darray a = darray::ensure(r);
    if (!a)
        throw py::type_error(std::string("f returned ") + py::str(py::type::handle_of(r)).cast<std::string>() +
                             ", not numbers");
    // Must come before the memcpy, which takes count values from a without looking at its length.
    if (static_cast<std::size_t>(a.size()) != count)
        throw py::value_error(std::string("f returned ") + std::to_string(a.size()) + " values for " +
                              std::to_string(count) + " " + what);
    std::memcpy(fx, a.data(), count * sizeof(double));
}

void batch_call(std::size_t count, const double *x, double *fx, void *params)
{
    Call *c = static_cast<Call *>(params);
    py::gil_scoped_acquire gil;
    darray t(static_cast<py::ssize_t>(count));
    std::memcpy(t.mutable_data(), x, count * sizeof(double));
    // Counts points, not calls of f: one call on an array of 8 points adds 8, so the figure
    // compares with that of the scalar trampoline.
    c->evaluations += static_cast<long>(count);
    py::object r = c->f(t);
    copy_values(r, count, fx, "points");
}

// The pattern the entry points follow: build a Call, wrap it with a trampoline in the library's
// function record, release the GIL for the library's work, then pack the results. The record
// points at c, so c must outlive the library call.
py::tuple adaptive(py::object f, double x, const py::dict &opts)
{
    Call c(opts, std::move(f));
    const kvt_function F = {&scalar_call, &c};
    double r, e;
    int s;
    {
        // The inner scope ends the release before the result tuple is built, because make_tuple
        // creates Python objects and needs the GIL. If f raises, unwinding takes the GIL back here
        // before c and its references are destroyed.
        py::gil_scoped_release nogil;
        s = kvt_deriv_adaptive(&F, x, &c.o, &r, &e);
    }
    return py::make_tuple(r, e, c.outcome(s));
}

// Results are one-dimensional whatever the shape of x: its values are taken in C order, and r, e
// and st hold one entry for each. st has the status of each point, while the outcome tuple has the
// status of the whole call.
py::tuple adaptive_batch(py::object f, darray x, const py::dict &opts)
{
    Call c(opts, std::move(f));
    const kvt_batch_function F = {&batch_call, &c};
    const std::size_t count = static_cast<std::size_t>(x.size());
    darray r(x.size()), e(x.size());
    py::array_t<int> st(x.size());
    // The query gets the same options as the call below, since the size it returns may depend on
    // them.
    const std::size_t need = kvt_deriv_adaptive_batch_work_size(count, &c.o);
    Work work(need);
    int s;
    {
        py::gil_scoped_release nogil;
        s = kvt_deriv_adaptive_batch(&F, count, x.data(), &c.o, r.mutable_data(), e.mutable_data(),
                                     st.mutable_data(), work.data(), work.size());
    }
    return py::make_tuple(r, e, st, c.outcome(s));
}

using fixed_entry = int (*)(const kvt_function *, double, double, double *, double *);
using fixed_batch_entry = int (*)(const kvt_batch_function *, std::size_t, const double *, const double *, double *,
                                  double *, double *, std::size_t);

// kind: 0 central, 1 forward, 2 backward.  h NaN: the C++ face's default step.
py::tuple fixed(int kind, py::object f, double x, double h)
{
    static const fixed_entry entries[3] = {&kvt_deriv_central, &kvt_deriv_forward, &kvt_deriv_backward};
    // Must come before entries[kind] is used, as kind arrives straight from Python and would index
    // outside the table.
    if (kind < 0 || kind > 2)
        throw py::value_error("kind");
    // True for NaN alone, the one value that differs from itself. The default is worked out here
    // rather than in Python so that the caller can be told, through the last item of the tuple,
    // which step was used.
    if (h != h)
        h = kind == 0 ? kvt::default_step_central(x) : kvt::default_step_one_sided(x);
    // The fixed-step functions take no options, so an empty dict is enough; the Call serves here
    // to carry f and to count its evaluations.
    Call c(py::dict(), std::move(f));
    const kvt_function F = {&scalar_call, &c};
    double r, e;
    int s;
    {
        py::gil_scoped_release nogil;
        s = entries[kind](&F, x, h, &r, &e);
    }
    return py::make_tuple(r, e, c.outcome(s, c.evaluations), h);
}

// The counterpart of fixed() for arrays, with a step for each point. Here None, not NaN, asks for
// the default steps, and the steps used are returned as the last item.
py::tuple fixed_batch(int kind, py::object f, darray x, py::object h_in)
{
    static const fixed_batch_entry entries[3] = {&kvt_deriv_central_batch, &kvt_deriv_forward_batch,
                                                 &kvt_deriv_backward_batch};
    if (kind < 0 || kind > 2)
        throw py::value_error("kind");
    const std::size_t count = static_cast<std::size_t>(x.size());
    darray h;
    if (h_in.is_none()) {
        h = darray(x.size());
        for (std::size_t i = 0; i < count; ++i)
            h.mutable_data()[i] = kind == 0 ? kvt::default_step_central(x.data()[i])
                                            : kvt::default_step_one_sided(x.data()[i]);
    } else {
        // The library reads count steps, so one scalar step is not spread over the points: it
        // passes for a single point and is refused for more.
        h = darray::ensure(h_in);
        if (!h || h.size() != x.size())
            throw py::value_error("step: one per point");
    }
    Call c(py::dict(), std::move(f));
    const kvt_batch_function F = {&batch_call, &c};
    darray r(x.size()), e(x.size());
    Work work(kvt_deriv_batch_work_size(count));
    int s;
    {
        py::gil_scoped_release nogil;
        s = entries[kind](&F, count, x.data(), h.data(), r.mutable_data(), e.mutable_data(), work.data(),
                          work.size());
    }
    // The fixed batch functions get no options record and so cannot fill c.report. The argument is
    // derived from the status instead, so that an EINVAL still has a name to show.
    c.report.argument = s == KVT_DERIV_EINVAL ? KVT_DERIV_ARG_POINTS : KVT_DERIV_ARG_NONE;
    return py::make_tuple(r, e, c.outcome(s, c.evaluations), h);
}

// ---- The complex step ------------------------------------------------------------

void complex_call(const kvt_complex *z, kvt_complex *fz, void *params)
{
    Call *c = static_cast<Call *>(params);
    py::gil_scoped_acquire gil;
    ++c->evaluations;
    py::object r = c->f(*z);
    // The same convention as for floats: a real part of -1.0 may mean failure, and the pending
    // error decides. A true result of -1+2j therefore passes through.
    const Py_complex v = PyComplex_AsCComplex(r.ptr());
    if (v.real == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    *fz = kvt_complex(v.real, v.imag);
}

// The evaluation count is the trampoline's own, not the report's, as in the fixed-step entry
// points.
py::tuple complex_step(py::object f, double x, const py::dict &opts)
{
    Call c(opts, std::move(f));
    const kvt_complex_function F = {&complex_call, &c};
    double r, e;
    int s;
    {
        py::gil_scoped_release nogil;
        s = kvt_deriv_complex_step(&F, x, &c.o, &r, &e);
    }
    return py::make_tuple(r, e, c.outcome(s, c.evaluations));
}

// A vectorised f on complex arrays: a first pass per point records the
// abscissa the library asks for (answering 0), f is called once on them all,
// and a second pass per point answers the recorded value.  The abscissae do
// not depend on f's values (one evaluation per point), so both passes ask
// for the same points.
struct Replay {
    // z collects the abscissae in the order the library asks for them; fz holds f's values in that
    // same order, which is what lets the second pass answer by position alone.
    std::vector<kvt_complex> z, fz;
    // Position of the next answer in fz. It moves forward only in the second pass and is not reset
    // between points.
    std::size_t next = 0;
    bool record = true;
    static void call(const kvt_complex *z, kvt_complex *fz, void *params)
    {
        Replay *r = static_cast<Replay *>(params);
        if (r->record) {
            r->z.push_back(*z);
            *fz = 0.0;
        } else if (r->next < r->fz.size()) {
            *fz = r->fz[r->next++];
        } else {  // not reached: both passes ask for the same points (checked after each)
            *fz = kvt_complex(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN());
        }
    }
};

// Calls the library twice for each point around a single call of f. The GIL is held throughout,
// because Replay::call touches no Python object and the library has little to do between the
// passes.
py::tuple complex_step_batch(py::object f, darray x, const py::dict &opts)
{
    Call c(opts, std::move(f));
    const std::size_t count = static_cast<std::size_t>(x.size());
    darray r(x.size()), e(x.size());
    py::array_t<int> st(x.size());
    Replay rep;
    rep.z.reserve(count);
    const kvt_complex_function F = {&Replay::call, &rep};
    // How many abscissae each point asked for in the first pass. A point the library refuses
    // before evaluating leaves 0 here and takes no answer in the second pass.
    std::vector<std::size_t> asked(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t before = rep.z.size();
        // Run only to learn the abscissa. The status is ignored, and whatever is written to r and
        // e here comes from the dummy answer 0 and is replaced in the second pass.
        kvt_deriv_complex_step(&F, x.data()[i], &c.o, r.mutable_data() + i, e.mutable_data() + i);
        asked[i] = rep.z.size() - before;
    }
    // When no point reached an evaluation, as for an empty x, f is not called at all and the
    // evaluation count stays 0.
    if (!rep.z.empty()) {
        carray zs(static_cast<py::ssize_t>(rep.z.size()));
        std::memcpy(static_cast<void *>(zs.mutable_data()), rep.z.data(), rep.z.size() * sizeof(kvt_complex));
        // Replay::call does not count, so the evaluations are added here once, and the two passes
        // do not double them.
        c.evaluations += static_cast<long>(rep.z.size());
        py::object v = c.f(zs);
        no_none(v);
        carray a = carray::ensure(v);
        if (!a)
            throw py::type_error("f returned " + py::str(py::type::handle_of(v)).cast<std::string>() +
                                 ", not complex numbers");
        // Fewer values would run out during the replay, and more would mean that values and points
        // do not correspond, so the count must match exactly.
        if (static_cast<std::size_t>(a.size()) != rep.z.size())
            throw py::value_error("f returned " + std::to_string(a.size()) + " values for " +
                                  std::to_string(rep.z.size()) + " points");
        rep.fz.assign(a.data(), a.data() + a.size());
    }
    // From here on the same callback answers from fz instead of recording. The switch must follow
    // the filling of fz.
    rep.record = false;
    double noise = 0, step = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = rep.next;
        st.mutable_data()[i] = kvt_deriv_complex_step(&F, x.data()[i], &c.o, r.mutable_data() + i,
                                                      e.mutable_data() + i);
        // Answers are matched by position, so one point taking more or fewer than it recorded
        // would shift the values of all points after it. This stops with an error instead of
        // returning derivatives of the wrong points.
        if (rep.next - at != asked[i])
            throw std::logic_error("complex step: the abscissae changed between passes");
        // Each call overwrites the one report, so the largest step over the points is gathered
        // here and put back after the loop.
        if (c.report.step > step)
            step = c.report.step;
    }
    c.report.noise = noise;
    c.report.step = step;
    // Clears what the last point left behind. If only the last of three points is refused, the
    // report would otherwise name an argument although the overall status is OK; the failure is
    // found in st[2].
    c.report.argument = KVT_DERIV_ARG_NONE;
    c.report.index = 0;
    return py::make_tuple(r, e, st, c.outcome(KVT_DERIV_OK, c.evaluations));
}

// ---- Many variables ----------------------------------------------------------

// f(x) with x of n values: m values (a scalar when m = 1).
void multi_point(const double *x, double *fx, void *params)
{
    // params is the Call that record() stored in F.params, with n and m already set.
    Call *c = static_cast<Call *>(params);
    py::gil_scoped_acquire gil;
    darray t(static_cast<py::ssize_t>(c->n));
    std::memcpy(t.mutable_data(), x, c->n * sizeof(double));
    ++c->evaluations;
    py::object r = c->f(t);
    copy_values(r, c->m, fx, "values (m)");
}

// A vectorised f: an (n, count) array of points in, (m, count) values out
// ((count,) when m = 1).
void multi_batch(std::size_t count, const double *x, double *fx, void *params)
{
    Call *c = static_cast<Call *>(params);
    py::gil_scoped_acquire gil;
    const std::size_t n = c->n, m = c->m;
    darray t({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(count)});
    double *p = t.mutable_data();
    // The library stores points one after another, NumPy's (n, count) layout stores variables one
    // after another, so this transposes. With n = 2 and count = 3, coordinate 0 of point 1 is x[2]
    // and goes to p[1].
    for (std::size_t k = 0; k < count; ++k)
        for (std::size_t j = 0; j < n; ++j)
            p[j * count + k] = x[k * n + j];
    c->evaluations += static_cast<long>(count);
    py::object r = c->f(t);
    no_none(r);
    darray a = darray::ensure(r);
    if (!a)
        throw py::type_error("f returned " + py::str(py::type::handle_of(r)).cast<std::string>() + ", not numbers");
    // The total alone is not enough: for m = 2 and count = 3 a (3, 2) array also has six values,
    // but would be read transposed. A result that is not two-dimensional has no such ambiguity
    // when m or count is 1, so (count,) or (m,) is accepted then.
    const bool shape_ok = static_cast<std::size_t>(a.size()) == m * count &&
                          (a.ndim() == 2 ? static_cast<std::size_t>(a.shape(0)) == m : m == 1 || count == 1);
    if (!shape_ok)
        throw py::value_error("a vectorised f must return an (m, k) array for an (n, k) array of points: got " +
                              std::to_string(a.size()) + " values for m = " + std::to_string(m) + ", k = " +
                              std::to_string(count));
    const double *v = a.data();
    // The inverse transposition, from one row per output to one block of m values per point. With
    // m = 2 and count = 3, output 1 of point 0 is v[3] and goes to fx[1].
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = 0; k < count; ++k)
            fx[k * m + i] = v[i * count + k];
}

// Ties a Call to the C function record: checks the per-variable arrays, stores n and m for the
// trampolines and fills F. It must run before any size query or library call, and c must outlive
// the returned record, which points at it.
kvt_multifunction record(Call &c, bool vectorized, std::size_t n, std::size_t m)
{
    // The library reads n values of each per-variable array and m of fx.
    const auto check = [](const double *given, const darray &a, std::size_t count, const char *what) {
        // given is null for an option that was not passed, and such an array is not checked. A
        // wrong length has to be caught here, because the C interface receives pointers without
        // sizes.
        if (given && static_cast<std::size_t>(a.size()) != count)
            throw py::value_error(std::string(what) + ": " + std::to_string(count) + " values, got " +
                                  std::to_string(a.size()));
    };
    check(c.o.lower_bounds, c.lower_bounds, n, "lower");
    check(c.o.upper_bounds, c.upper_bounds, n, "upper");
    check(c.o.scales, c.scales, n, "scale");
    check(c.o.fx, c.fx, m, "fx (f(x))");
    c.n = n;
    c.m = m;
    kvt_multifunction F;
    // Exactly one of function and batch is set, and that choice decides whether f sees single
    // points or whole arrays of them.
    F.function = vectorized ? nullptr : &multi_point;
    F.batch = vectorized ? &multi_batch : nullptr;
    F.n = n;
    F.m = m;
    F.params = &c;
    return F;
}

// kind: 0 gradient, 1 jacobian, 2 hessian, 3 hessian diagonal, 4 directional.
py::tuple multivariate(int kind, py::object f, bool vectorized, std::size_t m, darray x, const py::dict &opts,
                       py::object v_in)
{
    Call c(opts, std::move(f));
    const std::size_t n = static_cast<std::size_t>(x.size());
    // These kinds differentiate a function of one value, so the caller's m is overridden. This has
    // to precede record(), which stores m for the trampoline and checks the length of fx against
    // it.
    if (kind == 0 || kind == 2 || kind == 3)
        m = 1;
    const kvt_multifunction F = record(c, vectorized, n, m);
    std::vector<py::ssize_t> shape;
    // Fixes the shape of both results and rejects an unknown kind, which is why the two later
    // switches over kind need no default.
    switch (kind) {
    case 0: shape = {static_cast<py::ssize_t>(n)}; break;
    case 1: shape = {static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n)}; break;
    case 2: shape = {static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)}; break;
    case 3: shape = {static_cast<py::ssize_t>(n)}; break;
    case 4: shape = {static_cast<py::ssize_t>(m)}; break;
    default: throw py::value_error("kind");
    }
    darray r(shape), e(shape);
    darray v;
    if (kind == 4) {
        // v is read by the directional derivative alone; for the other kinds v_in is ignored and v
        // stays empty.
        v = darray::ensure(v_in);
        if (!v || static_cast<std::size_t>(v.size()) != n)
            throw py::value_error("v: n values");
    }
    std::size_t need = 0;
    switch (kind) {
    case 0: need = kvt_deriv_gradient_work_size(&F, &c.o); break;
    case 1: need = kvt_deriv_jacobian_work_size(&F, &c.o); break;
    case 2: need = kvt_deriv_hessian_work_size(&F, &c.o); break;
    case 3: need = kvt_deriv_hessian_diagonal_work_size(&F, &c.o); break;
    case 4: need = kvt_deriv_directional_work_size(&F, &c.o); break;
    }
    Work work(need);
    // Data pointers are fetched while the GIL is still held, so the region without it works on
    // plain memory.
    double *rp = r.mutable_data(), *ep = e.mutable_data();
    const double *xp = x.data();
    int s = KVT_DERIV_EINVAL;
    {
        py::gil_scoped_release nogil;
        switch (kind) {
        case 0: s = kvt_deriv_gradient(&F, xp, &c.o, rp, ep, work.data(), work.size()); break;
        case 1: s = kvt_deriv_jacobian(&F, xp, &c.o, rp, ep, work.data(), work.size()); break;
        case 2: s = kvt_deriv_hessian(&F, xp, &c.o, rp, ep, work.data(), work.size()); break;
        case 3: s = kvt_deriv_hessian_diagonal(&F, xp, &c.o, rp, ep, work.data(), work.size()); break;
        case 4: s = kvt_deriv_directional(&F, xp, v.data(), &c.o, rp, ep, work.data(), work.size()); break;
        }
    }
    return py::make_tuple(r, e, c.outcome(s));
}

// ---- Sparse ------------------------------------------------------------------

// kind: 0 Jacobian, 1 Hessian from values, 2 Hessian from a gradient.
py::tuple sparse(int kind, py::object f, bool vectorized, std::size_t n, std::size_t m, darray x,
                 const py::dict &opts, zarray row_start, zarray columns, py::object group_in, std::size_t groups,
                 int recovery)
{
    // Converts and checks its arguments in the order the library will read them: x, then
    // row_start, then the arrays named in the options, then the grouping. Values come back in a
    // flat array parallel to columns, not as a matrix.
    Call c(opts, std::move(f));
    if (static_cast<std::size_t>(x.size()) != n)
        throw py::value_error("x: n values");
    const std::size_t rows = kind == 0 ? m : n;  // a Hessian's pattern is n x n
    // row_start has one entry for the start of each row and a last one for the total. With 3 rows,
    // {0, 2, 2, 5} means two entries in row 0, none in row 1 and three in row 2, so four values
    // are needed.
    if (static_cast<std::size_t>(row_start.size()) != rows + 1)
        throw py::value_error("row_start: one more value than the pattern's rows");
    const kvt_multifunction F = record(c, vectorized, n, m);
    const std::size_t nnz = static_cast<std::size_t>(columns.size());
    darray r(static_cast<py::ssize_t>(nnz)), e(static_cast<py::ssize_t>(nnz));
    zarray group;
    const bool grouped = !group_in.is_none();
    if (grouped) {
        // One group number for each variable, that is for each column of the pattern. The length
        // is checked for any kind, but the grouping is used by the Jacobian alone.
        group = zarray::ensure(group_in);
        if (!group || static_cast<std::size_t>(group.size()) != n)
            throw py::value_error("grouping: n values");
    }
    const std::size_t *rs = row_start.data(), *cs = columns.data();
    std::size_t need = 0;
    switch (kind) {
    case 0: need = kvt_deriv_sparse_jacobian_work_size(&F, rs, cs, &c.o); break;
    case 1: need = kvt_deriv_sparse_hessian_work_size(&F, rs, cs, &c.o); break;
    case 2: need = kvt_deriv_sparse_hessian_from_gradient_work_size(&F, rs, cs, &c.o); break;
    default: throw py::value_error("kind");
    }
    Work work(need);
    double *rp = r.mutable_data(), *ep = e.mutable_data();
    const double *xp = x.data();
    int s = KVT_DERIV_EINVAL;
    {
        py::gil_scoped_release nogil;
        switch (kind) {
        case 0:
            // A grouping from the caller selects the entry point that takes it together with the
            // number of groups; without one, the plain entry point gets the pattern alone.
            if (grouped)
                s = kvt_deriv_sparse_jacobian_grouped(&F, xp, &c.o, rs, cs, group.data(), groups, rp, ep,
                                                      work.data(), work.size());
            else
                s = kvt_deriv_sparse_jacobian(&F, xp, &c.o, rs, cs, rp, ep, work.data(), work.size());
            break;
        case 1: s = kvt_deriv_sparse_hessian(&F, xp, &c.o, rs, cs, rp, ep, work.data(), work.size()); break;
        case 2:
            // The one case that uses recovery; the other kinds ignore the value passed.
            s = kvt_deriv_sparse_hessian_from_gradient(&F, xp, &c.o, recovery, rs, cs, rp, ep, work.data(),
                                                       work.size());
            break;
        }
    }
    return py::make_tuple(r, e, c.outcome(s));
}

// Finds the pattern in up to three stages: a first run with guessed room, repeats with more work
// memory while the library asks for it, and a last run if the column list did not fit. Each run
// may evaluate f anew, and the returned count is the sum over the runs.
py::tuple sparse_pattern(py::object f, bool vectorized, std::size_t m, darray x, const py::dict &opts, int how)
{
    Call c(opts, std::move(f));
    const std::size_t n = static_cast<std::size_t>(x.size());
    const kvt_multifunction F = record(c, vectorized, n, m);
    std::size_t need = kvt_deriv_sparse_pattern_work_size(&F, &c.o);
    // Held through a pointer so that a larger array can take its place in the loop below.
    auto work = std::make_unique<Work>(need);
    std::vector<std::size_t> row_start(m + 1, 0);
    // The room of the C++ face's first pass: min(n m, 32 m + 4096).
    const std::size_t guess = m <= (SIZE_MAX - 4096) / 32 ? 32 * m + 4096 : SIZE_MAX;
    // The division tests whether n * m would overflow before it is computed. For n = 10 and m = 5
    // the room is min(50, 4256) = 50; for n = 1000000 and m = 100 it is min(100000000, 7296) =
    // 7296.
    std::vector<std::size_t> columns(n != 0 && m > SIZE_MAX / n ? guess : std::min(n * m, guess));
    int s;
    long evaluations;
    {
        py::gil_scoped_release nogil;
        s = kvt_deriv_sparse_pattern(&F, x.data(), &c.o, how, row_start.data(), columns.data(), columns.size(),
                                     work->data(), work->size());
        // Saved at once, because each further run overwrites the report.
        evaluations = c.report.evaluations;
        // A pattern denser than the work holds: again with the room the report asks (as the C++ face).
        while (s == KVT_DERIV_ETOL && c.report.index != 0) {
            const std::size_t more = kvt_deriv_sparse_pattern_work_size_for(&F, &c.o, c.report.index);
            // The work must grow on every round, which guarantees that the loop ends. If it would
            // not grow, or its size overflows, the loop stops and the caller gets the ETOL status.
            if (more <= need || more == SIZE_MAX)
                break;
            need = more;
            work = std::make_unique<Work>(need);
            s = kvt_deriv_sparse_pattern(&F, x.data(), &c.o, how, row_start.data(), columns.data(),
                                         columns.size(), work->data(), work->size());
            evaluations += c.report.evaluations;
        }
        // row_start[m] is the number of entries in the whole pattern, so a value above the room
        // given means columns is incomplete. The count is now known, and the list is resized to
        // exactly that before the run is repeated.
        if (s == KVT_DERIV_OK && row_start[m] > columns.size()) {
            columns.assign(row_start[m], 0);
            s = kvt_deriv_sparse_pattern(&F, x.data(), &c.o, how, row_start.data(), columns.data(),
                                         columns.size(), work->data(), work->size());
            evaluations += c.report.evaluations;
        }
    }
    // On failure the total in row_start[m] is not relied on: columns comes back empty, while
    // row_start is still returned with its m + 1 values.
    const std::size_t nnz = s == KVT_DERIV_OK ? row_start[m] : 0;
    zarray rs(static_cast<py::ssize_t>(m + 1)), cs(static_cast<py::ssize_t>(nnz));
    std::memcpy(rs.mutable_data(), row_start.data(), (m + 1) * sizeof(std::size_t));
    if (nnz)
        std::memcpy(cs.mutable_data(), columns.data(), nnz * sizeof(std::size_t));
    return py::make_tuple(rs, cs, c.outcome(s, evaluations));
}

py::tuple sparse_group(std::size_t n, std::size_t m, zarray row_start, zarray columns, const py::dict &opts)
{
    // No callable is given: grouping works on the pattern alone, so f stays None and the count
    // returned below is 0.
    Call c(opts);
    // Must precede the size query, which already reads row_start through a bare pointer.
    if (static_cast<std::size_t>(row_start.size()) != m + 1)
        throw py::value_error("row_start: m + 1 values");
    const std::size_t need = kvt_deriv_sparse_group_work_size(n, m, row_start.data());
    Work work(need);
    // One entry for each of the n columns, the same layout sparse() expects for its grouping
    // argument; groups receives how many groups there are.
    zarray group(static_cast<py::ssize_t>(n));
    std::size_t groups = 0;
    int s;
    {
        py::gil_scoped_release nogil;
        s = kvt_deriv_sparse_group_options(n, m, row_start.data(), columns.data(), &c.o, group.mutable_data(),
                                           &groups, work.data(), work.size());
    }
    return py::make_tuple(group, groups, c.outcome(s, 0));
}

// ---- Checks ------------------------------------------------------------------

py::tuple check(py::object f, bool vectorized, std::size_t m, darray x, darray analytic, const py::dict &opts)
{
    // Compares the caller's derivative with the library's numerical one, entry by entry. A
    // mismatch is not raised as an error: it is reported in the summary and in the verdict array.
    Call c(opts, std::move(f));
    const std::size_t n = static_cast<std::size_t>(x.size());
    // The analytic values are read row by row, m rows of n, and only their total is checked, so a
    // flat array of m * n values is accepted as well.
    if (static_cast<std::size_t>(analytic.size()) != m * n)
        throw py::value_error("the analytic derivative: m x n values");
    const kvt_multifunction F = record(c, vectorized, n, m);
    // The C++ report type is filled by hand around the C call, with room for m * n entries, so
    // that its table() can be used for the printed form.
    kvt::check_report rep{kvt_deriv_check{}, m, n, std::vector<kvt_deriv_check_entry>(m * n)};
    const std::size_t need = kvt_deriv_check_jacobian_work_size(&F, &c.o);
    Work work(need);
    int s;
    {
        py::gil_scoped_release nogil;
        s = kvt_deriv_check_jacobian(&F, x.data(), analytic.data(), &c.o, &rep.summary, rep.entries.data(),
                                     work.data(), work.size());
    }
    // The C function writes these to c.report and not to rep, so they are copied over before
    // rep.table() is called.
    rep.evaluations = c.report.evaluations;
    rep.argument = c.report.argument;
    rep.index = c.report.index;
    const std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(n)};
    darray an(shape), nu(shape), er(shape), mi(shape), al(shape), ra(shape);
    py::array_t<int> ve(shape);
    // Splits the records into one array per field. Entry k belongs to row k / n and column k % n:
    // for n = 3, k = 4 is row 1, column 1, which is where the C-ordered (m, n) arrays put it.
    for (std::size_t k = 0; k < m * n; ++k) {
        const kvt_deriv_check_entry &en = rep.entries[k];
        an.mutable_data()[k] = en.analytic;
        nu.mutable_data()[k] = en.numerical;
        er.mutable_data()[k] = en.error;
        mi.mutable_data()[k] = en.mismatch;
        al.mutable_data()[k] = en.allowed;
        ra.mutable_data()[k] = en.ratio;
        ve.mutable_data()[k] = en.verdict;
    }
    const kvt_deriv_check &S = rep.summary;
    // The order is a contract with the Python side, which receives a plain tuple and can tell the
    // fields apart by position only.
    py::tuple summary = py::make_tuple(S.verdict, S.status, S.wrong, S.undecided, S.worst_row, S.worst_column,
                                       S.worst_ratio);
    py::dict entries;
    entries["analytic"] = an;
    entries["numerical"] = nu;
    entries["error"] = er;
    entries["mismatch"] = mi;
    entries["allowed"] = al;
    entries["ratio"] = ra;
    entries["verdict"] = ve;
    return py::make_tuple(summary, entries, rep.table(), c.outcome(s));
}

} // namespace

// No argument names or defaults are declared, so these functions take positional arguments, all of
// them required. Changing a parameter's order in C++ means changing the calls in the Python
// package too.
PYBIND11_MODULE(_core, mod)
{
    mod.doc() = "kvt_deriv._core: the compiled library's entry points for the kvt_deriv package";
    mod.def("adaptive", &adaptive);
    mod.def("adaptive_batch", &adaptive_batch);
    mod.def("fixed", &fixed);
    mod.def("fixed_batch", &fixed_batch);
    mod.def("complex_step", &complex_step);
    mod.def("complex_step_batch", &complex_step_batch);
    mod.def("multivariate", &multivariate);
    mod.def("sparse", &sparse);
    mod.def("sparse_pattern", &sparse_pattern);
    mod.def("sparse_group", &sparse_group);
    mod.def("check", &check);
    mod.def("strerror", [](int s) { return std::string(kvt_deriv_strerror(s)); });
    mod.def("argument_name", [](int a) { return std::string(kvt_deriv_argument_name(a)); });
    mod.def("version", []() { return std::string(kvt_deriv_version()); });
    mod.def("default_evaluations", &kvt_deriv_default_evaluations);
    mod.def("state_size", &kvt_deriv_state_size);
    // Rebuilds an outcome from three numbers the package already holds, so the library's
    // explanation can be made later without keeping a C++ object alive. Fields other than these
    // three keep the defaults of kvt::outcome.
    mod.def("explain", [](int status, int argument, std::size_t index) {
        kvt::outcome o;
        o.status = status;
        o.argument = argument;
        o.index = index;
        return o.explain();
    });
    mod.attr("MAX_ORDER") = KVT_DERIV_MAX_ORDER;
}
