// SPDX-License-Identifier: MIT
// Misuse, one table: each row is a call a user can get wrong, the status and
// the argument it must name, and how many evaluations it may make (0 for
// every check made before the first).  Every output and every record the
// library reads lies at the end of its own mapping, against a page that may
// not be touched, with a marked zone before it: a read or a write past the
// caller's memory faults (and AddressSanitizer, which the test command runs
// this under, sees it), one before it shows in the marks.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kvt_deriv.hpp>

namespace {

// Runs a table of wrong calls against the library's C functions and its C++ wrappers and checks
// how they are refused. rows() builds the table once; the test at the end walks it, zeroes the
// shared evaluations counter, makes the row's call and compares the returned Seen with the row's
// expectations. The row functions put outputs and records in Fenced memory, mostly through Doubles
// and Report, whose fill values differ from what a refused call should leave there. The of()
// overloads bring the C++ result types into the same Seen form.
const double qnan = std::numeric_limits<double>::quiet_NaN();

// `bytes` bytes ending exactly where an inaccessible page begins, after a
// zone of marked bytes.
class Fenced {
public:
    // Rounds the data and the marks up to whole pages and adds one page for the guard. For 8 bytes
    // and a 4096-byte page, (8 + 256 + 4095) / 4096 + 1 = 2 pages: the data starts at offset 4088
    // and the guard at 4096. The data is pushed up against the guard, so its alignment comes from
    // the size: a multiple of 8 bytes stays aligned for doubles.
    explicit Fenced(std::size_t bytes)
    {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        pages_ = (bytes + mark_bytes + page - 1) / page + 1;
        base_ = static_cast<unsigned char *>(
            mmap(nullptr, pages_ * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) {
            // MAP_FAILED is not a null pointer, so it is turned into one here; the destructor and
            // ok() test base_ against null.
            base_ = nullptr;
            return;
        }
        guard_ = base_ + (pages_ - 1) * page;
        mprotect(guard_, page, PROT_NONE);
        data_ = guard_ - bytes;
        // The marks fill the whole gap from the start of the mapping to the data, 4088 bytes in
        // the 8-byte example, and not just the 256 that are guaranteed.
        std::memset(base_, mark, static_cast<std::size_t>(data_ - base_));
        std::memset(data_, 0, bytes);
    }
    ~Fenced()
    {
        // pages_ is set before mmap is tried, so base_ alone tells whether there is a mapping to
        // release. The length covers the guard page too.
        if (base_)
            munmap(base_, pages_ * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    }
    // The object owns its mapping; a copy would unmap the same pages a second time.
    Fenced(const Fenced &) = delete;
    Fenced &operator=(const Fenced &) = delete;

    void *data() const { return data_; }
    bool ok() const { return base_ != nullptr; }
    // Nothing before the caller's bytes was written.
    bool marks_intact() const
    {
        // After a failed mapping both pointers are null, so the loop does not run and the result
        // is true.
        for (const unsigned char *p = base_; p < data_; ++p)
            if (*p != mark)
                return false;
        return true;
    }

private:
    static constexpr unsigned char mark = 0xa5;
    static constexpr std::size_t mark_bytes = 256;
    std::size_t pages_ = 0;
    unsigned char *base_ = nullptr, *guard_ = nullptr, *data_ = nullptr;
};

// n doubles, fenced.
struct Doubles {
    // f is declared before n and so is built first; the constructor body needs both, the memory to
    // write to and the count.
    Fenced f;
    std::size_t n;
    // The fill must be an ordinary number, as the default 0 is, for all_nan() to prove anything:
    // NaN found later was then written by the call under test.
    explicit Doubles(std::size_t count, double fill = 0) : f(count * sizeof(double)), n(count)
    {
        for (std::size_t i = 0; i < n; ++i)
            data()[i] = fill;
    }
    // Const, yet it gives a writable pointer, which lets Span hold a const reference and still
    // serve as an output.
    double *data() const { return static_cast<double *>(f.data()); }
    bool all_nan() const
    {
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isnan(data()[i]))
                return false;
        return true;
    }
};

// A fenced report record, filled with a pattern, to tell "not written".
struct Report {
    Fenced f{sizeof(kvt_deriv_report)};
    // 0x5a differs from the 0xa5 of the marks and from the zeros Fenced leaves, so even a report
    // cleared to zero counts as written.
    Report() { std::memset(f.data(), 0x5a, sizeof(kvt_deriv_report)); }
    kvt_deriv_report *get() const { return static_cast<kvt_deriv_report *>(f.data()); }
    // Compares raw bytes, padding included, so a write to any part of the record shows, whatever
    // field it belongs to.
    bool untouched() const
    {
        const unsigned char *p = static_cast<const unsigned char *>(f.data());
        for (std::size_t i = 0; i < sizeof(kvt_deriv_report); ++i)
            if (p[i] != 0x5a)
                return false;
        return true;
    }
};

// The first fields of the records of 0.1 (96 bytes) and 0.2 (144), as their
// headers laid them out (tests/abi/0.1.0.txt): order, direction, step, ...
struct OldRecord {
    // order takes the first four bytes of the record, the place where the current library looks
    // for size. That is why an old record is seen as one of size 1 or 2.
    int order, direction;
    double step, scale, lower, upper, rel_tol, abs_tol;
    int max_evaluations, method;
    const double *lower_bounds, *upper_bounds, *scales, *fx;
};
// 2 ints, 6 doubles, 2 ints and 4 pointers: 8 + 48 + 8 + 32 = 96 bytes with 8-byte pointers. If
// this drifted, the guard page would no longer start where the old record ended.
static_assert(sizeof(OldRecord) == 96, "the 0.1 layout");
struct OldRecord02 : OldRecord {
    double noise_abs, noise_rel;
    int coloring, coloring_effort;
    void *progress, *progress_data;
    kvt_deriv_report *report;
};
// The 96 bytes above plus 2 doubles, 2 ints and 3 pointers: 96 + 16 + 8 + 24 = 144.
static_assert(sizeof(OldRecord02) == 144, "the 0.2 layout");

// Shared by the callables in this file and set back to 0 by the test before each row. A callable
// has to increment it itself to be counted.
long evaluations = 0;
double counted_square(double t, void *) { return ++evaluations, t * t; }
void counted_pair(const double *x, double *fx, void *)
{
    ++evaluations;
    fx[0] = x[0] * x[1];
    fx[1] = x[0] + x[1];
}

// What a row observed.
struct Seen {
    // Starts at -1 so that a row function that failed to store a status would not pass for a
    // success.
    int status = -1;
    int argument = -1;    // -1: the call names none (the fixed rules have no report)
    bool memory_ok = true;  // outputs NaN where the contract says so, marks intact
};

// argument -1 means that the argument is not compared at all. most_evaluations is an upper limit,
// so a call that evaluates less also passes.
struct Row {
    const char *what;
    std::function<Seen()> call;
    int status, argument;
    long most_evaluations;
};

// ---- C entry points --------------------------------------------------------------

Seen central_zero_step()
{
    // One double per mapping, so that an overrun of r cannot land unnoticed in e.
    Doubles r(1), e(1);
    const kvt_function f = {counted_square, nullptr};
    Seen s;
    s.status = kvt_deriv_central(&f, 1.0, 0.0, r.data(), e.data());
    s.memory_ok = r.all_nan() && e.all_nan() && r.f.marks_intact() && e.f.marks_intact();
    return s;
}

Seen backward_nan_step()
{
    Doubles r(1), e(1);
    const kvt_function f = {counted_square, nullptr};
    Seen s;
    s.status = kvt_deriv_backward(&f, 1.0, qnan, r.data(), e.data());
    s.memory_ok = r.all_nan() && e.all_nan();
    return s;
}

// An old record at the very end of its mapping: reading one byte past it
// faults.  order 1 (as the old initializer set it) reads as size 1.
template <class Old>
Seen old_record(int order, int direction)
{
    // The mapping is sized by the old record and not by kvt_deriv_options, so the library must
    // decide from the leading size field before it reads further.
    Fenced rec(sizeof(Old));
    Old *o = static_cast<Old *>(rec.data());
    o->order = order;
    o->direction = direction;
    // Infinite limits are a valid setting for the old record, which leaves its leading field as
    // the reason for the refusal.
    o->lower = -HUGE_VAL;
    o->upper = HUGE_VAL;
    const kvt_function f = {counted_square, nullptr};
    Doubles r(1), e(1);
    Seen s;
    s.status = kvt_deriv_adaptive(&f, 1.0, static_cast<const kvt_deriv_options *>(rec.data()), r.data(), e.data());
    s.memory_ok = r.all_nan() && e.all_nan() && rec.marks_intact();
    return s;
}

Seen record_of_unknown_size()
{
    Report rep;
    Fenced rec(sizeof(kvt_deriv_options));
    kvt_deriv_options *o = static_cast<kvt_deriv_options *>(rec.data());
    *o = kvt_deriv_options KVT_DERIV_OPTIONS_INIT;
    // The other fields keep their initial values and the report pointer is valid, yet a record
    // whose size is not recognised must not be trusted for its pointers either. The memory behind
    // it is only sizeof(kvt_deriv_options) long, so reading the 8 claimed bytes would fault.
    o->size = sizeof(kvt_deriv_options) + 8;  // a later header's, say
    o->report = rep.get();
    const kvt_multifunction f = {counted_pair, nullptr, 2, 2, nullptr};
    const double x[2] = {1, 2};
    Doubles j(4), e(4), w(kvt_deriv_jacobian_work_size(&f, nullptr));
    Seen s;
    s.status = kvt_deriv_jacobian(&f, x, o, j.data(), e.data(), w.data(), w.n);
    s.memory_ok = j.all_nan() && e.all_nan() && rep.untouched();  // its report is not written
    return s;
}

Seen unknown_bounds_bit()
{
    Report rep;
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.bounds = 8;
    o.report = rep.get();
    const kvt_function f = {counted_square, nullptr};
    Doubles r(1), e(1);
    Seen s;
    s.status = kvt_deriv_adaptive(&f, 1.0, &o, r.data(), e.data());
    // The options record itself has the right size here, so its report pointer is followed and the
    // report names the argument.
    s.argument = rep.get()->argument;
    s.memory_ok = r.all_nan() && e.all_nan();
    return s;
}

// kvt_deriv_check_gradient with one argument left out.
Seen check_gradient_c(bool gradient, bool report, bool work)
{
    Report rep;
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.report = rep.get();
    const kvt_multifunction f = {[](const double *x, double *fx, void *) { ++evaluations, fx[0] = x[0] * x[1]; },
                                 nullptr, 2, 1, nullptr};
    // g is the exact gradient of x0 * x1 at (1, 2), namely (2, 1), so the argument left out is the
    // only thing wrong.
    const double x[2] = {1, 2}, g[2] = {2, 1};
    kvt_deriv_check summary;
    Doubles w(kvt_deriv_check_gradient_work_size(&f, nullptr));
    Fenced entries(2 * sizeof(kvt_deriv_check_entry));
    Seen s;
    // For the short-work case the buffer keeps its full length and only the stated length is one
    // less. The refusal must therefore come from comparing lengths, not from a fault.
    s.status = kvt_deriv_check_gradient(&f, x, gradient ? g : nullptr, &o, report ? &summary : nullptr,
                                        static_cast<kvt_deriv_check_entry *>(entries.data()), w.data(),
                                        work ? w.n : w.n - 1);
    s.argument = rep.get()->argument;
    // There are no NaN outputs to look at here, so the report's status and the marks before the
    // entries stand in for them.
    s.memory_ok = rep.get()->status == KVT_DERIV_EINVAL && entries.marks_intact();
    return s;
}

Seen hessian_recovery(int recovery)
{
    Report rep;
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.report = rep.get();
    const kvt_multifunction g = {[](const double *x, double *gx, void *) { ++evaluations, gx[0] = x[1], gx[1] = x[0]; },
                                 nullptr, 2, 2, nullptr};
    // The full 2 by 2 pattern in compressed rows: row 0 owns cs[0..2) and row 1 owns cs[2..4),
    // each with columns 0 and 1. It is valid and symmetric, which leaves recovery as the only bad
    // argument.
    const std::size_t rs[3] = {0, 2, 4}, cs[4] = {0, 1, 0, 1};
    const double x[2] = {1, 2};
    Doubles v(4), e(4), w(kvt_deriv_sparse_hessian_from_gradient_work_size(&g, rs, cs, nullptr));
    Seen s;
    s.status = kvt_deriv_sparse_hessian_from_gradient(&g, x, &o, recovery, rs, cs, v.data(), e.data(), w.data(), w.n);
    s.argument = rep.get()->argument;
    s.memory_ok = v.all_nan() && e.all_nan();
    return s;
}

Seen pattern_how(int how)
{
    Report rep;
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.report = rep.get();
    const kvt_multifunction f = {counted_pair, nullptr, 2, 2, nullptr};
    const double x[2] = {1, 2};
    // Two rows need 3 row starts, and 4 column slots hold even a full pattern, so capacity is not
    // what gets refused. The outputs are integers and cannot hold NaN; the marks are checked
    // instead.
    Fenced rs(3 * sizeof(std::size_t)), cs(4 * sizeof(std::size_t));
    Doubles w(kvt_deriv_sparse_pattern_work_size(&f, nullptr));
    Seen s;
    s.status = kvt_deriv_sparse_pattern(&f, x, &o, how, static_cast<std::size_t *>(rs.data()),
                                        static_cast<std::size_t *>(cs.data()), 4, w.data(), w.n);
    s.argument = rep.get()->argument;
    s.memory_ok = rs.marks_intact() && cs.marks_intact();
    return s;
}

// ---- The C++ face --------------------------------------------------------------

template <class R>
Seen of(const R &r, bool memory_ok = true)
{
    // Works for result types that have status and argument members of their own. What to check in
    // the values differs by type, so the caller works that out and passes it as memory_ok.
    Seen s;
    s.status = r.status;
    s.argument = r.argument;
    s.memory_ok = memory_ok;
    return s;
}

// A check_report keeps its status inside summary, so it needs its own overload; being no template,
// it wins over the one above. An undecided verdict takes the place of the NaN check: a refused
// call must not claim that the gradient is right or wrong.
Seen of(const kvt::check_report &r)
{
    Seen s;
    s.status = r.summary.status;
    s.argument = r.argument;
    s.memory_ok = r.summary.verdict == KVT_DERIV_CHECK_UNDECIDED;
    return s;
}

// True for an empty vector as well, so a result that carries no values passes.
bool nan_values(const std::vector<double> &v)
{
    for (double d : v)
        if (!std::isnan(d))
            return false;
    return true;
}

// f writes 3 values where the caller said m = 1 or 2.
void writes_three(const double *x, double *fx)
{
    ++evaluations;
    fx[0] = x[0];
    fx[1] = x[1];
    fx[2] = x[0] * x[1];
}

// A writable span over fenced doubles (data() and size(), as std::span).
struct Span {
    // A reference, not a copy: the Doubles must outlive the Span, as they do in the rows, where
    // both live until the call returns.
    const Doubles &d;
    double *data() const { return d.data(); }
    std::size_t size() const { return d.n; }
};

// x as a view with an inner stride (as an Eigen::Map with InnerStride<2>).
struct StridedView {
    double *p;
    std::size_t n;
    double *data() const { return p; }
    std::size_t size() const { return n; }
    std::ptrdiff_t innerStride() const { return 2; }
};

// Both statics are built on the first call. x2 is static so that the lambdas can use it without
// capturing it.
const std::vector<Row> &rows()
{
    static const std::vector<double> x2 = {1, 2};
    static const std::vector<Row> table = {
        // C
        {"kvt_deriv_central, h = 0", central_zero_step, KVT_DERIV_EINVAL, -1, 0},
        {"kvt_deriv_backward, h NaN", backward_nan_step, KVT_DERIV_EINVAL, -1, 0},
        {"a 0.1 record (order 1) at the end of its page", [] { return old_record<OldRecord>(1, 0); },
         KVT_DERIV_EINVAL, -1, 0},
        {"a 0.1 record (order 2, direction +1)", [] { return old_record<OldRecord>(2, 1); }, KVT_DERIV_EINVAL, -1, 0},
        {"a 0.2 record (order 1) at the end of its page", [] { return old_record<OldRecord02>(1, 0); },
         KVT_DERIV_EINVAL, -1, 0},
        {"a record of another size: its report untouched", record_of_unknown_size, KVT_DERIV_EINVAL, -1, 0},
        {"options->bounds with an unknown bit", unknown_bounds_bit, KVT_DERIV_EINVAL, KVT_DERIV_ARG_BOUNDS, 0},
        {"kvt_deriv_check_gradient, gradient NULL", [] { return check_gradient_c(false, true, true); },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_VECTOR, 0},
        {"kvt_deriv_check_gradient, report NULL", [] { return check_gradient_c(true, false, true); },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_OUTPUT, 0},
        {"kvt_deriv_check_gradient, work short", [] { return check_gradient_c(true, true, false); },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_WORK, 0},
        {"kvt_deriv_sparse_hessian_from_gradient, recovery 2", [] { return hessian_recovery(2); }, KVT_DERIV_EINVAL,
         KVT_DERIV_ARG_RECOVERY, 0},
        {"kvt_deriv_sparse_pattern, how 3", [] { return pattern_how(3); }, KVT_DERIV_EINVAL, KVT_DERIV_ARG_HOW, 0},
        // C++
        {"kvt::derivative_central, h = 0",
         [] { return of(kvt::derivative_central([](double t) { return ++evaluations, t; }, 1.0, 0.0)); },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_STEP, 0},
        {"kvt::check_gradient, x empty, a gradient callable",
         [] {
             // Both callables would touch p[0] or g[0], which do not exist for an empty x, so the
             // refusal has to come before either is run.
             const std::vector<double> none;
             return of(kvt::check_gradient([](const double *p) { return ++evaluations, p[0]; },
                                           [](const double *, double *g) { ++evaluations, g[0] = 1; }, none));
         },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_SHAPE, 0},
        {"kvt::check_gradient, the callable writes 3 values for x of 2",
         [] {
             // The surplus g[2] can only be noticed once the gradient callable has run, so these
             // callables do not count themselves. The first two values are the true gradient at
             // (1, 2).
             return of(kvt::check_gradient([](const double *p) { return p[0] * p[1]; },
                                           [](const double *, double *g) { g[0] = 2, g[1] = 1, g[2] = 0; }, x2));
         },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_VALUES, 0},
        {"kvt::check_gradient, analytic values of 1 for x of 2",
         [] { return of(kvt::check_gradient([](const double *p) { return ++evaluations, p[0]; }, std::vector<double>{1}, x2)); },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_VECTOR, 0},
        {"kvt::jacobian, m = 1, f writes 3",
         [] {
             // One evaluation is allowed, because the number of values f writes is known only
             // after it has run.
             const kvt::matrix_result r = kvt::jacobian(writes_three, x2, 1);
             return of(r, nan_values(r.value) && nan_values(r.abserr));
         },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_VALUES, 1},
        {"kvt::jacobian into fenced spans, m = 2, f writes 3",
         [] {
             // Filled with 7 so that the NaN found afterwards must have been stored by the call.
             // The 4096 doubles of work leave the surplus value as the only fault.
             Doubles v(4, 7), e(4, 7), w(4096);
             const kvt::outcome r = kvt::jacobian(writes_three, x2, 2, Span{v}, Span{e}, Span{w});
             return of(r, v.all_nan() && e.all_nan() && v.f.marks_intact() && e.f.marks_intact() &&
                              w.f.marks_intact());
         },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_VALUES, 1},
        {"kvt::jacobian into, work without the room for f's values",
         [] {
             // The work is sized for the plain C call, and the C++ call wants more for the values
             // of f. Its index must state the length needed: the C size plus 2 + 2 + 64 doubles.
             const kvt_multifunction rec = {counted_pair, nullptr, 2, 2, nullptr};
             Doubles v(4), e(4), w(kvt_deriv_jacobian_work_size(&rec, nullptr));
             const kvt::outcome r = kvt::jacobian(writes_three, x2, 2, Span{v}, Span{e}, Span{w});
             return of(r, r.index == w.n + 2 + 2 + 64 && v.all_nan() && w.f.marks_intact());
         },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_WORK, 0},
        {"kvt::gradient into a value span of 1 for x of 2",
         [] {
             Doubles v(1), e(2), w(4096);
             const kvt::outcome r =
                 kvt::gradient([](const double *p) { return ++evaluations, p[0]; }, x2, Span{v}, Span{e}, Span{w});
             // index gives the size of the span that was refused, 1; the error span has the right
             // size of 2.
             return of(r, r.index == 1 && v.all_nan() && e.all_nan() && v.f.marks_intact());
         },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_OUTPUT_SIZE, 0},
        {"kvt::sparse_jacobian, a pattern over 3 columns, x of 2",
         [] {
             // A well-formed pattern with column 0 in row 0 and column 2 in row 1. It is refused
             // only because it has 3 columns and x has 2 elements.
             const kvt::sparsity p(3, std::vector<std::size_t>{0, 1, 2}, std::vector<std::size_t>{0, 2});
             const kvt::sparse_matrix_result r =
                 kvt::sparse_jacobian([](const double *q, double *fx) { ++evaluations, fx[0] = q[0], fx[1] = q[1]; }, x2, p);
             return of(r, r.index == 2 && nan_values(r.value));
         },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_X_SIZE, 0},
        {"kvt::gradient, a strided view",
         [] {
             // With a stride of 2 the view means the values 1 and 2, and the 9s lie between them.
             // Reading through data() as if it were contiguous would take 1 and 9, hence a refusal
             // instead of a wrong answer.
             double strided[4] = {1, 9, 2, 9};
             return of(kvt::gradient([](const double *p) { return ++evaluations, p[0]; }, StridedView{strided, 2}));
         },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_STRIDE, 0},
        {"kvt::sparse_hessian_from_gradient, recovery 7",
         [] {
             // The pattern is the full 2 by 2 one and fits x, so 7 is the only bad value.
             const kvt::sparsity p(2, std::vector<std::size_t>{0, 2, 4}, std::vector<std::size_t>{0, 1, 0, 1});
             return of(kvt::sparse_hessian_from_gradient(
                 [](const double *q, double *g) { ++evaluations, g[0] = q[1], g[1] = q[0]; }, x2, p, 7));
         },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_RECOVERY, 0},
        {"kvt::sparse_pattern, how 3",
         [] { return of(kvt::sparse_pattern(writes_three, x2, 3, 3)); }, KVT_DERIV_EINVAL, KVT_DERIV_ARG_HOW, 0},
        {"kvt::derivative with a C record of another size",
         [] {
             kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
             o.size = 3;
             return of(kvt::derivative([](double t) { return ++evaluations, t; }, 1.0, o));
         },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_OPTIONS, 0},
        {"kvt::derivative_batch, the callable writes one value more than its count",
         [] {
             // evaluations counts batch calls here, not points, so the limit of 1 allows a single
             // call for all three points.
             const kvt::points_result r = kvt::derivative_batch(
                 [](std::size_t c, const double *t, double *ft) {
                     ++evaluations;
                     std::copy(t, t + c, ft);
                     // Writes the slot just after the c values asked for, which the wrapper has to
                     // detect after the call.
                     ft[c] = 0;
                 },
                 std::vector<double>{1.0, 2.0, 3.0});
             return of(r, nan_values(r.value) && r.point_status[0] == KVT_DERIV_EINVAL);
         },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_VALUES, 1},
        {"kvt::derivative_central_batch, h longer than x",
         [] {
             const kvt::points_result r = kvt::derivative_central_batch(
                 [](std::size_t c, const double *t, double *ft) { ++evaluations, std::copy(t, t + c, ft); }, x2,
                 std::vector<double>{1e-3, 1e-3, 1e-3});
             // index is the length of the steps, 3, against 2 points.
             return of(r, r.index == 3 && nan_values(r.value));
         },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_POINTS, 0},
        {"kvt::sparsity, the last row start one past columns",
         [] {
             // The last row start says 3 while only 2 columns are given. Building the pattern does
             // not throw: the object keeps the index of the problem, and the call that uses it
             // must report the same one.
             const kvt::sparsity p(2, std::vector<std::size_t>{0, 1, 3}, std::vector<std::size_t>{0, 1});
             const kvt::sparse_matrix_result r =
                 kvt::sparse_jacobian([](const double *q, double *fx) { ++evaluations, fx[0] = q[0], fx[1] = q[1]; }, x2, p);
             return of(r, r.index == 2 && p.index() == 2);
         },
         KVT_DERIV_EINVAL, KVT_DERIV_ARG_PATTERN, 0},
        {"kvt::derivative_central_batch, one step 0: that point EINVAL",
         [] {
             // The first point has a valid step and is really evaluated, so this callable does not
             // count itself and the limit of 0 still holds.
             const kvt::points_result r = kvt::derivative_central_batch(
                 [](std::size_t c, const double *t, double *ft) { std::copy(t, t + c, ft); }, x2,
                 std::vector<double>{1e-3, 0.0});
             Seen s = of(r, std::isnan(r.value[1]) && r.point_status[0] == KVT_DERIV_OK);
             // Replaces the status of the whole call with that of the second point, since one bad
             // step must fail its own point and leave the first one OK.
             s.status = r.point_status[1];
             return s;
         },
         KVT_DERIV_EINVAL, -1, 0},
    };
    return table;
}

// Uses EXPECT and not ASSERT, so one failing row does not hide those after it; SCOPED_TRACE adds
// the row's description to a failure message. The counter must be cleared before the call, or
// evaluations from an earlier row would count against this one.
TEST(Misuse, EveryCaseIsNamedAndStaysInTheCallersMemory)
{
    for (const Row &r : rows()) {
        SCOPED_TRACE(r.what);
        evaluations = 0;
        const Seen s = r.call();
        EXPECT_EQ(s.status, r.status);
        if (r.argument != -1) {
            // On a mismatch the message gives the name of the argument the library reported, not
            // of the expected one.
            EXPECT_EQ(s.argument, r.argument) << kvt_deriv_argument_name(s.argument);
        }
        EXPECT_TRUE(s.memory_ok);
        EXPECT_LE(evaluations, r.most_evaluations);
    }
}

} // namespace
