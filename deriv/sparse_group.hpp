// SPDX-License-Identifier: MIT
/*
 * sparse_group.hpp - the sparse layer's colourings (sparse_group.cpp):
 * what the Jacobian and Hessian entry points ask of them.  Internal.  Indices live in double arrays (exact
 * below 2^53), as everywhere in the work array.
 */
#ifndef KVT_DERIV_SPARSE_GROUP_HPP
#define KVT_DERIV_SPARSE_GROUP_HPP

#include "internal.hpp"

namespace kvt_internal {

/* options->coloring and coloring_effort are in range. */
inline bool coloring_valid(const kvt_deriv_options &o)
{
    return o.coloring >= KVT_DERIV_COLORING_BEST && o.coloring <= KVT_DERIV_COLORING_SATURATION &&
           o.coloring_effort >= 0;
}

/* The column grouping of a valid pattern by the chosen ordering
 * (KVT_DERIV_COLORING_), then up to `effort` iterations of tabu search for
 * fewer groups; group[j] in 0 .. groups-1, every group used.  work holds
 * group_work_size(n, m, row_start) doubles.  Returns groups. */
std::size_t group_columns_by(std::size_t n, std::size_t m, const std::size_t *row_start, const std::size_t *columns,
                             int coloring, int effort, double *group, double *work);

/* The same for a pattern built in the work array (indices as doubles);
 * work holds 17n + nnz + 3 doubles. */
std::size_t group_columns_built(std::size_t n, std::size_t m, const double *row_start, const double *columns,
                                int coloring, int effort, double *group, double *work);

/* The star (acyclic false) or acyclic colouring of the adjacency graph of a
 * symmetric pattern built in the work array (rows sorted, the diagonal
 * listed, indices as doubles) by the chosen ordering (see sparse_group.cpp):
 * color[j] in 0 .. colours-1; returns colours.  work holds
 * symmetric_colour_work_size(n, nnz) doubles, nnz = sstart[n]. */
std::size_t symmetric_colour_work_size(std::size_t n, std::size_t nnz);
std::size_t colour_symmetric(std::size_t n, const double *sstart, const double *scols, bool acyclic, int coloring,
                             double *color, double *work);

/* One walk of a pattern, checking it as pattern_valid does and, when group
 * is not null, a given grouping as grouping_valid does (group range first,
 * then the rows; the rows' conflicts are read only while the pattern is
 * valid so far).  *pattern_ok / *grouping_ok with their faults as those
 * functions give them; stamp holds groups doubles (read only with a group). */
void pattern_and_grouping_valid(std::size_t n, std::size_t m, const std::size_t *row_start,
                                const std::size_t *columns, const std::size_t *group, std::size_t groups,
                                double *stamp, bool *pattern_ok, std::size_t *pattern_fault, bool *grouping_ok,
                                std::size_t *grouping_fault);

} // namespace kvt_internal

#endif /* KVT_DERIV_SPARSE_GROUP_HPP */
