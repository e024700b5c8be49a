// SPDX-License-Identifier: MIT
// The accuracy report: docs/accuracy.md's tables and the data of its plots,
// written by scripts/accuracy.sh.  Each family's measurements live beside
// each other in their own generator (support.hpp lists them); this runs them
// all.
//
//   kvt_accuracy OUTDIR   writes OUTDIR/tables.md (fixed rules and adaptive
//                         method), fixed-rules.md, error-vs-step.dat,
//                         error-vs-step.steps.gp, error-vs-step.md,
//                         error-vs-evaluations.dat, complex-step.md,
//                         multivariate.md and check.md
//
// The battery: the fixed rules against Boost.Math's
// finite_difference_derivative (orders 2, 4, 6, 8) and a plain 3-point
// central difference with the textbook step, on functions with known
// derivatives, abscissae 1.3e-6 ... 1.3e6 of both signs, and steps 1e-1 ...
// 1e-10, absolute and relative to |x|.
#include <cstdio>
#include <string>
#include <vector>

#include "support.hpp"

using namespace report;

namespace {

// Writes DIR/NAME with write(FILE *); false when it cannot be opened.
template <class Write>
bool write_file(const std::string &dir, const char *name, Write write)
{
    FILE *f = open_output(dir, name);
    if (!f)
        return false;
    write(f);
    std::fclose(f);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<double> xs = abscissae();
    const std::vector<double> steps = step_grid();
    const std::vector<Tally> peers = one_call_per_case(xs);

    const bool ok =
        write_file(dir, "tables.md",
                   [&](FILE *out) {
                       fixed_rule_tables(out, xs, steps, peers);
                       adaptive_tables(out, xs);
                       default_step_sweep(out, xs);
                   }) &&
        error_vs_step(dir) && error_vs_evaluations(dir, xs, peers) &&
        write_file(dir, "multivariate.md", multivariate_report) &&
        write_file(dir, "fixed-rules.md", [&](FILE *out) { fixed_rule_report(out, xs, steps); }) &&
        write_file(dir, "check.md", check_report) && write_file(dir, "complex-step.md", complex_step_report);
    if (!ok)
        return 1;
    std::printf("wrote %s/tables.md, %s/complex-step.md, %s/error-vs-step.dat and %s/error-vs-evaluations.dat\n",
                dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
    return 0;
}
