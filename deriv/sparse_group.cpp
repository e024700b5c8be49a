/*
 * sparse.cpp - the column grouping of a sparse Jacobian (Curtis, Powell and
 * Reid): columns that share no row go into one group, so that one
 * difference of f per group gives every column's entries.
 *
 * Method: the pattern (compressed sparse rows) is checked, transposed to
 * compressed columns in the work array, each column's degree (the number of
 * other columns it shares a row with) bounded by the sum of its rows'
 * lengths less one, the columns ordered by that bound, largest first, with
 * a counting sort (ties by index), and each given the smallest group none
 * of its neighbours has.  Indices
 * are kept in the work array as doubles (exact below 2^53).  Time
 * O(sum over rows of their length squared), work 6n + nnz + 2 doubles.
 */

#include "internal.hpp"

namespace {

constexpr std::size_t size_max = static_cast<std::size_t>(-1);

std::size_t at(const double *a, std::size_t i) { return static_cast<std::size_t>(a[i]); }

} // namespace

namespace kvt_internal {

bool pattern_valid(std::size_t n, std::size_t m, const std::size_t *row_start, const std::size_t *columns)
{
    if (!row_start || row_start[0] != 0)
        return false;
    for (std::size_t i = 0; i < m; ++i) {
        if (row_start[i + 1] < row_start[i])
            return false;
        if (row_start[i + 1] > row_start[i] && !columns)
            return false;
        for (std::size_t k = row_start[i]; k < row_start[i + 1]; ++k) {
            if (columns[k] >= n)
                return false;
            if (k > row_start[i] && columns[k] <= columns[k - 1])
                return false;
        }
    }
    return true;
}

std::size_t group_work_size(std::size_t n, std::size_t m, const std::size_t *row_start)
{
    if (!row_start || n == 0 || m == 0 || n > size_max / 8)
        return 0;
    const std::size_t nnz = row_start[m];
    if (nnz > size_max - 6 * n - 2)
        return size_max;
    return 6 * n + nnz + 2;
}

bool grouping_valid(std::size_t n, std::size_t m, const std::size_t *row_start, const std::size_t *columns,
                    const double *group, std::size_t groups, double *stamp /* groups doubles */)
{
    if (!group || groups == 0 || groups > n)
        return false;
    for (std::size_t j = 0; j < n; ++j)
        if (!(group[j] >= 0) || !(group[j] < static_cast<double>(groups)))
            return false;
    for (std::size_t g = 0; g < groups; ++g)
        stamp[g] = -1;
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = row_start[i]; k < row_start[i + 1]; ++k) {
            const std::size_t g = at(group, columns[k]);
            if (equal(stamp[g], static_cast<double>(i)))
                return false;  /* two columns of one group in row i */
            stamp[g] = static_cast<double>(i);
        }
    return true;
}

std::size_t group_columns(std::size_t n, std::size_t m, const std::size_t *row_start, const std::size_t *columns,
                          double *group, double *work)
{
    const std::size_t nnz = row_start[m];
    double *col_start = work;            /* n + 1 */
    double *col_rows = col_start + n + 1; /* nnz */
    double *degree = col_rows + nnz;      /* n */
    double *order = degree + n;           /* n */
    double *bucket = order + n;           /* n + 1 */
    double *stamp = bucket + n + 1;       /* n */
    double *forbid = stamp + n;           /* n, sized for up to n groups */

    /* Compressed columns. */
    for (std::size_t j = 0; j <= n; ++j)
        col_start[j] = 0;
    for (std::size_t k = 0; k < nnz; ++k)
        col_start[columns[k] + 1] = col_start[columns[k] + 1] + 1;
    for (std::size_t j = 0; j < n; ++j)
        col_start[j + 1] = col_start[j + 1] + col_start[j];
    for (std::size_t j = 0; j < n; ++j)
        stamp[j] = col_start[j];  /* next free slot of column j */
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = row_start[i]; k < row_start[i + 1]; ++k) {
            const std::size_t j = columns[k];
            col_rows[at(stamp, j)] = static_cast<double>(i);
            stamp[j] = stamp[j] + 1;
        }

    /* Degrees, bounded: the sum over the column's rows of their length - 1
     * (the distinct neighbours, less the ones counted twice), in O(nnz).
     * Capped at n - 1 for the sort's keys. */
    for (std::size_t j = 0; j < n; ++j)
        degree[j] = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const double others = static_cast<double>(row_start[i + 1] - row_start[i]) - 1;
        for (std::size_t k = row_start[i]; k < row_start[i + 1]; ++k)
            degree[columns[k]] = degree[columns[k]] + others;
    }
    for (std::size_t j = 0; j < n; ++j)
        if (degree[j] > static_cast<double>(n - 1))
            degree[j] = static_cast<double>(n - 1);

    /* Largest degree first: a counting sort by n - 1 - degree (stable). */
    for (std::size_t d = 0; d <= n; ++d)
        bucket[d] = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t key = n - 1 - at(degree, j);
        bucket[key + 1] = bucket[key + 1] + 1;
    }
    for (std::size_t d = 0; d < n; ++d)
        bucket[d + 1] = bucket[d + 1] + bucket[d];
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t key = n - 1 - at(degree, j);
        order[at(bucket, key)] = static_cast<double>(j);
        bucket[key] = bucket[key] + 1;
    }

    /* Greedy colouring: the smallest group no neighbour has. */
    for (std::size_t j = 0; j < n; ++j)
        group[j] = -1;
    for (std::size_t g = 0; g < n; ++g)
        forbid[g] = -1;
    std::size_t groups = 0;
    for (std::size_t q = 0; q < n; ++q) {
        const std::size_t j = at(order, q);
        for (std::size_t p = at(col_start, j); p < at(col_start, j + 1); ++p) {
            const std::size_t i = at(col_rows, p);
            for (std::size_t k = row_start[i]; k < row_start[i + 1]; ++k) {
                const std::size_t c = columns[k];
                if (group[c] >= 0)
                    forbid[at(group, c)] = static_cast<double>(j);
            }
        }
        std::size_t g = 0;
        while (equal(forbid[g], static_cast<double>(j)))
            ++g;
        group[j] = static_cast<double>(g);
        if (g + 1 > groups)
            groups = g + 1;
    }
    return groups;
}

} // namespace kvt_internal

extern "C" {

std::size_t kvt_deriv_sparse_group_work_size(std::size_t n, std::size_t m, const std::size_t *row_start)
{
    const std::size_t w = kvt_internal::group_work_size(n, m, row_start);
    return w == 0 || w == size_max || w > size_max - n ? (w == 0 ? 0 : size_max) : w + n;
}

int kvt_deriv_sparse_group(std::size_t n, std::size_t m, const std::size_t *row_start, const std::size_t *columns,
                           std::size_t *group, std::size_t *groups, double *work, std::size_t work_size)
{
    const std::size_t need = kvt_deriv_sparse_group_work_size(n, m, row_start);
    const bool ok = need && need != size_max && work && work_size >= need && group && groups &&
                    kvt_internal::pattern_valid(n, m, row_start, columns);
    if (!ok) {
        if (groups)
            *groups = 0;
        return KVT_DERIV_EINVAL;
    }
    double *gd = work + (need - n);
    *groups = kvt_internal::group_columns(n, m, row_start, columns, gd, work);
    for (std::size_t j = 0; j < n; ++j)
        group[j] = static_cast<std::size_t>(gd[j]);
    return KVT_DERIV_OK;
}

} /* extern "C" */
