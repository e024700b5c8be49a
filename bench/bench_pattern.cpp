// SPDX-License-Identifier: MIT
// Detected sparsity patterns at scale: for each pattern a black box whose
// outputs depend exactly on it (cheap arithmetic, so that the detection's
// own bookkeeping shows against its evaluations), detected by the default
// union (and by NaN alone where asked); printed: evaluations, the time of
// the call and of f's evaluations inside it, the work array in doubles and
// per entry, entries found against the true count, false entries, missed
// entries.
//
//   kvt_bench_pattern [CASE ...]   (cases: small band stencil random power arrow; default all but power)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kvt_deriv.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds sparse patterns of known shape in compressed rows, then checks and times how
// kvt_deriv_sparse_pattern recovers each from evaluations alone. A generator pushes the columns of
// one row, closes it with end_row and goes on; the rows must come out in increasing column order,
// because run merges them against the detected rows. Box turns a finished pattern into a function
// with exactly those dependencies and adds up its own time, so that run can set it against the
// time of the whole call. main picks the patterns by case name.
struct Pattern {
    std::size_t n = 0, m = 0;
    // The leading 0 gives row_start m + 1 entries once m rows are closed, so row i is
    // columns[row_start[i]] up to, but not including, columns[row_start[i + 1]].
    std::vector<std::size_t> row_start{0}, columns;
    // Called once per row, after its columns; a row without columns leaves two equal offsets.
    void end_row() { row_start.push_back(columns.size()); }
};

// A stateless bit mixer: neighbouring inputs give unrelated outputs, so callers feed it a plain
// counter. The same seed rebuilds the same pattern.
std::uint64_t mix(std::uint64_t z)
{
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

Pattern band(std::size_t n, std::size_t b)
{
    Pattern p;
    p.n = p.m = n;
    for (std::size_t i = 0; i < n; ++i) {
        // The indices are unsigned, so i - b would wrap for i < b; the first rows start at column
        // 0 instead. With b = 2, row 0 holds 0, 1, 2 and row 10 holds 8 to 12.
        for (std::size_t j = i >= b ? i - b : 0; j <= i + b && j < n; ++j)
            p.columns.push_back(j);
        p.end_row();
    }
    return p;
}

// Numbers the grid points i = c0 + g c1 + g^2 c2 and links each to itself and its direct
// neighbours; dims selects a square or a cube.
Pattern stencil(std::size_t g, int dims)
{
    Pattern p;
    const std::size_t n = dims == 2 ? g * g : g * g * g;
    p.n = p.m = n;
    const std::size_t strides[3] = {1, g, g * g};
    for (std::size_t i = 0; i < n; ++i) {
        // In two dimensions the third coordinate is 0 and the loops over dims don't read it.
        std::size_t coord[3] = {i % g, (i / g) % g, i / (g * g)};
        // The coordinate tests stop a link from wrapping to the next grid line: with g = 40, point
        // 39 has coord[0] = 39, so it gets no neighbour 40, which starts another line.
        for (int d = dims - 1; d >= 0; --d)
            if (coord[d] > 0)
                p.columns.push_back(i - strides[d]);
        p.columns.push_back(i);
        for (int d = 0; d < dims; ++d)
            if (coord[d] + 1 < g)
                p.columns.push_back(i + strides[d]);
        // increasing order: -g^2, -g, -1, 0, +1, +g, +g^2
        std::vector<std::size_t> row(p.columns.begin() + static_cast<long>(p.row_start.back()), p.columns.end());
        std::sort(row.begin(), row.end());
        // row_start.back() is still the start of the row being built, since end_row has not run
        // for it yet.
        std::copy(row.begin(), row.end(), p.columns.begin() + static_cast<long>(p.row_start.back()));
        p.end_row();
    }
    return p;
}

// Rows of the given lengths, columns drawn at random without repeats.
Pattern random_rows(std::size_t n, const std::vector<std::size_t> &lengths, std::uint64_t seed)
{
    Pattern p;
    p.n = n;
    p.m = lengths.size();
    // mark[j] is the last row that drew column j. The starting value equals no row index, and as
    // each row marks with its own number, nothing has to be cleared between rows.
    std::vector<std::size_t> mark(n, static_cast<std::size_t>(-1));
    std::uint64_t s = seed;
    for (std::size_t i = 0; i < p.m; ++i) {
        std::vector<std::size_t> row;
        // Draws again on a repeated column, so lengths[i] must not exceed n, or the loop could
        // never fill the row.
        while (row.size() < lengths[i]) {
            const std::size_t j = static_cast<std::size_t>(mix(s++) % n);
            if (mark[j] != i) {
                mark[j] = i;
                row.push_back(j);
            }
        }
        std::sort(row.begin(), row.end());
        p.columns.insert(p.columns.end(), row.begin(), row.end());
        p.end_row();
    }
    return p;
}

Pattern random_pattern(std::size_t n, std::size_t per_row, std::uint64_t seed)
{
    return random_rows(n, std::vector<std::size_t>(n, per_row), seed);
}

// Row lengths from a Pareto law (minimum 2, exponent 1.5), at most 5,000;
// row 0 has 5,000.
Pattern power_law(std::size_t n, std::uint64_t seed)
{
    std::vector<std::size_t> lengths(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The top 53 bits scaled by 2^-53 give u in [0, 1), so 1 - u below is never zero.
        const double u = static_cast<double>(mix(seed + 7 * i) >> 11) * 0x1p-53;
        // Inverts the Pareto distribution function: u = 0 gives 2, and u = 0.875 gives about 2 *
        // 0.125^(-2/3) = 8.
        const double l = 2.0 * std::pow(1.0 - u, -1.0 / 1.5);
        // The cap is tested on the double, before the cast, which drops the fraction: 7.9 becomes
        // a row of 7.
        lengths[i] = i == 0 || l >= 5000.0 ? 5000 : static_cast<std::size_t>(l);
    }
    return random_rows(n, lengths, seed);
}

// A full first row, then column 0 and the diagonal: 3n - 2 entries, 29,998 for n = 10^4. One row
// sets L = n although the average row has about three entries.
Pattern arrowhead(std::size_t n)
{
    Pattern p;
    p.n = p.m = n;
    for (std::size_t i = 0; i < n; ++i) {
        if (i == 0)
            for (std::size_t j = 0; j < n; ++j)
                p.columns.push_back(j);
        else {
            p.columns.push_back(0);
            p.columns.push_back(i);
        }
        p.end_row();
    }
    return p;
}

// f_i = sum over row i of x_j (1 + x_j / 2) (j + 1) / n: arithmetic only.
struct Box {
    // Borrowed: the pattern must outlive every evaluation.
    const Pattern *p;
    double seconds = 0;
    static void f(const double *x, double *y, void *ctx)
    {
        auto *b = static_cast<Box *>(ctx);
        const auto t0 = Clock::now();
        const Pattern &p = *b->p;
        const double inv = 1.0 / static_cast<double>(p.n);
        for (std::size_t i = 0; i < p.m; ++i) {
            double s = 0;
            for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k) {
                const std::size_t j = p.columns[k];
                // The derivative in x_j is (1 + x_j)(j + 1) / n, which is positive at run's
                // points, so no listed entry vanishes there.
                s += x[j] * (1.0 + 0.5 * x[j]) * (static_cast<double>(j + 1) * inv);
            }
            y[i] = s;
        }
        b->seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
};

void run(const char *what, const Pattern &p, int how)
{
    Box box{&p};
    const kvt_multifunction f = {Box::f, nullptr, p.n, p.m, &box};
    std::vector<double> x(p.n);
    // The values lie in [0.25, 0.75] and vary from one variable to the next.
    for (std::size_t j = 0; j < p.n; ++j)
        x[j] = 0.5 + 0.25 * std::sin(static_cast<double>(j));
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    kvt_deriv_report r{};
    o.report = &r;
    std::vector<double> work(kvt_deriv_sparse_pattern_work_size(&f, &o));
    // Room for half as many false entries again, plus 16: 4,500 true entries get 6,766 places.
    std::vector<std::size_t> rs(p.m + 1), cs(p.columns.size() + p.columns.size() / 2 + 16);
    const auto t0 = Clock::now();
    int status = kvt_deriv_sparse_pattern(&f, x.data(), &o, how, rs.data(), cs.data(), cs.size(), work.data(),
                                          work.size());
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // A short work array is enlarged to what the report asks for and the call repeated. Both
    // clocks restart, so the printed times belong to the last attempt alone.
    while (status == KVT_DERIV_ETOL) {
        std::printf("  (work short: ETOL after %ld evaluations, %.3f s; the report asks room for %zu entries)\n",
                    r.evaluations, seconds, r.index);
        work.assign(kvt_deriv_sparse_pattern_work_size_for(&f, &o, r.index), 0.0);
        box.seconds = 0;
        const auto t1 = Clock::now();
        status = kvt_deriv_sparse_pattern(&f, x.data(), &o, how, rs.data(), cs.data(), cs.size(), work.data(),
                                          work.size());
        seconds = std::chrono::duration<double>(Clock::now() - t1).count();
    }
    // The last offset is the number of entries found; if cs was too small for them, it grows and
    // the detection runs again, because the merge below reads them all.
    if (rs[p.m] > cs.size()) {
        cs.assign(rs[p.m], 0);
        status = kvt_deriv_sparse_pattern(&f, x.data(), &o, how, rs.data(), cs.data(), cs.size(), work.data(),
                                          work.size());
    }
    std::size_t missed = 0, extra = 0;
    for (std::size_t i = 0; i < p.m; ++i) {
        std::size_t a = p.row_start[i], b = rs[i];
        // Merges the true and the detected row, both sorted. True 0, 1, 2 against found 0, 2, 3
        // counts 1 as missed and 3 as extra.
        while (a < p.row_start[i + 1] || b < rs[i + 1]) {
            // The end of the detected row is tested first, so cs[b] is not read past it.
            if (b == rs[i + 1] || (a < p.row_start[i + 1] && p.columns[a] < cs[b])) {
                ++missed;
                ++a;
            } else if (a == p.row_start[i + 1] || cs[b] < p.columns[a]) {
                ++extra;
                ++b;
            } else {
                ++a;
                ++b;
            }
        }
    }
    // L, the longest true row, scales the evaluation count in the table: for n = 900 and L = 5,
    // one unit of L log2 n is about 49 evaluations.
    std::size_t longest = 0;
    for (std::size_t i = 0; i < p.m; ++i)
        longest = std::max(longest, p.row_start[i + 1] - p.row_start[i]);
    const double nnz = static_cast<double>(p.columns.size());
    std::printf("%-34s %-5s n %8zu nnz %9zu L %5zu | status %d evals %7ld (%5.1f L log2 n) | %8.3f s, f %8.3f s "
                "(x %5.2f) | work %10zu (%5.2f nnz) | found/true %6.3f extra %zu missed %zu\n",
                what, how == KVT_DERIV_PATTERN_NAN ? "nan" : how == KVT_DERIV_PATTERN_PROBE ? "probe" : "union", p.n,
                p.columns.size(), longest, status, r.evaluations,
                static_cast<double>(r.evaluations) /
                    (static_cast<double>(longest) * std::max(1.0, std::log2(static_cast<double>(p.n)))),
                seconds, box.seconds, seconds / box.seconds, work.size(), static_cast<double>(work.size()) / nnz,
                static_cast<double>(rs[p.m]) / nnz, extra, missed);
    // Shows each result as soon as it is ready, also when the output goes to a file or pipe.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    // Names must match exactly; an unknown one selects nothing. Any argument replaces the default
    // set, so power has to be named to run.
    auto want = [&](const char *c) {
        if (argc < 2)
            return std::strcmp(c, "power") != 0;
        for (int a = 1; a < argc; ++a)
            if (std::strcmp(argv[a], c) == 0)
                return true;
        return false;
    };
    if (want("small")) {
        run("random 900 x 900, 5 per row", random_pattern(900, 5, 3), KVT_DERIV_PATTERN_UNION);
        // The same seed as the line above, so union and NaN are compared on one pattern.
        run("random 900 x 900, 5 per row", random_pattern(900, 5, 3), KVT_DERIV_PATTERN_NAN);
        run("band 900, 5 per row", band(900, 2), KVT_DERIV_PATTERN_UNION);
    }
    if (want("band"))
        for (std::size_t n : {10000, 40000, 100000})
            run(("band " + std::to_string(n) + ", 5 per row").c_str(), band(n, 2), KVT_DERIV_PATTERN_UNION);
    if (want("stencil")) {
        run("7-point 40^3", stencil(40, 3), KVT_DERIV_PATTERN_UNION);
        run("7-point 50^3", stencil(50, 3), KVT_DERIV_PATTERN_UNION);
        run("5-point 1000^2", stencil(1000, 2), KVT_DERIV_PATTERN_UNION);
    }
    if (want("random")) {
        run("random 10^5, 5 per row", random_pattern(100000, 5, 11), KVT_DERIV_PATTERN_UNION);
        run("random 10^5, 20 per row", random_pattern(100000, 20, 12), KVT_DERIV_PATTERN_UNION);
    }
    if (want("arrow"))
        run("arrowhead 10^4", arrowhead(10000), KVT_DERIV_PATTERN_UNION);
    if (want("power")) {
        run("power-law rows 10^5 (up to 5000)", power_law(100000, 5), KVT_DERIV_PATTERN_NAN);
        run("power-law rows 10^5 (up to 5000)", power_law(100000, 5), KVT_DERIV_PATTERN_UNION);
    }
    return 0;
}
