// SPDX-License-Identifier: MIT
// The performance table: every entry point against its floor (the same
// evaluations of the same function, recorded once from the call and
// replayed through the same kind of record, with no library work) and, where
// there is one, a peer (Boost.Math's finite_difference_derivative and
// complex_step_derivative, Eigen's unsupported NumericalDiff, Ceres's
// NumericDiffCostFunction when built with Ceres) on the same function and
// points.  Method, floor and peer are timed in alternating batches within
// this one run; each figure is the median over the repetitions, and each
// ratio is of two medians of the same run.
//
// Prints Markdown: a table for the cases the library's code paths were
// tuned on (the functions the speed work measured), one for cases that
// were not, and the headline sentences.
//
//   kvt_bench_table [REPETITIONS [batch [TITLE]]]
// (with "batch", only the batch forms, in one table)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <boost/math/differentiation/finite_difference.hpp>
#include <unsupported/Eigen/NumericalDiff>
#if defined(KVT_BENCH_CERES)
#include <ceres/ceres.h>
#endif

#include "problems.hpp"
#include "support.hpp"
#include <kvt_deriv.h>
#include <kvt_deriv.hpp>

namespace {

using kvt_bench::keep;
using kvt_bench::median;
using cplx = std::complex<double>;
using clock_type = std::chrono::steady_clock;

// Read by alternate() as the number of timed batches per function. main() may replace it from the
// command line, and sparse() lowers it for its own rows and puts it back, so a value set here is
// not fixed for the whole run.
int repetitions = 15;

// ---- Timing ---------------------------------------------------------------

// Seconds of `calls` runs of fn.
template <class Fn>
double timed(Fn &fn, int calls)
{
    // The clock is read once before and once after the whole loop, so its cost and resolution are
    // spread over the calls of a batch instead of being added to each of them.
    const auto t0 = clock_type::now();
    for (int c = 0; c < calls; ++c)
        fn();
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A batch size that makes one timed batch last about 1 ms, so that the
// alternation follows the machine's load closely.
template <class Fn>
int calls_for(Fn &fn)
{
    // Growth is by 8 while a batch is under 0.1 ms and by 2 from there on, to avoid overshooting
    // the target far. For a function of 2 us the trial batches are 1, 8, 64, 128, 256 and 512
    // calls; the last takes 1.02 ms and 512 is returned.
    int calls = 1;
    // The bound ends the search for a function too quick to reach 1 ms. The last multiplication
    // starts below 2^20 and is at most by 8, so calls stays below 2^23 and cannot overflow an int.
    while (calls < (1 << 20)) {
        const double t = timed(fn, calls);
        if (t > 1e-3)
            break;
        calls *= t < 1e-4 ? 8 : 2;
    }
    return calls;
}

// ns per call of each function, timed in rotating order, medians.
std::vector<double> alternate(std::vector<std::function<void()>> fns)
{
    // The batch sizes are settled before any time is kept. These trial runs also execute every
    // function at least once, so first-run costs such as page faults fall outside the recorded
    // figures.
    std::vector<int> calls;
    for (auto &f : fns)
        calls.push_back(calls_for(f));
    // One list of times per function, kept by the function's index and not by the order of
    // running, so the medians come back in the order of fns. The callers rely on that: index 0 is
    // the method, 1 the floor, and 2 onwards the peers.
    std::vector<std::vector<double>> t(fns.size());
    for (int r = 0; r < repetitions; ++r)
        for (std::size_t k = 0; k < fns.size(); ++k) {
            // The starting function moves on by one in each repetition. With three functions,
            // round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1, so no function
            // is tied to one place in the round or always follows the same neighbour.
            const std::size_t i = (k + static_cast<std::size_t>(r)) % fns.size();
            // Dividing by the function's own batch size makes batches of different lengths
            // comparable; the factor 1e9 turns seconds into nanoseconds.
            t[i].push_back(timed(fns[i], calls[i]) / calls[i] * 1e9);
        }
    // A median per function, so that a few batches disturbed by other work on the machine do not
    // move the figure as they would move a mean.
    std::vector<double> out;
    for (auto &v : t)
        out.push_back(median(v));
    return out;
}

// ---- Rows -----------------------------------------------------------------

struct Row {
    // The unit is the word printed under "per" and must agree with the divisor used for the times:
    // "call" for one derivative call, "point" for one of the points of a batch.
    std::string entry, function, unit;
    // Counted by recording a real run in most rows, and so possibly fractional: an average over
    // the points when an adaptive method spends different numbers of evaluations on them.
    double evaluations;  // per unit
    double method_ns, floor_ns;
    std::string peer;
    // This value, and not an empty peer name, is what print_table() tests. A row without a peer
    // must therefore store NAN here; a zero would be printed as a time and divided by.
    double peer_ns;      // NaN: no peer
};
// The sections append to these two lists and main() prints them at the end. The order of appending
// matters to find(), which returns the first row that fits.
std::vector<Row> tuned, unseen;

// Formats one number with a caller's printf format. snprintf bounds the write to the 64 bytes of
// b, so an overlong result would be cut short and not overrun the buffer.
std::string fmt(const char *f, double v)
{
    // The return converts this local array to a std::string, so nothing refers to it after the
    // function ends.
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// A time in the unit that suits it.
std::string human(double ns)
{
    // The limits keep the printed number short: 42.5 gives "42.50 ns", 5000 gives "5000 ns", 25000
    // gives "25.0 us" and 2500000 gives "2.5 ms".
    return ns < 100 ? fmt("%.2f ns", ns) : ns < 1e4 ? fmt("%.0f ns", ns) : ns < 1e6 ? fmt("%.1f us", ns * 1e-3)
                                                                                 : fmt("%.1f ms", ns * 1e-6);
}

// Writes one Markdown table to standard output. The two ratios are formed here from the stored
// times, both with the method on top: 30 ns over a floor of 20 ns prints 1.50, and a value below 1
// under "x peer" means the method was quicker than the peer.
void print_table(const char *title, const std::vector<Row> &rows)
{
    std::printf("\n### %s\n\n", title);
    std::printf("| entry point | function | per | evaluations | time | floor | x floor | peer | peer time | x peer |\n");
    std::printf("|---|---|---|--:|--:|--:|--:|---|--:|--:|\n");
    for (const Row &r : rows) {
        // A comparison with NAN by == would never hold, so isnan is the test. Without a peer the
        // three last columns show a dash and neither the time nor the ratio is computed.
        const bool peer = !std::isnan(r.peer_ns);
        // The strings made by human() and fmt() are temporaries that live until the end of this
        // whole statement, which is what makes it valid to pass their c_str() pointers to printf.
        std::printf("| `%s` | %s | %s | %s | %s | %s | **%s** | %s | %s | %s |\n", r.entry.c_str(),
                    r.function.c_str(), r.unit.c_str(), fmt("%.4g", r.evaluations).c_str(),
                    human(r.method_ns).c_str(), human(r.floor_ns).c_str(),
                    fmt("%.2f", r.method_ns / r.floor_ns).c_str(), peer ? r.peer.c_str() : "-",
                    peer ? human(r.peer_ns).c_str() : "-", peer ? fmt("%.2f", r.method_ns / r.peer_ns).c_str() : "-");
    }
}

// ---- One variable ---------------------------------------------------------

using real_fn = double (*)(double, void *);

// The unused second parameter gives this the signature that kvt_function stores, so the same
// pointer serves the library, the recorder, the floor and the peer.
double sin_cos(double t, void *) { return std::sin(t) + std::cos(t); }
double log_exp(double t, void *) { return std::log1p(t * t) + std::exp(-t); }

std::vector<double> points31()
{
    // The points run from 0.1 to 3.1 in steps of 0.1, which keeps zero out of the set. Several
    // points are used so that a figure does not hang on the number of evaluations an adaptive call
    // happens to need at one x.
    std::vector<double> xs;
    for (int i = 0; i <= 30; ++i)
        xs.push_back(0.1 + 0.1 * i);
    return xs;
}

// Stands in for g during one untimed sweep: it notes each argument the library asks for and still
// returns the true value, so that an adaptive method takes the same decisions as it will with g
// itself. The notes are what the floor replays.
struct ScalarRecorder {
    real_fn g;
    std::vector<double> ts;
    static double call(double t, void *p)
    {
        // The library hands back the pointer stored beside the function in the record, which is
        // how a plain function finds the recorder it belongs to.
        auto *r = static_cast<ScalarRecorder *>(p);
        r->ts.push_back(t);
        return r->g(t, nullptr);
    }
};

// A sweep of the 31 points by `method(f, x)` against the replay of its
// evaluations, and the peer's sweep (which calls g through a pointer too).
template <class Method, class Peer>
void scalar_row(std::vector<Row> &rows, const char *entry, const char *fname, real_fn g, Method method,
                const char *peer_name, Peer peer)
{
    // Recording has to come first: the floor is made of the arguments it collects, and the
    // evaluation count is their number over the number of points. A central rule with four
    // evaluations leaves 4 x 31 = 124 arguments, which gives 124 / 31 = 4 in the row.
    const std::vector<double> xs = points31();
    ScalarRecorder rec{g, {}};
    const kvt_function recorded = {ScalarRecorder::call, &rec};
    for (double x : xs)
        method(&recorded, x);
    // A copy of the arguments that stays fixed while the timing runs; the timed sweeps use the
    // plain record, so they neither grow a vector nor pay for the recording.
    const std::vector<double> ts = rec.ts;
    const kvt_function plain = {g, nullptr};
    // One call of this function is a sweep over the whole set of points, so the std::function
    // dispatch is paid once per sweep, and equally by the method, the floor and the peer.
    std::function<void()> m = [&] {
        for (double x : xs) {
            // Passing x and then r through keep is part of the loop in all three sweeps, so that
            // whatever it costs is shared by them. Dropping it from one would make the ratios
            // compare unlike loops.
            keep(x);
            double r = method(&plain, x);
            keep(r);
        }
    };
    // The floor calls g through a pointer taken from the same kind of record, at the recorded
    // arguments and in the recorded order. What the method's sweep takes beyond this is the
    // library's own work.
    std::function<void()> f = [&] {
        real_fn fn = plain.function;
        keep(fn);
        // The values are added up so that each evaluation has a result that is used; the sum goes
        // to keep after the loop.
        double s = 0;
        for (double t : ts) {
            keep(t);
            s += fn(t, nullptr);
        }
        keep(s);
    };
    // Built in any case but timed only if the row has a peer name. The pointer goes through keep
    // first, as in the floor, so that the peer too calls a function through a pointer.
    std::function<void()> p = [&] {
        real_fn fn = g;
        keep(fn);
        for (double x : xs) {
            keep(x);
            double r = peer(fn, x);
            keep(r);
        }
    };
    // With no peer name the list has two functions and ns has two entries, so ns[2] may be read
    // only behind this flag, as the row below does.
    const bool has_peer = peer_name != nullptr;
    const std::vector<double> ns = has_peer ? alternate({m, f, p}) : alternate({m, f});
    const double per = static_cast<double>(xs.size());
    // The times cover a sweep of 31 calls and are divided by 31 to match the unit "call". The
    // names are stored as std::string, so the row does not depend on the caller's pointers
    // afterwards.
    rows.push_back({entry, fname, "call", static_cast<double>(ts.size()) / per, ns[0] / per, ns[1] / per,
                    has_peer ? peer_name : "", has_peer ? ns[2] / per : NAN});
}

// Boost's rule of the given order on fn, called through its pointer as the
// library calls it.
template <int order>
double boost_fd(real_fn fn, double x)
{
    // Wrapping the pointer in a lambda gives Boost a callable of one argument and leaves the
    // indirect call in place. Passing the function's body to be inlined would spare the peer a
    // cost that the library pays.
    const auto f = [fn](double t) { return fn(t, nullptr); };
    return boost::math::differentiation::finite_difference_derivative<decltype(f), double, order>(f, x);
}

// Adds ten rows: five entry points or settings on each of two functions. The lambdas have no
// captures and take the record as an argument, so scalar_row() can run the very same code first on
// the recorder and then on the plain function.
void one_variable()
{
    // Pairs a function with the list its rows go to, so that both functions pass through the same
    // calls and differ only in the table they are printed in.
    struct Case { std::vector<Row> *rows; const char *name; real_fn g; };
    for (const Case &c : {Case{&tuned, "sin + cos", sin_cos}, Case{&unseen, "log1p(x^2) + e^-x", log_exp}}) {
        // The step is worked out from x inside the timed call, so the figure includes choosing the
        // step as well as the rule itself. The error estimate is asked for too, although only the
        // derivative is handed on.
        scalar_row(*c.rows, "kvt_deriv_central", c.name, c.g,
                   [](const kvt_function *f, double x) {
                       double r, e;
                       kvt_deriv_central(f, x, kvt::default_step_central(x), &r, &e);
                       return r;
                   },
                   "Boost order 2", boost_fd<2>);
        // The one-sided rules use their own default step, a different function from the one for
        // the central rule. Boost's order 1 is the peer for both directions, being a one-sided
        // difference itself.
        scalar_row(*c.rows, "kvt_deriv_forward", c.name, c.g,
                   [](const kvt_function *f, double x) {
                       double r, e;
                       kvt_deriv_forward(f, x, kvt::default_step_one_sided(x), &r, &e);
                       return r;
                   },
                   "Boost order 1", boost_fd<1>);
        scalar_row(*c.rows, "kvt_deriv_backward", c.name, c.g,
                   [](const kvt_function *f, double x) {
                       double r, e;
                       kvt_deriv_backward(f, x, kvt::default_step_one_sided(x), &r, &e);
                       return r;
                   },
                   "Boost order 1", boost_fd<1>);
        // A null options pointer selects the defaults. This row must be added before the one with
        // max_evaluations below, because both names begin with "sin + cos" and find() takes the
        // first that fits.
        scalar_row(*c.rows, "kvt_deriv_adaptive", c.name, c.g,
                   [](const kvt_function *f, double x) {
                       double r, e;
                       kvt_deriv_adaptive(f, x, nullptr, &r, &e);
                       return r;
                   },
                   "Boost order 8", boost_fd<8>);
        // A budget too small for the noise probe: the search alone.
        scalar_row(*c.rows, "kvt_deriv_adaptive", (std::string(c.name) + ", max_evaluations = 8").c_str(), c.g,
                   [](const kvt_function *f, double x) {
                       // The options start from the library's initialiser and one field is
                       // changed, so the others keep their defaults. Building them is inside the
                       // timed call, a cost of a few stores.
                       kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
                       o.max_evaluations = 8;
                       double r, e;
                       kvt_deriv_adaptive(f, x, &o, &r, &e);
                       return r;
                   },
                   "Boost order 6", boost_fd<6>);
    }
}

// ---- Batch ----------------------------------------------------------------

using batch_fn = void (*)(std::size_t, const double *, double *, void *);
// The batch form of a function: n arguments in, n values out, with one indirect call for the whole
// array. The loop is visible to the compiler as a unit, so the evaluations themselves can be very
// cheap and the library's share weighs more.
void cube_batch(std::size_t n, const double *x, double *fx, void *)
{
    for (std::size_t i = 0; i < n; ++i)
        fx[i] = x[i] * x[i] * x[i];
}
// The same shape as the cube but with a library call per element, which makes an evaluation dearer
// and the method's own arithmetic a smaller part of the total.
void sin_batch(std::size_t n, const double *x, double *fx, void *)
{
    for (std::size_t i = 0; i < n; ++i)
        fx[i] = std::sin(x[i]);
}
void log_exp_batch(std::size_t n, const double *x, double *fx, void *)
{
    for (std::size_t i = 0; i < n; ++i)
        fx[i] = std::log1p(x[i] * x[i]) + std::exp(-x[i]);
}

// Keeps each request as a vector of its own and not one long list, because the cost of a batch
// function depends on how the points are split: the floor must repeat the same calls with the same
// lengths.
struct BatchRecorder {
    batch_fn g;
    std::vector<std::vector<double>> calls;
    static void call(std::size_t n, const double *x, double *fx, void *p)
    {
        auto *r = static_cast<BatchRecorder *>(p);
        // Builds a new vector from the n arguments, since the library's buffer may be filled with
        // other points by the next call. The true values are still computed, for an adaptive
        // method's decisions.
        r->calls.emplace_back(x, x + n);
        r->g(n, x, fx, nullptr);
    }
};

// The number of points in one batch call, and the divisor that turns its time and its evaluations
// into figures per point.
constexpr std::size_t batch_points = 10000;

// The batch counterpart of scalar_row(). The method here does the whole set of points in one call,
// so it takes just the record, and the times are divided by batch_points. The peer is already a
// complete sweep and is stored as it comes.
template <class Method, class Peer>
void batch_row(std::vector<Row> &rows, const char *entry, const char *fname, batch_fn g, Method method,
               const char *peer_name, Peer peer)
{
    BatchRecorder rec{g, {}};
    const kvt_batch_function recorded = {BatchRecorder::call, &rec};
    method(&recorded);
    // The sum of the lengths gives the evaluations, and the largest length gives the room the
    // replay needs. Four requests of 10000 points, for example, count as 40000 / 10000 = 4 per
    // point and need an output of 10000.
    std::size_t evaluations = 0, biggest = 0;
    for (const auto &c : rec.calls) {
        evaluations += c.size();
        biggest = std::max(biggest, c.size());
    }
    // One output array is shared by the replayed calls, each overwriting the last. It has to hold
    // the longest of them, and it is allocated here so that the floor does not time an allocation.
    std::vector<double> out(biggest);
    const kvt_batch_function plain = {g, nullptr};
    std::function<void()> m = [&] { method(&plain); };
    std::function<void()> f = [&] {
        batch_fn fn = plain.function;
        keep(fn);
        // The captured recorder is no longer written to at this point, since the timed method runs
        // on the plain record; the data pointers stay valid for all repetitions.
        for (const auto &c : rec.calls) {
            fn(c.size(), c.data(), out.data(), nullptr);
            keep(out[0]);
        }
    };
    std::function<void()> p = peer;
    const bool has_peer = peer_name != nullptr;
    const std::vector<double> ns = has_peer ? alternate({m, f, p}) : alternate({m, f});
    const double per = static_cast<double>(batch_points);
    rows.push_back({entry, fname, "point", static_cast<double>(evaluations) / per, ns[0] / per, ns[1] / per,
                    has_peer ? peer_name : "", has_peer ? ns[2] / per : NAN});
}

void batches()
{
    // Static storage lets the lambdas below use these arrays without capturing them, and keeps
    // them alive for as long as the functions made from them. The work arrays are sized by the
    // library's own functions; the adaptive one is asked with null options because the call passes
    // null too.
    static std::vector<double> x(batch_points), hc(batch_points), hs(batch_points), r(batch_points),
        a(batch_points), work(kvt_deriv_batch_work_size(batch_points)),
        awork(kvt_deriv_adaptive_batch_work_size(batch_points, nullptr));
    static std::vector<int> st(batch_points);
    for (std::size_t i = 0; i < batch_points; ++i) {
        // The points run evenly from 0.1 up to just below 3.1: i = 0 gives 0.1 and i = 5000 gives
        // 0.1 + 1.5 = 1.6. It is the range of the one-variable rows.
        x[i] = 0.1 + 3.0 * static_cast<double>(i) / batch_points;
        // The steps are prepared once, outside the timed calls, because the fixed-step batch
        // entries take them as an array. Unlike the one-variable rows, these figures therefore do
        // not include choosing the step.
        hc[i] = kvt::default_step_central(x[i]);
        hs[i] = kvt::default_step_one_sided(x[i]);
    }
    using entry_fn = int (*)(const kvt_batch_function *, std::size_t, const double *, const double *, double *,
                             double *, double *, std::size_t);
    // Turns an entry point and its step array into the one-argument method that batch_row()
    // expects. The central, forward and backward entries share one signature, so one wrapper
    // serves the three. The steps are held by reference, which is sound because hc and hs are
    // static.
    auto fixed = [](entry_fn e, const std::vector<double> &h) {
        return [e, &h](const kvt_batch_function *f) {
            e(f, batch_points, x.data(), h.data(), r.data(), a.data(), work.data(), work.size());
            keep(r[0]);
        };
    };
    // Passes no steps, since the adaptive entry finds its own, and has an extra output of one int
    // per point, for which st is provided.
    auto adaptive = [](const kvt_batch_function *f) {
        kvt_deriv_adaptive_batch(f, batch_points, x.data(), nullptr, r.data(), a.data(), st.data(), awork.data(),
                                 awork.size());
        keep(r[0]);
    };
    // The peer inlines its function: Boost's order 2 on every point.
    auto boost2 = [](auto g) {
        // Takes the function as a lambda whose type is known here, so the evaluation can be
        // compiled into the loop. It makes two evaluations per point and no error estimate,
        // against the floor's batch calls, so this peer is a lean one for a cheap function.
        return [g] {
            double s = 0;
            for (std::size_t i = 0; i < batch_points; ++i)
                s += boost::math::differentiation::finite_difference_derivative<decltype(g), double, 2>(g, x[i]);
            keep(s);
        };
    };
    // The scalar twins of the batch functions above. Each has to stay the same formula as its
    // twin, or the peer column would compare different functions.
    auto cube = [](double t) { return t * t * t; };
    auto sine = [](double t) { return std::sin(t); };
    auto logexp = [](double t) { return std::log1p(t * t) + std::exp(-t); };
    batch_row(tuned, "kvt_deriv_central_batch", "x^3", cube_batch, fixed(kvt_deriv_central_batch, hc),
              "Boost order 2, inlined", boost2(cube));
    batch_row(tuned, "kvt_deriv_central_batch", "sin", sin_batch, fixed(kvt_deriv_central_batch, hc),
              "Boost order 2, inlined", boost2(sine));
    // The adaptive entry has no peer: the null name keeps the empty lambda out of the timing and
    // leaves a dash in the table.
    batch_row(tuned, "kvt_deriv_adaptive_batch", "sin", sin_batch, adaptive, nullptr, [] {});
    batch_row(unseen, "kvt_deriv_central_batch", "log1p(x^2) + e^-x", log_exp_batch,
              fixed(kvt_deriv_central_batch, hc), "Boost order 2, inlined", boost2(logexp));
    batch_row(unseen, "kvt_deriv_forward_batch", "sin", sin_batch, fixed(kvt_deriv_forward_batch, hs), nullptr,
              [] {});
    batch_row(unseen, "kvt_deriv_backward_batch", "x^3", cube_batch, fixed(kvt_deriv_backward_batch, hs), nullptr,
              [] {});
    batch_row(unseen, "kvt_deriv_adaptive_batch", "log1p(x^2) + e^-x", log_exp_batch, adaptive, nullptr, [] {});
}

// ---- Complex step ---------------------------------------------------------

using complex_fn = void (*)(const kvt_complex *, kvt_complex *, void *);
// Takes pointers and returns nothing, as kvt_complex_function requires. Sine and cosine are
// computed once each and cubed by multiplication.
void trig_exp(const kvt_complex *z, kvt_complex *fz, void *)
{
    const cplx c = std::cos(*z), s = std::sin(*z);
    *fz = std::exp(*z) / (c * c * c + s * s * s);
}
// An entire function, with no division, so unlike the quotient above it has no poles near the real
// axis.
void z_exp_sin(const kvt_complex *z, kvt_complex *fz, void *) { *fz = *z * std::exp(std::sin(*z)); }

// Has no recorder: the floor is written out as one evaluation per point, and the row states the
// constant 1. If the library's call came to need more evaluations, both would have to be changed
// by hand.
void complex_row(std::vector<Row> &rows, const char *fname, complex_fn g)
{
    std::vector<double> xs;
    // The 201 points run from -3 to 3 in steps of 0.03. Computing each as 0.03 * i, and not by
    // repeated addition, keeps rounding errors from piling up, and i = 0 gives exactly zero.
    for (int i = -100; i <= 100; ++i)
        xs.push_back(0.03 * i);
    const kvt_complex_function record = {g, nullptr};
    std::function<void()> m = [&] {
        for (double x : xs) {
            keep(x);
            // The error output is requested and passed to keep like the derivative, so that the
            // timed call is the full one.
            double r, e;
            kvt_deriv_complex_step(&record, x, nullptr, &r, &e);
            keep(r);
            keep(e);
        }
    };
    std::function<void()> f = [&] {
        complex_fn fn = record.function;
        keep(fn);
        for (double x : xs) {
            keep(x);
            // One evaluation at x plus a tiny imaginary step of 2^-100. For an analytic function
            // the imaginary part is then the step times the derivative, with no subtraction of
            // nearly equal values, which is why so small a step does no harm and one evaluation is
            // enough.
            const kvt_complex z(x, 0x1p-100);
            kvt_complex fz;
            fn(&z, &fz, nullptr);
            double im = fz.imag();  // the value read, as the scalar floors add theirs up
            keep(im);
        }
    };
    std::function<void()> p = [&] {
        complex_fn fn = g;
        keep(fn);
        for (double x : xs) {
            keep(x);
            double r = boost::math::differentiation::complex_step_derivative(
                [fn](cplx z) {
                    cplx w;
                    fn(&z, &w, nullptr);
                    return w;
                },
                x);
            keep(r);
        }
    };
    const std::vector<double> ns = alternate({m, f, p});
    const double per = static_cast<double>(xs.size());
    rows.push_back({"kvt_deriv_complex_step", fname, "call", 1, ns[0] / per, ns[1] / per,
                    "Boost complex_step_derivative", ns[2] / per});
}

// ---- Many variables -------------------------------------------------------

using multi_fn = void (*)(const double *, double *, void *);

// Records the points of a function of n variables one after another in a single flat array, n
// numbers per evaluation. Since n does not vary, no list of lengths is needed, in contrast to the
// batch recorder.
struct MultiRecorder {
    multi_fn g;
    std::size_t n;
    std::vector<double> points;
    static void call(const double *x, double *fx, void *p)
    {
        auto *r = static_cast<MultiRecorder *>(p);
        // Copies the whole point at each evaluation, so the memory grows with both n and the
        // number of evaluations: with a million variables, every evaluation adds 8 MB.
        r->points.insert(r->points.end(), x, x + r->n);
        r->g(x, fx, nullptr);
    }
};

// method(f) once recorded, then timed against the replay of its points.
template <class Method>
std::vector<double> multi_timing(multi_fn g, std::size_t n, std::size_t m, Method method, double *evaluations,
                                 std::vector<std::function<void()>> peers = {})
{
    // The recording run is untimed and comes first, as for one variable. The method must accept
    // any record of this shape and take its function and user pointer from it, because it is
    // called with the recorder now and with g itself later.
    MultiRecorder rec{g, n, {}};
    const kvt_multifunction recorded = {MultiRecorder::call, nullptr, n, m, &rec};
    method(&recorded);
    *evaluations = static_cast<double>(rec.points.size() / n);
    // Allocated outside the floor's loop and reused for every replayed point, so the floor times
    // evaluations and nothing else.
    std::vector<double> out(m);
    const kvt_multifunction plain = {g, nullptr, n, m, nullptr};
    std::function<void()> mf = [&] { method(&plain); };
    std::function<void()> ff = [&] {
        multi_fn fn = plain.function;
        keep(fn);
        // Steps through the flat array one point at a time. With n = 20 and 21 evaluations there
        // are 420 numbers, and the replay calls fn at offsets 0, 20, 40 and so on to 400.
        for (std::size_t p = 0; p < rec.points.size(); p += n) {
            fn(rec.points.data() + p, out.data(), nullptr);
            keep(out[0]);
        }
    };
    // The method and the floor go in front and the peers keep their order, so peer k is found at
    // ns[2 + k]. dense_rows() depends on this order. The lambdas refer to locals of this function,
    // which is sound because alternate() has finished with them before it returns.
    std::vector<std::function<void()>> all = {mf, ff};
    all.insert(all.end(), peers.begin(), peers.end());
    return alternate(all);
}

// Dense 20 x 20: f_i = tanh(sum_j A_ij x_j) + 0.1 x_i x_{i+1} (problems.hpp).
constexpr int D = kvt_bench::tanh_n;
// Adapts the shared test system to the signature the library calls, ignoring the user pointer.
void dense_f(const double *x, double *fx, void *) { kvt_bench::tanh_system(x, fx); }
void dense_jacobian(const double *x, double *J) { kvt_bench::tanh_system_jacobian(x, J); }

// Broyden tridiagonal, n = 20: f_i = (3 - 2 x_i) x_i - x_{i-1} - 2 x_{i+1} + 1.
void broyden_f(const double *x, double *fx, void *)
{
    // A neighbour beyond either end counts as zero. With x_0 = 0.3 and x_1 = 0.35 the first value
    // is (3 - 0.6) * 0.3 - 0 - 2 * 0.35 + 1 = 1.02.
    for (int i = 0; i < D; ++i)
        fx[i] = (3 - 2 * x[i]) * x[i] - (i > 0 ? x[i - 1] : 0) - 2 * (i + 1 < D ? x[i + 1] : 0) + 1;
}

// Extended Rosenbrock, n = 20 (m = 1), and its gradient.
void rosen_f(const double *x, double *fx, void *)
{
    // The sum has D - 1 terms, each tying a variable to the next, so the loop must stop one short
    // of the end to keep x[i + 1] inside the array.
    double s = 0;
    for (int i = 0; i + 1 < D; ++i)
        s += 100 * (x[i + 1] - x[i] * x[i]) * (x[i + 1] - x[i] * x[i]) + (1 - x[i]) * (1 - x[i]);
    fx[0] = s;
}
// The exact gradient, given to the gradient check as the derivative to be verified. It has to
// match rosen_f term by term.
void rosen_gradient(const double *x, double *g)
{
    // Cleared first because the loop below only adds: an inner variable gets one share as x_i of
    // its own term and one as x_{i+1} of the term before.
    for (int j = 0; j < D; ++j)
        g[j] = 0;
    for (int i = 0; i + 1 < D; ++i) {
        // For x_0 = -0.8 and x_1 = 1.2, u is 1.2 - 0.64 = 0.56. Then g[0] gains 320 * 0.56 - 2 *
        // 1.8 = 175.6 and g[1] gains 200 * 0.56 = 112.
        const double u = x[i + 1] - x[i] * x[i];
        g[i] += -400 * x[i] * u - 2 * (1 - x[i]);
        g[i + 1] += 200 * u;
    }
}
// A smaller one for the Hessian, n = 8.
constexpr int HN = 8;
// The same sum as rosen_f with the shorter length. It reads the first HN numbers of x, so it can
// be given the start of the longer point.
void rosen8_f(const double *x, double *fx, void *)
{
    double s = 0;
    for (int i = 0; i + 1 < HN; ++i)
        s += 100 * (x[i + 1] - x[i] * x[i]) * (x[i + 1] - x[i] * x[i]) + (1 - x[i]) * (1 - x[i]);
    fx[0] = s;
}

// The shape Eigen's NumericalDiff expects of a functor: the type names, the compile-time sizes,
// inputs() and values(), and a call that fills fx. The function is a template argument, so the
// type carries no data and needs no constructor.
template <multi_fn g, int n, int m>
struct EigenFunctor {
    using Scalar = double;
    using InputType = Eigen::VectorXd;
    using ValueType = Eigen::VectorXd;
    using JacobianType = Eigen::MatrixXd;
    // Dynamic sizes make Eigen use heap-allocated vectors and matrices, whose sizes come at run
    // time from inputs() and values().
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };
    int inputs() const { return n; }
    int values() const { return m; }
    int operator()(const Eigen::VectorXd &x, Eigen::VectorXd &fx) const
    {
        // As a template argument g is a constant that could be called directly or inlined. Going
        // through a local pointer handed to keep gives the peer the same kind of indirect call as
        // the floor.
        multi_fn fn = g;
        keep(fn);
        fn(x.data(), fx.data(), nullptr);
        return 0;
    }
};

#if defined(KVT_BENCH_CERES)
// Adapter for Ceres, which calls the functor with raw pointers to the parameters and the
// residuals.
template <multi_fn g>
struct CeresFunctor {
    bool operator()(const double *x, double *fx) const
    {
        multi_fn fn = g;
        keep(fn);
        fn(x, fx, nullptr);
        // Ceres takes a true result as a successful evaluation; false would make the whole
        // Evaluate call fail.
        return true;
    }
};
#endif

// Builds the peers that suit a method and appends their names in the same order, so that names and
// timings can be matched by index. Eigen takes part for the forward and central methods; the
// adaptive one has no Eigen counterpart, and without Ceres the returned list is then empty.
template <multi_fn g, int n, int m>
std::vector<std::function<void()>> dense_peers(int method, const double *x, std::vector<std::string> *names)
{
    std::vector<std::function<void()>> peers;
    using F = EigenFunctor<g, n, m>;
    // These are static because the returned lambdas use them after this function has returned.
    // There is one set for each combination of g, n and m, shared by all calls with that
    // combination.
    static F functor;
    static Eigen::NumericalDiff<F, Eigen::Forward> eforward(functor);
    static Eigen::NumericalDiff<F, Eigen::Central> ecentral(functor);
    static Eigen::VectorXd ex(n);
    static Eigen::MatrixXd eJ(m, n);
    // Runs on every call, unlike the initialisers above, so the point follows the caller's x.
    // Since the set is shared, peers returned by an earlier call would see the new point as well;
    // the callers finish their timing before asking for more.
    for (int j = 0; j < n; ++j)
        ex[j] = x[j];
    if (method == KVT_DERIV_METHOD_FORWARD) {
        peers.push_back([] {
            eforward.df(ex, eJ);
            keep(eJ(0, 0));
        });
        names->push_back("Eigen NumericalDiff forward");
    } else if (method == KVT_DERIV_METHOD_CENTRAL) {
        peers.push_back([] {
            ecentral.df(ex, eJ);
            keep(eJ(0, 0));
        });
        names->push_back("Eigen NumericalDiff central");
    }
#if defined(KVT_BENCH_CERES)
    static std::vector<double> cx(n), cr(m), cj(static_cast<std::size_t>(m) * n);
    std::copy(x, x + n, cx.begin());
    // The cost function owns the functor passed to it and deletes it, which is Ceres's default, so
    // the bare new needs no matching delete. The three differ in a template argument and so are
    // separate types.
    static ceres::NumericDiffCostFunction<CeresFunctor<g>, ceres::FORWARD, m, n> cforward(new CeresFunctor<g>);
    static ceres::NumericDiffCostFunction<CeresFunctor<g>, ceres::CENTRAL, m, n> ccentral(new CeresFunctor<g>);
    static ceres::NumericDiffCostFunction<CeresFunctor<g>, ceres::RIDDERS, m, n> cridders(new CeresFunctor<g>);
    // The pointers are taken once, when the statics are first initialised. They stay valid because
    // cx and cj are never resized; a later call only copies new numbers into cx.
    static const double *params[1] = {cx.data()};
    static double *jacs[1] = {cj.data()};
    // The casts bring three unrelated types to their common base, without which the conditional
    // would not compile. Any method other than forward and central ends at Ridders, Ceres's
    // adaptive scheme.
    ceres::CostFunction *c = method == KVT_DERIV_METHOD_FORWARD   ? static_cast<ceres::CostFunction *>(&cforward)
                             : method == KVT_DERIV_METHOD_CENTRAL ? static_cast<ceres::CostFunction *>(&ccentral)
                                                                  : static_cast<ceres::CostFunction *>(&cridders);
    // Captures the chosen pointer by value. It points to a static object, so it outlives this call
    // as the lambda does. The residuals are filled in as well as the Jacobian.
    peers.push_back([c] {
        c->Evaluate(params, cr.data(), jacs);
        keep(cj[0]);
    });
    names->push_back(method == KVT_DERIV_METHOD_FORWARD   ? "Ceres forward"
                     : method == KVT_DERIV_METHOD_CENTRAL ? "Ceres central"
                                                          : "Ceres Ridders");
#endif
    return peers;
}

// Words for the row labels; any value other than forward or central is called adaptive.
// print_summary() looks rows up by the beginning of the label, so text added at the end does not
// disturb it.
const char *method_name(int method)
{
    return method == KVT_DERIV_METHOD_FORWARD ? "forward" : method == KVT_DERIV_METHOD_CENTRAL ? "central"
                                                                                                : "adaptive";
}

// Rows for one dense problem: the library's call, and each peer (one row per peer).
void dense_rows(std::vector<Row> &rows, const std::string &entry, const std::string &fname, const Row &base,
                const std::vector<double> &ns, const std::vector<std::string> &peer_names)
{
    // Without peers there would be no round in the loop below and the measurement would be lost,
    // so one row is written here with the peer time set to NAN.
    if (peer_names.empty()) {
        Row r = base;
        r.method_ns = ns[0];
        r.floor_ns = ns[1];
        r.peer_ns = NAN;
        rows.push_back(r);
        return;
    }
    // The library's time and floor are repeated in each row. With two peers, ns has four entries:
    // rows one and two share ns[0] and ns[1] and take ns[2] and ns[3] as their peer times.
    for (std::size_t k = 0; k < peer_names.size(); ++k) {
        Row r = base;
        r.entry = entry;
        r.function = fname;
        r.method_ns = ns[0];
        r.floor_ns = ns[1];
        r.peer = peer_names[k];
        r.peer_ns = ns[2 + k];
        rows.push_back(r);
    }
}

// Measures the dense Jacobian of g by one method. The function and its sizes are template
// arguments because the peers need them at compile time; the method is an ordinary argument and
// picks among them at run time.
template <multi_fn g, int n, int m>
void jacobian_row(std::vector<Row> &rows, const char *fname, int method, const double *x)
{
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = method;
    // Used to ask for the size of the work array. The timed calls get their own records from
    // multi_timing(), with the same n and m.
    const kvt_multifunction shape = {g, nullptr, n, m, nullptr};
    // Shared by the calls with the same g, n and m, so they are sized anew each time: the work
    // needed may differ with the method in the options.
    static std::vector<double> work, J, E;
    work.assign(kvt_deriv_jacobian_work_size(&shape, &o), 0);
    J.assign(static_cast<std::size_t>(n) * m, 0);
    E = J;
    // Options and point are captured by value, the static arrays not at all. The address passed as
    // &o is that of the copy inside the lambda, which lives as long as the lambda does.
    auto call = [o, x](const kvt_multifunction *f) {
        kvt_deriv_jacobian(f, x, &o, J.data(), E.data(), work.data(), work.size());
        keep(J[0]);
    };
    std::vector<std::string> names;
    auto peers = dense_peers<g, n, m>(method, x, &names);
    double evals;
    // Fills evals while recording, so the row below must be built after this call.
    const auto ns = multi_timing(g, n, m, call, &evals, peers);
    const std::string entry = "kvt_deriv_jacobian";
    const std::string f = std::string(fname) + ", " + method_name(method);
    dense_rows(rows, entry, f, Row{entry, f, "call", evals, 0, 0, "", NAN}, ns, names);
}

void many_variables()
{
    double x[D], xr[D];
    for (int j = 0; j < D; ++j) {
        // The 20 values run from 0.3 to 1.25. The other point alternates between -0.8 and 1.2,
        // away from the minimum of the Rosenbrock function at all ones, so its terms and gradient
        // are not zero there.
        x[j] = 0.3 + 0.05 * j;
        xr[j] = j % 2 ? 1.2 : -0.8;
    }
    // The forward row goes to the tuned table, where print_summary() looks for it by the prefix
    // "tanh". The same system by the other methods is listed as not tuned on.
    jacobian_row<dense_f, D, D>(tuned, "tanh(Ax) + 0.1 x_i x_i+1, 20 x 20", KVT_DERIV_METHOD_FORWARD, x);
    jacobian_row<dense_f, D, D>(unseen, "tanh(Ax) + 0.1 x_i x_i+1, 20 x 20", KVT_DERIV_METHOD_CENTRAL, x);
    jacobian_row<dense_f, D, D>(unseen, "tanh(Ax) + 0.1 x_i x_i+1, 20 x 20", KVT_DERIV_METHOD_ADAPTIVE, x);
    jacobian_row<broyden_f, D, D>(unseen, "Broyden tridiagonal, 20 x 20", KVT_DERIV_METHOD_FORWARD, x);

    // m = 1 entry points on extended Rosenbrock.
    struct Entry {
        const char *name;
        std::size_t (*size)(const kvt_multifunction *, const kvt_deriv_options *);
        int (*call)(const kvt_multifunction *, const double *, const kvt_deriv_options *, double *, double *,
                    double *, std::size_t);
        int method;
    };
    const Entry entries[] = {
        {"kvt_deriv_gradient", kvt_deriv_gradient_work_size, kvt_deriv_gradient, KVT_DERIV_METHOD_CENTRAL},
        {"kvt_deriv_gradient", kvt_deriv_gradient_work_size, kvt_deriv_gradient, KVT_DERIV_METHOD_ADAPTIVE},
        {"kvt_deriv_hessian_diagonal", kvt_deriv_hessian_diagonal_work_size, kvt_deriv_hessian_diagonal,
         KVT_DERIV_METHOD_CENTRAL},
    };
    for (const Entry &e : entries) {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = e.method;
        const kvt_multifunction shape = {rosen_f, nullptr, D, 1, nullptr};
        std::vector<double> work(e.size(&shape, &o)), out(D * D), err(D * D);
        // Captures by reference, which is enough here: multi_timing() has run everything before
        // the loop's body ends and these locals go away.
        auto call = [&](const kvt_multifunction *f) {
            e.call(f, xr, &o, out.data(), err.data(), work.data(), work.size());
            keep(out[0]);
        };
        std::vector<std::string> names;
        std::vector<std::function<void()>> peers;
        // A gradient is a Jacobian with one row, so the dense peers apply with m = 1. They compute
        // first derivatives and therefore have nothing to set against the Hessian diagonal.
        if (std::string(e.name) == "kvt_deriv_gradient")
            peers = dense_peers<rosen_f, D, 1>(e.method, xr, &names);
        double evals;
        const auto ns = multi_timing(rosen_f, D, 1, call, &evals, peers);
        const std::string f = std::string("extended Rosenbrock, n = 20, ") + method_name(e.method);
        dense_rows(unseen, e.name, f, Row{e.name, f, "call", evals, 0, 0, "", NAN}, ns, names);
    }
    {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = KVT_DERIV_METHOD_CENTRAL;
        const kvt_multifunction shape = {rosen8_f, nullptr, HN, 1, nullptr};
        std::vector<double> work(kvt_deriv_hessian_work_size(&shape, &o)), H(HN * HN), E(HN * HN);
        auto call = [&](const kvt_multifunction *f) {
            // Passes the 20-number point although n is 8 here; the first eight numbers are the
            // point used. H and E have room for the full 8 x 8 matrix.
            kvt_deriv_hessian(f, xr, &o, H.data(), E.data(), work.data(), work.size());
            keep(H[0]);
        };
        double evals;
        const auto ns = multi_timing(rosen8_f, HN, 1, call, &evals);
        unseen.push_back({"kvt_deriv_hessian", "extended Rosenbrock, n = 8, central", "call", evals, ns[0], ns[1],
                          "", NAN});
    }
    {
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        const kvt_multifunction shape = {dense_f, nullptr, D, D, nullptr};
        std::vector<double> work(kvt_deriv_directional_work_size(&shape, &o)), jv(D), E(D), v(D);
        // The direction is 1, 1/2, 1/3 and so on to 1/20. No entry is zero, so every variable
        // moves along it.
        for (int j = 0; j < D; ++j)
            v[j] = 1.0 / (1 + j);
        auto call = [&](const kvt_multifunction *f) {
            kvt_deriv_directional(f, x, v.data(), &o, jv.data(), E.data(), work.data(), work.size());
            keep(jv[0]);
        };
        double evals;
        const auto ns = multi_timing(dense_f, D, D, call, &evals);
        unseen.push_back({"kvt_deriv_directional", "tanh(Ax) + 0.1 x_i x_i+1, 20 x 20, adaptive", "call", evals,
                          ns[0], ns[1], "", NAN});
    }
    {
        // Checks: the default (adaptive) numerical derivative, against the analytic one.
        const kvt_multifunction shape = {rosen_f, nullptr, D, 1, nullptr};
        std::vector<double> work(kvt_deriv_check_gradient_work_size(&shape, nullptr)), g(D);
        // The exact gradient is worked out once, before the timing, so that the figure is the cost
        // of the check alone.
        rosen_gradient(xr, g.data());
        auto call = [&](const kvt_multifunction *f) {
            // A fresh report for every call; one of its fields goes to keep as the result of the
            // check.
            kvt_deriv_check report;
            kvt_deriv_check_gradient(f, xr, g.data(), nullptr, &report, nullptr, work.data(), work.size());
            keep(report.worst_ratio);
        };
        double evals;
        const auto ns = multi_timing(rosen_f, D, 1, call, &evals);
        unseen.push_back({"kvt_deriv_check_gradient", "extended Rosenbrock, n = 20, adaptive", "call", evals, ns[0],
                          ns[1], "", NAN});
    }
    {
        const kvt_multifunction shape = {dense_f, nullptr, D, D, nullptr};
        std::vector<double> work(kvt_deriv_check_jacobian_work_size(&shape, nullptr)), J(D * D);
        // As for the gradient check, the exact matrix is prepared beforehand and stays out of the
        // timed part.
        dense_jacobian(x, J.data());
        auto call = [&](const kvt_multifunction *f) {
            kvt_deriv_check report;
            kvt_deriv_check_jacobian(f, x, J.data(), nullptr, &report, nullptr, work.data(), work.size());
            keep(report.worst_ratio);
        };
        double evals;
        const auto ns = multi_timing(dense_f, D, D, call, &evals);
        unseen.push_back({"kvt_deriv_check_jacobian", "tanh(Ax) + 0.1 x_i x_i+1, 20 x 20, adaptive", "call", evals,
                          ns[0], ns[1], "", NAN});
    }
}

// ---- Sparse ---------------------------------------------------------------

constexpr std::size_t banded_n = 1000000;
// A plain pointer to one instance of the template, with the size built in, so it can be put in the
// problem table and called like the other functions.
const multi_fn banded_f = kvt_bench::banded<banded_n>;
constexpr std::size_t grid_g = 1000;
// The template is given the side of the grid, while the function has grid_g * grid_g = 1000000
// variables and as many outputs.
const multi_fn laplace_f = kvt_bench::five_point_residual<grid_g>;

// A chain, n = 300 (m = 1): sum of (x_i x_{i+1} - 1)^2 + x_i^2 / 2; its
// Hessian is tridiagonal.
constexpr std::size_t chain_n = 300;
// A variable is multiplied only by its direct neighbours, which is what makes the Hessian
// tridiagonal. sparse() relies on it when it passes band(n, 1) as the pattern, so a term with a
// farther neighbour would need a wider band.
void chain_f(const double *x, double *fx, void *)
{
    double s = 0;
    for (std::size_t i = 0; i < chain_n; ++i) {
        s += 0.5 * x[i] * x[i];
        // The last variable has no next one: it contributes its square term and no product.
        if (i + 1 < chain_n)
            s += (x[i] * x[i + 1] - 1) * (x[i] * x[i + 1] - 1);
    }
    fx[0] = s;
}

// The exact gradient of chain_f, written as a function of n inputs and n outputs so that a Hessian
// can be had by differencing it once. The two must be changed together, as their rows are meant to
// describe the same Hessian.
void chain_gradient(const double *x, double *g, void *)
{
    // The derivative of x_i^2 / 2. This assigns, so it also clears what the array held, and must
    // come before the loop that adds the product terms.
    for (std::size_t i = 0; i < chain_n; ++i)
        g[i] = x[i];
    for (std::size_t i = 0; i + 1 < chain_n; ++i) {
        // With two neighbours both 0.5, r is 2 * (0.25 - 1) = -1.5, and each of the two gains -1.5
        // * 0.5 = -0.75.
        const double r = 2 * (x[i] * x[i + 1] - 1);
        g[i] += r * x[i + 1];
        g[i + 1] += r * x[i];
    }
}
constexpr std::size_t pattern_n = 10000;

// Compressed rows: the columns of row i are columns[row_start[i]] up to but not including
// columns[row_start[i + 1]]. The leading 0 is there from the start, so after n rows row_start has
// n + 1 entries and its last one is the number of nonzeros.
struct Pattern {
    std::vector<std::size_t> row_start{0}, columns;
};
// For n = 5 and half = 1 the rows have 2, 3, 3, 3 and 2 columns, and row_start becomes 0, 2, 5, 8,
// 11, 13.
Pattern band(std::size_t n, std::size_t half)
{
    Pattern P;
    for (std::size_t i = 0; i < n; ++i) {
        // The index is unsigned, so i - half would wrap to a huge number in the first rows; the
        // test puts 0 in its place. The min cuts the band off at the last column in the same way.
        for (std::size_t j = i >= half ? i - half : 0; j <= std::min(n - 1, i + half); ++j)
            P.columns.push_back(j);
        P.row_start.push_back(P.columns.size());
    }
    return P;
}
// Pattern of a square grid numbered row by row, where a cell depends on itself and its neighbours
// above, left, right and below. The cells at the border have fewer entries: for g = 3 the corner 0
// has columns 0, 1, 3 and the centre 4 has 1, 3, 4, 5, 7.
Pattern five_point(std::size_t g)
{
    Pattern P;
    for (std::size_t i = 0; i < g; ++i)
        for (std::size_t j = 0; j < g; ++j) {
            // The pushes follow the order p - g, p - 1, p, p + 1, p + g, so the columns come out
            // ascending within a row. The tests on i and j also keep the subtractions from
            // wrapping and stop a cell at the end of a grid row from being joined to the start of
            // the next.
            const std::size_t p = i * g + j;
            if (i > 0)
                P.columns.push_back(p - g);
            if (j > 0)
                P.columns.push_back(p - 1);
            P.columns.push_back(p);
            if (j + 1 < g)
                P.columns.push_back(p + 1);
            if (i + 1 < g)
                P.columns.push_back(p + g);
            P.row_start.push_back(P.columns.size());
        }
    return P;
}

// Times the sparse entry points in three groups: two problems with a million variables, the small
// chain for Hessians, and pattern detection with a single-ordering grouping. The large arrays
// belong to the inner scopes, so they are released when a group is done.
void sparse()
{
    // The count is global, so it is saved here and restored at the end. The default 15 becomes 5,
    // 30 becomes 10, and anything under 18 stays at 5.
    const int saved = repetitions;
    repetitions = std::max(5, repetitions / 3);  // each call is tens of ms
    // The flag has the name of the global list but is reached through pr, so the expression
    // "pr.tuned ? tuned : unseen" picks the list by the flag.
    struct Problem { const char *name; multi_fn g; std::size_t n; Pattern P; bool tuned; };
    const Problem problems[] = {
        {"banded, bandwidth 5, n = 10^6", banded_f, banded_n, band(banded_n, 2), true},
        {"five-point residual, 1000 x 1000", laplace_f, grid_g * grid_g, five_point(grid_g), true},
    };
    // By reference, because a copy would duplicate a pattern of nearly five million column
    // indices. The band has 5n - 6 = 4999994 of them and the grid 5n - 4000 = 4996000.
    for (const Problem &pr : problems) {
        const std::size_t n = pr.n;
        std::vector<double> x(n);
        // A slowly varying point with values between 0.25 and 0.75, so that the variables are
        // neither equal nor near zero.
        for (std::size_t j = 0; j < n; ++j)
            x[j] = 0.5 + 0.25 * std::sin(0.001 * static_cast<double>(j));
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = KVT_DERIV_METHOD_FORWARD;
        const kvt_multifunction shape = {pr.g, nullptr, n, n, nullptr};
        const Pattern &P = pr.P;
        const std::size_t nnz = P.columns.size();
        // The size depends on the pattern and the options as well as on n, so it is asked for
        // after the method has been set. Values and errors have one place per nonzero.
        std::vector<double> work(kvt_deriv_sparse_jacobian_work_size(&shape, P.row_start.data(), P.columns.data(), &o)),
            vals(nnz), errs(nnz);
        // Gets only the pattern, so the library has to group the columns within each call; that
        // work is part of this figure.
        auto whole = [&](const kvt_multifunction *f) {
            kvt_deriv_sparse_jacobian(f, x.data(), &o, P.row_start.data(), P.columns.data(), vals.data(), errs.data(),
                                      work.data(), work.size());
            keep(vals[0]);
        };
        double evals;
        // Not const, since the two later measurements of this problem are stored in the same
        // variable, each after the row before has been written.
        auto ns = multi_timing(pr.g, n, n, whole, &evals);
        (pr.tuned ? tuned : unseen)
            .push_back({"kvt_deriv_sparse_jacobian", std::string(pr.name) + ", forward, grouping included", "call",
                        evals, ns[0], ns[1], "", NAN});

        std::vector<std::size_t> group(n);
        std::size_t groups = 0;
        // The grouping has a work array of its own, apart from the one for the Jacobian. It is
        // used for the single run here and again when the grouping is timed further down.
        std::vector<double> gwork(kvt_deriv_sparse_group_work_size(n, n, P.row_start.data()));
        // Done once and outside the timing. The columns are put in groups that can share an
        // evaluation, and the next measurement reuses the result, so the difference between the
        // two rows shows what the grouping costs in a single call.
        kvt_deriv_sparse_group(n, n, P.row_start.data(), P.columns.data(), group.data(), &groups, gwork.data(),
                               gwork.size());
        auto grouped = [&](const kvt_multifunction *f) {
            kvt_deriv_sparse_jacobian_grouped(f, x.data(), &o, P.row_start.data(), P.columns.data(), group.data(),
                                              groups, vals.data(), errs.data(), work.data(), work.size());
            keep(vals[0]);
        };
        ns = multi_timing(pr.g, n, n, grouped, &evals);
        (pr.tuned ? tuned : unseen)
            .push_back({"kvt_deriv_sparse_jacobian_grouped", std::string(pr.name) + ", forward, grouping reused",
                        "call", evals, ns[0], ns[1], "", NAN});

        // The grouping alone against one evaluation of f.
        std::vector<double> fx(n);
        // Writes to the same group array as before, which is harmless because the grouped Jacobian
        // has already been timed; the count goes to a local so that groups is left alone.
        std::function<void()> grouping = [&] {
            std::size_t gs;
            kvt_deriv_sparse_group(n, n, P.row_start.data(), P.columns.data(), group.data(), &gs, gwork.data(),
                                   gwork.size());
            keep(gs);
        };
        // Not a replay, since grouping evaluates no function. One evaluation of f is taken as the
        // yardstick, the row's name says so, and the evaluation count is given as 1.
        std::function<void()> one = [&] {
            multi_fn fn = pr.g;
            keep(fn);
            fn(x.data(), fx.data(), nullptr);
            keep(fx[0]);
        };
        // Goes straight to alternate(), as there is nothing to record. The order matters: the
        // grouping lands in ns[0] as the method and the evaluation in ns[1] as the floor.
        ns = alternate({grouping, one});
        (pr.tuned ? tuned : unseen)
            .push_back({"kvt_deriv_sparse_group", std::string(pr.name) + " (floor: one evaluation of f)", "call", 1,
                        ns[0], ns[1], "", NAN});
    }
    {
        const std::size_t n = chain_n;
        // A half-width of 1 is the tridiagonal pattern of the chain's Hessian, 3 * 300 - 2 = 898
        // entries, with both triangles included.
        Pattern P = band(n, 1);
        std::vector<double> x(n);
        for (std::size_t j = 0; j < n; ++j)
            x[j] = 0.5 + 0.25 * std::sin(0.01 * static_cast<double>(j));
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        o.method = KVT_DERIV_METHOD_CENTRAL;
        const kvt_multifunction shape = {chain_f, nullptr, n, 1, nullptr};
        const std::size_t nnz = P.columns.size();
        std::vector<double> work(kvt_deriv_sparse_hessian_work_size(&shape, P.row_start.data(), P.columns.data(), &o)),
            vals(nnz), errs(nnz);
        auto call = [&](const kvt_multifunction *f) {
            kvt_deriv_sparse_hessian(f, x.data(), &o, P.row_start.data(), P.columns.data(), vals.data(), errs.data(),
                                     work.data(), work.size());
            keep(vals[0]);
        };
        double evals;
        const auto ns = multi_timing(chain_f, n, 1, call, &evals);
        unseen.push_back({"kvt_deriv_sparse_hessian", "tridiagonal chain, n = 300, central", "call", evals, ns[0],
                          ns[1], "", NAN});

        // The same Hessian from the chain's gradient, both recoveries.
        const kvt_multifunction gshape = {chain_gradient, nullptr, n, n, nullptr};
        // Both ways of recovering the entries run on the same gradient, point, pattern and
        // options, so the two rows differ in the recovery alone. The work array is made anew in
        // each round.
        for (int recovery : {KVT_DERIV_HESSIAN_DIRECT, KVT_DERIV_HESSIAN_SUBSTITUTION}) {
            std::vector<double> gwork(
                kvt_deriv_sparse_hessian_from_gradient_work_size(&gshape, P.row_start.data(), P.columns.data(), &o));
            auto from_gradient = [&](const kvt_multifunction *g) {
                kvt_deriv_sparse_hessian_from_gradient(g, x.data(), &o, recovery, P.row_start.data(), P.columns.data(),
                                                       vals.data(), errs.data(), gwork.data(), gwork.size());
                keep(vals[0]);
            };
            const auto gns = multi_timing(chain_gradient, n, n, from_gradient, &evals);
            unseen.push_back({"kvt_deriv_sparse_hessian_from_gradient",
                              recovery == KVT_DERIV_HESSIAN_DIRECT
                                  ? "tridiagonal chain, n = 300, central, direct"
                                  : "tridiagonal chain, n = 300, central, substitution",
                              "call", evals, gns[0], gns[1], "", NAN});
        }
    }
    {
        // Detecting the banded pattern of a smaller banded f (n = 10^4).
        const std::size_t n = pattern_n;
        // A smaller problem than the banded Jacobian above: 10000 variables instead of a million.
        std::vector<double> x(n);
        for (std::size_t j = 0; j < n; ++j)
            x[j] = 0.5 + 0.25 * std::sin(0.001 * static_cast<double>(j));
        const kvt_multifunction shape = {kvt_bench::banded<pattern_n>, nullptr, n, n, nullptr};
        std::vector<double> work(kvt_deriv_sparse_pattern_work_size(&shape, nullptr));
        // Room for five columns in each row. A band of that width needs 5n - 6 = 49994 of the
        // 50000 places, and the capacity is passed along with the array. row_start has n + 1
        // entries, its last being the total, which is the value handed to keep.
        std::vector<std::size_t> row_start(n + 1), columns(5 * n);
        auto detect = [&](const kvt_multifunction *f) {
            kvt_deriv_sparse_pattern(f, x.data(), nullptr, KVT_DERIV_PATTERN_UNION, row_start.data(), columns.data(),
                                     columns.size(), work.data(), work.size());
            keep(row_start[n]);
        };
        double evals;
        const auto ns = multi_timing(kvt_bench::banded<pattern_n>, n, n, detect, &evals);
        unseen.push_back({"kvt_deriv_sparse_pattern", "banded, bandwidth 5, n = 10^4, NaN and probing", "call", evals,
                          ns[0], ns[1], "", NAN});

        // A grouping by options: one ordering alone (the default tries them all).
        const Pattern P = five_point(grid_g);
        const std::size_t cells = grid_g * grid_g;
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        // Asks for one ordering of the columns. Only the time is measured here; the number of
        // groups found goes to keep and is not shown in the table.
        o.coloring = KVT_DERIV_COLORING_LARGEST_FIRST;
        std::vector<std::size_t> group(cells);
        std::vector<double> gwork(kvt_deriv_sparse_group_work_size(cells, cells, P.row_start.data())), u(cells, 0.5),
            r(cells);
        std::function<void()> grouping = [&] {
            std::size_t gs;
            kvt_deriv_sparse_group_options(cells, cells, P.row_start.data(), P.columns.data(), &o, group.data(), &gs,
                                           gwork.data(), gwork.size());
            keep(gs);
        };
        // The yardstick is again one evaluation of the function whose pattern is being grouped, at
        // a constant point of 0.5.
        std::function<void()> one = [&] {
            multi_fn fn = laplace_f;
            keep(fn);
            fn(u.data(), r.data(), nullptr);
            keep(r[0]);
        };
        const auto gns = alternate({grouping, one});
        unseen.push_back({"kvt_deriv_sparse_group_options", "five-point residual, 1000 x 1000, largest first "
                          "(floor: one evaluation of f)", "call", 1, gns[0], gns[1], "", NAN});
    }
    // Without this, sections run after this one would silently use the reduced count.
    repetitions = saved;
}

// The row of an entry point on a function (by the start of its name).
const Row *find(const std::vector<Row> &rows, const char *entry, const char *function, const char *peer = nullptr)
{
    // The entry must be equal, so "kvt_deriv_sparse_jacobian" does not pick up the grouped row,
    // while function and peer need only begin with the given text; rfind with position 0 tests
    // just that. The first fit wins, so "sin" finds "sin + cos" before its max_evaluations
    // variant. The pointer returned is into the vector and holds until a row is added.
    for (const Row &r : rows)
        if (r.entry == entry && r.function.rfind(function, 0) == 0 && (!peer || r.peer.rfind(peer, 0) == 0))
            return &r;
    return nullptr;
}

// Prints a ratio the way the sentences need it, so 1.2 becomes "1.20x".
std::string x_(double v) { return fmt("%.2fx", v); }
std::string ns_(double v) { return human(v); }

// Turns selected rows of the tuned list into sentences. Each lookup is tested before use, so a row
// that is absent drops its sentence. The search texts repeat the labels given when the rows were
// made; renaming a function there makes its sentence disappear without an error.
void print_summary()
{
    std::printf("\n### In brief\n\n");
    if (const Row *r = find(tuned, "kvt_deriv_central_batch", "sin"))
        std::printf("- On a function as cheap as sin, the central rule over many points "
                    "(`kvt_deriv_central_batch`) costs %s its evaluations (%s a point).\n",
                    x_(r->method_ns / r->floor_ns).c_str(), ns_(r->method_ns).c_str());
    if (const Row *r = find(tuned, "kvt_deriv_central_batch", "x^3"))
        std::printf("- On x^3, whose four evaluations cost %s a point, it takes %s a point; Boost's order-2 "
                    "difference, inlined into the loop (two evaluations and no error estimate), takes %s.\n",
                    ns_(r->floor_ns).c_str(), ns_(r->method_ns).c_str(), ns_(r->peer_ns).c_str());
    if (const Row *r = find(tuned, "kvt_deriv_complex_step", "e^z"))
        std::printf("- A complex-step derivative costs %s one complex evaluation of the function "
                    "(Boost's complex_step_derivative: %s).\n",
                    x_(r->method_ns / r->floor_ns).c_str(), x_(r->peer_ns / r->floor_ns).c_str());
    if (const Row *r = find(tuned, "kvt_deriv_central", "sin"))
        std::printf("- One central difference with its error estimate costs %s its four evaluations of sin + cos.\n",
                    x_(r->method_ns / r->floor_ns).c_str());
    if (const Row *r = find(tuned, "kvt_deriv_adaptive", "sin"))
        std::printf("- The default adaptive call on sin + cos makes %.1f evaluations (7 of them measure the "
                    "function's noise) and costs %s them (%s a call; Boost's order-8 difference, 8 evaluations "
                    "and no error estimate: %s).\n",
                    r->evaluations, x_(r->method_ns / r->floor_ns).c_str(), ns_(r->method_ns).c_str(),
                    ns_(r->peer_ns).c_str());
    if (const Row *r = find(tuned, "kvt_deriv_adaptive", "sin + cos, max_evaluations = 8"))
        std::printf("- With `max_evaluations = 8`, too few for the noise probe, it costs %s a call, %s its "
                    "evaluations (Boost's order-6 difference: %s).\n",
                    ns_(r->method_ns).c_str(), x_(r->method_ns / r->floor_ns).c_str(), ns_(r->peer_ns).c_str());
    // One Jacobian measurement yields a row per peer, so the two pointers differ in the peer
    // columns and agree in method and floor. The Ceres row exists only in a build with Ceres, and
    // its part of the sentence is left empty otherwise.
    const Row *je = find(tuned, "kvt_deriv_jacobian", "tanh", "Eigen");
    const Row *jc = find(tuned, "kvt_deriv_jacobian", "tanh", "Ceres");
    if (je)
        std::printf("- A forward-difference 20 x 20 Jacobian costs %s its 21 evaluations; Eigen's NumericalDiff "
                    "%s%s of the same evaluations.\n",
                    x_(je->method_ns / je->floor_ns).c_str(), x_(je->peer_ns / je->floor_ns).c_str(),
                    jc ? (", Ceres's " + x_(jc->peer_ns / jc->floor_ns)).c_str() : "");
    // This sentence is printed in pieces: the first part ends without a full stop, the second adds
    // the figure for a reused grouping, and the last printf closes the line.
    if (const Row *r = find(tuned, "kvt_deriv_sparse_jacobian", "banded"))
        std::printf("- A banded sparse Jacobian with a million variables costs %s its evaluations with the "
                    "grouping of its columns included",
                    x_(r->method_ns / r->floor_ns).c_str());
    if (const Row *r = find(tuned, "kvt_deriv_sparse_jacobian_grouped", "banded"))
        std::printf(", %s with a grouping computed once and reused", x_(r->method_ns / r->floor_ns).c_str());
    std::printf(".\n");
}

} // namespace

int main(int argc, char **argv)
{
    // At least three repetitions, so that a median has a middle value to choose. Text that is not
    // a number is read by atoi as 0 and also gives three, so a section name has to be the second
    // argument.
    if (argc > 1)
        repetitions = std::max(3, std::atoi(argv[1]));
    if (argc > 2 && std::string(argv[2]) == "batch") {
        // The batch forms alone, for a build with other target flags.
        std::fprintf(stderr, "batch\n");
        batches();
        // Both lists go into one table here, the tuned rows first. The title may be given as the
        // third argument, which helps to tell the outputs of differently compiled programs apart.
        std::vector<Row> rows = tuned;
        rows.insert(rows.end(), unseen.begin(), unseen.end());
        print_table(argc > 3 ? argv[3] : "The batch forms", rows);
        return 0;
    }
    // A third argument runs one section alone and prints its rows:
    // one, complex, many or sparse (batch: above).
    const std::string only = argc > 2 ? argv[2] : "";
    // With no name given everything runs; with a name just the section that bears it. A name that
    // matches none leaves the table with its heading and no rows.
    const auto run = [&](const char *name) { return only.empty() || only == name; };
    if (run("one")) {
        // Progress goes to standard error, which leaves standard output as pure Markdown that can
        // be redirected to a file.
        std::fprintf(stderr, "one variable\n");
        one_variable();
    }
    // Tests for an empty name and not run("batch"), because that name has been handled and
    // returned above.
    if (only.empty()) {
        std::fprintf(stderr, "batch\n");
        batches();
    }
    if (run("complex")) {
        std::fprintf(stderr, "complex step\n");
        // The label has to begin with "e^z", the text by which print_summary() finds this row.
        complex_row(tuned, "e^z / (cos^3 z + sin^3 z)", trig_exp);
        complex_row(unseen, "z e^(sin z)", z_exp_sin);
    }
    if (run("many")) {
        std::fprintf(stderr, "many variables\n");
        many_variables();
    }
    if (run("sparse")) {
        std::fprintf(stderr, "sparse\n");
        sparse();
    }
    // A single section ends here, without the summary, whose sentences draw on rows from several
    // sections.
    if (!only.empty()) {
        std::vector<Row> rows = tuned;
        rows.insert(rows.end(), unseen.begin(), unseen.end());
        print_table(only.c_str(), rows);
        return 0;
    }

    // Printed first but computed last: it reads the finished lists, so it must stay below all the
    // sections.
    print_summary();
    print_table("Functions the code was tuned on", tuned);
    print_table("Functions it was not tuned on", unseen);
    return 0;
}
