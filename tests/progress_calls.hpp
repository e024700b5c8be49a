// SPDX-License-Identifier: MIT
// The multivariate and sparse entry points behind one call, on a recording
// f: R^n -> R^m with a tridiagonal coupling (its Jacobian for m = n, its
// Hessian for m = 1), for the progress, journal and MPI tests.
#ifndef KVT_TESTS_PROGRESS_CALLS_HPP
#define KVT_TESTS_PROGRESS_CALLS_HPP

#include <cmath>
#include <string>
#include <vector>

#include "kvt_deriv.h"

namespace kvt_test {

// m = 1: sum_j sin(x_j) x_{j+1} + x_j^3 / 4;  m = n: f_i = sin(x_i) x_{i+1} + cos(x_{i-1}) + x_i^2 / 2.
inline void field_value(const double *x, double *fx, std::size_t n, std::size_t m)
{
    if (m == 1) {
        double s = 0;
        for (std::size_t j = 0; j < n; ++j)
            s += std::sin(x[j]) * (j + 1 < n ? x[j + 1] : 1.0) + 0.25 * (x[j] * x[j] * x[j]);
        fx[0] = s;
        return;
    }
    for (std::size_t i = 0; i < m; ++i)
        fx[i] = std::sin(x[i]) * (i + 1 < n ? x[i + 1] : 1.0) + std::cos(i > 0 ? x[i - 1] : 0.0) +
                0.5 * (x[i] * x[i]);
}

// Records every point it is asked for, in order; point by point or batched.
struct Field {
    std::size_t n, m;
    bool batch;
    std::vector<std::vector<double>> points;
    std::size_t calls = 0;  // calls of the function or batch

    Field(std::size_t n_, std::size_t m_, bool batch_) : n(n_), m(m_), batch(batch_) {}

    static void one(const double *x, double *fx, void *params)
    {
        Field *self = static_cast<Field *>(params);
        ++self->calls;
        self->points.emplace_back(x, x + self->n);
        field_value(x, fx, self->n, self->m);
    }
    static void many(std::size_t count, const double *x, double *fx, void *params)
    {
        Field *self = static_cast<Field *>(params);
        ++self->calls;
        for (std::size_t p = 0; p < count; ++p) {
            self->points.emplace_back(x + p * self->n, x + (p + 1) * self->n);
            field_value(x + p * self->n, fx + p * self->m, self->n, self->m);
        }
    }
    kvt_multifunction record()
    {
        kvt_multifunction f{};
        f.function = batch ? nullptr : &Field::one;
        f.batch = batch ? &Field::many : nullptr;
        f.n = n;
        f.m = m;
        f.params = this;
        return f;
    }
};

enum Call { JACOBIAN, GRADIENT, HESSIAN, DIAGONAL, DIRECTIONAL, SPARSE_JACOBIAN, SPARSE_HESSIAN };

inline const char *call_name(Call c)
{
    static const char *names[] = {"jacobian", "gradient", "hessian", "diagonal", "directional", "sparse_jacobian",
                                  "sparse_hessian"};
    return names[c];
}

// m of the f a call takes, for n variables.
inline std::size_t values_of(Call c, std::size_t n)
{
    return c == JACOBIAN || c == DIRECTIONAL || c == SPARSE_JACOBIAN ? n : 1;
}

struct Result {
    int status;
    std::vector<double> value, error;
};

// The tridiagonal pattern of n x n.
struct Tridiagonal {
    std::vector<std::size_t> row_start{0}, columns;
    explicit Tridiagonal(std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i ? i - 1 : 0; j <= i + 1 && j < n; ++j)
                columns.push_back(j);
            row_start.push_back(columns.size());
        }
    }
};

inline Result run_call(Call c, const kvt_multifunction &f, const double *x, const kvt_deriv_options &o)
{
    const std::size_t n = f.n, m = f.m;
    const Tridiagonal p(n);
    std::vector<double> v(n, 1.0);
    for (std::size_t j = 0; j < n; ++j)
        v[j] = 1.0 / static_cast<double>(j + 1);
    std::size_t size = 0, work = 0;
    switch (c) {
    case JACOBIAN: size = m * n; work = kvt_deriv_jacobian_work_size(&f, &o); break;
    case GRADIENT: size = n; work = kvt_deriv_gradient_work_size(&f, &o); break;
    case HESSIAN: size = n * n; work = kvt_deriv_hessian_work_size(&f, &o); break;
    case DIAGONAL: size = n; work = kvt_deriv_hessian_diagonal_work_size(&f, &o); break;
    case DIRECTIONAL: size = m; work = kvt_deriv_directional_work_size(&f, &o); break;
    case SPARSE_JACOBIAN:
        size = p.columns.size();
        work = kvt_deriv_sparse_jacobian_work_size(&f, p.row_start.data(), p.columns.data(), &o);
        break;
    case SPARSE_HESSIAN:
        size = p.columns.size();
        work = kvt_deriv_sparse_hessian_work_size(&f, p.row_start.data(), p.columns.data(), &o);
        break;
    }
    Result r{0, std::vector<double>(size), std::vector<double>(size)};
    std::vector<double> w(work + 1);
    double *a = r.value.data(), *e = r.error.data();
    switch (c) {
    case JACOBIAN: r.status = kvt_deriv_jacobian(&f, x, &o, a, e, w.data(), w.size()); break;
    case GRADIENT: r.status = kvt_deriv_gradient(&f, x, &o, a, e, w.data(), w.size()); break;
    case HESSIAN: r.status = kvt_deriv_hessian(&f, x, &o, a, e, w.data(), w.size()); break;
    case DIAGONAL: r.status = kvt_deriv_hessian_diagonal(&f, x, &o, a, e, w.data(), w.size()); break;
    case DIRECTIONAL: r.status = kvt_deriv_directional(&f, x, v.data(), &o, a, e, w.data(), w.size()); break;
    case SPARSE_JACOBIAN:
        r.status = kvt_deriv_sparse_jacobian(&f, x, &o, p.row_start.data(), p.columns.data(), a, e, w.data(),
                                             w.size());
        break;
    case SPARSE_HESSIAN:
        r.status = kvt_deriv_sparse_hessian(&f, x, &o, p.row_start.data(), p.columns.data(), a, e, w.data(),
                                            w.size());
        break;
    }
    return r;
}

// The entries of a result: a Hessian's upper triangle (its lower one is the
// same bits), every value otherwise.
inline std::vector<std::size_t> entries_of(Call c, std::size_t n, std::size_t size)
{
    std::vector<std::size_t> k;
    for (std::size_t i = 0; i < size; ++i)
        if (c != HESSIAN || i % n >= i / n)
            k.push_back(i);
    return k;
}

// A point near which every call is well defined.
inline std::vector<double> field_point(std::size_t n)
{
    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j)
        x[j] = 0.25 + 0.125 * static_cast<double>(j);
    return x;
}

} // namespace kvt_test

#endif
