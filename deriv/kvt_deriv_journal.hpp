// SPDX-License-Identifier: MIT
// kvt_deriv_journal.hpp - an evaluation journal: resume an interrupted
// Jacobian, Hessian or any other multivariate or sparse call without
// repeating the evaluations it had finished, with the bits of a run that
// was never interrupted.
//
//     kvt::journal j(f, {"my-simulation v3", x, &options}); // f, and what decides its points
//     j.open("run.journal");                   // the records of an earlier run, then each new one
//     const kvt_multifunction g = j.function(); // f through the journal
//     kvt_deriv_jacobian(&g, x, &options, J, E, work, size);
//
// Why it works: for a given f, x and options the library asks for the same
// points in the same order, and it never uses anything of f but its values.
// The journal records every (point, values) pair f gives, keyed by the bits
// of the point, and answers a point it holds from the record instead of
// calling f.  A run that was stopped (by options->progress, an exception, a
// killed job) and run again through a journal loaded with what it recorded
// therefore evaluates only points it had not finished, and returns the bits
// of the uninterrupted call.  f must be deterministic (as the library
// assumes anyway).  The journal also answers a point asked for twice within
// one run.
//
// What is kept.  Every evaluation that finished, whatever f's shape: a
// point function's value as it returns; a batch function's points in calls
// of at most `group` points (journal_key::group, default 1), each group
// recorded and flushed as it returns, so that a job killed inside a batch
// loses at most the group in hand; under kvt::mpi_pool (the journal built
// on the pool), each piece as its rank returns it.  Raise group to let a
// batch f spread its points over threads: a kill then loses at most
// group - 1 finished evaluations.
//
// Fingerprint.  Every journal starts with a header naming what decides the
// points asked for: n, m, the caller's tag for f, and (where given) the
// bits of x, the options that decide the points (order, direction, step,
// scale, bounds, tolerances, budget, method, the per-variable arrays, fx,
// the noise levels, the grouping) and a digest of f's own values at x.
// load() and open() refuse, with journal_mismatch naming the field, a
// journal whose header differs in any of them, so that a journal of
// another f, x or options is never used; the same check applies whatever
// the file is called.  Put in the tag whatever else decides the points (a
// sparse pattern, f's version).
//
// Shape.  function() mirrors f: it has a point function where f has one and
// a batch function where f has one, so the library takes the same path (the
// batch path and the point path may ask for different points).  callable()
// is the same for the C++ face (kvt::gradient, kvt::jacobian, ...), which
// it always takes through the batch path.
//
// Format: text, one line per record; a header line
//     kvt_deriv journal 2 n <n> m <m> tag <hex> x <h> options <h> f <h>
// (tag as the hex of its bytes, or -; each <h> 16 hex digits, or - where
// not given), then per record n + m IEEE bit patterns as 16 hex digits
// each (the point, then f's values), separated by spaces, ending in a
// newline.  Bit patterns keep every value exactly, -0 and NaN payloads
// included, on any platform.  Loading stops at the first incomplete line
// (a line without its newline is incomplete), so a log cut off by a killed
// job loads every record written before the cut and nothing torn.
//
// Files.  open(path) loads the file if it exists (checking its header),
// cuts a torn last line, and appends each new record to the same file,
// flushed as above: a killed job leaves a file that the next open() takes
// as it is, nothing to rename.  save() and log_to() do the same on any
// stream.
//
// Cost: the journal allocates (a hash map from point to record and the
// records themselves, n + m doubles each) and does I/O only through the
// streams and the file it is given.  It does no arithmetic on values.  Not
// thread-safe: one journal per call, used from the thread that makes the
// call (f itself may spread a batch over threads).  Exceptions thrown by f
// pass through it unchanged; the records made before them are kept.
#ifndef KVT_DERIV_JOURNAL_HPP
#define KVT_DERIV_JOURNAL_HPP

#include "kvt_deriv.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvt {

// What decides the points a call asks for, written into the journal's
// header and checked on loading.  Every field is optional; each one given
// is checked.
struct journal_key {
    std::string tag;                             // the caller's name for f (and its version, pattern ...)
    const double *x = nullptr;                   // the call's point (n values), or null: not checked
    const kvt_deriv_options *options = nullptr;  // the call's options, or null: not checked
    bool digest = false;    // also f's values at x (x needed): f is evaluated there once, the record kept
    std::size_t group = 1;  // a batch f gets at most this many new points a call (0: the whole batch)
};

// A journal whose header does not match this journal's key (or is no
// journal): what() names the field.
struct journal_mismatch : std::runtime_error {
    // The refusal, with what() naming the field that differs.
    explicit journal_mismatch(const std::string &what) : std::runtime_error(what) {}
};

namespace detail {

// FNV-1a over bytes, 64 bits: the fingerprint's digests.
inline std::uint64_t journal_hash(std::uint64_t h, const void *p, std::size_t size)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (std::size_t i = 0; i < size; ++i) {
        h ^= b[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}
inline std::uint64_t journal_hash_doubles(std::uint64_t h, const double *v, std::size_t count)
{
    const std::uint64_t present = v ? 1 : 0;
    h = journal_hash(h, &present, sizeof present);
    for (std::size_t i = 0; v && i < count; ++i) {
        std::uint64_t u;
        std::memcpy(&u, &v[i], sizeof u);
        h = journal_hash(h, &u, sizeof u);
    }
    return h;
}
constexpr std::uint64_t journal_basis = 0xcbf29ce484222325ULL;

} // namespace detail

// The evaluations of one f, recorded and answered again (see above).
class journal {
public:
    // f is copied (its pointers stay the caller's); the journal must outlive
    // every call made through function().
    explicit journal(const kvt_multifunction &f, journal_key key = {}) : f_(f), key_(std::move(key))
    {
        init();
    }
    // Any C++ callable of n variables and m values, as the C++ face takes
    // it: void(const double *x, double *fx), double(const double *x) (m =
    // 1), or void(std::size_t count, const double *x, double *fx) for count
    // points at once.  fn is referred to, never copied: it must outlive the
    // journal.
    template <class Fn, class = std::enable_if_t<!std::is_convertible_v<const Fn &, kvt_multifunction> &&
                                                 !std::is_same_v<std::decay_t<Fn>, journal>>>
    journal(Fn &fn, std::size_t n, std::size_t m, journal_key key = {}) : key_(std::move(key))
    {
        f_ = adapt(fn, n, m);
        init();
    }
    // On a source that reports each piece of a batch as it comes back (a
    // kvt::mpi_pool): f is source.function(), and every piece a rank returns
    // is recorded (and flushed) then, not when the whole stage is back.
    // The source must outlive the journal.
    template <class Source, class = decltype(std::declval<Source &>().on_values(
                                std::function<void(std::size_t, const double *, const double *)>()))>
    journal(Source &source, journal_key key = {}) : f_(source.function()), key_(std::move(key))
    {
        key_.group = 0;  // the source streams its pieces
        init();
        source.on_values([this](std::size_t count, const double *x, const double *fx) { keep(count, x, fx); });
        detach_ = [&source]() { source.on_values(nullptr); };
    }
    journal(const journal &) = delete;
    journal &operator=(const journal &) = delete;
    ~journal()
    {
        if (detach_)
            detach_();
    }

    // f through the journal, of f's shape.
    kvt_multifunction function()
    {
        kvt_multifunction g = f_;
        g.function = f_.function ? &journal::one : nullptr;
        g.batch = f_.batch ? &journal::many : nullptr;
        g.params = this;
        return g;
    }
    // f through the journal for the C++ face: a batch callable,
    // void(std::size_t count, const double *x, double *fx).
    struct batch_callable {
        journal *self; // the journal the points go through
        // Answers count points (count x n, row by row) into fx (count x m).
        void operator()(std::size_t count, const double *x, double *fx) const { self->batch(count, x, fx); }
    };
    // This journal as a batch callable for the C++ face (it refers to the
    // journal, which must outlive the calls).
    batch_callable callable() { return batch_callable{this}; }

    std::size_t size() const { return points_.size() / f_.n; } // records held
    long evaluated() const { return evaluated_; }               // points handed to f by this journal
    long answered() const { return answered_; }                 // points answered from the records
    std::size_t n() const { return f_.n; }                      // f's variables
    std::size_t m() const { return f_.m; }                      // f's values

    // Writes the header and every record held.
    void save(std::ostream &out) const
    {
        out << header() << "\n";
        for (std::size_t r = 0; r < size(); ++r)
            line(out, r);
        out.flush();
    }

    // Adds the records of a journal of the same fingerprint (one already
    // held is kept as it is).  Throws journal_mismatch on a missing header,
    // another version or a header that differs; stops at the first
    // incomplete line.
    void load(std::istream &in) { read(in, nullptr); }

    // From now on, every new record is also written to out (nullptr: no
    // longer), flushed after each call of f; out first receives the header
    // and every record already held.
    void log_to(std::ostream *out)
    {
        log_ = out;
        if (log_)
            save(*log_);
    }

    // The journal in a file: loads path if it exists (journal_mismatch if
    // its header differs; a torn last line is cut off), then appends every
    // new record to it, flushed as it is made.  Throws std::runtime_error
    // when the file cannot be read or written.
    void open(const std::string &path)
    {
        const std::size_t before = size();  // held already: written again (a repeat loads as one)
        std::streamoff good = 0;
        bool fresh = true;
        {
            std::ifstream in(path, std::ios::binary);
            if (in) {
                in.peek();
                if (!in.eof()) {
                    fresh = false;
                    read(in, &good);
                }
            }
        }
        if (!fresh && good == 0)
            fresh = true;  // not even a complete header: a file killed at birth
        file_ = std::make_unique<std::ofstream>();
        if (fresh) {
            file_->open(path, std::ios::binary | std::ios::trunc);
            if (*file_)
                *file_ << header() << "\n";
        } else {
            // Keep the complete lines only: a torn record would join the next one.
            std::ifstream in(path, std::ios::binary);
            std::string kept(static_cast<std::size_t>(good), '\0');
            in.read(&kept[0], good);
            in.close();
            file_->open(path, std::ios::binary | std::ios::trunc);
            if (*file_)
                file_->write(kept.data(), good);
        }
        if (!*file_)
            throw std::runtime_error("kvt::journal: cannot write " + path);
        for (std::size_t r = 0; r < before; ++r)
            line(*file_, r);
        file_->flush();
        log_ = file_.get();
    }

    // The header line this journal writes (and requires of a journal it
    // loads), without its newline.
    std::string header() const
    {
        std::ostringstream h;
        h << "kvt_deriv journal 2 n " << f_.n << " m " << f_.m << " tag ";
        if (key_.tag.empty())
            h << '-';
        for (const char ch : key_.tag) {
            const unsigned char c = static_cast<unsigned char>(ch);
            static const char digits[] = "0123456789abcdef";
            h << digits[c >> 4] << digits[c & 15];
        }
        h << " x " << fx_or_dash(has_x_, x_digest_) << " options " << fx_or_dash(has_options_, options_digest_)
          << " f " << fx_or_dash(has_f_, f_digest_);
        return h.str();
    }

    // Records count (point, values) pairs, flushed (the sink a streaming
    // source calls; a point held already is kept as it was).
    void keep(std::size_t count, const double *x, const double *fx)
    {
        for (std::size_t p = 0; p < count; ++p)
            add(x + p * f_.n, fx + p * f_.m);
        if (log_)
            log_->flush();
    }

private:
    kvt_multifunction f_{};
    journal_key key_;
    std::function<void(std::size_t, const double *, double *)> batch_fn_; // a C++ callable's batch form
    std::function<void(const double *, double *)> point_fn_;              // and its point form
    std::function<void()> detach_;
    std::unordered_map<std::string, std::size_t> index_; // point bits -> record
    std::vector<double> points_, values_;                // n and m doubles per record
    std::vector<double> pending_x_, pending_f_;          // a batch's new points
    std::vector<std::size_t> pending_at_;                // their places in the batch
    std::ostream *log_ = nullptr;
    std::unique_ptr<std::ofstream> file_;
    long evaluated_ = 0, answered_ = 0;
    bool has_x_ = false, has_options_ = false, has_f_ = false;
    std::uint64_t x_digest_ = 0, options_digest_ = 0, f_digest_ = 0;

    static std::string fx_or_dash(bool has, std::uint64_t v)
    {
        if (!has)
            return "-";
        char s[17];
        std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(v));
        return s;
    }

    template <class Fn>
    kvt_multifunction adapt(Fn &fn, std::size_t n, std::size_t m)
    {
        kvt_multifunction g{nullptr, nullptr, n, m, this};
        if constexpr (std::is_invocable_v<Fn &, std::size_t, const double *, double *>) {
            batch_fn_ = [&fn](std::size_t c, const double *x, double *fx) { fn(c, x, fx); };
            g.batch = [](std::size_t c, const double *x, double *fx, void *p) {
                static_cast<journal *>(p)->batch_fn_(c, x, fx);
            };
        } else if constexpr (std::is_invocable_r_v<void, Fn &, const double *, double *>) {
            point_fn_ = [&fn](const double *x, double *fx) { fn(x, fx); };
        } else {
            static_assert(std::is_invocable_r_v<double, Fn &, const double *>,
                          "kvt::journal: f must be callable as void(const double *x, double *fx), "
                          "double(const double *x) or void(std::size_t count, const double *x, double *fx)");
            if (m != 1)
                throw std::invalid_argument("kvt::journal: a scalar f has m = 1");
            point_fn_ = [&fn](const double *x, double *fx) { fx[0] = static_cast<double>(fn(x)); };
        }
        if (point_fn_)
            g.function = [](const double *x, double *fx, void *p) { static_cast<journal *>(p)->point_fn_(x, fx); };
        return g;
    }

    void init()
    {
        if (!(f_.function || f_.batch) || f_.n == 0 || f_.m == 0)
            throw std::invalid_argument("kvt::journal: f needs a function or a batch, and n, m >= 1");
        if (key_.digest && !key_.x)
            throw std::invalid_argument("kvt::journal: a digest of f needs x");
        const std::size_t n = f_.n, m = f_.m;
        if (key_.x) {
            has_x_ = true;
            x_digest_ = detail::journal_hash_doubles(detail::journal_basis, key_.x, n);
        }
        if (const kvt_deriv_options *o = key_.options) {
            has_options_ = true;
            std::uint64_t h = detail::journal_basis;
            const int ints[] = {o->order, o->direction, o->max_evaluations, o->method, o->coloring,
                                o->coloring_effort};
            h = detail::journal_hash(h, ints, sizeof ints);
            const double reals[] = {o->step, o->scale, o->lower, o->upper, o->rel_tol, o->abs_tol,
                                    o->noise_abs, o->noise_rel};
            h = detail::journal_hash_doubles(h, reals, sizeof reals / sizeof reals[0]);
            h = detail::journal_hash_doubles(h, o->lower_bounds, n);
            h = detail::journal_hash_doubles(h, o->upper_bounds, n);
            h = detail::journal_hash_doubles(h, o->scales, n);
            h = detail::journal_hash_doubles(h, o->fx, m);
            options_digest_ = h;
        }
        if (key_.digest) {
            std::vector<double> v(m);
            call_f(1, key_.x, v.data());
            add(key_.x, v.data());
            has_f_ = true;
            f_digest_ = detail::journal_hash_doubles(detail::journal_basis, v.data(), m);
        }
    }

    // Reads a journal from in; *good (when given) receives the offset just
    // after its last complete line.
    void read(std::istream &in, std::streamoff *good)
    {
        std::string text;
        if (!std::getline(in, text) || in.eof()) {
            if (good)
                return;  // no complete header: nothing to check, nothing kept
            throw journal_mismatch("kvt::journal: no header");
        }
        check(text);
        if (good)
            *good = static_cast<std::streamoff>(text.size() + 1);
        const std::size_t width = f_.n + f_.m;
        std::vector<std::uint64_t> u(width);
        std::vector<double> rec(width);
        while (std::getline(in, text) && !in.eof()) {
            if (!parse(text, u))
                break;
            for (std::size_t i = 0; i < width; ++i)
                std::memcpy(&rec[i], &u[i], sizeof(double));
            const bool fresh = index_.find(key(rec.data())) == index_.end();
            if (fresh) {
                index_.emplace(key(rec.data()), size());
                points_.insert(points_.end(), rec.data(), rec.data() + f_.n);
                values_.insert(values_.end(), rec.data() + f_.n, rec.data() + width);
                if (log_)
                    line(*log_, size() - 1);
            }
            if (good)
                *good += static_cast<std::streamoff>(text.size() + 1);
        }
        if (log_)
            log_->flush();
    }

    // The header of a journal read: the same as this journal's, field by field.
    void check(const std::string &text) const
    {
        std::istringstream got(text), want(header());
        std::string g, w;
        got >> g;
        std::string g2;
        got >> g2;
        int version = 0;
        got >> version;
        if (g != "kvt_deriv" || g2 != "journal")
            throw journal_mismatch("kvt::journal: not a journal");
        if (version != 2)
            throw journal_mismatch("kvt::journal: a journal of version " + std::to_string(version) +
                                   " (this reads version 2, which carries the fingerprint)");
        for (int i = 0; i < 3; ++i)
            want >> w;
        while (want >> w) {  // name, value pairs
            std::string value, wanted;
            want >> wanted;
            if (!(got >> g >> value) || g != w)
                throw journal_mismatch("kvt::journal: a malformed header: " + text);
            if (value != wanted)
                throw journal_mismatch("kvt::journal: a journal of another " +
                                       std::string(w == "f" ? "f (its values at x differ)"
                                                   : w == "tag" ? "f (its tag differs)"
                                                   : w == "n" || w == "m" ? "shape (" + w + " differs)"
                                                                          : w + " (its fingerprint differs)"));
        }
    }

    std::string key(const double *p) const
    {
        return std::string(reinterpret_cast<const char *>(p), f_.n * sizeof(double));
    }
    void add(const double *p, const double *v)
    {
        if (!index_.emplace(key(p), size()).second)
            return;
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
    // f at count new points, as f's shape allows; the batch form in groups
    // of at most key_.group points, each recorded as it returns.
    void call_f(std::size_t count, const double *x, double *fx)
    {
        const std::size_t n = f_.n, m = f_.m;
        if (!f_.batch) {
            for (std::size_t p = 0; p < count; ++p) {
                ++evaluated_;
                f_.function(x + p * n, fx + p * m, f_.params);
                keep(1, x + p * n, fx + p * m);
            }
            return;
        }
        const std::size_t g = key_.group ? key_.group : count;
        for (std::size_t p = 0; p < count; p += g) {
            const std::size_t c = count - p < g ? count - p : g;
            evaluated_ += static_cast<long>(c);
            f_.batch(c, x + p * n, fx + p * m, f_.params);
            keep(c, x + p * n, fx + p * m);
        }
    }

    static void one(const double *x, double *fx, void *params)
    {
        journal *self = static_cast<journal *>(params);
        if (const double *v = self->find(x)) {
            ++self->answered_;
            std::memcpy(fx, v, self->f_.m * sizeof(double));
            return;
        }
        ++self->evaluated_;
        self->f_.function(x, fx, self->f_.params);
        self->keep(1, x, fx);
    }

    static void many(std::size_t count, const double *x, double *fx, void *params)
    {
        static_cast<journal *>(params)->batch(count, x, fx);
    }

    void batch(std::size_t count, const double *x, double *fx)
    {
        const std::size_t n = f_.n, m = f_.m;
        pending_x_.clear();
        pending_at_.clear();
        std::unordered_map<std::string, std::size_t> fresh; // a point new to the journal, once per batch
        std::vector<std::size_t> twin(count, static_cast<std::size_t>(-1));
        for (std::size_t p = 0; p < count; ++p) {
            const double *xp = x + p * n;
            if (const double *v = find(xp)) {
                ++answered_;
                std::memcpy(fx + p * m, v, m * sizeof(double));
                continue;
            }
            const auto seen = fresh.emplace(key(xp), pending_at_.size());
            if (!seen.second) {
                twin[p] = seen.first->second;
                ++answered_;
                continue;
            }
            pending_x_.insert(pending_x_.end(), xp, xp + n);
            pending_at_.push_back(p);
        }
        const std::size_t c = pending_at_.size();
        if (c == 0)
            return;
        pending_f_.resize(c * m);
        call_f(c, pending_x_.data(), pending_f_.data());
        for (std::size_t q = 0; q < c; ++q)
            std::memcpy(fx + pending_at_[q] * m, pending_f_.data() + q * m, m * sizeof(double));
        for (std::size_t p = 0; p < count; ++p)
            if (twin[p] != static_cast<std::size_t>(-1))
                std::memcpy(fx + p * m, pending_f_.data() + twin[p] * m, m * sizeof(double));
    }
};

} // namespace kvt

#endif /* KVT_DERIV_JOURNAL_HPP */
