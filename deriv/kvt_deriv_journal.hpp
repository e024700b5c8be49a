// SPDX-License-Identifier: MIT
// kvt_deriv_journal.hpp - an evaluation journal: resume an interrupted
// Jacobian, Hessian or any other multivariate or sparse call without
// repeating the evaluations it had finished, with the bits of a run that
// was never interrupted.
//
//     kvt::journal j(f);                       // f: the caller's kvt_multifunction
//     std::ifstream in("run.journal");         // after an interruption: what was done
//     if (in) j.load(in);
//     std::ofstream log("run.journal.new");
//     j.log_to(&log);                          // everything held, then each new record
//     const kvt_multifunction g = j.function(); // f through the journal
//     kvt_deriv_jacobian(&g, x, &options, J, E, work, size);
//
// Why it works: for a given f, x and options the library asks for the same
// points in the same order, and it never uses anything of f but its values.
// The journal records every (point, values) pair f gives, keyed by the bits
// of the point, and answers a point it holds from the record instead of
// calling f.  A run that was stopped (by options->progress, an exception, a
// killed job) and run again through a journal loaded with what it recorded
// therefore evaluates only points it had not reached, and returns the bits
// of the uninterrupted call.  f must be deterministic (as the library
// assumes anyway).  The journal also answers a point asked for twice within
// one run.
//
// Shape.  function() mirrors f: it has a point function where f has one and
// a batch function where f has one, so the library takes the same path (the
// batch path and the point path may ask for different points).  A batch
// call hands f only the points the journal does not hold, in their order,
// in one call.
//
// Format (save, load, log_to): text, one line per record; a header line
//     kvt_deriv journal 1 n <n> m <m>
// then per record n + m IEEE bit patterns as 16 hex digits each (the point,
// then f's values), separated by spaces.  Bit patterns keep every value
// exactly, -0 and NaN payloads included, on any platform.  load() stops at
// the first incomplete line, so a log cut off by a killed job loads every
// record written before the cut.
//
// Cost: the journal allocates (a hash map from point to record and the
// records themselves, n + m doubles each) and does I/O only through the
// streams it is given.  It does no arithmetic on values.  Not thread-safe:
// one journal per call, used from the thread that makes the call (f itself
// may spread a batch over threads).  Exceptions thrown by f pass through
// it unchanged; the records made before them are kept.
#ifndef KVT_DERIV_JOURNAL_HPP
#define KVT_DERIV_JOURNAL_HPP

#include "kvt_deriv.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvt {

// The evaluations of one f, recorded and answered again (see above).
class journal {
public:
    // f is copied (its pointers stay the caller's); the journal must outlive
    // every call made through function().
    explicit journal(const kvt_multifunction &f) : f_(f)
    {
        if (!(f.function || f.batch) || f.n == 0 || f.m == 0)
            throw std::invalid_argument("kvt::journal: f needs a function or a batch, and n, m >= 1");
    }
    journal(const journal &) = delete;
    journal &operator=(const journal &) = delete;

    // f through the journal, of f's shape.
    kvt_multifunction function()
    {
        kvt_multifunction g = f_;
        g.function = f_.function ? &journal::one : nullptr;
        g.batch = f_.batch ? &journal::many : nullptr;
        g.params = this;
        return g;
    }

    std::size_t size() const { return points_.size() / f_.n; } // records held
    long evaluated() const { return evaluated_; }               // points handed to f by this journal
    long answered() const { return answered_; }                 // points answered from the records

    // Writes the header and every record held.
    void save(std::ostream &out) const
    {
        header(out);
        for (std::size_t r = 0; r < size(); ++r)
            line(out, r);
        out.flush();
    }

    // Adds the records of a journal of f's shape (one already held is kept
    // as it is).  Throws std::runtime_error on a missing header or another
    // shape; stops at the first incomplete line.
    void load(std::istream &in)
    {
        std::string text;
        if (!std::getline(in, text))
            throw std::runtime_error("kvt::journal: no header");
        std::istringstream head(text);
        std::string a, b, nn, mm;
        int version = 0;
        std::size_t n = 0, m = 0;
        head >> a >> b >> version >> nn >> n >> mm >> m;
        if (a != "kvt_deriv" || b != "journal" || version != 1 || nn != "n" || mm != "m")
            throw std::runtime_error("kvt::journal: not a journal");
        if (n != f_.n || m != f_.m)
            throw std::runtime_error("kvt::journal: a journal of another shape (n, m)");
        const std::size_t width = n + m;
        std::vector<std::uint64_t> u(width);
        std::vector<double> rec(width);
        while (std::getline(in, text)) {
            if (!parse(text, u))
                break;
            for (std::size_t i = 0; i < width; ++i)
                std::memcpy(&rec[i], &u[i], sizeof(double));
            if (index_.find(key(rec.data())) == index_.end())
                add(rec.data(), rec.data() + n);
        }
    }

    // From now on, every new record is also written to out (nullptr: no
    // longer), flushed after each call of f; out first receives the header
    // and every record already held.
    void log_to(std::ostream *out)
    {
        log_ = out;
        if (log_)
            save(*log_);
    }

private:
    kvt_multifunction f_;
    std::unordered_map<std::string, std::size_t> index_; // point bits -> record
    std::vector<double> points_, values_;                // n and m doubles per record
    std::vector<double> pending_x_, pending_f_;          // a batch's new points
    std::vector<std::size_t> pending_at_;                // their places in the batch
    std::ostream *log_ = nullptr;
    long evaluated_ = 0, answered_ = 0;

    std::string key(const double *p) const
    {
        return std::string(reinterpret_cast<const char *>(p), f_.n * sizeof(double));
    }
    void add(const double *p, const double *v)
    {
        index_.emplace(key(p), size());
        points_.insert(points_.end(), p, p + f_.n);
        values_.insert(values_.end(), v, v + f_.m);
        if (log_)
            line(*log_, size() - 1);
    }
    const double *find(const double *p) const
    {
        const auto it = index_.find(key(p));
        return it == index_.end() ? nullptr : values_.data() + it->second * f_.m;
    }
    void header(std::ostream &out) const
    {
        out << "kvt_deriv journal 1 n " << f_.n << " m " << f_.m << "\n";
    }
    static void hex(std::ostream &out, double v)
    {
        std::uint64_t u;
        std::memcpy(&u, &v, sizeof u);
        static const char digits[] = "0123456789abcdef";
        char s[16];
        for (int i = 15; i >= 0; --i, u >>= 4)
            s[i] = digits[u & 15];
        out.write(s, 16);
    }
    void line(std::ostream &out, std::size_t r) const
    {
        for (std::size_t i = 0; i < f_.n; ++i) {
            hex(out, points_[r * f_.n + i]);
            out << ' ';
        }
        for (std::size_t i = 0; i < f_.m; ++i) {
            hex(out, values_[r * f_.m + i]);
            out << (i + 1 < f_.m ? ' ' : '\n');
        }
    }
    // A complete record line: exactly width fields of 16 hex digits.
    static bool parse(const std::string &text, std::vector<std::uint64_t> &u)
    {
        const std::size_t width = u.size();
        if (text.size() != width * 17 - 1)
            return false;
        for (std::size_t i = 0; i < width; ++i) {
            std::uint64_t v = 0;
            for (std::size_t d = 0; d < 16; ++d) {
                const char c = text[i * 17 + d];
                const int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                if (h < 0)
                    return false;
                v = (v << 4) | static_cast<std::uint64_t>(h);
            }
            if (i + 1 < width && text[i * 17 + 16] != ' ')
                return false;
            u[i] = v;
        }
        return true;
    }
    // f at count new points, as f's shape allows.
    void call_f(std::size_t count, const double *x, double *fx)
    {
        evaluated_ += static_cast<long>(count);
        if (f_.batch) {
            f_.batch(count, x, fx, f_.params);
            return;
        }
        for (std::size_t p = 0; p < count; ++p)
            f_.function(x + p * f_.n, fx + p * f_.m, f_.params);
    }

    static void one(const double *x, double *fx, void *params)
    {
        journal *self = static_cast<journal *>(params);
        const std::size_t m = self->f_.m;
        if (const double *v = self->find(x)) {
            ++self->answered_;
            std::memcpy(fx, v, m * sizeof(double));
            return;
        }
        ++self->evaluated_;
        self->f_.function(x, fx, self->f_.params);
        self->add(x, fx);
        if (self->log_)
            self->log_->flush();
    }

    static void many(std::size_t count, const double *x, double *fx, void *params)
    {
        journal *self = static_cast<journal *>(params);
        const std::size_t n = self->f_.n, m = self->f_.m;
        self->pending_x_.clear();
        self->pending_at_.clear();
        std::unordered_map<std::string, std::size_t> fresh; // a point new to the journal, once per batch
        std::vector<std::size_t> twin(count, static_cast<std::size_t>(-1));
        for (std::size_t p = 0; p < count; ++p) {
            const double *xp = x + p * n;
            if (const double *v = self->find(xp)) {
                ++self->answered_;
                std::memcpy(fx + p * m, v, m * sizeof(double));
                continue;
            }
            const auto seen = fresh.emplace(self->key(xp), self->pending_at_.size());
            if (!seen.second) {
                twin[p] = seen.first->second;
                ++self->answered_;
                continue;
            }
            self->pending_x_.insert(self->pending_x_.end(), xp, xp + n);
            self->pending_at_.push_back(p);
        }
        const std::size_t c = self->pending_at_.size();
        if (c == 0)
            return;
        self->pending_f_.resize(c * m);
        self->call_f(c, self->pending_x_.data(), self->pending_f_.data());
        for (std::size_t q = 0; q < c; ++q) {
            const std::size_t p = self->pending_at_[q];
            std::memcpy(fx + p * m, self->pending_f_.data() + q * m, m * sizeof(double));
            self->add(x + p * n, fx + p * m);
        }
        for (std::size_t p = 0; p < count; ++p)
            if (twin[p] != static_cast<std::size_t>(-1))
                std::memcpy(fx + p * m, self->pending_f_.data() + twin[p] * m, m * sizeof(double));
        if (self->log_)
            self->log_->flush();
    }
};

} // namespace kvt

#endif /* KVT_DERIV_JOURNAL_HPP */
