/*
 * Bringing a simulated machine up and down: the virtual processor, the
 * recorder on the cable and the trace. Used by magno-sim's main and by
 * tests that run the tool in-process.
 */
#ifndef MAGNO_PLATFORM_SIM_MACHINE_H
#define MAGNO_PLATFORM_SIM_MACHINE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "recorder.h"
#include "trace.h"
#include "x1_model.h"

/* Reset the virtual processor to time 0 and put a recorder built from opt
 * on the cable. False with err (one line) when the cassette or the trace
 * cannot be opened. */
bool sim_machine_start(const sim::Options &opt, std::string &err);

/* End of the run: the recorder stores its cassette if asked to, the
 * trace is closed. False with err when that fails. */
bool sim_machine_stop(std::string &err);

/* Virtual time since start. */
uint64_t sim_now_ns(void);
uint64_t sim_ticks_to_ns(uint64_t ticks);
uint64_t sim_ns_to_ticks(uint64_t ns);

/* Tests: present these input-port bytes from these virtual times (ns) on
 * instead of the recorder's lines (the recorder still sees the writes). */
void sim_script_input(const std::vector<std::pair<uint64_t, uint8_t>> &script);
/* Tests: move the virtual counter (e.g. next to a wrap of 2^64). */
void sim_set_now_ticks(uint64_t ticks);

/* The parts of the running machine, for tests. */
recorder_model::Recorder *sim_recorder(void);
recorder_model::Trace *sim_trace(void);
bool sim_gate_masked(void);

/* The progress line: the tick at which it is next due (UINT64_MAX when
 * none is shown), and its update, run by the processor's slow path. */
extern uint64_t sim_progress_at;
void sim_progress_due(void);

#endif
