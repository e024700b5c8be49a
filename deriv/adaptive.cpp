/*
 * adaptive.cpp - derivatives of any order to the limit of double precision:
 * Richardson extrapolation of difference quotients over halving steps
 * (Ridders' method), with exactly representable samples, domain bounds, a
 * NaN-region fallback and an error estimate that carries rounding through
 * the extrapolation.
 *
 * Every line is one IEEE double operation, rounded to nearest, in the order
 * written (internal.hpp refuses builds that would change this).  No libm
 * function is called: steps are powers of two handled through their bits.
 */

#include "internal.hpp"
#include "meter.hpp"

#include <limits>

namespace {

using kvt_internal::bits_of;
using kvt_internal::eps;
using kvt_internal::eval;
using kvt_internal::equal;
using kvt_internal::is_finite;
using kvt_internal::from_bits;
using kvt_internal::magnitude;
using kvt_internal::pow2_floor;

constexpr int max_order = KVT_DERIV_MAX_ORDER;
constexpr int max_rows = 40;   /* rows of one tableau (a restart begins a new one) */
constexpr int max_cols = 10;   /* extrapolation columns: order 2*9 in u for the central stencil */
constexpr int max_failures = 8;

/* Tuning constants, all powers of two (exact). */
const double first_step = 0x1p-4;        /* 0.0625 default first step, order 1, times the scale  */
const double first_step_higher = 0x1p-3; /* 0.125  the same for orders 2 and up (noise ~ 1/u^k)  */
constexpr int nan_skip = 6;           /* halvings skipped after a non-finite sample: 1/64         */
constexpr int restart_skip = 4;       /* halvings skipped when the quotients diverge: 1/16        */
constexpr int stall_rows = 1;         /* stop after this many rows without a better entry (central) */
constexpr int stall_rows_one_sided = 4;  /* the same, one-sided: a row costs one sample there */
const double half = 0x1p-1;           /* 0.5                                                    */
const double noise_margin = 0x1p+2;   /* 4       differences within 4 noise levels are noise      */
const double grow = 0x1p+1;           /* 2       Ridders: stop when the error grows this much     */
const double converge_central = 0x1p+1;      /* 2    a converging quotient's difference is at most   */
const double converge_one_sided = 0x1.8p+0;  /* 1.5  this times what the leading term predicts      */
const double min_central_room = 0x1p-40;     /* a central step shorter than this share of the first
                                                step turns the stencil one-sided towards the room */

/* (-1)^(k-i) * C(k, i): the weights of the k-th difference, exact. */
double weight(int k, int i)
{
    double c = 1;
    for (int j = 0; j < i; ++j)
        c = c * static_cast<double>(k - j) / static_cast<double>(j + 1);  /* exact: small integers */
    return ((k - i) & 1) ? -c : c;
}

/* 2^q for |q| <= 1000, through the bits. */
double pow2(int q)
{
    return from_bits(static_cast<std::uint64_t>(1023 + q) << 52);
}

double max2(double a, double b)
{
    return a > b ? a : b;
}

struct Solver {
    const kvt_function *f;
    double x;
    int k;
    int dir;                /* 0 central, +1 / -1 one-sided */
    double lower, upper;
    double tol_abs, tol_rel;
    int budget;
    int evals = 0;
    const kvt_internal::Line *line = nullptr;  /* the multivariate layer's hooks, or none */
    kvt_internal::Meter *meter = nullptr;      /* progress of a call of its own (no line) */

    bool have_fx = false;   /* f(x), evaluated at most once */
    double fx = 0;

    /* The stencil: sample i at x + m[i]*u, weight w[i]; D = sum w[i] f_i / den(u). */
    int m[max_order + 1];
    double w[max_order + 1];
    int order_of_eval[max_order + 1];

    void set_direction(int d)
    {
        dir = d;
        for (int i = 0; i <= k; ++i) {
            m[i] = d == 0 ? 2 * i - k : d * i;
            w[i] = weight(k, i);
        }
        /* The outermost samples first, so that a non-finite one stops the
         * level early: central -k, +k, then inwards; one-sided k, then 0.. */
        int n = 0;
        if (d == 0) {
            for (int lo = 0, hi = k; lo <= hi; ++lo, --hi) {
                order_of_eval[n++] = lo;
                if (hi != lo)
                    order_of_eval[n++] = hi;
            }
        } else {
            order_of_eval[n++] = k;
            for (int i = 0; i < k; ++i)
                order_of_eval[n++] = i;
        }
    }

    bool uses_x() const
    {
        for (int i = 0; i <= k; ++i)
            if (m[i] == 0)
                return true;
        return false;
    }

    /* Evaluations a level at a new step costs. */
    int level_cost() const
    {
        return uses_x() ? k + (have_fx ? 0 : 1) : k + 1;
    }

    /* (2u)^k central, (dir*u)^k one-sided: a power of two, exact when normal. */
    double denominator(double u) const
    {
        const double base = dir == 0 ? u + u : (dir > 0 ? u : -u);
        double d = 1;
        for (int i = 0; i < k; ++i)
            d = d * base;
        return d;
    }

    /* Every sample of the stencil at step u is a finite double inside
     * [lower, upper], different from x, at exactly the offset m*u when
     * |m*u| <= |x| (so that the quotient divides by the true distances), and
     * the denominator is a normal, finite power of two. */
    bool fits(double u) const
    {
        if (!(u >= 0x1p-1022))
            return false;
        const double den = magnitude(denominator(u));
        if (!(den >= 0x1p-1022) || !is_finite(den))
            return false;
        for (int i = 0; i <= k; ++i) {
            if (m[i] == 0)
                continue;
            const double mu = static_cast<double>(m[i]) * u;
            const double t = x + mu;
            if (!is_finite(t) || t < lower || t > upper || equal(t, x))
                return false;
            if (magnitude(mu) <= magnitude(x) && !equal(t - x, mu))
                return false;
            if (line && line->fits && !line->fits(line->ctx, mu))
                return false;
        }
        return true;
    }

    /* The longest step u0 * 2^-n, n < 64, at which the stencil fits; 0 if none. */
    double fitted(double u0) const
    {
        double u = u0;
        for (int i = 0; i < 64 && u > 0; ++i, u = u * half)
            if (fits(u))
                return u;
        return 0;
    }

    double sample(double t)
    {
        ++evals;
        if (meter && !meter->may(1))
            return std::numeric_limits<double>::quiet_NaN();
        const double v = eval(f, t);
        if (meter)
            meter->stage(1);
        return v;
    }

    /* One difference quotient.  Returns false at the first non-finite sample
     * (after both outer samples, for a central stencil, so that the side can
     * be told); neg_ok / pos_ok report the outer samples' finiteness. */
    bool level(double u, double *D, double *N, double *S_outer, bool *neg_ok, bool *pos_ok)
    {
        double fv[max_order + 1];
        *neg_ok = *pos_ok = false;
        if (line && line->prefetch) {
            double ts[max_order + 1];
            int count = 0;
            for (int n = 0; n <= k; ++n) {
                const int i = order_of_eval[n];
                if (m[i] != 0)
                    ts[count++] = x + static_cast<double>(m[i]) * u;
                else if (!have_fx)
                    ts[count++] = x;
            }
            line->prefetch(line->ctx, ts, count);
        }
        for (int n = 0; n <= k; ++n) {
            const int i = order_of_eval[n];
            double v;
            if (m[i] == 0) {
                if (!have_fx) {
                    fx = sample(x);
                    have_fx = true;
                }
                v = fx;
            } else {
                v = sample(x + static_cast<double>(m[i]) * u);
            }
            fv[i] = v;
            if (dir == 0 && n < 2) {
                (i == 0 ? *neg_ok : *pos_ok) = is_finite(v);
                if (n == 1 && !(*neg_ok && *pos_ok))
                    return false;
            } else if (!is_finite(v)) {
                if (n == 0)
                    *pos_ok = false;
                return false;
            } else if (n == 0) {
                *pos_ok = true;
            }
        }
        double s = 0, a = 0;
        for (int i = 0; i <= k; ++i) {
            s = s + w[i] * fv[i];
            a = a + magnitude(w[i]) * magnitude(fv[i]);
        }
        const double den = denominator(u);
        *D = s / den;
        *N = (a * eps) / magnitude(den);
        *S_outer = fv[0] + fv[k];
        return is_finite(*D) && is_finite(*N);
    }

    int run(double u0, double *result, double *abserr);

    /* From u0 2^-q on, the first step at which the stencil fits, within 32
     * halvings: *q and *u advance to it; false when none does. */
    bool next_fit(double u0, int *q, double *u) const;
};

/* Kink test for an odd-order central stencil.  S(v) = f(x+v) + f(x-v) at
 * the outermost offsets of the last rows: for smooth f, S(v) - 2f(x) is
 * even in v, so the linear coefficient J of the quadratic through three
 * (v, S) pairs vanishes like v^3; across a kink it is the jump in slope at
 * every v.  Returns half the jump (divided by v^(k-1) for order k) when J
 * from the three shortest offsets has not shrunk to half of J from the
 * three before and stands above its rounding; else 0. */
double linear_coefficient(const double v[3], const double S[3])
{
    const double d01 = (S[1] - S[0]) / (v[1] - v[0]);
    const double d12 = (S[2] - S[1]) / (v[2] - v[1]);
    const double d012 = (d12 - d01) / (v[2] - v[0]);
    return d01 - d012 * (v[0] + v[1]);
}

double kink_term(const double v[4], const double S[4], int k)
{
    /* v[0] longest ... v[3] shortest. */
    const double j_long = linear_coefficient(v, S);
    const double j_short = linear_coefficient(v + 1, S + 1);
    const double m_short = magnitude(j_short);
    const double tiny = (((magnitude(S[1]) + magnitude(S[3])) * 0x1p+6) * eps) / (v[2] - v[3]);
    if (!(m_short > magnitude(j_long) * half) || !(m_short > tiny))
        return 0;
    double t = m_short * half;
    for (int i = 1; i < k; ++i)
        t = t / v[3];
    return t;
}

/* The extrapolation tableau, in Neville's form: row r holds the quotient at
 * step h_r and its extrapolations in h^p; only the last row is kept,
 * with each row's best entry.  Rows can be dropped from the front, which
 * rebuilds the rest from the stored quotients. */
struct Tableau {
    int p;  /* 2: expansion in u^2 (central), 1: in u (one-sided) */
    int rows = 0;
    int first = 0;  /* rows live at first .. first + rows - 1 of the storage */
    double h_[max_rows];
    int expo_[max_rows];  /* the exponent of each step, a normal power of two */
    double D_[max_rows], N_[max_rows], outer_[max_rows];
    double row_best_[max_rows], row_err_[max_rows];

    double &h(int r) { return h_[first + r]; }
    double &D(int r) { return D_[first + r]; }
    double &N(int r) { return N_[first + r]; }
    double &outer(int r) { return outer_[first + r]; }
    double &row_best(int r) { return row_best_[first + r]; }
    double &row_err(int r) { return row_err_[first + r]; }
    double h(int r) const { return h_[first + r]; }
    bool full() const { return first + rows == max_rows; }
    void clear()
    {
        first = 0;
        rows = 0;
    }
    /* The row being formed and the last one, in two buffers whose roles
     * swap (no copying). */
    double buf_a[max_cols], buf_b[max_cols], nbuf_a[max_cols], nbuf_b[max_cols];
    double *cur = buf_a, *prev = buf_b, *ncur = nbuf_a, *nprev = nbuf_b;
    double top_change = 0;  /* |last row's top entry - the row before's| */
    double top_noise = 0;   /* the rounding carried into the last row's top entry */

    static int top_of(int r) { return r < max_cols - 1 ? r : max_cols - 1; }

    /* (h_a / h_b)^p for a <= b: a power of two, formed from the steps'
     * exponents (the steps of one tableau span far less than 2^500). */
    double ratio(int a, int b) const
    {
        return pow2(p * (expo_[first + a] - expo_[first + b]));
    }

    void compute_last()
    {
        const int r = rows - 1, top = top_of(r);
        cur[0] = D(r);
        ncur[0] = N(r);
        row_err(r) = std::numeric_limits<double>::infinity();
        row_best(r) = D(r);
        for (int j = 1; j <= top; ++j) {
            /* T[r][j] = T[r][j-1] + (T[r][j-1] - T[r-1][j-1]) / ((h_{r-j}/h_r)^p - 1):
             * the steps are powers of two, so the divisor is exact. */
            const double den = ratio(r - j, r) - 1.0;
            cur[j] = cur[j - 1] + (cur[j - 1] - prev[j - 1]) / den;
            ncur[j] = ncur[j - 1] + (ncur[j - 1] + nprev[j - 1]) / den;
            const double err =
                max2(magnitude(cur[j] - cur[j - 1]), magnitude(cur[j] - prev[j - 1])) + ncur[j];
            if (is_finite(cur[j]) && err < row_err(r)) {  /* NaN or +inf never wins */
                row_best(r) = cur[j];
                row_err(r) = err;
            }
        }
        top_change = r >= 1 ? magnitude(cur[top] - prev[top_of(r - 1)]) : 0;
        top_noise = ncur[top];
        double *t = prev;
        prev = cur;
        cur = t;
        t = nprev;
        nprev = ncur;
        ncur = t;
    }

    void push(double d, double n, double step, double sum)
    {
        D(rows) = d;
        N(rows) = n;
        h(rows) = step;
        expo_[first + rows] = static_cast<int>((bits_of(step) >> 52) & 0x7ff) - 1023;
        outer(rows) = sum;
        ++rows;
        compute_last();
    }

    /* Rebuilds the tableau from the stored quotients of rows 1 .. rows-1. */
    void drop_first()
    {
        const int kept = rows - 1;
        ++first;
        rows = 0;
        for (int i = 0; i < kept; ++i) {
            ++rows;
            compute_last();
        }
    }

    /* The ratio of successive quotient differences that the leading term of
     * the expansion predicts for the last three rows. */
    double predicted_ratio() const
    {
        const int r = rows - 1;
        const double r1 = ratio(r - 1, r), r2 = ratio(r - 2, r);
        return (r1 - 1.0) / (r2 - r1);
    }
};

/* The q-th step from u0 (a power of two): u0 * 2^-q, exact; 0 once it
 * would underflow. */
double unit_step(double u0, int q)
{
    double u = u0;
    for (int i = 0; i < q && u > 0; i += 64)
        u = u * pow2(-(q - i < 64 ? q - i : 64));
    return u;
}

bool Solver::next_fit(double u0, int *q, double *u) const
{
    for (int tries = 0; tries < 32; ++tries) {
        *u = unit_step(u0, *q);
        if (!(*u > 0))
            return false;
        if (fits(*u))
            return true;
        ++*q;
    }
    return false;
}

int Solver::run(double u0, double *result, double *abserr)
{
    Tableau T;
    T.p = dir == 0 ? 2 : 1;
    const double widen = dir == 0 ? converge_central : converge_one_sided;

    double delta_prev = 0;
    bool have_delta = false;
    int streak = 0;  /* consecutive rows whose quotient difference shrank as predicted */
    double best = 0, best_err = 0, fallback = 0;
    bool have_best = false, established = false, any_row = false;
    int best_row = 0, failures = 0, neg_good = 0, pos_good = 0;
    int quiet = 0;  /* consecutive rows whose top entry moved by no more than its rounding */
    int q = 0;

    for (;;) {
        /* The next step of the sequence at which the stencil fits. */
        double u = 0;
        const bool fit = next_fit(u0, &q, &u);
        if (!fit || T.full() || evals + level_cost() > budget)
            break;
        double D, N, S;
        bool neg_ok, pos_ok;
        if (!level(u, &D, &N, &S, &neg_ok, &pos_ok)) {
            if (any_row)
                break;
            if (uses_x() && have_fx && !is_finite(fx))
                break;  /* f(x) itself is not finite: no level can be formed */
            ++failures;
            neg_good += neg_ok;
            pos_good += pos_ok;
            if (dir == 0 && failures >= 3 && (neg_good == 0) != (pos_good == 0) &&
                (neg_good == failures || pos_good == failures)) {
                /* One side finite every time, the other never: go one-sided. */
                set_direction(pos_good == failures ? 1 : -1);
                return run(u0, result, abserr);
            }
            if (failures >= max_failures)
                break;
            q += nan_skip;
            continue;
        }
        any_row = true;
        const double D_before = T.rows ? T.D(T.rows - 1) : 0;
        const double N_before = T.rows ? T.N(T.rows - 1) : 0;
        T.push(D, N, u, S);
        const double top_entry = T.prev[Tableau::top_of(T.rows - 1)];  /* the row just formed */
        fallback = is_finite(top_entry) ? top_entry : D;

        /* Convergence is established when the quotients' differences shrink
         * with one sign, as the expansion's leading term predicts, for two
         * rows running, or sink into rounding noise.  A difference that
         * grows restarts at a much shorter step; one that shrinks too
         * slowly drops the oldest row. */
        if (T.rows >= 2) {
            const double delta = D - D_before;
            const bool noise = magnitude(delta) <= noise_margin * (N + N_before);
            const bool converging =
                have_delta && T.rows >= 3 && ((delta > 0) == (delta_prev > 0)) &&
                magnitude(delta) <= (widen * T.predicted_ratio()) * magnitude(delta_prev);
            if (!established) {
                if (noise || (converging && streak >= 1)) {
                    established = true;
                    for (int i = 1; i < T.rows - 1; ++i)
                        if (!have_best || T.row_err(i) < best_err) {
                            best = T.row_best(i);
                            best_err = T.row_err(i);
                            best_row = i;
                            have_best = true;
                        }
                } else if (have_delta && !converging) {
                    if (magnitude(delta) >= magnitude(delta_prev)) {
                        T.clear();
                        have_delta = false;
                        streak = 0;
                        q += restart_skip;
                        continue;
                    }
                    T.drop_first();
                }
                streak = converging ? streak + 1 : 0;
            }
            delta_prev = delta;
            have_delta = true;
        }

        const int r = T.rows - 1;
        if (established && r >= 1 && (!have_best || T.row_err(r) < best_err)) {
            best = T.row_best(r);
            best_err = T.row_err(r);
            best_row = r;
            have_best = true;
        }
        if (established && have_best) {
            if (best_err <= max2(tol_abs, tol_rel * magnitude(best)))
                break;
            /* The extrapolated value has stopped moving: two rows running
             * changed the top entry by no more than its rounding (a
             * polynomial extrapolated exactly, or samples whose size
             * shrinks with the step, as at a minimum of f).  Shorter steps
             * cannot do better. */
            quiet = T.top_change <= T.top_noise ? quiet + 1 : 0;
            if (quiet >= 2 && !(dir == 0 && (k & 1) && T.rows < 4))
                break;
            /* An odd central stencil goes on to the four rows its kink test needs. */
            const bool kink_rows_pending = dir == 0 && (k & 1) && T.rows < 4;
            if (!kink_rows_pending && r > best_row && T.top_change >= grow * best_err)
                break;
            if (!kink_rows_pending && r - best_row >= (dir == 0 ? stall_rows : stall_rows_one_sided))
                break;
        }
        ++q;
    }

    if (!any_row) {
        *result = std::numeric_limits<double>::quiet_NaN();
        *abserr = std::numeric_limits<double>::quiet_NaN();
        return KVT_DERIV_EDOMAIN;
    }
    if (!have_best) {
        *result = fallback;
        *abserr = std::numeric_limits<double>::infinity();
        return KVT_DERIV_ETOL;
    }

    double err = best_err;
    const int rows = T.rows;
    if (dir == 0 && (k & 1) && rows >= 4) {
        double v[4], S[4];
        for (int i = 0; i < 4; ++i) {
            v[i] = static_cast<double>(k) * T.h(rows - 4 + i);
            S[i] = T.outer(rows - 4 + i);
        }
        err = err + kink_term(v, S, k);
    }
    *result = best;
    *abserr = err;
    return err <= max2(tol_abs, tol_rel * magnitude(best)) || (!(tol_abs > 0) && !(tol_rel > 0))
               ? KVT_DERIV_OK
               : KVT_DERIV_ETOL;
}

int default_budget(int order, int direction)
{
    /* Twenty levels of new samples, plus f(x). */
    const int per_level = (direction == 0 && (order & 1)) ? order + 1 : order;
    return 20 * per_level + 1;
}

void fill_nan(double *result, double *abserr)
{
    if (result)
        *result = std::numeric_limits<double>::quiet_NaN();
    if (abserr)
        *abserr = std::numeric_limits<double>::quiet_NaN();
}

/* The search's starting state, shared by the search itself and by
 * planned_abscissae: the stencil, the budget, the first unit step u0, and
 * the central stencil turned one-sided where the bounds leave no room.
 * False when the budget cannot pay for one stencil. */
bool setup(Solver &s, double x, const kvt_deriv_options &o, const kvt_internal::Line *line, double *u0_out)
{
    s.line = line;
    s.x = x;
    s.k = o.order;
    s.lower = o.lower;
    s.upper = o.upper;
    s.tol_abs = o.abs_tol;
    s.tol_rel = o.rel_tol;
    s.budget = o.max_evaluations ? o.max_evaluations : default_budget(o.order, o.direction);
    s.set_direction(o.direction);
    const int smallest = s.level_cost();
    if (s.budget < smallest)
        return false;

    /* The first unit step: the caller's outermost offset over the order,
     * or a share of the scale, rounded down to a power of two. */
    const double mx = magnitude(x);
    const double scale = o.scale > 0 ? o.scale : (mx > 1.0 ? mx : 1.0);
    double u0 = o.step > 0 ? pow2_floor(o.step / static_cast<double>(o.order))
                           : pow2_floor(scale * (o.order == 1 ? first_step : first_step_higher));
    if (!(u0 > 0))
        u0 = 0x1p-1022;

    if (o.direction == 0) {
        /* A central stencil needs room on both sides; where the bounds
         * leave it almost none, sample on the roomier side instead. */
        const double uc = s.fitted(u0);
        if (!(uc >= u0 * min_central_room)) {
            s.set_direction(1);
            const double uu = s.fitted(u0);
            s.set_direction(-1);
            const double ud = s.fitted(u0);
            s.set_direction(uu >= ud ? 1 : -1);
        }
    }
    *u0_out = u0;
    return true;
}

} // namespace

namespace kvt_internal {

/* Every comparison is written so that a NaN fails it. */
int invalid_argument(double x, const kvt_deriv_options &o)
{
    if (!(o.order >= 1 && o.order <= max_order))
        return KVT_DERIV_ARG_ORDER;
    if (!(o.direction >= -1 && o.direction <= 1))
        return KVT_DERIV_ARG_DIRECTION;
    if (!(o.step >= 0 && is_finite(o.step)))
        return KVT_DERIV_ARG_STEP;
    if (!(o.scale >= 0 && is_finite(o.scale)))
        return KVT_DERIV_ARG_SCALE;
    if (!(o.lower < o.upper))
        return KVT_DERIV_ARG_BOUNDS;
    if (!(is_finite(x) && x >= o.lower && x <= o.upper))
        return KVT_DERIV_ARG_X;
    if (!(o.rel_tol >= 0 && o.abs_tol >= 0))
        return KVT_DERIV_ARG_TOLERANCE;
    if (!(o.max_evaluations >= 0))
        return KVT_DERIV_ARG_BUDGET;
    if (!(o.noise_abs >= 0 && is_finite(o.noise_abs) && o.noise_rel >= 0 && o.noise_rel < 1))
        return KVT_DERIV_ARG_NOISE;
    return KVT_DERIV_ARG_NONE;
}

int adaptive(const kvt_function *f, double x, const kvt_deriv_options *options, const Line *line,
             double *result, double *abserr)
{
    const kvt_deriv_options &o = *options;

    int bad = !f || !f->function ? KVT_DERIV_ARG_FUNCTION
              : !result || !abserr ? KVT_DERIV_ARG_OUTPUT
                                   : invalid_argument(x, o);
    Solver s;
    s.f = f;
    double u0 = 0;
    if (bad == KVT_DERIV_ARG_NONE && !setup(s, x, o, line, &u0))
        bad = KVT_DERIV_ARG_BUDGET;
    if (bad != KVT_DERIV_ARG_NONE) {
        fill_nan(result, abserr);
        if (!line) /* a layer that drives lines reports for itself */
            report_invalid(o, bad, 0);
        return KVT_DERIV_EINVAL;
    }

    /* A call of its own reports progress after each evaluation (a layer
     * that drives lines meters its own evaluations); a search that had an
     * evaluation refused returns NaN. */
    Meter meter;
    if (!line) {
        meter.start(o, s.budget, 1);
        s.meter = &meter;
    }
    double r, e;
    int status = s.run(u0, &r, &e);
    if (meter.refused())
        r = e = std::numeric_limits<double>::quiet_NaN();
    meter.entry();
    status = meter.status(status);
    *result = r;
    *abserr = e;
    if (!line)
        report_done(o, status, meter.p.done, 0.0, 0.0);
    return status;
}

int planned_abscissae(double x, const kvt_deriv_options *options, const Line *line, int levels, double *t,
                      int capacity)
{
    Solver s;
    s.f = nullptr;
    double u0;
    if (!setup(s, x, *options, line, &u0))
        return 0;
    /* The levels run() forms while no sample is non-finite and the
     * quotients converge: the next fitting step of u0 2^-q each time, in
     * the order a level evaluates, x itself once, within the budget. */
    int count = 0, evals = 0, q = 0;
    bool have_x = false;
    for (int level = 0; level < levels; ++level) {
        double u = 0;
        const bool fit = s.next_fit(u0, &q, &u);
        const int cost = s.uses_x() && !have_x ? s.k + 1 : (s.uses_x() ? s.k : s.k + 1);
        if (!fit || evals + cost > s.budget || count + cost > capacity)
            break;
        for (int n = 0; n <= s.k; ++n) {
            const int i = s.order_of_eval[n];
            if (s.m[i] == 0) {
                if (!have_x)
                    t[count++] = x;
                have_x = true;
            } else {
                t[count++] = x + static_cast<double>(s.m[i]) * u;
            }
        }
        evals += cost;
        ++q;
    }
    return count;
}

} // namespace kvt_internal

extern "C" {

int kvt_deriv_default_evaluations(int order, int direction)
{
    if (order < 1 || order > max_order || direction < -1 || direction > 1)
        return 0;
    return default_budget(order, direction);
}

int kvt_deriv_adaptive(const kvt_function *f, double x, const kvt_deriv_options *options,
                       double *result, double *abserr)
{
    const kvt_deriv_options o = kvt_internal::resolve_options(options);
    return kvt_internal::adaptive(f, x, &o, nullptr, result, abserr);
}

const char *kvt_deriv_strerror(int status)
{
    switch (status) {
    case KVT_DERIV_OK: return "success";
    case KVT_DERIV_EINVAL: return "invalid argument: nothing was evaluated";
    case KVT_DERIV_ETOL: return "tolerance not reached within the evaluation budget";
    case KVT_DERIV_EDOMAIN: return "no finite samples of the function around x";
    case KVT_DERIV_ESTOPPED: return "stopped by the progress callback: finished entries kept";
    default: return "unknown status";
    }
}

} /* extern "C" */
