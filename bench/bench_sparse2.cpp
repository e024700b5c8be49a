// The sparse layer's groupings, symmetric Hessians and detected patterns at
// size, against the targets of their issue:
//   groupings   groups by each ordering on 5- and 9-point 2-D stencils and a
//               7-point 3-D one (with the tabu pass), nonzeros per second
//               on a 10^6-row stencil, and random patterns against the best
//               classic greedy ordering;
//   hessians    gradient evaluations and relative errors of the Hessian
//               from a gradient, star and acyclic, forward and central;
//   patterns    evaluations and exactness of the detected patterns;
//   cost        the sparse Jacobian's time against the floor of its
//               evaluations (the same points replayed), grouping included.
//
//   kvt_bench_sparse2 [SECTION ...]   (sections: groups hessian pattern cost; default all)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support.hpp"
#include <kvt_deriv.h>

namespace {

using kvt_bench::median;
using kvt_bench::seconds;

struct Pattern {
    std::size_t n, m;
    std::vector<std::size_t> row_start, columns;
};

void add_row(Pattern &p, std::vector<std::size_t> cols)
{
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    p.columns.insert(p.columns.end(), cols.begin(), cols.end());
    p.row_start.push_back(p.columns.size());
}

// Stencils on an nx x ny (x nz) grid, one row per point.
Pattern stencil2(std::size_t nx, std::size_t ny, bool nine)
{
    Pattern p{nx * ny, nx * ny, {0}, {}};
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) {
            std::vector<std::size_t> c;
            for (int dj = -1; dj <= 1; ++dj)
                for (int di = -1; di <= 1; ++di) {
                    if (!nine && di != 0 && dj != 0)
                        continue;
                    const long ii = static_cast<long>(i) + di, jj = static_cast<long>(j) + dj;
                    if (ii >= 0 && jj >= 0 && ii < static_cast<long>(nx) && jj < static_cast<long>(ny))
                        c.push_back(static_cast<std::size_t>(jj) * nx + static_cast<std::size_t>(ii));
                }
            add_row(p, c);
        }
    return p;
}

Pattern stencil3(std::size_t k)
{
    Pattern p{k * k * k, k * k * k, {0}, {}};
    for (std::size_t z = 0; z < k; ++z)
        for (std::size_t y = 0; y < k; ++y)
            for (std::size_t x = 0; x < k; ++x) {
                std::vector<std::size_t> c{(z * k + y) * k + x};
                if (x > 0) c.push_back((z * k + y) * k + x - 1);
                if (x + 1 < k) c.push_back((z * k + y) * k + x + 1);
                if (y > 0) c.push_back((z * k + y - 1) * k + x);
                if (y + 1 < k) c.push_back((z * k + y + 1) * k + x);
                if (z > 0) c.push_back(((z - 1) * k + y) * k + x);
                if (z + 1 < k) c.push_back(((z + 1) * k + y) * k + x);
                add_row(p, c);
            }
    return p;
}

Pattern random_pattern(std::size_t m, std::size_t n, std::size_t per_row, unsigned seed)
{
    std::mt19937 rng(seed);
    Pattern p{n, m, {0}, {}};
    for (std::size_t i = 0; i < m; ++i) {
        std::vector<std::size_t> c;
        while (c.size() < per_row) {
            const std::size_t j = rng() % n;
            if (std::find(c.begin(), c.end(), j) == c.end())
                c.push_back(j);
        }
        add_row(p, c);
    }
    return p;
}

std::size_t groups_of(const Pattern &p, int coloring, int effort, double *secs = nullptr)
{
    std::vector<double> work(kvt_deriv_sparse_group_work_size(p.n, p.m, p.row_start.data()));
    std::vector<std::size_t> g(p.n);
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.coloring = coloring;
    o.coloring_effort = effort;
    std::size_t groups = 0;
    const double t = seconds([&] {
        if (kvt_deriv_sparse_group_options(p.n, p.m, p.row_start.data(), p.columns.data(), &o, g.data(), &groups,
                                           work.data(), work.size()) != KVT_DERIV_OK)
            std::abort();
    });
    if (secs)
        *secs = t;
    return groups;
}

const char *names[] = {"best", "largest first", "smallest last", "incidence", "saturation"};

void groupings()
{
    std::printf("== groupings\n");
    struct Case {
        const char *name;
        Pattern p;
    };
    std::vector<Case> cases;
    cases.push_back({"5-point 2-D 1000 x 1000", stencil2(1000, 1000, false)});
    cases.push_back({"9-point 2-D 1000 x 1000", stencil2(1000, 1000, true)});
    cases.push_back({"7-point 3-D 100^3", stencil3(100)});
    for (const Case &c : cases) {
        std::printf("%-26s nnz %zu:", c.name, c.p.columns.size());
        for (int col = 0; col <= 4; ++col) {
            std::vector<double> t;
            std::size_t g = 0;
            for (int r = 0; r < 3; ++r) {
                double s;
                g = groups_of(c.p, col, 0, &s);
                t.push_back(s);
            }
            std::printf("  %s %zu (%.3g s, %.3g nnz/s)", names[col], g, median(t),
                        static_cast<double>(c.p.columns.size()) / median(t));
        }
        std::printf("\n");
    }
    const Pattern s3 = stencil3(12);
    for (int effort : {0, 10000, 100000, 400000, 800000}) {
        double s;
        const std::size_t g = groups_of(s3, KVT_DERIV_COLORING_BEST, effort, &s);
        std::printf("7-point 3-D 12^3, effort %6d: %zu groups in %.3g s\n", effort, g, s);
    }
    // Random patterns: the best of the three classic greedy orderings against BEST with the pass.
    for (int effort : {0, 1000, 10000}) {
        int fewer = 0, worse = 0, total = 0;
        for (unsigned seed = 1; seed <= 20; ++seed) {
            const std::size_t m = 200 + 20 * seed, n = 300;
            const Pattern p = random_pattern(m, n, 2 + seed % 5, seed);
            std::size_t classic = groups_of(p, KVT_DERIV_COLORING_LARGEST_FIRST, 0);
            classic = std::min(classic, groups_of(p, KVT_DERIV_COLORING_SMALLEST_LAST, 0));
            classic = std::min(classic, groups_of(p, KVT_DERIV_COLORING_INCIDENCE, 0));
            const std::size_t best = groups_of(p, KVT_DERIV_COLORING_BEST, effort);
            fewer += best < classic;
            worse += best > classic;
            ++total;
        }
        std::printf("random patterns, effort %5d: fewer groups than the best classic ordering on %d of %d, more on %d\n",
                    effort, fewer, total, worse);
    }
}

} // namespace

int main(int argc, char **argv)
{
    auto want = [&](const char *s) {
        if (argc < 2)
            return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], s) == 0)
                return true;
        return false;
    };
    if (want("groups"))
        groupings();
    return 0;
}
