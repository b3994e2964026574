/*
 * The virtual processor. Its time-stamp counter advances only by the cost
 * of what the tool does, so a busy-wait takes virtual time and every run
 * is exactly repeatable. Port traffic on the cable goes to the recorder
 * model with the virtual time at which it happened.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <csignal>

#include "platform.h"
#include "printable.h"
#include "sim_machine.h"

sim_cpu_state sim_cpu;
volatile sig_atomic_t sim_real_signal = 0;

namespace
{

struct Machine {
    sim::Options opt;
    std::unique_ptr<recorder_model::Recorder> rec;
    /* with the tool's E: the X1 on the cable instead of a recorder */
    std::unique_ptr<sim::X1> x1;
    bool key_taken = false;
    recorder_model::Trace trace;
    size_t next_stall = 0;
    std::vector<uint64_t> stall_at; /* ticks */
    std::vector<uint64_t> stall_len;
    /* --tick: each series' next tick and period, in counter ticks, and
     * its draws of the phase and the lengths; the earliest next tick */
    struct TickSeries {
        sim::Tick spec;
        uint64_t next, every, rng;
    };
    std::vector<TickSeries> ticks;
    uint64_t tick_next = UINT64_MAX;
    uint64_t rec_next = UINT64_MAX; /* ticks */
    size_t next_signal = 0;
    std::vector<uint64_t> signal_at; /* ticks */
    std::vector<int> signal_sig;
    /* the cable's output port and its idle byte, once the tool set them up */
    bool io_ready = false;
    uint16_t idle_port = 0;
    uint8_t idle_byte = 0;
    uint32_t out_cost = 1, clock_cost = 1, gate_cost = 1;
    /* counter ticks to nanoseconds as ticks * ns_num / ns_den, the rate's
     * fraction 1000 / MHz in lowest terms */
    uint64_t ns_num = 1, ns_den = 1;
    uint64_t ticks_fit = UINT64_MAX, ns_fit = UINT64_MAX; /* the largest that multiply in 64 bits */
    /* the last byte written to the cable's port, and whether writing it
     * again changes nothing for the recorder (until it runs again) */
    uint8_t last_out = 0;
    bool repeat_idle = false;
    bool masked = false;
    bool no_tsc = false;
    /* tests may script the input port instead of the recorder */
    bool scripted = false;
    std::vector<std::pair<uint64_t, uint8_t>> script; /* (tick, byte), ascending */
    size_t script_pos = 0;
};

Machine *m = nullptr;

uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c)
{
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

uint64_t cost_ticks(uint32_t ns, uint32_t mhz)
{
    uint64_t t = mul_div(ns, mhz, 1000);
    return t ? t : (ns ? 1 : 0);
}

/* x / sim_cpu.pass_cost by a multiplication with its reciprocal (the
 * estimate is at most one short) */
uint64_t pass_inv = 0;
inline uint64_t over_step(uint64_t x)
{
    const uint64_t step = sim_cpu.pass_cost;
    if (step == 1)
        return x;
    uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * pass_inv) >> 64);
    if (x - q * step >= step)
        q++;
    return q;
}

/* splitmix64 over a tick series' own stream: the same on every platform,
 * and apart from the recorder's draws of jitter and wow */
uint64_t tick_draw(uint64_t &rng)
{
    uint64_t z = (rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* A guest's timer tick: the operation under way when it comes completes
 * the tick's length later (drawn within the spread). Ticks that came
 * while the processor was held are taken by that hold-up. */
void tick_hold()
{
    for (auto &k : m->ticks) {
        if (sim_cpu.now < k.next)
            continue;
        uint64_t ns = k.spec.len_ns;
        if (k.spec.spread_ns)
            ns = ns - k.spec.spread_ns + tick_draw(k.rng) % (2 * k.spec.spread_ns + 1);
        sim_cpu.now += sim_ns_to_ticks(ns);
    }
    m->tick_next = UINT64_MAX;
    for (auto &k : m->ticks) {
        if (k.next <= sim_cpu.now)
            k.next += (sim_cpu.now - k.next) / k.every * k.every + k.every;
        m->tick_next = std::min(m->tick_next, k.next);
    }
}

void update_check()
{
    uint64_t s = m->next_stall < m->stall_at.size() ? m->stall_at[m->next_stall] : UINT64_MAX;
    if (m->tick_next < s)
        s = m->tick_next;
    uint64_t g = m->next_signal < m->signal_at.size() ? m->signal_at[m->next_signal] : UINT64_MAX;
    sim_cpu.signal_at = g;
    uint64_t c = s < m->rec_next ? s : m->rec_next;
    sim_cpu.check_at = c < g ? c : g;
    if (sim_progress_at < sim_cpu.check_at)
        sim_cpu.check_at = sim_progress_at;
    /* a signal from outside that came while check_at was being worked out
     * must not be pushed back to some later check */
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (sim_real_signal)
        sim_cpu.check_at = 0;
}

void recorder_sync()
{
    if (m->scripted) {
        while (m->script_pos < m->script.size() && sim_cpu.now >= m->script[m->script_pos].first)
            sim_cpu.in_byte = m->script[m->script_pos++].second;
        m->rec_next = m->script_pos < m->script.size() ? m->script[m->script_pos].first : UINT64_MAX;
        return;
    }
    if (m->x1) {
        uint64_t ne = m->x1->next_event();
        m->rec_next = ne == sim::X1::never ? UINT64_MAX : sim_ns_to_ticks(ne);
        sim_cpu.in_byte = m->x1->input();
        return;
    }
    uint64_t ne = m->rec->next_event();
    m->rec_next = ne == recorder_model::Recorder::never ? UINT64_MAX : sim_ns_to_ticks(ne);
    sim_cpu.in_byte = m->rec->input();
}

} // namespace

uint64_t sim_ticks_to_ns(uint64_t ticks)
{
    if (!m)
        return ticks;
    /* the same quotient as ticks * 1000 / MHz, in 64 bits while the
     * product fits (at 1000 MHz a tick is a nanosecond) */
    const uint64_t a = m->ns_num, b = m->ns_den;
    if (ticks <= m->ticks_fit)
        return b == 1 ? ticks * a : ticks * a / b;
    return mul_div(ticks, a, b);
}

uint64_t sim_ns_to_ticks(uint64_t ns)
{
    /* round up: the recorder's event is due at the first tick not before it */
    const uint64_t a = m ? m->ns_num : 1, b = m ? m->ns_den : 1;
    if (a == 1 && ns <= (m ? m->ns_fit : UINT64_MAX))
        return ns * b;
    unsigned __int128 p = static_cast<unsigned __int128>(ns) * b;
    return static_cast<uint64_t>((p + (a - 1)) / a);
}

uint64_t sim_now_ns(void)
{
    return sim_ticks_to_ns(sim_cpu.now);
}

namespace
{

/* A stop signal reaches the tool, as the real machine's handler would
 * take it: inside a capture or playback loop the first one is only a
 * break request (the loop sees it on its next pass); otherwise the output
 * port goes idle and the run ends as killed by the signal, with the trace
 * and the cassette stored as they are at that moment. */
void deliver_signal(int sig)
{
    m->trace.event(sim_now_ns(), "signal", sim::signal_name(sig));
    if (plat_loop_running && !plat_break_request) {
        plat_break_request = 1;
        return;
    }
    /* the real handler runs with every signal blocked: a later one never
     * interrupts the ending */
    m->next_signal = m->signal_at.size();
    update_check();
    if (m->io_ready)
        plat_outb(m->idle_port, m->idle_byte);
    plat_temp_remove_on_signal();
    con_flush();
    std::string err;
    if (!sim_machine_stop(err))
        std::fprintf(stderr, "%s\n", printable_name(err).c_str());
    std::fflush(nullptr);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    _exit(128 + sig);
}

} // namespace

void sim_cpu_slow(void)
{
    while (m->next_stall < m->stall_at.size() && sim_cpu.now >= m->stall_at[m->next_stall]) {
        /* a long interrupt or a preemption: the operation under way
         * completes that much later */
        sim_cpu.now += m->stall_len[m->next_stall];
        m->next_stall++;
    }
    if (sim_cpu.now >= m->tick_next)
        tick_hold();
    if (sim_cpu.now >= m->rec_next) {
        if (m->x1)
            m->x1->advance(sim_now_ns());
        else if (!m->scripted)
            m->rec->advance(sim_now_ns());
        recorder_sync();
        m->repeat_idle = false;
    }
    /* the X1's script is over: the user at the PC presses a key, which
     * ends the session as a break */
    if (m->x1 && m->x1->key_pressed() && !m->key_taken) {
        m->key_taken = true;
        m->trace.event(sim_now_ns(), "key");
        if (plat_loop_running)
            plat_break_request = 1;
    }
    int sig = 0;
    if (m->next_signal < m->signal_at.size() && sim_cpu.now >= m->signal_at[m->next_signal])
        sig = m->signal_sig[m->next_signal++];
    /* A real one came while a loop ran and no break was asked for: its
     * handler took it as the break, as the real machine's does, and the
     * processor notices it here, at the virtual time of its first look
     * after it came. */
    if (int real = sim_real_signal) {
        sim_real_signal = 0;
        const char *name = sim::signal_name(real);
        m->trace.event(sim_now_ns(), "signal", name ? name : "PIPE");
        plat_break_request = 1;
    }
    if (sim_cpu.now >= sim_progress_at)
        sim_progress_due();
    update_check();
    /* last: an ending run drives the port, which comes back here */
    if (sig)
        deliver_signal(sig);
}

void sim_cpu_take_signal(int sig)
{
    sim_real_signal = sig;
    /* the next operation of the tool runs the slow path; a plain store of
     * an aligned word, which the interrupted code sees whole */
    sim_cpu.check_at = 0;
}

uint8_t sim_inb_other(uint16_t)
{
    return 0xFF;
}

bool sim_cpu_land(void)
{
    /* The reads of a pure spin each cost the counter read while the spin is
     * short, and the first one past SIM_SPIN_READS jumps to the deadline
     * (or one spin step, when the deadline is closer than a read). Find
     * where that walk ends and how many reads it takes. */
    sim_cpu_state &c = sim_cpu;
    const uint64_t n = c.now, g = c.spin_goal, tsc = c.tsc_cost;
    const uint32_t left = SIM_SPIN_READS - c.spin; /* reads at the counter's cost */
    const int64_t need = static_cast<int64_t>(g - n);
    uint64_t land;
    uint32_t reads;
    if (need <= static_cast<int64_t>(left * tsc)) {
        reads = need <= 0 ? 1u : static_cast<uint32_t>((static_cast<uint64_t>(need) + tsc - 1) / tsc);
        land = n + reads * tsc;
    } else {
        uint64_t before = n + left * tsc;
        land = static_cast<int64_t>(g - before - tsc) > 0 ? g : before + c.spin_step;
        reads = left + 1;
    }
    /* read by read when the walk does not reach the deadline, wraps the
     * counter or meets anything due on the way */
    if (static_cast<int64_t>(land - g) < 0 || land < n || land >= c.check_at)
        return false;
    c.now = land;
    c.spin += reads;
    if (land - g > c.max_late)
        c.max_late = land - g;
    c.has_goal = false;
    return true;
}

void sim_cpu_cross(void)
{
    sim_cpu_state &c = sim_cpu;
    /* a stop request is seen by the pass under way */
    if (plat_break_request)
        return;
    const uint64_t a = c.now, step = c.pass_cost;
    /* only passes that would each have been on time: from the pass before
     * (at most two counter reads after its own) to this one, and between
     * those crossed */
    if (step + 2 * static_cast<uint64_t>(c.tsc_cost) > c.pass_limit)
        return;
    /* pass i (0: this one) reads the counter at a + i * step + tsc_cost;
     * passes before the deadline change nothing */
    const int64_t room = static_cast<int64_t>(c.pass_goal - a - c.tsc_cost);
    if (room <= 0)
        return;
    uint64_t k = over_step(static_cast<uint64_t>(room) - 1) + 1;
    /* and the input read that lands must come before anything due */
    if (c.check_at - a <= k * step || c.check_at <= a) {
        if (c.check_at <= a)
            return;
        k = (c.check_at - 1 - a) / step;
    }
    if (k == 0)
        return;
    c.now = a + k * step;
    c.pass_seen = a + (k - 1) * step + c.tsc_cost;
}

uint64_t sim_cpu_quiet(uint64_t tickbase, uint64_t period, uint64_t most)
{
    sim_cpu_state &c = sim_cpu;
    /* A pass reads the port and then the counter (step ticks in all); a
     * pass whose counter read is at least a period past tickbase is the
     * deadline pass, which moves tickbase a period on and reads the counter
     * once more to see whether it is behind. With x the start of a pass
     * less tickbase, the next deadline pass ends at x' = x + m * step + tsc
     * - period (after m passes, m the least that reaches the deadline), so
     * y = x' - tsc runs as y' = (y - (period - tsc)) mod step, and the
     * counter after the n-th deadline pass is tickbase + n * period + tsc +
     * y_n. Only where no deadline pass can be behind (step + tsc within a
     * period) and the next pass starts before the deadline. */
    const uint64_t step = c.pass_cost, tsc = c.tsc_cost;
    const uint64_t x = c.now - tickbase;
    if (plat_break_request || step + tsc > period || c.now < tickbase || x >= period ||
        step + 2 * tsc > c.pass_limit)
        return 0;
    /* the first deadline pass, then whole periods before anything due */
    const uint64_t m1 = (period - x + step - 1) / step;
    const uint64_t y1 = x + m1 * step - period;
    if (c.check_at <= tickbase || c.check_at - tickbase <= period + tsc + step)
        return 0;
    uint64_t n = (c.check_at - tickbase - tsc - step) / period;
    if (n > most)
        n = most;
    if (n == 0)
        return 0;
    const uint64_t back = (period - tsc) % step;
    const uint64_t y = (y1 + (n - 1) % step * (step - back)) % step;
    c.now = tickbase + n * period + tsc + y;
    c.pass_seen = c.now - tsc; /* the deadline pass's time stamp */
    c.spin = 2;                /* the deadline pass's two counter reads */
    c.has_goal = false;
    c.after_in = true;
    c.last_in = c.in_byte;
    return n;
}

uint64_t sim_cpu_repeats(uint64_t tickbase, uint64_t period, uint16_t port, uint8_t value, int reads_in)
{
    /* A bit of the playback loop: maybe an input read, the hinted wait for
     * its deadline, then the write. When the loop's last write left the
     * counter out_cost past tickbase, a wait that starts more than 17
     * counter reads before the deadline lands on it exactly, so the write
     * goes out out_cost after the next tickbase again: each such bit takes
     * one period to the tick, and a write that repeats the lines costs
     * nothing more. */
    sim_cpu_state &c = sim_cpu;
    if (plat_break_request || port != m->opt.cable.wp || value != m->last_out || !m->repeat_idle)
        return 0;
    if (c.now - tickbase != m->out_cost)
        return 0;
    /* Each of those bits would read the input port first, and the loop
     * acts on what it reads (BUSY HIGH: the recorder stopped). Nothing
     * falls due inside the run, so every such read would see the byte the
     * recorder presents now; only when that is the byte this bit's own
     * read saw, which the loop went on from, do they change nothing. A
     * recorder that stopped while this bit waited for its deadline shows
     * it to the next bit's read. */
    if (reads_in && c.in_byte != c.last_in)
        return 0;
    const uint64_t before = m->out_cost + (reads_in ? c.in_cost : 0) + (SIM_SPIN_READS + 1) * c.tsc_cost;
    if (period <= before)
        return 0;
    if (c.check_at <= c.now || c.check_at - c.now <= period)
        return 0;
    /* the last write of them must still come before anything due */
    return (c.check_at - c.now - 1) / period;
}

void plat_io_setup(uint16_t out_port, uint16_t, uint8_t idle_byte)
{
    m->idle_port = out_port;
    m->idle_byte = idle_byte;
    m->io_ready = true;
}

void plat_outb(uint16_t port, uint8_t value)
{
    sim_cpu_op(m->out_cost);
    if (port == m->opt.cable.wp && value == m->last_out && m->repeat_idle)
        return; /* the same lines again: nothing for the recorder to see */
    uint64_t t = sim_now_ns();
    if (port == m->opt.cable.wp) {
        if (m->trace.enabled())
            m->trace.eventf(t, "out", "%02x", value);
        if (m->x1)
            m->x1->write(t, value);
        else
            m->rec->write(t, value); /* runs the recorder up to t first */
        recorder_sync();
        update_check();
        /* a traced write is never skipped: each one is a line of the trace */
        m->last_out = value;
        m->repeat_idle =
            !sim_cpu.walk && !m->scripted && !m->trace.enabled() && !m->x1 && m->rec->repeats(value);
    } else if (m->trace.enabled()) {
        char ev[16];
        std::snprintf(ev, sizeof ev, "out@%x", port);
        m->trace.eventf(t, ev, "%02x", value);
    }
}

int plat_has_tsc(void)
{
    return m && m->no_tsc ? 0 : 1;
}

static void gate_op(bool mask)
{
    sim_cpu_op(m->gate_cost);
    uint64_t t = sim_now_ns();
    if (mask == m->masked)
        m->trace.event(t, "warn", mask ? "gate masked twice" : "gate unmasked while not masked");
    m->masked = mask;
    m->trace.event(t, mask ? "cli" : "sti");
}

void plat_cli(void)
{
    gate_op(true);
}
void plat_sti(void)
{
    gate_op(false);
}

int64_t plat_uclock(void)
{
    sim_cpu_op(m->clock_cost);
    /* polled through the whole calibration: in 64 bits while they fit */
    const uint64_t ns = sim_now_ns();
    if (ns <= UINT64_MAX / 1193180)
        return static_cast<int64_t>(ns * 1193180 / 1000000000);
    return static_cast<int64_t>(mul_div(ns, 1193180, 1000000000));
}

/* The virtual processor is its own reference: its rate is measured
 * against its own timer clock, by the tool's quarter-second window. */
int plat_counter_rate(uint64_t *)
{
    return 0;
}

void plat_rate_shown(uint64_t) {}

/* Virtual memory has no page faults to keep out of the loop. */
void plat_buffer_ready(void *, size_t) {}

void plat_spin_hint(uint64_t deadline)
{
    sim_cpu.spin_goal = deadline;
    sim_cpu.has_goal = true;
}

void plat_console_hook(const char *what)
{
    if (m && m->masked)
        m->trace.eventf(sim_now_ns(), "warn", "%s while the gate is masked", what);
}

int plat_getkey(void)
{
    sim_cpu.pass_set = false;
    sim_cpu.after_in = false;
    plat_console_hook("key read");
    uint64_t t = sim_now_ns();
    m->trace.event(t, "key");
    /* the simulated user at the recorder */
    if (m->x1) {
        m->x1->advance(t);
    } else {
        m->rec->advance(t);
        m->rec->key(t);
    }
    m->repeat_idle = false;
    recorder_sync();
    update_check();
    return '\r';
}

long plat_filelength(FILE *fp)
{
    struct stat st;
    if (fstat(fileno(fp), &st) != 0)
        return -1;
    return static_cast<long>(st.st_size);
}

bool sim_machine_start(const sim::Options &opt, std::string &err)
{
    delete m;
    m = new Machine;
    m->opt = opt;
    uint32_t mhz = opt.cpu_mhz ? opt.cpu_mhz : 1000;
    m->opt.cpu_mhz = mhz;
    m->no_tsc = opt.no_tsc;
    sim_cpu = sim_cpu_state{};
    sim_cpu.tsc_cost = static_cast<uint32_t>(cost_ticks(opt.tsc_ns, mhz));
    if (!sim_cpu.tsc_cost)
        sim_cpu.tsc_cost = 1; /* a counter that never moves would hang every wait */
    sim_cpu.in_cost = static_cast<uint32_t>(cost_ticks(opt.in_ns, mhz));
    sim_cpu.spin_step = cost_ticks(1000, mhz);
    sim_cpu.in_port = opt.cable.rp;
    sim_cpu.pass_cost = sim_cpu.in_cost + sim_cpu.tsc_cost;
    pass_inv = UINT64_MAX / sim_cpu.pass_cost;
    sim_cpu.walk = opt.pass_by_pass;
    {
        uint64_t a = 1000, b = mhz;
        while (b) {
            uint64_t r = a % b;
            a = b;
            b = r;
        }
        m->ns_num = 1000 / a;
        m->ns_den = mhz / a;
        m->ticks_fit = UINT64_MAX / m->ns_num;
        m->ns_fit = UINT64_MAX / m->ns_den;
    }
    m->out_cost = static_cast<uint32_t>(cost_ticks(opt.out_ns, mhz));
    m->clock_cost = static_cast<uint32_t>(cost_ticks(opt.clock_ns, mhz));
    if (!m->clock_cost)
        m->clock_cost = 1;
    m->gate_cost = static_cast<uint32_t>(cost_ticks(opt.gate_ns, mhz));
    for (const auto &s : opt.stalls) {
        m->stall_at.push_back(sim_ns_to_ticks(s.at_ns));
        m->stall_len.push_back(sim_ns_to_ticks(s.len_ns));
    }
    for (size_t q = 0; q < opt.ticks.size(); q++) {
        Machine::TickSeries k{opt.ticks[q], 0, sim_ns_to_ticks(opt.ticks[q].every_ns),
                              (opt.seed + q) ^ 0x7469636B7469636Bull /* "ticktick" */};
        k.next = tick_draw(k.rng) % k.every;
        m->tick_next = std::min(m->tick_next, k.next);
        m->ticks.push_back(k);
    }
    for (const auto &g : opt.signals) {
        m->signal_at.push_back(sim_ns_to_ticks(g.at_ns));
        m->signal_sig.push_back(g.sig);
    }
    std::string why;
    if (!opt.trace_file.empty() && !m->trace.open(opt.trace_file, opt.force_save, why, opt.stdout_fd)) {
        err = "magno-sim: cannot create trace file '" + opt.trace_file + "': " + why;
        return false;
    }
    if (opt.emulate) {
        std::vector<sim::X1Step> steps;
        if (!opt.x1_steps.empty())
            sim::parse_x1_steps(opt.x1_steps, steps);
        m->x1.reset(new sim::X1(m->opt.cable, steps, &m->trace));
        if (!opt.x1_save.empty() && !m->x1->load_save_image(opt.x1_save, why)) {
            err = "magno-sim: --x1-save: " + why;
            m->trace.discard();
            return false;
        }
        /* where what the X1 loads goes is checked before the run, as the
         * saved cassette's place is */
        if (!opt.x1_load.empty() &&
            !recorder_model::cassette_save_check(recorder_model::Cassette{}, opt.x1_load, opt.x1_rate,
                                                 opt.force_save, why)) {
            err = "magno-sim: --x1-load: " + why;
            m->trace.discard();
            return false;
        }
        m->x1->advance(0);
        recorder_sync();
        update_check();
        return true;
    }
    m->rec = recorder_model::Recorder::create(m->opt, &m->trace, err);
    if (!m->rec) {
        m->trace.discard();
        return false;
    }
    m->rec->advance(0);
    recorder_sync();
    update_check();
    return true;
}

bool sim_machine_stop(std::string &err)
{
    if (!m)
        return true;
    bool ok = true;
    if (m->x1) {
        if (!m->opt.x1_load.empty())
            ok = m->x1->save_loaded(m->opt.x1_load, m->opt.x1_rate, m->opt.force_save, err);
        if (!ok)
            err = "magno-sim: --x1-load: " + err;
    } else {
        ok = m->rec->finish(sim_now_ns(), err);
    }
    std::string why;
    if (!m->trace.finish(why)) {
        std::string line = "magno-sim: trace '" + m->opt.trace_file + "' " + why;
        err = ok ? line : err + "\n" + line;
        ok = false;
    }
    return ok;
}

void sim_script_input(const std::vector<std::pair<uint64_t, uint8_t>> &script)
{
    m->scripted = true;
    m->script.clear();
    for (const auto &e : script)
        m->script.emplace_back(sim_ns_to_ticks(e.first), e.second);
    m->script_pos = 0;
    m->repeat_idle = false;
    sim_cpu.pass_set = false;
    sim_cpu.after_in = false;
    recorder_sync();
    update_check();
}

void sim_set_now_ticks(uint64_t ticks)
{
    sim_cpu.now = ticks;
    sim_cpu.pass_set = false;
    sim_cpu.after_in = false;
    update_check();
}

recorder_model::Recorder *sim_recorder(void)
{
    return m ? m->rec.get() : nullptr;
}
recorder_model::Trace *sim_trace(void)
{
    return m ? &m->trace : nullptr;
}
bool sim_gate_masked(void)
{
    return m && m->masked;
}

/* The simulated user presses no key during a session of the emulation:
 * the X1 at the far end ends it when its script is done (see x1_model). */
void plat_key_watch_begin(void) {}
void plat_key_watch_end(void) {}
