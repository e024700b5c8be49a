// SPDX-License-Identifier: MIT
// The sparse groupings side by side with ColPack (the reference colouring
// library for sparse derivatives), on the same symmetric patterns:
//   Jacobian   column groups (a partial distance-2 colouring) by
//              kvt_deriv_sparse_group_options (BEST) against ColPack's
//              column partial distance-2 colouring under each of its
//              orderings;
//   Hessian    colours of kvt_deriv_sparse_hessian_from_gradient, DIRECT
//              against ColPack's STAR and RESTRICTED_STAR, SUBSTITUTION
//              against its ACYCLIC (each under every ordering ColPack
//              offers for it).
// Every grouping is checked by a checker written apart from both libraries:
// a Jacobian grouping has no two columns of a group in a row; a star
// colouring is proper with no path on four vertices in two colours; an
// acyclic colouring is proper with no cycle in two colours.  The Hessian's
// colours are read from the points the call evaluates (one gradient per
// colour, the forward rule with g(x) given), and its values are compared
// with a quadratic's exact Hessian.  Times are wall seconds of one call
// (the graph's construction included on both sides; on the kvt side the
// whole Hessian call less the time spent in the gradient: the symmetric
// pattern, the colouring, the points and the recovery).
//
//   kvt_bench_colpack [--small] [NAME ...]   (default: every pattern at full size)
// Each ColPack call runs in a child process: one that crashes, runs out of
// memory (run under ulimit -v) or takes longer than KVT_BENCH_PEER_LIMIT
// seconds (default 120) is reported on stderr and left out of its best.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <sys/wait.h>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

#include <ColPack/ColPackHeaders.h>

#include "support.hpp"
#include <kvt_deriv.h>

namespace {

using kvt_bench::seconds;

struct Pattern {
    std::size_t n = 0;
    std::vector<std::size_t> row_start{0}, columns;
};

/* A symmetric pattern with its diagonal from a list of edges. */
Pattern symmetric(std::size_t n, std::vector<std::pair<std::size_t, std::size_t>> edges)
{
    for (std::size_t i = 0; i < n; ++i)
        edges.push_back({i, i});
    const std::size_t e0 = edges.size();
    for (std::size_t k = 0; k < e0; ++k)
        if (edges[k].first != edges[k].second)
            edges.push_back({edges[k].second, edges[k].first});
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    Pattern p;
    p.n = n;
    std::size_t row = 0;
    for (const auto &e : edges) {
        while (row < e.first) {
            p.row_start.push_back(p.columns.size());
            ++row;
        }
        p.columns.push_back(e.second);
    }
    while (p.row_start.size() < n + 1)
        p.row_start.push_back(p.columns.size());
    return p;
}

Pattern grid(std::size_t nx, std::size_t ny, std::size_t nz, int kind)  // 5, 7 (2-D mesh or 3-D), 9, 27
{
    std::vector<std::pair<std::size_t, std::size_t>> e;
    auto id = [&](std::size_t x, std::size_t y, std::size_t z) { return (z * ny + y) * nx + x; };
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x)
                for (int dz = -1; dz <= 1; ++dz)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int nonzero = (dx != 0) + (dy != 0) + (dz != 0);
                            bool take = false;
                            if (kind == 5 || kind == 70)  /* 70: the 7-point 3-D stencil */
                                take = nonzero == 1;
                            else if (kind == 9)
                                take = dz == 0;
                            else if (kind == 27)
                                take = true;
                            else if (kind == 71)  /* triangulated mesh: axes and one diagonal */
                                take = dz == 0 && (nonzero == 1 || (dx == dy && dx != 0));
                            const long xx = long(x) + dx, yy = long(y) + dy, zz = long(z) + dz;
                            if (!take || xx < 0 || yy < 0 || zz < 0 || xx >= long(nx) || yy >= long(ny) ||
                                zz >= long(nz))
                                continue;
                            e.push_back({id(x, y, z), id(std::size_t(xx), std::size_t(yy), std::size_t(zz))});
                        }
    return symmetric(nx * ny * nz, e);
}

Pattern band(std::size_t n, std::size_t b)
{
    std::vector<std::pair<std::size_t, std::size_t>> e;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i >= b ? i - b : 0; j < i; ++j)
            e.push_back({i, j});
    return symmetric(n, e);
}

Pattern random_rows(std::size_t n, std::size_t per_row, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::vector<std::pair<std::size_t, std::size_t>> e;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < per_row; ++k)
            e.push_back({i, std::size_t(rng() % n)});
    return symmetric(n, e);
}

/* Row i has about 5 (n / (i + 1))^0.7 entries, capped at 5,000 (a few long rows, many short). */
Pattern power_law(std::size_t n, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::vector<std::pair<std::size_t, std::size_t>> e;
    for (std::size_t i = 0; i < n; ++i) {
        const double len = 2.0 * std::pow(double(n) / double(i + 1), 0.7);
        const std::size_t k = std::min<std::size_t>(5000, std::size_t(len) + 1);
        for (std::size_t t = 0; t < k; ++t)
            e.push_back({i, std::size_t(rng() % n)});
    }
    return symmetric(n, e);
}

Pattern arrowhead(std::size_t n)
{
    std::vector<std::pair<std::size_t, std::size_t>> e;
    for (std::size_t i = 1; i < n; ++i)
        e.push_back({i, 0});
    return symmetric(n, e);
}

/* ---- checkers ---- */

bool jacobian_valid(const Pattern &p, const std::vector<int> &colour)
{
    std::vector<std::size_t> seen(p.n + 1, std::size_t(-1));
    for (std::size_t i = 0; i < p.n; ++i)
        for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k) {
            const int c = colour[p.columns[k]];
            if (c < 0 || std::size_t(c) > p.n || seen[std::size_t(c)] == i)
                return false;
            seen[std::size_t(c)] = i;
        }
    return true;
}

/* Per vertex, its neighbours' colours with their counts (sorted by colour). */
std::vector<std::vector<std::pair<int, int>>> colour_counts(const Pattern &p, const std::vector<int> &colour)
{
    std::vector<std::vector<std::pair<int, int>>> out(p.n);
    for (std::size_t v = 0; v < p.n; ++v) {
        std::vector<int> c;
        for (std::size_t k = p.row_start[v]; k < p.row_start[v + 1]; ++k)
            if (p.columns[k] != v)
                c.push_back(colour[p.columns[k]]);
        std::sort(c.begin(), c.end());
        for (std::size_t a = 0; a < c.size();) {
            std::size_t b = a;
            while (b < c.size() && c[b] == c[a])
                ++b;
            out[v].push_back({c[a], int(b - a)});
            a = b;
        }
    }
    return out;
}

int count_of(const std::vector<std::pair<int, int>> &l, int c)
{
    auto it = std::lower_bound(l.begin(), l.end(), std::make_pair(c, 0));
    return it != l.end() && it->first == c ? it->second : 0;
}

bool proper(const Pattern &p, const std::vector<int> &colour)
{
    for (std::size_t v = 0; v < p.n; ++v)
        for (std::size_t k = p.row_start[v]; k < p.row_start[v + 1]; ++k)
            if (p.columns[k] != v && colour[p.columns[k]] == colour[v])
                return false;
    return true;
}

/* Proper, and no path a - w - x - b in two colours: for no edge (w, x) have
 * both w two neighbours of x's colour and x two of w's. */
bool star_valid(const Pattern &p, const std::vector<int> &colour)
{
    if (!proper(p, colour))
        return false;
    const auto cc = colour_counts(p, colour);
    for (std::size_t w = 0; w < p.n; ++w)
        for (std::size_t k = p.row_start[w]; k < p.row_start[w + 1]; ++k) {
            const std::size_t x = p.columns[k];
            if (x != w && count_of(cc[w], colour[x]) >= 2 && count_of(cc[x], colour[w]) >= 2)
                return false;
        }
    return true;
}

/* Proper, and the edges of each pair of colours a forest (union-find per pair). */
bool acyclic_valid(const Pattern &p, const std::vector<int> &colour)
{
    if (!proper(p, colour))
        return false;
    struct E {
        int a, b;
        std::size_t u, v;
    };
    std::vector<E> edges;
    for (std::size_t u = 0; u < p.n; ++u)
        for (std::size_t k = p.row_start[u]; k < p.row_start[u + 1]; ++k) {
            const std::size_t v = p.columns[k];
            if (v > u)
                edges.push_back({std::min(colour[u], colour[v]), std::max(colour[u], colour[v]), u, v});
        }
    std::sort(edges.begin(), edges.end(), [](const E &x, const E &y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
    std::vector<std::size_t> parent(p.n);
    for (std::size_t v = 0; v < p.n; ++v)
        parent[v] = v;
    auto find = [&](std::size_t v) {
        while (parent[v] != v)
            v = parent[v] = parent[parent[v]];
        return v;
    };
    std::vector<std::size_t> touched;
    for (std::size_t a = 0; a < edges.size();) {
        std::size_t b = a;
        while (b < edges.size() && edges[b].a == edges[a].a && edges[b].b == edges[a].b)
            ++b;
        for (std::size_t k = a; k < b; ++k) {
            const std::size_t ru = find(edges[k].u), rv = find(edges[k].v);
            if (ru == rv)
                return false;
            parent[ru] = rv;
            touched.push_back(edges[k].u);
            touched.push_back(edges[k].v);
        }
        for (std::size_t v : touched)
            parent[v] = v;
        touched.clear();
        a = b;
    }
    return true;
}

/* ---- kvt ---- */

struct Result {
    std::size_t groups = 0;
    double time = 0;
    bool valid = false;
    double worst = 0;  /* largest |H - exact| of the Hessian */
};

Result kvt_jacobian(const Pattern &p)
{
    Result r;
    std::vector<std::size_t> group(p.n);
    std::vector<double> work(kvt_deriv_sparse_group_work_size(p.n, p.n, p.row_start.data()));
    r.time = seconds([&] {
        kvt_deriv_sparse_group(p.n, p.n, p.row_start.data(), p.columns.data(), group.data(), &r.groups, work.data(),
                               work.size());
    });
    std::vector<int> c(group.begin(), group.end());
    r.valid = jacobian_valid(p, c);
    return r;
}

/* g(x) = A x with A_ij = 1 + (i + j) % 3 on the pattern (off the diagonal), 8 on it:
 * its forward differences at x = 0 with power-of-two steps are exact. */
struct Recorder {
    const Pattern *p;
    std::vector<int> colour;
    int calls = 0;
    double spent = 0;  /* seconds inside the gradient, taken off the call's time */
    static double a(std::size_t i, std::size_t j) { return i == j ? 8.0 : double(1 + (i + j) % 3); }
    static void fn(const double *x, double *g, void *ctx)
    {
        auto *self = static_cast<Recorder *>(ctx);
        const Pattern &p = *self->p;
        self->spent += seconds([&] {
            for (std::size_t i = 0; i < p.n; ++i) {
                if (x[i] != 0.0)
                    self->colour[i] = self->calls;
                double s = 0;
                for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k)
                    s += a(i, p.columns[k]) * x[p.columns[k]];
                g[i] = s;
            }
        });
        ++self->calls;
    }
};

Result kvt_hessian(const Pattern &p, int recovery)
{
    Result r;
    Recorder rec{&p, std::vector<int>(p.n, -1), 0};
    kvt_multifunction g{};
    g.function = Recorder::fn;
    g.n = p.n;
    g.m = p.n;
    g.params = &rec;
    std::vector<double> x(p.n, 0.0), g0(p.n, 0.0), values(p.columns.size());
    kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
    o.method = KVT_DERIV_METHOD_FORWARD;
    o.fx = g0.data();
    std::vector<double> work(
        kvt_deriv_sparse_hessian_from_gradient_work_size(&g, p.row_start.data(), p.columns.data(), &o));
    r.time = seconds([&] {
        kvt_deriv_sparse_hessian_from_gradient(&g, x.data(), &o, recovery, p.row_start.data(), p.columns.data(),
                                               values.data(), nullptr, work.data(), work.size());
    });
    r.time -= rec.spent;
    r.groups = std::size_t(rec.calls);
    r.valid = recovery == KVT_DERIV_HESSIAN_DIRECT ? star_valid(p, rec.colour) : acyclic_valid(p, rec.colour);
    if (recovery != KVT_DERIV_HESSIAN_DIRECT && !r.valid) {
        /* The triangular substitution: no two columns j, k <= i of one colour in row i. */
        r.valid = true;
        std::vector<std::size_t> seen(p.n, std::size_t(-1));
        for (std::size_t i = 0; i < p.n && r.valid; ++i)
            for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1] && p.columns[k] <= i; ++k) {
                const int c = rec.colour[p.columns[k]];
                r.valid = c >= 0 && seen[std::size_t(c)] != i;
                seen[std::size_t(c)] = i;
            }
    }
    for (std::size_t i = 0; i < p.n; ++i)
        for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k)
            r.worst = std::max(r.worst, std::fabs(values[k] - Recorder::a(i, p.columns[k])));
    return r;
}

/* ---- ColPack ---- */

struct Adolc {
    std::vector<std::vector<unsigned int>> rows;
    std::vector<unsigned int *> ptr;
    explicit Adolc(const Pattern &p)
    {
        rows.resize(p.n);
        ptr.resize(p.n);
        for (std::size_t i = 0; i < p.n; ++i) {
            rows[i].push_back(unsigned(p.row_start[i + 1] - p.row_start[i]));
            for (std::size_t k = p.row_start[i]; k < p.row_start[i + 1]; ++k)
                rows[i].push_back(unsigned(p.columns[k]));
            ptr[i] = rows[i].data();
        }
    }
};

/* Seconds a peer's call may take (KVT_BENCH_PEER_LIMIT, default 120). */
unsigned peer_limit = 120;

/* Runs fn (which fills colours) in a child process, so that a peer that
 * crashes or runs out of memory (run under a ulimit -v) is reported as
 * such.  Returns false then. */
template <class Fn> bool isolated(Fn fn, std::vector<int> &colours, double &time)
{
    int fd[2];
    if (pipe(fd) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        alarm(peer_limit);  /* a peer's call beyond the limit is reported as failed */
        std::vector<int> c;
        double t = 0;
        try {
            t = seconds([&] { fn(c); });
        } catch (...) {
            _exit(1);
        }
        const std::size_t count = c.size();
        auto put = [&](const void *b, std::size_t len) {
            const char *q = static_cast<const char *>(b);
            while (len > 0) {
                const ssize_t w = write(fd[1], q, len);
                if (w <= 0)
                    _exit(1);
                q += w;
                len -= std::size_t(w);
            }
        };
        put(&t, sizeof t);
        put(&count, sizeof count);
        put(c.data(), count * sizeof(int));
        _exit(0);
    }
    close(fd[1]);
    auto get = [&](void *b, std::size_t len) {
        char *q = static_cast<char *>(b);
        while (len > 0) {
            const ssize_t r = read(fd[0], q, len);
            if (r <= 0)
                return false;
            q += r;
            len -= std::size_t(r);
        }
        return true;
    };
    std::size_t count = 0;
    bool ok = get(&time, sizeof time) && get(&count, sizeof count);
    if (ok) {
        colours.resize(count);
        ok = get(colours.data(), count * sizeof(int));
    }
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Peer {
    std::size_t best = 0;
    std::string best_order;
    double best_time = 0, sl_time = 0;
    bool valid = true;
};

Peer colpack_jacobian(const Pattern &p)
{
    Adolc a(p);
    Peer r;
    for (const char *order : {"NATURAL", "LARGEST_FIRST", "SMALLEST_LAST", "INCIDENCE_DEGREE"}) {
        std::vector<int> c;
        std::size_t groups = 0;
        double t = 0;
        if (!isolated(
                [&](std::vector<int> &out) {
                    ColPack::BipartiteGraphPartialColoringInterface g(SRC_MEM_ADOLC, a.ptr.data(), int(p.n), int(p.n));
                    g.PartialDistanceTwoColoring(order, "COLUMN_PARTIAL_DISTANCE_TWO");
                    g.GetVertexPartialColors(out);
                },
                c, t)) {
            std::fprintf(stderr, "ColPack partial distance-2 %s: failed (crash, memory or time limit)\n", order);
            continue;
        }
        groups = c.empty() ? 0 : std::size_t(*std::max_element(c.begin(), c.end()) + 1);
        r.valid = r.valid && jacobian_valid(p, c);
        if (r.best == 0 || groups < r.best) {
            r.best = groups;
            r.best_order = order;
            r.best_time = t;
        }
        if (std::strcmp(order, "SMALLEST_LAST") == 0)
            r.sl_time = t;
    }
    return r;
}

Peer colpack_hessian(const Pattern &p, const char *variant, bool star)
{
    Adolc a(p);
    Peer r;
    for (const char *order : {"NATURAL", "LARGEST_FIRST", "DYNAMIC_LARGEST_FIRST", "SMALLEST_LAST", "INCIDENCE_DEGREE",
                              "DISTANCE_TWO_LARGEST_FIRST", "DISTANCE_TWO_SMALLEST_LAST",
                              "DISTANCE_TWO_INCIDENCE_DEGREE"}) {
        std::vector<int> c;
        std::size_t colours = 0;
        if (std::getenv("KVT_BENCH_TRACE"))
            std::fprintf(stderr, "ColPack %s %s\n", variant, order);
        double t = 0;
        if (!isolated(
                [&](std::vector<int> &out) {
                    ColPack::GraphColoringInterface g(SRC_MEM_ADOLC, a.ptr.data(), int(p.n));
                    g.Coloring(order, variant);
                    g.GetVertexColors(out);
                },
                c, t)) {
            std::fprintf(stderr, "ColPack %s %s: failed (crash, memory or time limit)\n", variant, order);
            continue;
        }
        colours = c.empty() ? 0 : std::size_t(*std::max_element(c.begin(), c.end()) + 1);
        r.valid = r.valid && (star ? star_valid(p, c) : acyclic_valid(p, c));
        if (r.best == 0 || colours < r.best) {
            r.best = colours;
            r.best_order = order;
            r.best_time = t;
        }
        if (std::strcmp(order, "SMALLEST_LAST") == 0)
            r.sl_time = t;
    }
    return r;
}

struct Case {
    std::string name;
    Pattern p;
};

} // namespace

int main(int argc, char **argv)
{
    if (const char *l = std::getenv("KVT_BENCH_PEER_LIMIT"))
        peer_limit = unsigned(std::atoi(l));
    bool small = false;
    std::vector<std::string> only;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--small") == 0)
            small = true;
        else
            only.push_back(argv[a]);
    }
    const std::size_t big = small ? 10 : 1;  /* --small: a tenth of each side (or size) */
    std::vector<std::pair<std::string, std::function<Pattern()>>> makers = {
        {"5pt-100^2", [] { return grid(100, 100, 1, 5); }},
        {"5pt-1000^2", [&] { return grid(1000 / big, 1000 / big, 1, 5); }},
        {"9pt-100^2", [] { return grid(100, 100, 1, 9); }},
        {"9pt-1000^2", [&] { return grid(1000 / big, 1000 / big, 1, 9); }},
        {"7pt-50^3", [] { return grid(50, 50, 50, 70); }},
        {"7pt-100^3", [&] { return grid(100 / big, 100 / big, 100 / big, 70); }},
        {"27pt-20^3", [] { return grid(20, 20, 20, 27); }},
        {"27pt-50^3", [&] { return grid(50 / big, 50 / big, 50 / big, 27); }},
        {"band-2-1e5", [&] { return band(100000 / big, 2); }},
        {"band-10-1e5", [&] { return band(100000 / big, 10); }},
        {"mesh-300^2", [] { return grid(300, 300, 1, 71); }},
        {"random-5-1e5", [&] { return random_rows(100000 / big, 5, 5); }},
        {"random-20-1e5", [&] { return random_rows(100000 / big, 20, 20); }},
        {"powerlaw-1e5", [&] { return power_law(100000 / big, 7); }},
        {"arrowhead-1e5", [&] { return arrowhead(100000 / big); }},
    };
    std::printf("%-15s %8s %9s | %-26s | %-34s | %-34s\n", "pattern", "n", "nnz", "Jacobian kvt / ColPack best",
                "direct: kvt / ColPack star, rstar", "substitution: kvt / ColPack acyclic");
    for (auto &mk : makers) {
        if (!only.empty() && std::find(only.begin(), only.end(), mk.first) == only.end())
            continue;
        const Pattern p = mk.second();
        const bool trace = std::getenv("KVT_BENCH_TRACE") != nullptr;
        if (trace)
            std::fprintf(stderr, "kvt Jacobian\n");
        const Result j = kvt_jacobian(p);
        if (trace)
            std::fprintf(stderr, "kvt direct\n");
        const Result d = kvt_hessian(p, KVT_DERIV_HESSIAN_DIRECT);
        if (trace)
            std::fprintf(stderr, "kvt substitution\n");
        const Result s = kvt_hessian(p, KVT_DERIV_HESSIAN_SUBSTITUTION);
        const Peer pj = colpack_jacobian(p), ps = colpack_hessian(p, "STAR", true),
                   pr = colpack_hessian(p, "RESTRICTED_STAR", true), pa = colpack_hessian(p, "ACYCLIC", false);
        const bool valid = j.valid && d.valid && s.valid && pj.valid && ps.valid && pr.valid && pa.valid &&
                           d.worst == 0 && s.worst == 0;
        std::printf("%-15s %8zu %9zu | %5zu %7.3fs / %5zu %7.3fs | %5zu %7.3fs / %5zu %7.3fs, %5zu | %5zu %7.3fs / "
                    "%5zu %7.3fs%s   (%s; %s, %s; %s)\n",
                    mk.first.c_str(), p.n, p.columns.size(), j.groups, j.time, pj.best, pj.best_time, d.groups, d.time,
                    ps.best, ps.best_time, pr.best, s.groups, s.time, pa.best, pa.best_time,
                    valid ? "" : "   INVALID", pj.best_order.c_str(), ps.best_order.c_str(), pr.best_order.c_str(),
                    pa.best_order.c_str());
        std::fflush(stdout);
    }
    return 0;
}
