/*
 * Shared helpers of the tool's tests: a simulated machine in-process, the
 * trace read back, and magno-sim run as a process.
 */
#ifndef MAGNO_TESTS_TESTKIT_H
#define MAGNO_TESTS_TESTKIT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image_bytes.h"
#include "options.h"
#include "temp_dir.h"

namespace testkit
{

struct Event {
    uint64_t t;
    std::string ev;
    std::string value;
};

std::vector<Event> read_trace(const std::string &path);
/* Only the events with this name. */
std::vector<Event> only(const std::vector<Event> &all, const std::string &ev);

/* The simulated machine for one test: started on construction with a
 * trace in a temp dir, the counter rate set to 1 GHz (one tick = 1 ns at
 * the default 1000 MHz), stopped on destruction. */
class Machine
{
  public:
    explicit Machine(sim::Options opt = sim::Options(), bool trace = true);
    ~Machine();
    /* Stop the machine and read its trace (once). */
    std::vector<Event> stop();
    /* Prepare the port patterns with the default wiring (100 ms rest). */
    void init_lines();

  private:
    TempDir dir_;
    std::string trace_path_;
    bool stopped_ = false;
};

struct SimRun {
    int status = -1; /* exit status, or -1 when it did not exit normally */
    int signal = 0;  /* the signal that ended it, or 0 */
    std::string out, err;
};

/* magno-sim with these arguments (sim options, then the tool's), stdin
 * from /dev/null, in the working directory cwd (empty: the current one),
 * and, when file_size_limit is not negative, with files limited to that
 * many bytes (a full disk, as far as the tool can tell). */
SimRun run_sim(const std::vector<std::string> &args, const std::string &cwd = "", long file_size_limit = -1);
/* The same for another program (x1tap). A run that has not ended after
 * four minutes is stopped (status -1). */
SimRun run_program(const std::string &program, const std::vector<std::string> &args,
                   const std::string &cwd = "", long file_size_limit = -1);

/* magno-sim as run_sim does, sending it real signals (in this order, as
 * fast as they go) a tenth of a second after its standard output came to
 * hold `when`. */
SimRun run_sim_signalled(const std::vector<std::string> &args, const std::string &cwd,
                         const std::string &when, const std::vector<int> &signals);

/* The last n bytes of s (all of s when it is shorter). */
std::string tail(const std::string &s, size_t n);

/* The runs of alternating levels of a bit stream of `bits` samples, the
 * first run LOW (possibly 0 long when the stream starts HIGH). */
std::vector<uint32_t> runs_of(const std::string &payload, uint64_t bits);
/* Runs 2 to `max` samples wide, reproducibly random. */
std::vector<uint32_t> random_runs(size_t n, uint32_t max, uint32_t seed);

/* The recorder's lines answering an exchange, as (ns, input byte) with the
 * default wiring, for sim_script_input: BUSY HIGH at t0, BUSY LOW at
 * t0 + 1100 us (after the strobe at about t0 + 1000 us), the STATUS header
 * LOW from t0 + 1200 us for header_us, then one bit per period (HIGH first,
 * LOW for the last 250 us, or half of a short period). Without drop_busy
 * BUSY stays HIGH. */
std::vector<std::pair<uint64_t, uint8_t>> answer(uint64_t t0, double header_us,
                                                 std::vector<double> periods_us, bool drop_busy = true);
/* The bit periods of an answer byte: 1000 us for a 1, 500 us for a 0. */
std::vector<double> byte_periods(uint8_t v);

} // namespace testkit

#endif
