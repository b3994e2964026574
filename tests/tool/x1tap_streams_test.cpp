/*
 * x1tap in a shell pipeline, as a process: "-" for standard input and
 * output, a reader that quits early (head), a file-size limit (ulimit -f),
 * recordings too quiet to carry a level change, and inverted recordings.
 * Whatever happens, no temporary file stays behind, neither in the temp
 * folder nor beside the output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "testkit.h"
#include "wavsig.h"

namespace
{

using testkit::SimRun;
using testkit::TempDir;

/* Runs of 4, 4, 8 samples at +-amplitude, over n samples: a signal whose
 * runs are not symmetric, so that an inverted reading differs. */
std::vector<int16_t> pulses(size_t n, int16_t amplitude, int sign)
{
    // Worked out in int and narrowed at the end. Sign -1 mirrors each sample about zero, so the
    // two signals change level at the same places and have opposite levels between them.
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; i++) {
        size_t k = i % 16;
        bool high = k < 4 || (k >= 8 && k < 12);
        s[i] = int16_t(sign * (high ? amplitude : -amplitude));
    }
    return s;
}

/* A bit stream of runs 2 to 7 samples long, in no repeating order, so
 * that captures of it line up in one place only. */
std::string uneven_runs(size_t bytes)
{
    std::string out(bytes, '\0');
    // A fixed seed gives the same tape each time. The row that expects 14147 level changes depends
    // on it and on the number of bytes.
    uint32_t seed = 12345, left = 0;
    bool high = false;
    for (size_t bit = 0; bit < bytes * 8; bit++) {
        if (left == 0) {
            seed = seed * 1103515245u + 12345u;
            // The upper half of seed is used because the low bits of such a generator repeat after
            // short periods. A remainder of 0 to 5 plus 2 gives runs of 2 to 7. high is flipped
            // before the first bit is stored, so the tape starts HIGH.
            left = 2 + (seed >> 16) % 6;
            high = !high;
        }
        left--;
        // The first sample is the top bit of a byte: bit 10 sets 0x20 in byte 1.
        if (high)
            out[bit / 8] = char(out[bit / 8] | (0x80 >> (bit % 8)));
    }
    return out;
}

// Counts whatever lies directly in dir, folders included, without looking into them. A dir that
// does not exist throws instead of counting as empty.
size_t entries(const std::string &dir)
{
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        n++;
    }
    return n;
}

// Meant for the working folder, where wanted files lie too, so only names that contain x1tap-
// count. A row must not give its own output such a name.
size_t leftovers(const std::string &dir)
{
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        n += e.path().filename().string().find("x1tap-") != std::string::npos;
    return n;
}

// The rows share one folder and run in order, and their outputs stay there. A row that checks that
// a file is absent, such as out.tap, q.tap or s.tap, needs a name no earlier row has written. A
// row that makes ./-.gaps has to remove it, since other rows use or test for the same name.
TEST(X1tapStreams, PipesLimitsAndQuietRecordings)
{
    // d holds the inputs and outputs. tmp is only handed over as TMPDIR, so a single entry in it
    // shows that something was left behind.
    TempDir d, tmp;
    /* ten minutes at 8000 Hz: at 48000 Hz far more than a pipe holds */
    testkit::write_file(d.file("big.tap"), testkit::x1emu_bytes(8000, std::string(600000, '\x0f')));
    // The WAV files are written either way; without libsndfile the rows marked needs_wav are
    // passed over.
    const bool wav = X1TAP_HAVE_SNDFILE;
    testkit::write_file(d.file("p.wav"), testkit::wav_bytes(8000, pulses(8000, 16000, 1)));
    testkit::write_file(d.file("inv.wav"), testkit::wav_bytes(8000, pulses(8000, 16000, -1)));
    /* peaks at 124/32768, -48.4 dB: inside the band around the centre */
    testkit::write_file(d.file("quiet.wav"), testkit::wav_bytes(8000, pulses(8000, 124, 1)));
    testkit::write_file(d.file("silence.wav"), testkit::wav_bytes(8000, std::vector<int16_t>(8000, 0)));
    /* two captures of one tape for merge: a and c lost the same stretch,
     * b has it clean */
    const std::string tape = testkit::x1emu_bytes(8000, uneven_runs(8000));
    // The three images are byte for byte the same; only the .gaps files written beside ma and mc
    // mark a stretch as lost.
    for (const char *name : {"ma.tap", "mb.tap", "mc.tap"})
        testkit::write_file(d.file(name), tape);
    testkit::write_file(d.file("ma.tap.gaps"), "# rate 8000\n20000 40 lost\n");
    testkit::write_file(d.file("mc.tap.gaps"), "# rate 8000\n20000 40 lost\n");

    // Status 141 is 128 + 13, the shell's report of a process ended by SIGPIPE. It goes to fd 3
    // because standard output is the pipe into head there. head leaves after 10 bytes, and the
    // output must exceed the pipe's buffer, or x1tap could finish without noticing. An ignored
    // SIGPIPE is inherited by the child, whose write then fails with EPIPE. big.tap has 4800000
    // samples in runs of 4: 1200000 runs, hence the 1199999 level changes one row expects.
    const struct {
        const char *why;
        const char *script; /* $X is x1tap; fd 3 is the test's standard output */
        // Compared as a whole; an empty string asks only that something arrives.
        std::string out;    /* all that arrives on fd 3 and standard output */
        // A part that standard error must contain; an empty string means that standard error must
        // stay empty.
        std::string err_has;
        bool needs_wav;
    } rows[] = {
        {"a reader that quits: convert at another rate into /dev/stdout",
         "{ $X convert big.tap /dev/stdout --rate 48000; echo \"status $?\" >&3; } | head -c 10 >/dev/null",
         "status 141\n", "", false},
        {"... into -",
         "{ $X convert big.tap - --rate 48000; echo \"status $?\" >&3; } | head -c 10 >/dev/null",
         "status 141\n", "", false},
        {"... at the same rate",
         "{ $X convert big.tap - --to ttune; echo \"status $?\" >&3; } | head -c 10 >/dev/null",
         "status 141\n", "", false},
        {"... tap2wav", "{ $X tap2wav big.tap -; echo \"status $?\" >&3; } | head -c 10 >/dev/null",
         "status 141\n", "", true},
        {"... wav2tap",
         "$X tap2wav big.tap big.wav && { $X wav2tap big.wav - --rate 48000; echo \"status $?\" >&3; } | "
         "head -c 10 "
         ">/dev/null",
         "status 141\n", "", true},
        {"... vcd", "{ $X vcd big.tap -; echo \"status $?\" >&3; } | head -c 10 >/dev/null", "status 141\n",
         "", false},
        {"a parent that ignores SIGPIPE: the write fails with EPIPE",
         "trap '' PIPE; { $X convert big.tap - --rate 48000; echo \"status $?\" >&3; } | head -c 10 "
         ">/dev/null",
         "status 1\n", "x1tap: -: Broken pipe\n", false},
        {"a write past the file-size limit fails as a write",
         "(ulimit -f 8; $X convert big.tap out.tap --rate 48000; echo \"status $?\"); test -e out.tap || "
         "echo none",
         "status 1\nnone\n", "x1tap: out.tap: cannot write", false},
        {"... into - with standard output a file",
         "(ulimit -f 8; $X convert big.tap - --rate 48000 >o.tap; echo \"status $?\")", "status 1\n",
         "x1tap: -: cannot write", false},
        {"- as output into a file, - as input from a pipe",
         "$X convert big.tap - --to ttune >t.tap && cat t.tap | $X compare - big.tap",
         "identical: 1199999 level changes\n", "", false},
        {"- as input from a file", "$X info - <big.tap",
         "format: X1EMU\nrate: 8000 Hz\nsamples: 4800000\nduration: 10:00.000\n", "", false},
        {"- as both images of a comparison: refused (standard input compared with itself is always "
         "identical)",
         "cat big.tap | $X compare - -; echo \"status $?\"", "status 2\n",
         "x1tap: compare: A and B cannot both be standard input ('-') (see 'x1tap compare --help')\n", false},
        {"a WAV from a pipe", "cat p.wav | $X wav2tap - p.tap && $X pulses p.tap | head -1", "", "", true},
        {"pulses: the picture alone on standard output, the table on standard error",
         "$X pulses big.tap --svg - 2>tab.txt | tail -c 7; head -1 tab.txt",
         "</svg>\n  width (us)       HIGH        LOW\n", "", false},
        {"... also through /dev/stdout",
         "$X pulses big.tap --svg /dev/stdout 2>tab.txt | tail -c 7; head -1 tab.txt",
         "</svg>\n  width (us)       HIGH        LOW\n", "", false},
        {"/dev/full is refused before the work",
         "$X convert big.tap /dev/full --rate 48000; echo \"status $?\"", "status 1\n",
         "x1tap: /dev/full: No space left on device\n", false},
        {"merge into - that leaves stretches: refused, nothing on standard output and no map named -.gaps",
         "$X merge ma.tap mc.tap - >o.tap; echo \"status $?\"; wc -c <o.tap; test -e ./-.gaps || echo none",
         "status 2\n0\nnone\n",
         "x1tap: -: stretches are left, and their map has no place beside standard output: name a file for "
         "OUT "
         "(nothing written)\n",
         false},
        {"merge into - that leaves nothing: the image alone on standard output, the report on standard error",
         "$X merge ma.tap mb.tap - >o.tap; echo \"status $?\"; $X compare o.tap mb.tap",
         "status 0\nidentical: 14147 level changes\n", "ma.tap: 1 lost, filled from mb.tap; 0 left\n", false},
        {"... a file named -.gaps is no map of standard output: neither in the way nor removed",
         "echo keep >./-.gaps; $X merge ma.tap mb.tap - --force >o.tap; echo \"status $?\"; cat ./-.gaps; rm "
         "./-.gaps",
         "status 0\nkeep\n", "ma.tap: 1 lost, filled from mb.tap; 0 left\n", false},
        {"... nor taken as the map of standard input",
         "printf '# rate 8000\\n20000 40 lost\\n' >./-.gaps; cat mb.tap | $X merge - mb.tap o2.tap; rm "
         "./-.gaps",
         "-: nothing lost; 0 left\nmb.tap: the same tape, at speed +0.00 % of -\n", "", false},
        {"a recording too quiet for a level change: no image",
         "$X wav2tap quiet.wav q.tap; echo \"status $?\"; test -e q.tap || echo none", "status 1\nnone\n",
         "x1tap: quiet.wav: no level change: the recording peaks at -48.4 dB (of full scale, from its "
         "centre) "
         "and a level change needs more than -48.2 dB; record it louder (no image written)\n",
         true},
        {"silence: no image", "$X wav2tap silence.wav s.tap; echo \"status $?\"; test -e s.tap || echo none",
         "status 1\nnone\n",
         "x1tap: silence.wav: no level change: the recording is silence (no image written)\n", true},
        {"an inverted recording read with --invert is the recording",
         "$X wav2tap p.wav a.tap && $X wav2tap inv.wav b.tap --invert && $X compare a.tap b.tap",
         "identical: 1999 level changes\n", "", true},
        {"... and without it differs",
         "$X wav2tap p.wav a2.tap && $X wav2tap inv.wav b2.tap; $X compare a2.tap b2.tap >/dev/null; echo "
         "\"status $?\"",
         "status 1\n", "", true},
    };
    for (const auto &row : rows) {
        if (row.needs_wav && !wav)
            continue;
        SCOPED_TRACE(row.why);
        // exec 3>&1 comes first, before a row's pipeline gives its commands another standard
        // output. TMPDIR must be exported for x1tap to see it. The paths stand in single quotes,
        // so they may hold spaces but no single quote.
        std::string script = std::string("exec 3>&1; X='") + X1TAP_PATH + "'; TMPDIR='" + tmp.path() +
                             "'; export TMPDIR; " + row.script;
        // Started in d, so the rows can name their files without a folder.
        SimRun r = testkit::run_program("/bin/sh", {"-c", script}, d.path());
        if (row.out.empty())
            EXPECT_NE(r.out, "");
        else
            EXPECT_EQ(r.out, row.out) << r.err;
        if (row.err_has.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(row.err_has), std::string::npos) << r.err;
        // Checked after each row and not once at the end, so the trace names the row that left
        // something. This includes the rows in which x1tap is ended by a signal.
        EXPECT_EQ(entries(tmp.path()), 0u) << "nothing left in the temp folder";
        EXPECT_EQ(leftovers(d.path()), 0u) << "no temporary file beside the output";
    }
}

} // namespace
