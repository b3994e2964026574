/*
 * Turns a seed into a random image with random hold-ups and playback faults, has magno-sim write
 * it to a blank cassette, and judges the cassette that was saved. run() draws the trial through
 * draw(), puts img.tap into the folder and starts the programs there, then hands the bytes of
 * saved.tap to check_recording() and the file itself to x1tap compare. The steps meet in files of
 * fixed names, so two runs at once need two folders.
 */
#include "write_verify_campaign.h"

#include <cmath>
#include <cstdio>
#include <random>

#include "testkit.h"

namespace campaign
{

namespace
{

std::string num(double v, int decimals)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

/* The level changes of an X1EMU image's payload, in samples. */
bool changes_of(const std::string &image, uint32_t *rate, std::vector<uint64_t> &at)
{
    // The payload follows a four-byte rate, lowest byte first. Anything shorter is refused before
    // rate or at is touched; a header alone is an image without changes.
    if (image.size() < 4)
        return false;
    *rate = uint32_t(uint8_t(image[0])) | uint32_t(uint8_t(image[1])) << 8 |
            uint32_t(uint8_t(image[2])) << 16 | uint32_t(uint8_t(image[3])) << 24;
    // The level before the first sample counts as LOW, so an image that starts HIGH has a change
    // at 0. Bits run from the top of each byte: i = 9 is bit 6 of byte 5.
    bool level = false;
    for (size_t i = 0; i < (image.size() - 4) * 8; i++) {
        bool b = (uint8_t(image[4 + i / 8]) >> (7 - i % 8)) & 1;
        if (b != level) {
            at.push_back(i);
            level = b;
        }
    }
    return true;
}

} // namespace

// Each uni() and pick() takes its numbers from the one generator, so adding, dropping or moving a
// call changes what the later ones give and turns known seeds into other trials.
Draw draw(uint32_t seed)
{
    std::mt19937 g(seed);
    auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(g); };
    auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(g)); };
    Draw d;
    const uint32_t rates[] = {8000, 16000, 22050, 44100};
    d.rate = rates[pick(4)];
    /* a tape's pulses: 200 us to 1 ms, in the image's samples */
    auto samples = [&](double s) { return uint32_t(std::max(1.0, std::round(s * d.rate))); };
    const double lead = uni(0.3, 1.0), data = uni(1.0, 3.0), trail = uni(0.5, 1.0);
    d.runs.push_back(samples(lead));
    double t = 0;
    while (t < data) {
        double w = uni(200e-6, 1e-3);
        d.runs.push_back(samples(w));
        t += w;
    }
    // Levels alternate from LOW, so the trail is LOW only at an even index. The lead and four
    // pulses make 5 runs: one more pulse makes 6, and the trail becomes run 6.
    if (d.runs.size() % 2 == 1)
        d.runs.push_back(samples(uni(200e-6, 1e-3)));
    d.runs.push_back(samples(trail));
    const double image_s = lead + t + trail;
    d.tape_s = 30;

    const int writes = 1 + pick(3);
    d.tool = {"-v" + std::to_string(writes)};
    const char *verify_rates[] = {nullptr, "-s22050", "-s44100"};
    if (const char *s = verify_rates[pick(3)])
        d.tool.push_back(s);

    /* hold-ups anywhere in the run: the writes, the idle stretches, the
     * rewinds and the verifies */
    const double cycle_ms = (0.7 + image_s + 2.0) * 2 * 1000;
    // None to three hold-ups, their starts spread over the estimated time of the writes and
    // verifies. The length is drawn evenly on a logarithmic scale, so 5 to 50 us is as likely as
    // 500 to 5000 us.
    for (int n = pick(4); n > 0; n--) {
        std::string st =
            num(uni(0, cycle_ms * writes), 3) + ":" + num(std::exp(uni(std::log(5.0), std::log(20000.0))), 1);
        d.sim.insert(d.sim.end(), {"--stall", st});
        d.stalls.insert(d.stalls.end(), {"--stall", st});
    }
    std::vector<std::string> reading;
    if (pick(3) == 0) {
        std::string dr = num(uni(0.5 + lead, 0.5 + lead + t) * 1000, 1) + ":" + num(uni(1, 40), 1);
        reading.insert(reading.end(), {"--dropout", dr});
    }
    if (pick(3) == 0)
        reading.insert(reading.end(), {"--wow", num(uni(0, 1.5), 2), "--jitter-us", num(uni(0, 20), 1),
                                       "--seed", std::to_string(seed)});
    if (pick(4) == 0)
        reading.insert(reading.end(), {"--speed", num(uni(-3, 3), 2)});
    if (pick(10) == 0)
        reading.insert(reading.end(), {"--stop-after", num(uni(0.5, image_s + 3), 2)});
    d.sim.insert(d.sim.end(), reading.begin(), reading.end());
    d.reading = reading;
    /* the verify's capture kept going over hold-ups */
    if (pick(4) == 0)
        d.tool.push_back("-g");
    return d;
}

std::string check_recording(const std::vector<uint32_t> &runs, uint32_t rate, const std::string &saved)
{
    /* the image's changes in seconds */
    std::vector<double> want;
    uint64_t at = 0;
    // The last run ends with the image, not with a level change. size() - 1 would wrap round for
    // an empty list, hence i + 1.
    for (size_t i = 0; i + 1 < runs.size(); i++) {
        at += runs[i];
        want.push_back(double(at) / rate);
    }
    uint32_t saved_rate = 0;
    std::vector<uint64_t> got_at;
    if (!changes_of(saved, &saved_rate, got_at) || saved_rate == 0)
        return "the saved cassette is no image";
    if (got_at.size() != want.size())
        return "the cassette holds " + std::to_string(got_at.size()) + " level changes, the image " +
               std::to_string(want.size());
    if (want.empty())
        return "";
    std::vector<double> got;
    for (uint64_t s : got_at)
        got.push_back(double(s) / saved_rate);
    /* the recording may begin anywhere and play a whole-nanosecond period
     * (a hair fast); every change must then sit where that puts it, but
     * for a bit held up less than a quarter period (no hold-up W reports)
     * and the saved rate's rounding */
    const double span_want = want.back() - want.front();
    // Speed and start are fitted through the first and the last change, and the changes between
    // are measured against that line. A single change has no span and counts as true speed.
    const double k = span_want > 0 ? (got.back() - got.front()) / span_want : 1.0;
    if (std::fabs(k - 1) > 1e-3)
        return "the recording plays " + num((k - 1) * 100, 3) + " % off";
    // For 8000 Hz saved at 200000 Hz this is 31.25 + 5 + 1 = 37.25 us: a change 25 us late passes,
    // one 62.5 us late fails.
    const double allowed = 0.25 / rate + 1.0 / saved_rate + 1e-6;
    for (size_t i = 0; i < want.size(); i++) {
        double off = got[i] - (got.front() + k * (want[i] - want.front()));
        if (std::fabs(off) > allowed)
            return "level change " + std::to_string(i) + " at " + num(want[i], 6) + " s of the image is " +
                   num(off * 1e6, 1) + " us off";
    }
    return "";
}

Trial run(uint32_t seed, const std::string &sim, const std::string &x1tap, const std::string &dir,
          bool by_hand)
{
    const Draw d = draw(seed);
    Trial t;
    t.seed = seed;
    testkit::write_file(dir + "/img.tap", testkit::x1emu_bytes(d.rate, testkit::bits_from_runs(d.runs)));
    // A simulator that ends without saving must not be judged by the cassette of the trial before.
    std::remove((dir + "/saved.tap").c_str());
    std::vector<std::string> args = {"--blank",   num(d.tape_s, 0), "--save-tape",
                                     "saved.tap", "--save-rate",    "200000"};
    std::string out;
    if (!by_hand) {
        args.insert(args.end(), d.sim.begin(), d.sim.end());
        args.insert(args.end(), {"W", "-c1000", "-i2", "-k2"});
        args.insert(args.end(), d.tool.begin(), d.tool.end());
        args.push_back("img.tap");
        testkit::SimRun r = testkit::run_program(sim, args, dir);
        t.status = r.status;
        out = r.out;
        t.ending = r.out;
    } else {
        args.insert(args.end(), d.stalls.begin(), d.stalls.end());
        args.insert(args.end(), {"W", "-c1000", "-i2", "img.tap"});
        testkit::SimRun w = testkit::run_program(sim, args, dir);
        std::vector<std::string> v = {"--tape", "saved.tap"};
        v.insert(v.end(), d.reading.begin(), d.reading.end());
        v.insert(v.end(), {"V", "-c1000", "-i2", "-k2"});
        // V takes the rate and -g from the drawn options; -vN is for W alone.
        for (const std::string &a : d.tool)
            if (a.rfind("-s", 0) == 0 || a == "-g")
                v.push_back(a);
        v.push_back("img.tap");
        // V runs only after a W that gave 0. Otherwise W's own result stands in for it, and ending
        // becomes W's last line.
        testkit::SimRun r = w.status == 0 ? testkit::run_program(sim, v, dir) : w;
        t.status = w.status == 0 ? r.status : w.status;
        out = w.out;
        t.ending = r.out;
    }
    if (t.ending.size() > 1) {
        // The search starts before the final newline, which would otherwise be the one found:
        // "a\nb\n" has size 4, is searched back from index 2 and leaves "b\n".
        size_t nl = t.ending.rfind('\n', t.ending.size() - 2);
        t.ending = t.ending.substr(nl == std::string::npos ? 0 : nl + 1);
    }
    const std::string begun = "書き出し開始";
    for (size_t at = out.find(begun); at != std::string::npos; at = out.find(begun, at + 1))
        t.writes++;
    t.command = "magno-sim";
    for (const std::string &a : args)
        t.command += " " + a;

    const std::string saved = testkit::read_file(dir + "/saved.tap");
    std::string mine = check_recording(d.runs, d.rate, saved);
    testkit::SimRun c = testkit::run_program(x1tap, {"compare", "img.tap", "saved.tap", "--tolerance"}, dir);
    t.tape_good = mine.empty() && c.status == 0;
    if (!mine.empty())
        t.judged = mine;
    if (c.status != 0)
        t.judged += (t.judged.empty() ? "" : "; ") + std::string("x1tap compare: ") + c.out + c.err;
    return t;
}

} // namespace campaign
