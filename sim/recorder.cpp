// Placeholder until the recorder model lands: a cable with nothing on it.
#include "recorder.h"

namespace sim {

class RecorderImpl {
};

std::unique_ptr<Recorder> Recorder::create(const Options &, Trace *, std::string &)
{
    return std::unique_ptr<Recorder>(new Recorder(std::make_unique<RecorderImpl>()));
}
Recorder::Recorder(std::unique_ptr<RecorderImpl> impl) : impl_(std::move(impl)) {}
Recorder::~Recorder() = default;
void Recorder::write(uint64_t, uint8_t) {}
void Recorder::advance(uint64_t) {}
uint8_t Recorder::input() const { return 0xFF; }
uint64_t Recorder::next_event() const { return never; }
void Recorder::key(uint64_t) {}
bool Recorder::finish(uint64_t, std::string &) { return true; }

} // namespace sim
