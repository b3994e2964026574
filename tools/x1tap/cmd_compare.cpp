/*
 * compare: two images by their level changes in time, exactly or, with
 * --tolerance, as a tape played the first one.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cli.h"
#include "compare_exact.h"
#include "stream.h"
#include "compare_tape.h"
#include "maps.h"
#include "printable.h"
#include "tapfile.h"

namespace
{

/* Change i of a signal, at sample index `at`. */
std::string describe(const Signal &s, uint64_t i, uint64_t at)
{
    // Levels alternate, so the direction follows from the starting level and the parity of i: a
    // signal that starts HIGH falls at change 0 and rises at change 1.
    return std::string(s.first_high != (i % 2 == 0) ? "rises" : "falls") + " at " +
           format_time_ns(signal_index_ns(at, s.rate));
}

/* As cmp answers: 0 identical, 1 different, 2 trouble (a file that cannot
 * be read or is no image). */
const int compare_trouble = 2;
/* --tolerance: within it outside the stretches the maps list as lost or
 * disputed, which were not compared */
const int compare_left_out = 3;

std::string difference_line(const TapeDifference &d)
{
    std::string what;
    // Only the run and speed kinds use deviation_pct; the others are told by their name and the
    // two positions, ref_ns on A's time and other_ns on B's.
    switch (d.kind) {
    case TAPE_DIFF_RUN: {
        char buf[48];
        std::snprintf(buf, sizeof buf, "run %.0f %% off", d.deviation_pct);
        what = buf;
        break;
    }
    case TAPE_DIFF_MISSING:
        what = "missing pulse";
        break;
    case TAPE_DIFF_EXTRA:
        what = "extra pulse";
        break;
    case TAPE_DIFF_DROPOUT:
        what = "dropout";
        break;
    case TAPE_DIFF_NO_START:
        what = "no common start";
        break;
    case TAPE_DIFF_LOST:
        what = "no agreement found again";
        break;
    case TAPE_DIFF_ENDS_EARLY:
        what = "B ends early";
        break;
    case TAPE_DIFF_SPEED: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "speed %+.2f %% beyond the limit of %.0f %%", d.deviation_pct,
                      tape_max_speed_pct);
        what = buf;
        break;
    }
    }
    return "  " + what + " at A " + format_time_ns(d.ref_ns) + ", B " + format_time_ns(d.other_ns) + "\n";
}

/* B's level changes with its levels the other way round: a recording
 * made with the polarity inverted. */
class Inverted : public ChangeSource
{
  public:
    // Only a reference is kept, so the source must outlive this object, and reading through it
    // advances that source. The positions pass unchanged: since levels alternate, flipping the
    // first one flips every run.
    explicit Inverted(ChangeSource &in) : in_(in) {}
    bool next(std::vector<uint64_t> &out) override { return in_.next(out); }
    bool first_high() const override { return !in_.first_high(); }
    bool failed(std::string &err) const override { return in_.failed(err); }

  private:
    ChangeSource &in_;
};

/* The maps of A and B, and the stretches they list as not the tape. */
struct Maps {
    GapMap a, b;
    uint64_t left_a = 0, left_b = 0; /* lost and disputed rows */
};

/* The rest of an image read, so that its identity is known. */
bool read_to_end(ImageChanges &c, ImageId &id)
{
    std::vector<uint64_t> v;
    while (c.next(v)) {
    }
    return c.identity(id);
}

/* B through a tape from A, both read a block at a time, the stretches
 * their maps list as lost or disputed left out; 2 and a message when
 * either (or a map beside it) cannot be read or is not its image's. With
 * `load` the maps are read and checked, else those in `maps` are used. */
int compare_files(const std::string &fa, const std::string &fb, bool invert, const TapeCompareOptions &opt,
                  Maps &maps, bool load, TapeComparison &r, Io &io)
{
    ImageChanges ca, cb;
    TapImage A, B;
    std::string err;
    if (!ca.open(fa, A, err)) {
        fail(io, fa, err);
        return compare_trouble;
    }
    if (!cb.open(fb, B, err)) {
        fail(io, fb, err);
        return compare_trouble;
    }
    if (load && (input_map(io, fa, A.sig.rate, A.sig.samples, maps.a) < 0 ||
                 input_map(io, fb, B.sig.rate, B.sig.samples, maps.b) < 0))
        return compare_trouble;
    TapeCompareOptions o = opt;
    o.gaps_ref = maps.a.gaps;
    o.gaps_other = maps.b.gaps;
    maps.left_a = gap_damage(maps.a.gaps.data(), maps.a.gaps.size());
    maps.left_b = gap_damage(maps.b.gaps.data(), maps.b.gaps.size());
    Inverted ib(cb);
    ChangeSource *src_b = invert ? static_cast<ChangeSource *>(&ib) : &cb;
    TapeCompareStatus st = compare_through_tape_stream(
        TapeInput{&ca, A.sig.rate, A.sig.samples}, TapeInput{src_b, B.sig.rate, B.sig.samples}, o, r, err);
    if (st == TAPE_COMPARE_READ_ERROR) {
        std::string e;
        fail(io, ca.failed(e) ? fa : fb, err);
        return compare_trouble;
    }
    if (st == TAPE_COMPARE_NO_MEMORY) {
        fail(io, fb, "not enough memory to compare");
        return compare_trouble;
    }
    /* a map is taken only beside the image it names: known once each
     * image was read to its end */
    if (load && (maps.a.bound || maps.b.bound)) {
        ImageId ia, ib_id;
        std::string e;
        if (maps.a.bound && !read_to_end(ca, ia)) {
            fail(io, fa, ca.failed(e) ? e : "cannot read the payload");
            return compare_trouble;
        }
        if (maps.b.bound && !read_to_end(cb, ib_id)) {
            fail(io, fb, cb.failed(e) ? e : "cannot read the payload");
            return compare_trouble;
        }
        if ((maps.a.bound && !input_map_matches(io, fa, maps.a, ia)) ||
            (maps.b.bound && !input_map_matches(io, fb, maps.b, ib_id)))
            return compare_trouble;
    }
    return X1TAP_OK;
}

/* What the maps had left out, or "". */
std::string left_out_line(const Maps &m, const std::string &fa, const std::string &fb)
{
    if (!m.left_a && !m.left_b)
        return "";
    auto part = [](uint64_t n, const char *who, const std::string &image) {
        return std::to_string(n) + (n == 1 ? " stretch" : " stretches") + " of " + who + " (" +
               printable_name(gapmap_name(image)) + ")";
    };
    std::string line = "  left out, lost or disputed: ";
    if (m.left_a)
        line += part(m.left_a, "A", fa);
    if (m.left_a && m.left_b)
        line += ", ";
    if (m.left_b)
        line += part(m.left_b, "B", fb);
    return line + "\n";
}

/* B as a tape played A. */
int compare_tolerant(const std::string &fa, const std::string &fb, double pct, Io &io)
{
    TapeCompareOptions opt;
    opt.tolerance_pct = pct;
    TapeComparison r;
    Maps maps;
    if (int t = compare_files(fa, fb, false, opt, maps, true, r, io))
        return t;
    const std::string left_out = left_out_line(maps, fa, fb);
    char buf[160];
    if (r.speed_known)
        std::snprintf(buf, sizeof buf, "B at speed %+.2f %% of A, worst run %.0f %% off",
                      (r.speed - 1.0) * 100.0, r.worst_pct);
    else
        std::snprintf(buf, sizeof buf, "no speed (nothing paired)");
    if (r.match) {
        if (left_out.empty()) {
            io.out << "within tolerance: " << r.matched << " level changes, " << buf << "\n";
            return X1TAP_OK;
        }
        /* what was left out was not compared: no promise about it */
        io.out << "within tolerance outside the stretches left out: " << r.matched << " level changes, "
               << buf << "\n"
               << left_out;
        return compare_left_out;
    }
    /* a recording of inverted polarity differs almost everywhere, and the
     * pairing of the wrong levels gives figures of no meaning (a speed of
     * +42 %, runs a million percent off): B inverted is tried first, and
     * where it matches that is all that is said */
    TapeComparison inv;
    if (compare_files(fa, fb, true, opt, maps, false, inv, io) == X1TAP_OK && inv.match) {
        char ibuf[160];
        if (inv.speed_known)
            std::snprintf(ibuf, sizeof ibuf, ", B at speed %+.2f %% of A, worst run %.0f %% off",
                          (inv.speed - 1.0) * 100.0, inv.worst_pct);
        else
            ibuf[0] = '\0';
        io.out << "different: B inverted would match A: " << inv.matched << " level changes within tolerance"
               << ibuf << " (a recording of inverted polarity? wav2tap --invert reads one)\n"
               << left_out;
        return X1TAP_FAIL;
    }
    io.out << "different: " << r.matched << " of " << r.ref_changes << " level changes found, " << buf << ", "
           << r.differences << (r.differences == 1 ? " difference\n" : " differences\n");
    for (const TapeDifference &d : r.first)
        io.out << difference_line(d);
    if (r.differences > r.first.size())
        io.out << "  and " << r.differences - r.first.size() << " more\n";
    if (r.stop != TAPE_STOP_NONE)
        io.out << "  comparison stopped at A " << format_time_ns(r.stop_ref_ns) << ", B "
               << format_time_ns(r.stop_other_ns) << " after " << r.differences
               << (r.differences == 1 ? " difference" : " differences")
               << (r.stop == TAPE_STOP_TOO_MANY ? ": too many differences to go on\n"
                                                : ": no agreement found again\n");
    io.out << left_out;
    return X1TAP_FAIL;
}

} // namespace

int cmd_compare(const Args &a, Io &io)
{
    /* standard input read once serves both: a comparison of it with
     * itself, "identical" whatever it holds */
    if (a.files[0] == "-" && a.files[1] == "-")
        return usage_error(io, a.cmd, "A and B cannot both be standard input ('-')");
    const bool tolerant = a.flag("--tolerance") || a.has("--tolerance");
    double pct = tape_default_tolerance;
    if (a.has("--tolerance")) {
        const std::string &v = a.values.at("--tolerance");
        char *end = nullptr;
        pct = std::strtod(v.c_str(), &end);
        if (v.empty() || *end || !(pct > 0 && pct <= 100))
            return usage_error(io, a.cmd,
                               "--tolerance wants a percentage above 0 up to 100, not '" + v + "'");
    }
    if (tolerant)
        return compare_tolerant(a.files[0], a.files[1], pct, io);
    TapImage A, B;
    std::string err;
    /* one pass over both, a block at a time */
    ImageChanges ca, cb;
    if (!ca.open(a.files[0], A, err)) {
        fail(io, a.files[0], err);
        return compare_trouble;
    }
    if (!cb.open(a.files[1], B, err)) {
        fail(io, a.files[1], err);
        return compare_trouble;
    }
    const Signal &sa = A.sig, &sb = B.sig;
    ExactComparison r = compare_exact_stream(ca, sa.rate, cb, sb.rate);
    if (ca.failed(err)) {
        fail(io, a.files[0], err);
        return compare_trouble;
    }
    if (cb.failed(err)) {
        fail(io, a.files[1], err);
        return compare_trouble;
    }
    if (r.identical) {
        io.out << "identical: " << r.index << " level changes\n";
        return X1TAP_OK;
    }
    if (!r.a_has && !r.b_has) {
        io.out << "starting level differs: A is " << (sa.first_high ? "HIGH" : "LOW") << ", B is "
               << (sb.first_high ? "HIGH" : "LOW") << "\n";
        return X1TAP_FAIL;
    }
    std::string line = "level change " + std::to_string(r.index + 1) + " differs: ";
    line += r.a_has ? "A " + describe(sa, r.index, r.a_at)
                    : "A has only " + std::to_string(r.a_count) + " level changes";
    line += ", ";
    line += r.b_has ? "B " + describe(sb, r.index, r.b_at)
                    : "B has only " + std::to_string(r.b_count) + " level changes";
    if (r.a_has && r.b_has && r.index > 0) {
        char buf[160];
        std::snprintf(buf, sizeof buf, " (%.3f us and %.3f us after their first; tolerance %.3f us)",
                      double(r.a_at - r.a_first) * 1e6 / double(sa.rate),
                      double(r.b_at - r.b_first) * 1e6 / double(sb.rate),
                      1e6 / double(std::min(sa.rate, sb.rate)));
        line += buf;
    }
    io.out << line << "\n";
    return X1TAP_FAIL;
}
