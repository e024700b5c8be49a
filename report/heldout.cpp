// SPDX-License-Identifier: MIT
// A held-out set for the adaptive method: classic smooth test functions of
// the numerical-differentiation literature (Ridders' e^x/(sin x - x^2),
// Lyness and Moler's e^x/(cos^3 x + sin^3 x) and x^(9/2), and others of
// their kind), written here and used in no choice of the method's
// constants; true derivatives from mpmath (report/data/heldout_truth.py).
// Order 1: the adaptive method's defaults in the three directions, with
// max_evaluations = 8 and rel_tol = 1e-6, beside Boost.Math's orders 4, 6
// and 8.  No timing; every figure is deterministic.
//
//   kvt_heldout [OUTDIR]    writes the table to stdout and OUTDIR/heldout.md
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using report::Fn;
using report::Sample;

// Measures derivative estimates of twelve functions at points whose true slopes are read from a
// data file, and prints one table row per method. main loads the cases once and runs each method
// over the same list, so the rows are comparable. Each case selects its function by position in
// the heldout array, which ties the data file to the array's order. The samples of a method are
// kept together until the end, because medians and percentiles need the whole set. Failure to open
// an input or output file ends the program with status 1.
double f0(double t, double) { return std::exp(t) / (std::sin(t) - t * t); }
double f1(double t, double) { return std::exp(t) / (std::pow(std::cos(t), 3) + std::pow(std::sin(t), 3)); }
double f2(double t, double) { return std::pow(t, 4.5); }
double f3(double t, double) { return std::exp(-t * t) * std::cos(3 * t); }
double f4(double t, double) { return std::atan(10 * t); }
double f5(double t, double) { return t * std::sin(1 / t); }
double f6(double t, double) { return std::tanh(5 * t); }
double f7(double t, double) { const double q = 1 + t + t * t; return 1 / (q * q); }
double f8(double t, double) { return std::pow(std::sin(t), 3) + std::pow(std::cos(t), 3); }
double f9(double t, double) { return std::exp(t) * std::log(t); }
double f10(double t, double) { return std::sqrt(1 + std::exp(t)); }
double f11(double t, double) { return std::log(2 + std::cos(t)); }
// Fills the third slot of each Fn below; the reference slopes come from the data file instead, so
// NaN stands where no formula is given.
double none(double) { return NAN; }

// The order is part of the data format: a leading 2 in a data line means x^(9/2). Append new
// entries rather than inserting them. The last field is true for exactly the two functions that
// give NaN at negative arguments.
const Fn heldout[] = {
    {"e^x/(sin x - x^2)", f0, none, false}, {"e^x/(cos^3 x + sin^3 x)", f1, none, false},
    {"x^(9/2)", f2, none, true},            {"exp(-x^2) cos 3x", f3, none, false},
    {"atan 10x", f4, none, false},          {"x sin(1/x)", f5, none, false},
    {"tanh 5x", f6, none, false},           {"1/(1+x+x^2)^2", f7, none, false},
    {"sin^3 x + cos^3 x", f8, none, false}, {"e^x log x", f9, none, true},
    {"sqrt(1+e^x)", f10, none, false},      {"log(2 + cos x)", f11, none, false},
};

// fn is used unchecked as an index into heldout, so it must lie in 0 to 11.
struct Case {
    int fn;
    double x, truth;
};

// Exits the process when the file cannot be opened, so the caller needs no error check.
std::vector<Case> read_cases(const char *path)
{
    std::vector<Case> cases;
    FILE *in = std::fopen(path, "r");
    if (!in) {
        std::perror(path);
        std::exit(1);
    }
    char line[256];
    while (std::fgets(line, sizeof line, in)) {
        if (line[0] == '#')
            continue;
        Case c{};
        char xs[64], ds[64];
        // The width 63 leaves room for the terminator in the 64-byte buffers. Lines with fewer
        // than three fields, blank ones included, are skipped silently.
        if (std::sscanf(line, "%d %63s %63s", &c.fn, xs, ds) == 3) {
            c.x = std::strtod(xs, nullptr);
            c.truth = std::strtod(ds, nullptr);
            cases.push_back(c);
        }
    }
    std::fclose(in);
    return cases;
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<Case> cases = read_cases(KVT_SOURCE_DIR "/report/data/heldout_truth.txt");
    struct Row {
        std::string name;
        std::vector<Sample> s;
    };
    std::vector<Row> rows;
    // The second argument of opts is the direction: 0 central, 1 forward, -1 backward. The third
    // and fourth carry the evaluation limit and relative tolerance, and are 0 in the rows labelled
    // as defaults.
    const struct { const char *name; kvt_deriv_options o; } kvt_rows[] = {
        {"kvt_deriv_adaptive central, defaults", report::opts(1, 0, 0, 0)},
        {"kvt_deriv_adaptive forward", report::opts(1, 1, 0, 0)},
        {"kvt_deriv_adaptive backward", report::opts(1, -1, 0, 0)},
        {"kvt_deriv_adaptive central, max_evaluations = 8", report::opts(1, 0, 8, 0)},
        {"kvt_deriv_adaptive central, rel_tol = 1e-6", report::opts(1, 0, 0, 1e-6)},
    };
    for (const auto &k : kvt_rows) {
        Row r{k.name, {}};
        for (const Case &c : cases)
            r.s.push_back(report::measure_adaptive(heldout[c.fn], c.x, c.truth, k.o));
        rows.push_back(r);
    }
    // The order is a template argument and must be a compile-time constant, hence the chain that
    // maps the loop value to an instantiation. Its last branch takes whatever is not 4 or 6, so
    // another order in this list needs its own branch.
    for (int order : {4, 6, 8}) {
        Row r{"Boost, order " + std::to_string(order), {}};
        for (const Case &c : cases) {
            const Fn &fn = heldout[c.fn];
            r.s.push_back(order == 4   ? report::measure_boost<4>(fn, c.x, c.truth)
                          : order == 6 ? report::measure_boost<6>(fn, c.x, c.truth)
                                       : report::measure_boost<8>(fn, c.x, c.truth));
        }
        rows.push_back(r);
    }
    std::string table = "| method | cases | median rel. error | 95th pct. rel. error | coverage | confident wrong | "
                        "evaluations (median) |\n|---|---|---|---|---|---|---|\n";
    for (const Row &r : rows) {
        std::vector<double> rel, evals;
        int covered = 0, wrong = 0;
        for (const Sample &s : r.s) {
            rel.push_back(s.rel);
            evals.push_back(s.evals);
            covered += s.covered;
            // A miss counts as confidently wrong only above a relative error of 1e-8: an uncovered
            // 3e-9 lowers the coverage but leaves this count alone.
            wrong += !s.covered && s.rel > 1e-8;
        }
        char line[512];
        // The arguments must follow the column order of the header above. Coverage is a percentage
        // of the row's cases, so 57 covered out of 60 prints as 95.0 %.
        std::snprintf(line, sizeof line, "| %s | %zu | %.2e | %.2e | %.1f %% | %d | %.0f |\n", r.name.c_str(),
                      r.s.size(), report::percentile(rel, 0.5), report::percentile(rel, 0.95),
                      100.0 * covered / static_cast<double>(r.s.size()), wrong, report::percentile(evals, 0.5));
        table += line;
    }
    std::fputs(table.c_str(), stdout);
    // The table has already gone to stdout, so a failed open here loses only the file. The
    // directory must exist, since fopen does not create it.
    if (argc > 1) {
        const std::string path = std::string(argv[1]) + "/heldout.md";
        FILE *out = std::fopen(path.c_str(), "w");
        if (!out) {
            std::perror(path.c_str());
            return 1;
        }
        std::fputs("### The adaptive method on held-out classic test functions (order 1)\n\n", out);
        std::fputs(table.c_str(), out);
        std::fclose(out);
    }
    return 0;
}
