// SPDX-License-Identifier: MIT
// mpi_gradient - a central gradient of an expensive f with the evaluations
// spread over MPI ranks, and the time it takes.
//
//     mpirun -np 4 ./kvt_mpi_gradient [n] [milliseconds per evaluation] [busy|sleep] [central|adaptive]
//
// f stands for a simulation: it costs the given time per call (a busy loop
// by default, or a sleep) and returns sum_j sin(j x_j).  Rank 0 runs
// kvt_deriv_gradient while every rank, rank 0 included, evaluates its share
// of each stage's points (central: the 2n points in one stage; adaptive: the
// first levels of the searches in one stage, then each further level of a
// search, two points, in a stage of its own); the gradient is the same bits
// with any number of ranks (the checksum line shows it).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <mpi.h>

#include "kvt_deriv.h"
#include "kvt_deriv_mpi.hpp"

namespace {

struct Cost {
    std::size_t n;
    double seconds;
    bool sleep;
};

void expensive(const double *x, double *fx, void *params)
{
    const Cost *cost = static_cast<const Cost *>(params);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(cost->seconds);
    if (cost->sleep)
        std::this_thread::sleep_until(until);
    else
        while (std::chrono::steady_clock::now() < until) {
        }
    double s = 0;
    for (std::size_t j = 0; j < cost->n; ++j)
        s += std::sin(static_cast<double>(j + 1) * x[j]);
    fx[0] = s;
}

} // namespace

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 64;
    Cost cost{n, (argc > 2 ? std::atof(argv[2]) : 10.0) * 1e-3, argc > 3 && std::strcmp(argv[3], "sleep") == 0};
    if (n == 0) {
        std::fprintf(stderr, "usage: mpi_gradient [n >= 1] [ms] [busy|sleep]\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    const kvt_multifunction f{&expensive, nullptr, n, 1, &cost};
    {
    kvt::mpi_pool pool(MPI_COMM_WORLD, f);  // before MPI_Finalize, and gone before it
    if (pool.root()) {
        std::vector<double> x(n), g(n), e(n);
        for (std::size_t j = 0; j < n; ++j)
            x[j] = 0.5 + 0.01 * static_cast<double>(j);
        kvt_deriv_options o = KVT_DERIV_OPTIONS_INIT;
        const bool adaptive = argc > 4 && std::strcmp(argv[4], "adaptive") == 0;
        o.method = adaptive ? KVT_DERIV_METHOD_ADAPTIVE : KVT_DERIV_METHOD_CENTRAL;
        kvt_deriv_report report{};
        o.report = &report;
        const kvt_multifunction spread = pool.function();
        std::vector<double> work(kvt_deriv_gradient_work_size(&spread, &o));
        int status = 0;
        double seconds = 0, first = 0;
        for (int rep = 0; rep < 3; ++rep) {  // the best of three; the first also sets up the connections
            const auto t0 = std::chrono::steady_clock::now();
            status = kvt_deriv_gradient(&spread, x.data(), &o, g.data(), e.data(), work.data(), work.size());
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            first = rep == 0 ? t : first;
            seconds = rep == 0 || t < seconds ? t : seconds;
        }
        unsigned long long checksum = 0;
        for (double v : g) {
            unsigned long long u;
            std::memcpy(&u, &v, sizeof u);
            checksum = checksum * 1000003ULL ^ u;
        }
        std::printf("ranks %d  %s gradient  n %zu  f %.1f ms (%s)  status %d  evaluations %ld  "
                    "time %.3f s (first call %.3f s)  checksum %016llx\n",
                    pool.size(), adaptive ? "adaptive" : "central", n, cost.seconds * 1e3,
                    cost.sleep ? "sleep" : "busy", status, report.evaluations, seconds, first, checksum);
        pool.shutdown();
    } else {
        pool.serve();
    }
    }
    MPI_Finalize();
    return 0;
}
