// SPDX-License-Identifier: MIT
// kvt_deriv_mpi.hpp - evaluations of f spread over MPI ranks, for any
// multivariate, sparse or batch entry point, with the bits of the serial call.
//
//     MPI_Init(&argc, &argv);
//     kvt_multifunction f = ...;               // the same f on every rank
//     kvt::mpi_pool pool(MPI_COMM_WORLD, f);   // collective
//     if (pool.root()) {                       // rank 0 runs the call
//         const kvt_multifunction g = pool.function();
//         kvt_deriv_gradient(&g, x, &options, grad, err, work, size);
//         pool.shutdown();                     // the other ranks' serve() returns
//     } else {
//         pool.serve();                        // the others evaluate f
//     }
//     MPI_Finalize();
//
// (kvt::mpi_pool::run(comm, f, body) does the same in one call.)
//
// How.  pool.function() is f with a batch function only, so the library
// hands it the points of each stage in one call (see kvt_deriv.h: the
// fixed rules' points of a block of up to 64 variables, or 256 points for a
// Hessian, the adaptive method's planned levels of up to 64 searches, then
// each further level).  That call cuts the points into pieces and keeps
// every rank busy: each other rank holds up to two pieces (one being
// evaluated, the next already there, so that it never waits for rank 0),
// and rank 0 evaluates a piece of its own only while every other rank has
// work in hand.  Pieces are guided: a quarter of the remaining points'
// share per rank, shrinking towards the end of a stage.  In the stage's
// tail (no more points left than ranks) a rank gets a point only when it is
// idle, and rank 0 waits for a rank about to finish (by the time the points
// have taken so far) rather than start a point that would leave that rank
// idle; so a stage of equal-cost points takes ceil(points / ranks)
// evaluation times.  A rank with slow points simply takes fewer.  Values
// come back as they are, so the library's arithmetic sees the values of
// the serial call and returns its bits (NaN payloads included, on ranks of
// one architecture).  A stage of one point runs on rank 0.  on_values()
// hands each piece's values, as they arrive, to a listener (kvt::journal
// built on the pool records them there).
//
// Errors.  An exception thrown by f on another rank is caught there and
// sent back; rank 0 stops handing out chunks, collects those still out,
// and throws std::runtime_error("kvt::mpi_pool: rank R: what()") from the
// batch callback, through the library, to the caller of the entry point.
// An exception of f on rank 0 is rethrown as it is, after the same drain.
// Either way the pool stays usable for further calls.
//
// Shutdown.  shutdown() (or the root's destructor) releases the other
// ranks: their serve() returns the points they evaluated.  The pool works
// on a duplicate of comm, so its messages never meet the caller's.
//
// Cost.  The pool allocates (its buffers), blocks in MPI while it waits,
// and does no arithmetic on values; all arithmetic stays in the compiled
// library, which itself knows nothing of MPI.  One call at a time per pool,
// from the thread that initialised MPI.
#ifndef KVT_DERIV_MPI_HPP
#define KVT_DERIV_MPI_HPP

#include "kvt_deriv.h"

#include <mpi.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace kvt {

// Evaluations of f spread over the ranks of a communicator (see above).
class mpi_pool {
public:
    // Collective over comm.  chunk: points per message; 0 (the default) for
    // guided pieces, a quarter of the remaining points' share per rank (at
    // least 1), which shrink towards the end of a stage.
    mpi_pool(MPI_Comm comm, const kvt_multifunction &f, std::size_t chunk = 0) : f_(f), chunk_(chunk)
    {
        setup(comm);
    }
    // A function of one variable, for the batch entry points (n = m = 1).
    mpi_pool(MPI_Comm comm, const kvt_batch_function &f, std::size_t chunk = 0)
        : mpi_pool(comm, kvt_multifunction{nullptr, f.function, 1, 1, f.params}, chunk)
    {
    }
    // Any C++ callable of n variables and m values, as the C++ face takes
    // it: void(const double *x, double *fx), double(const double *x) (m =
    // 1), or void(std::size_t count, const double *x, double *fx) for count
    // points at once; the same on every rank.  fn is referred to, never
    // copied: it must outlive the pool.  Collective over comm.
    template <class Fn, class = std::enable_if_t<!std::is_convertible_v<const Fn &, kvt_multifunction> &&
                                                 !std::is_convertible_v<const Fn &, kvt_batch_function>>>
    mpi_pool(MPI_Comm comm, Fn &fn, std::size_t n, std::size_t m, std::size_t chunk = 0)
        : chunk_(chunk)
    {
        f_ = adapt(fn, n, m);
        f_.params = this;
        setup(comm);
    }
    mpi_pool(const mpi_pool &) = delete;
    mpi_pool &operator=(const mpi_pool &) = delete;
    ~mpi_pool()
    {
        int finalized = 0;
        MPI_Finalized(&finalized);
        if (finalized)  // too late for any call: the pool should have gone before MPI_Finalize
            return;
        if (root())
            shutdown();
        MPI_Comm_free(&comm_);
    }

    bool root() const { return rank_ == 0; } // this rank runs the call (rank 0)
    int rank() const { return rank_; }       // this rank
    int size() const { return size_; }       // ranks in the pool
    long evaluated() const { return evaluated_; } // points this rank has evaluated

    // On rank 0: f with its evaluations spread over the ranks.
    kvt_multifunction function()
    {
        return kvt_multifunction{nullptr, &mpi_pool::stage, f_.n, f_.m, this};
    }
    // On rank 0, for n = m = 1: the same as a kvt_batch_function.
    kvt_batch_function batch_function() { return kvt_batch_function{&mpi_pool::stage, this}; }
    // On rank 0: f spread over the ranks for the C++ face (kvt::gradient,
    // kvt::jacobian, ...): a batch callable, void(std::size_t count, const
    // double *x, double *fx).
    struct batch_callable {
        mpi_pool *self; // the pool the points are spread over
        // Evaluates count points (count x n, row by row) into fx (count x m) over the ranks.
        void operator()(std::size_t count, const double *x, double *fx) const { self->spread(count, x, fx); }
    };
    // This pool as a batch callable for the C++ face (it refers to the pool,
    // which must outlive the calls).
    batch_callable callable() { return batch_callable{this}; }

    // On rank 0: listener(count, x, fx) is called with each piece's points
    // and values as they arrive (rank 0's own pieces too), before the stage
    // returns; an empty listener: none.  Not called for a piece that failed.
    // The listener must not throw (pieces would be left in flight).
    void on_values(std::function<void(std::size_t, const double *, const double *)> listener)
    {
        listener_ = std::move(listener);
    }

    // On the other ranks: evaluate chunks until rank 0 shuts down; returns
    // the points evaluated here.
    long serve()
    {
        std::vector<double> x, fx[2];
        MPI_Request sent[2] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL};
        std::string error;
        for (int turn = 0;; turn ^= 1) {
            MPI_Status st;
            MPI_Probe(0, MPI_ANY_TAG, comm_, &st);
            if (st.MPI_TAG == tag_stop) {
                MPI_Recv(nullptr, 0, MPI_DOUBLE, 0, tag_stop, comm_, MPI_STATUS_IGNORE);
                break;
            }
            int len = 0;
            MPI_Get_count(&st, MPI_DOUBLE, &len);
            const std::size_t count = static_cast<std::size_t>(len) / f_.n;
            x.resize(static_cast<std::size_t>(len));
            MPI_Recv(x.data(), len, MPI_DOUBLE, 0, tag_work, comm_, MPI_STATUS_IGNORE);
            MPI_Wait(&sent[turn], MPI_STATUS_IGNORE); // this buffer's previous result is out
            std::vector<double> &out = fx[turn];
            out.resize(count * f_.m + 1);  // the values, then the seconds they took
            bool ok = true;
            try {
                const double t0 = MPI_Wtime();
                evaluate(count, x.data(), out.data());
                out[count * f_.m] = MPI_Wtime() - t0;
            } catch (const std::exception &e) {
                ok = false;
                error = e.what();
            } catch (...) {
                ok = false;
                error = "an exception not derived from std::exception";
            }
            if (ok) {
                MPI_Isend(out.data(), static_cast<int>(out.size()), MPI_DOUBLE, 0, tag_result, comm_, &sent[turn]);
                int done = 0;  // on its way now, not when this rank next calls MPI
                MPI_Test(&sent[turn], &done, MPI_STATUS_IGNORE);
            } else {
                MPI_Wait(&sent[turn ^ 1], MPI_STATUS_IGNORE);
                MPI_Send(error.data(), static_cast<int>(error.size()), MPI_CHAR, 0, tag_error, comm_);
            }
        }
        MPI_Waitall(2, sent, MPI_STATUSES_IGNORE);
        return evaluated_;
    }

    // On rank 0: releases the other ranks (once; later calls do nothing).
    void shutdown()
    {
        if (!root() || stopped_)
            return;
        stopped_ = true;
        for (int r = 1; r < size_; ++r)
            MPI_Send(nullptr, 0, MPI_DOUBLE, r, tag_stop, comm_);
    }

    // Every rank: rank 0 calls body(function()) and then shuts down, the
    // others serve.  An exception of body propagates on rank 0 after the
    // shutdown.
    template <class Body>
    static void run(MPI_Comm comm, const kvt_multifunction &f, Body &&body, std::size_t chunk = 0)
    {
        mpi_pool pool(comm, f, chunk);
        if (pool.root())
            body(pool.function()); // the destructor shuts down, also on an exception
        else
            pool.serve();
    }

private:
    static constexpr int tag_work = 1, tag_result = 2, tag_error = 3, tag_stop = 4;

    kvt_multifunction f_{};
    std::size_t chunk_;
    std::function<void(std::size_t, const double *, double *)> batch_fn_; // a C++ callable's batch form
    std::function<void(const double *, double *)> point_fn_;              // and its point form
    std::function<void(std::size_t, const double *, const double *)> listener_;
    std::vector<double> result_;  // a piece's values and seconds, as received
    double seconds_ = 0;          // evaluation time measured this stage, and its points
    long timed_ = 0;
    MPI_Comm comm_ = MPI_COMM_NULL;
    int rank_ = 0, size_ = 1;
    long evaluated_ = 0;
    bool stopped_ = false;

    template <class Fn>
    kvt_multifunction adapt(Fn &fn, std::size_t n, std::size_t m)
    {
        kvt_multifunction g{nullptr, nullptr, n, m, nullptr};  // params: this, once constructed
        if constexpr (std::is_invocable_v<Fn &, std::size_t, const double *, double *>) {
            batch_fn_ = [&fn](std::size_t c, const double *x, double *fx) { fn(c, x, fx); };
            g.batch = [](std::size_t c, const double *x, double *fx, void *p) {
                static_cast<mpi_pool *>(p)->batch_fn_(c, x, fx);
            };
        } else if constexpr (std::is_invocable_r_v<void, Fn &, const double *, double *>) {
            point_fn_ = [&fn](const double *x, double *fx) { fn(x, fx); };
        } else {
            static_assert(std::is_invocable_r_v<double, Fn &, const double *>,
                          "kvt::mpi_pool: f must be callable as void(const double *x, double *fx), "
                          "double(const double *x) or void(std::size_t count, const double *x, double *fx)");
            if (m != 1)
                throw std::invalid_argument("kvt::mpi_pool: a scalar f has m = 1");
            point_fn_ = [&fn](const double *x, double *fx) { fx[0] = static_cast<double>(fn(x)); };
        }
        if (point_fn_)
            g.function = [](const double *x, double *fx, void *p) { static_cast<mpi_pool *>(p)->point_fn_(x, fx); };
        return g;
    }
    void setup(MPI_Comm comm)
    {
        if (!(f_.function || f_.batch) || f_.n == 0 || f_.m == 0)
            throw std::invalid_argument("kvt::mpi_pool: f needs a function or a batch, and n, m >= 1");
        MPI_Comm_dup(comm, &comm_);
        MPI_Comm_rank(comm_, &rank_);
        MPI_Comm_size(comm_, &size_);
    }

    void evaluate(std::size_t count, const double *x, double *fx)
    {
        evaluated_ += static_cast<long>(count);
        if (f_.batch) {
            f_.batch(count, x, fx, f_.params);
            return;
        }
        for (std::size_t p = 0; p < count; ++p)
            f_.function(x + p * f_.n, fx + p * f_.m, f_.params);
    }

    // The batch callback on rank 0: one stage's points over the ranks.
    static void stage(std::size_t count, const double *x, double *fx, void *params)
    {
        static_cast<mpi_pool *>(params)->spread(count, x, fx);
    }

    void spread(std::size_t count, const double *x, double *fx)
    {
        if (count == 0)
            return;
        if (size_ == 1 || count == 1) {
            evaluate(count, x, fx);
            if (listener_)
                listener_(count, x, fx);
            return;
        }
        const std::size_t n = f_.n, m = f_.m, ranks = static_cast<std::size_t>(size_);
        struct Piece {
            std::size_t first, length;
        };
        // Guided: a piece is the fixed chunk, or a quarter of the remaining
        // points' share per rank, so that pieces shrink towards the end and
        // no rank is left with much when the others run dry.
        std::size_t next = 0, pending = 0;
        auto cut = [&]() {
            const std::size_t left = count - next;
            std::size_t len = chunk_ ? chunk_ : left / (4 * ranks);
            len = len < 1 ? 1 : (len > left ? left : len);
            const Piece p{next, len};
            next += len;
            return p;
        };
        std::vector<std::deque<Piece>> out(ranks); // each rank's pieces, in the order sent
        std::vector<std::size_t> held(ranks, 0);   // the points each rank holds
        std::vector<double> due(ranks, 0.0);       // when each rank should be done with them
        std::deque<MPI_Request> sends;             // a deque: the handles stay where MPI_Isend put them
        bool failed = false;
        std::exception_ptr own;     // f's exception on rank 0
        std::string remote;         // the first from another rank
        int remote_rank = 0;
        // Seconds a point takes, from what this stage has measured so far
        // (0 before the first result: no waiting on an estimate).
        auto per_point = [&]() { return timed_ > 0 ? seconds_ / static_cast<double>(timed_) : 0.0; };
        seconds_ = 0;
        timed_ = 0;
        auto hand = [&](std::size_t r) {
            const Piece p = cut();
            sends.emplace_back();
            MPI_Isend(x + p.first * n, static_cast<int>(p.length * n), MPI_DOUBLE, static_cast<int>(r), tag_work,
                      comm_, &sends.back());
            out[r].push_back(p);
            const double now = MPI_Wtime();
            due[r] = (held[r] == 0 || due[r] < now ? now : due[r]) + per_point() * static_cast<double>(p.length);
            held[r] += p.length;
            ++pending;
        };
        auto take = [&](const MPI_Status &st) {
            const std::size_t r = static_cast<std::size_t>(st.MPI_SOURCE);
            const Piece p = out[r].front();
            out[r].pop_front();
            held[r] -= p.length;
            --pending;
            if (st.MPI_TAG == tag_result) {
                result_.resize(p.length * m + 1);
                MPI_Recv(result_.data(), static_cast<int>(result_.size()), MPI_DOUBLE, static_cast<int>(r),
                         tag_result, comm_, MPI_STATUS_IGNORE);
                std::memcpy(fx + p.first * m, result_.data(), p.length * m * sizeof(double));
                seconds_ += result_[p.length * m];
                timed_ += static_cast<long>(p.length);
                // Its next piece (if any) started about now.
                due[r] = MPI_Wtime() + per_point() * static_cast<double>(held[r]);
                if (listener_)
                    listener_(p.length, x + p.first * n, fx + p.first * m);
            } else {
                int len = 0;
                MPI_Get_count(&st, MPI_CHAR, &len);
                std::string what(static_cast<std::size_t>(len), '\0');
                MPI_Recv(&what[0], len, MPI_CHAR, static_cast<int>(r), tag_error, comm_, MPI_STATUS_IGNORE);
                if (!failed) {
                    remote = what;
                    remote_rank = static_cast<int>(r);
                }
                failed = true;
            }
        };
        auto drain = [&]() {
            for (;;) {
                MPI_Status st;
                int flag = 0;
                // Twice: a probe that finds nothing may only then have
                // moved in what had arrived meanwhile.
                MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm_, &flag, &st);
                if (!flag)
                    MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm_, &flag, &st);
                if (!flag)
                    return;
                take(st);
            }
        };
        auto wait_one = [&]() {
            MPI_Status st;
            MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm_, &st);
            take(st);
        };
        while (pending > 0 || (!failed && next < count)) {
            drain();
            if (failed || next >= count) {
                if (pending > 0)
                    wait_one();
                continue;
            }
            // Hand out: an idle rank gets a piece at once; outside the tail,
            // every rank is kept two pieces deep.
            for (std::size_t r = 1; r < ranks && next < count; ++r)
                if (held[r] == 0)
                    hand(r);
            for (std::size_t r = 1; r < ranks && count - next > ranks; ++r)
                if (out[r].size() < 2)
                    hand(r);
            if (next >= count)
                continue;
            // The tail: a rank about to finish gets the next point rather
            // than wait a whole evaluation of rank 0's.
            const double tau = per_point();
            if (count - next <= ranks && tau > 0) {
                double soonest = 0;
                bool any = false;
                for (std::size_t r = 1; r < ranks; ++r)
                    if (!any || due[r] < soonest) {
                        soonest = due[r];
                        any = true;
                    }
                const double now = MPI_Wtime();
                if (soonest - now < 0.5 * tau) {
                    MPI_Status st;
                    int flag = 0;
                    const double until = (soonest > now ? soonest : now) + 0.25 * tau;
                    while (!flag && MPI_Wtime() < until)
                        MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm_, &flag, &st);
                    if (flag) {
                        take(st);
                        continue;
                    }
                }
            }
            const Piece p = cut(); // rank 0's own, while every other rank has work in hand
            try {
                const double t0 = MPI_Wtime();
                evaluate(p.length, x + p.first * n, fx + p.first * m);
                seconds_ += MPI_Wtime() - t0;
                timed_ += static_cast<long>(p.length);
                if (listener_)
                    listener_(p.length, x + p.first * n, fx + p.first * m);
            } catch (...) {
                if (!failed)
                    own = std::current_exception();
                failed = true;
            }
        }
        for (MPI_Request &q : sends)
            MPI_Wait(&q, MPI_STATUS_IGNORE);
        if (own)
            std::rethrow_exception(own);
        if (failed)
            throw std::runtime_error("kvt::mpi_pool: rank " + std::to_string(remote_rank) + ": " + remote);
    }
};

} // namespace kvt

#endif /* KVT_DERIV_MPI_HPP */
