/*
 * The virtual processor. Its time-stamp counter advances only by the cost
 * of what the tool does, so a busy-wait takes virtual time and every run
 * is exactly repeatable. Port traffic on the cable goes to the recorder
 * model with the virtual time at which it happened.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>

#include "platform.h"
#include "sim_machine.h"

sim_cpu_state sim_cpu;

namespace
{

struct Machine {
    sim::Options opt;
    std::unique_ptr<sim::Recorder> rec;
    sim::Trace trace;
    size_t next_stall = 0;
    std::vector<uint64_t> stall_at; /* ticks */
    std::vector<uint64_t> stall_len;
    uint64_t rec_next = UINT64_MAX; /* ticks */
    size_t next_signal = 0;
    std::vector<uint64_t> signal_at; /* ticks */
    std::vector<int> signal_sig;
    /* the cable's output port and its idle byte, once the tool set them up */
    bool io_ready = false;
    uint16_t idle_port = 0;
    uint8_t idle_byte = 0;
    uint32_t out_cost = 1, clock_cost = 1, gate_cost = 1;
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

void update_check()
{
    uint64_t s = m->next_stall < m->stall_at.size() ? m->stall_at[m->next_stall] : UINT64_MAX;
    uint64_t g = m->next_signal < m->signal_at.size() ? m->signal_at[m->next_signal] : UINT64_MAX;
    sim_cpu.signal_at = g;
    uint64_t c = s < m->rec_next ? s : m->rec_next;
    sim_cpu.check_at = c < g ? c : g;
    if (sim_progress_at < sim_cpu.check_at)
        sim_cpu.check_at = sim_progress_at;
}

void recorder_sync()
{
    if (m->scripted) {
        while (m->script_pos < m->script.size() && sim_cpu.now >= m->script[m->script_pos].first)
            sim_cpu.in_byte = m->script[m->script_pos++].second;
        m->rec_next = m->script_pos < m->script.size() ? m->script[m->script_pos].first : UINT64_MAX;
        return;
    }
    uint64_t ne = m->rec->next_event();
    m->rec_next = ne == sim::Recorder::never ? UINT64_MAX : sim_ns_to_ticks(ne);
    sim_cpu.in_byte = m->rec->input();
}

} // namespace

uint64_t sim_ticks_to_ns(uint64_t ticks)
{
    return m ? mul_div(ticks, 1000, m->opt.cpu_mhz) : ticks;
}

uint64_t sim_ns_to_ticks(uint64_t ns)
{
    /* round up: the recorder's event is due at the first tick not before it */
    uint32_t mhz = m ? m->opt.cpu_mhz : 1000;
    unsigned __int128 p = static_cast<unsigned __int128>(ns) * mhz;
    return static_cast<uint64_t>((p + 999) / 1000);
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
    con_flush();
    std::string err;
    if (!sim_machine_stop(err))
        std::fprintf(stderr, "%s\n", err.c_str());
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
    if (sim_cpu.now >= m->rec_next) {
        if (!m->scripted)
            m->rec->advance(sim_now_ns());
        recorder_sync();
    }
    int sig = 0;
    if (m->next_signal < m->signal_at.size() && sim_cpu.now >= m->signal_at[m->next_signal])
        sig = m->signal_sig[m->next_signal++];
    if (sim_cpu.now >= sim_progress_at)
        sim_progress_due();
    update_check();
    /* last: an ending run drives the port, which comes back here */
    if (sig)
        deliver_signal(sig);
}

uint8_t sim_inb_other(uint16_t)
{
    return 0xFF;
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
    uint64_t t = sim_now_ns();
    if (port == m->opt.cable.wp) {
        if (m->trace.enabled())
            m->trace.eventf(t, "out", "%02x", value);
        m->rec->advance(t);
        m->rec->write(t, value);
        recorder_sync();
        update_check();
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
    return static_cast<int64_t>(mul_div(sim_now_ns(), 1193180, 1000000000));
}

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
    plat_console_hook("key read");
    uint64_t t = sim_now_ns();
    m->trace.event(t, "key");
    /* the simulated user at the recorder */
    m->rec->advance(t);
    m->rec->key(t);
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
    m->out_cost = static_cast<uint32_t>(cost_ticks(opt.out_ns, mhz));
    m->clock_cost = static_cast<uint32_t>(cost_ticks(opt.clock_ns, mhz));
    if (!m->clock_cost)
        m->clock_cost = 1;
    m->gate_cost = static_cast<uint32_t>(cost_ticks(opt.gate_ns, mhz));
    for (const auto &s : opt.stalls) {
        m->stall_at.push_back(sim_ns_to_ticks(s.at_ns));
        m->stall_len.push_back(sim_ns_to_ticks(s.len_ns));
    }
    for (const auto &g : opt.signals) {
        m->signal_at.push_back(sim_ns_to_ticks(g.at_ns));
        m->signal_sig.push_back(g.sig);
    }
    std::string why;
    if (!opt.trace_file.empty() && !m->trace.open(opt.trace_file, opt.force_save, why)) {
        err = "magno-sim: cannot create trace file '" + opt.trace_file + "': " + why;
        return false;
    }
    m->rec = sim::Recorder::create(m->opt, &m->trace, err);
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
    bool ok = m->rec->finish(sim_now_ns(), err);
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
    recorder_sync();
    update_check();
}

void sim_set_now_ticks(uint64_t ticks)
{
    sim_cpu.now = ticks;
    update_check();
}

sim::Recorder *sim_recorder(void)
{
    return m ? m->rec.get() : nullptr;
}
sim::Trace *sim_trace(void)
{
    return m ? &m->trace : nullptr;
}
bool sim_gate_masked(void)
{
    return m && m->masked;
}
