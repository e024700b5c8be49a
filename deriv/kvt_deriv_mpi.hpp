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
// each further level).  That call cuts the points
// into pieces, hands each rank two to start with (one in a small stage)
// and another each time one comes back (dynamic distribution: a rank with slow points takes fewer),
// and has rank 0 evaluate pieces of its own in between.  Pieces are guided:
// a quarter of the remaining points' share per rank, shrinking towards the
// end of a stage, so that the ranks finish together.  Values
// come back as they are, so the library's arithmetic sees the values of
// the serial call and returns its bits (NaN payloads included, on ranks of
// one architecture).  A stage of one point runs on rank 0.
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
#include <deque>
#include <exception>
#include <stdexcept>
#include <string>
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
        if (!(f.function || f.batch) || f.n == 0 || f.m == 0)
            throw std::invalid_argument("kvt::mpi_pool: f needs a function or a batch, and n, m >= 1");
        MPI_Comm_dup(comm, &comm_);
        MPI_Comm_rank(comm_, &rank_);
        MPI_Comm_size(comm_, &size_);
    }
    // A function of one variable, for the batch entry points (n = m = 1).
    mpi_pool(MPI_Comm comm, const kvt_batch_function &f, std::size_t chunk = 0)
        : mpi_pool(comm, kvt_multifunction{nullptr, f.function, 1, 1, f.params}, chunk)
    {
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
            out.resize(count * f_.m);
            bool ok = true;
            try {
                evaluate(count, x.data(), out.data());
            } catch (const std::exception &e) {
                ok = false;
                error = e.what();
            } catch (...) {
                ok = false;
                error = "an exception not derived from std::exception";
            }
            if (ok) {
                MPI_Isend(out.data(), static_cast<int>(out.size()), MPI_DOUBLE, 0, tag_result, comm_, &sent[turn]);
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

    kvt_multifunction f_;
    std::size_t chunk_;
    MPI_Comm comm_ = MPI_COMM_NULL;
    int rank_ = 0, size_ = 1;
    long evaluated_ = 0;
    bool stopped_ = false;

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
        std::deque<MPI_Request> sends;             // a deque: the handles stay where MPI_Isend put them
        bool failed = false;
        std::exception_ptr own;     // f's exception on rank 0
        std::string remote;         // the first from another rank
        int remote_rank = 0;
        auto hand = [&](int r) {
            if (failed || next >= count)
                return;
            const Piece p = cut();
            sends.emplace_back();
            MPI_Isend(x + p.first * n, static_cast<int>(p.length * n), MPI_DOUBLE, r, tag_work, comm_,
                      &sends.back());
            out[static_cast<std::size_t>(r)].push_back(p);
            ++pending;
        };
        auto take = [&](const MPI_Status &st) {
            const int r = st.MPI_SOURCE;
            const Piece p = out[static_cast<std::size_t>(r)].front();
            out[static_cast<std::size_t>(r)].pop_front();
            --pending;
            if (st.MPI_TAG == tag_result) {
                MPI_Recv(fx + p.first * m, static_cast<int>(p.length * m), MPI_DOUBLE, r, tag_result, comm_,
                         MPI_STATUS_IGNORE);
            } else {
                int len = 0;
                MPI_Get_count(&st, MPI_CHAR, &len);
                std::string what(static_cast<std::size_t>(len), '\0');
                MPI_Recv(&what[0], len, MPI_CHAR, r, tag_error, comm_, MPI_STATUS_IGNORE);
                if (!failed) {
                    remote = what;
                    remote_rank = r;
                }
                failed = true;
            }
            hand(r);
        };
        // Two pieces each to start with, so that a rank has the next at hand
        // while rank 0 is busy with its own; one each for a small stage,
        // which rank 0 would otherwise leave to the others alone.
        const int depth = count >= 4 * ranks ? 2 : 1;
        for (int d = 0; d < depth; ++d)
            for (int r = 1; r < size_; ++r)
                hand(r);
        while (pending > 0 || (!failed && next < count)) {
            MPI_Status st;
            int flag = 0;
            MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm_, &flag, &st);
            if (flag) {
                take(st);
            } else if (!failed && next < count) {
                const Piece p = cut(); // rank 0's own share, a piece at a time
                try {
                    evaluate(p.length, x + p.first * n, fx + p.first * m);
                } catch (...) {
                    if (!failed)
                        own = std::current_exception();
                    failed = true;
                }
            } else {
                MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm_, &st);
                take(st);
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
