/*
 * Files that fight back, against every program that takes them: FIFOs,
 * folders, devices, images far larger than they claim or claiming far
 * more than they hold, float recordings with NaN in them, names with
 * terminal control bytes; and outputs that must never spoil the file
 * that was there before (links, devices, FIFOs, full disks).
 *
 * Every program runs as a process with a time limit (testkit), so a run
 * that blocks in an open shows as a failed row instead of a hung test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "testkit.h"
#include "wavsig.h"

namespace
{

using testkit::SimRun;
using testkit::TempDir;

/* A square wave of 4-sample runs at +-0.5, starting LOW. */
std::vector<float> square(size_t n)
{
    // Runs alternate by i / 4: samples 0 to 3 are low, 4 to 7 high. So 8000 samples make 2000 runs
    // and 1999 level changes, the count one of the rows below expects.
    std::vector<float> s(n);
    for (size_t i = 0; i < n; i++)
        s[i] = (i / 4) % 2 ? 0.5f : -0.5f;
    return s;
}

// The head is written for real, then truncate extends the file to size. The added part reads as
// zeros and takes no disk blocks where the file system supports holes. A failed ASSERT leaves this
// helper alone; the calling test goes on.
void sparse_file(const std::string &path, const std::string &head, off_t size)
{
    testkit::write_file(path, head);
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// Names what sits at the path itself. lstat does not follow a link, so a link is reported as
// "link" even when it leads nowhere or to a device. Any failure of lstat gives "none", and a kind
// not tested for gives "file".
std::string kind_of(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "none";
    if (S_ISLNK(st.st_mode))
        return "link";
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    if (S_ISCHR(st.st_mode))
        return "device";
    if (S_ISDIR(st.st_mode))
        return "folder";
    return "file";
}

/* Temporary files of x1tap or magno-sim left in a folder. */
size_t leftovers(const std::string &dir)
{
    // Looks at the folder's own entries, not into subfolders. The two matches are joined by ||, so
    // a name counts once at most.
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::string f = e.path().filename().string();
        n += f.find(".x1tap-") != std::string::npos || f.find(".magno-sim-") != std::string::npos;
    }
    return n;
}

// The tests compare these pointers, not the text behind them, to tell the two programs apart. A
// table entry must therefore use these constants and not spell out the path again.
const char *const x1tap_path = X1TAP_PATH;
const char *const sim_path = MAGNO_SIM_PATH;

// Builds all hostile inputs in one folder, then runs a table of commands there and checks exit
// status, standard output and standard error. The order of the rows matters: nan.tap and
// huge64.tap are written by one row and compared with clean.tap by the next.
TEST(HostileInputs, RefusedAtOnceOrReadSafely)
{
    // The name in esc.tap is written as two adjacent literals because a hex escape takes in all
    // hex digits that follow: "\x07C" would be one escape, not BEL and the letter C.
    TempDir d;
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(d.file("folder").c_str(), 0755), 0);
    /* claims 12 samples, holds 12 GiB (sparse) */
    sparse_file(d.file("big.tap"), testkit::ttune_bytes(8000, 12, "\xf0\x0f", 0, 1, 0, "BIG"), 12LL << 30);
    /* an X1EMU image of 12 GiB: more samples than a 32-bit count */
    sparse_file(d.file("bigx.tap"), testkit::x1emu_bytes(8000, std::string()), 12LL << 30);
    /* claims 2^32 - 1 samples at 1000 Hz, holds 1000 bytes */
    testkit::write_file(d.file("huge.tap"),
                        testkit::ttune_bytes(1000, 0xffffffffu, std::string(1000, 'U'), 0, 1, 0, "HUGE"));
    /* ESC [2J clears a terminal, BEL rings it */
    testkit::write_file(d.file("esc.tap"),
                        testkit::ttune_bytes(8000, 80000, std::string(10000, '\x0f'), 0, 1, 0,
                                             "A\x1b[2JB\x07"
                                             "C\x7f"));
    // Each bad value is placed after another sample of its own run. Index 101 lies in the high run
    // 100 to 103, 2002 in the low run 2000 to 2003, 3003 in the low run 3000 to 3003. Holding the
    // level before therefore gives back the clean recording exactly.
    std::vector<float> clean = square(8000), nan = clean;
    nan[101] = std::numeric_limits<float>::quiet_NaN();
    nan[2002] = std::numeric_limits<float>::infinity();
    nan[3003] = -std::numeric_limits<float>::infinity();
    testkit::write_file(d.file("clean.wav"), testkit::wav_bytes(8000, clean));
    testkit::write_file(d.file("nan.wav"), testkit::wav_bytes(8000, nan));
    /* finite, but beyond what a float holds */
    std::vector<double> huge;
    // A float ends near 3.4e38, so 1e39 narrowed to float would turn infinite and be taken for a
    // bad sample. The signs follow the clean wave, so the level changes must come out the same.
    for (float x : clean)
        huge.push_back(x < 0 ? -1e39 : 1e39);
    testkit::write_file(d.file("huge64.wav"), testkit::wav_bytes(8000, huge));
    // Set by the build. Without it the rows marked needs_wav are skipped, and clean.tap, which
    // just those rows read, is not made.
    const bool wav = X1TAP_HAVE_SNDFILE;
    if (wav) {
        ASSERT_EQ(testkit::run_program(x1tap_path, {"wav2tap", "clean.wav", "clean.tap"}, d.path()).status,
                  0);
    }

    // Both programs end their warning with this text; the rows put the program and file name
    // before it. The count of 3 is the three samples spoiled above.
    const std::string nan_warning =
        ": warning: 3 samples were not a number (NaN or infinite) and held at the "
        "level before\n";
    const std::string not_regular = ": not a regular file\n";
    // The W command reports a refused file on standard output, with status 3 and nothing on
    // standard error, so this text goes into out_has and not into err.
    const std::string w_refused = "ファイル'fifo'がオープンできないか、ＴＡＰファイルではありません\n";
    // The figures in the rows follow from the inputs. 12 GiB is 12884901888 bytes; less a 40-byte
    // header, at 8 samples a byte, that is 103079214784 samples. huge.tap claims 4294967295
    // samples at 1000 Hz, which at 200000 Hz become 200 times as many, 858993459000. The limit of
    // 4294967288 is 2^32 - 8, the last whole byte of samples below 2^32.
    const struct {
        const char *why;
        const char *program;
        std::vector<std::string> args;
        int status;
        std::string out_has; /* empty: nothing on standard output */
        std::string err;     /* all of standard error */
        bool needs_wav;
    } cases[] = {
        {"info of a FIFO", x1tap_path, {"info", "fifo"}, 1, "", "x1tap: fifo" + not_regular, false},
        {"convert of a FIFO",
         x1tap_path,
         {"convert", "fifo", "o.tap"},
         1,
         "",
         "x1tap: fifo" + not_regular,
         false},
        {"compare with a FIFO is trouble",
         x1tap_path,
         {"compare", "esc.tap", "fifo"},
         2,
         "",
         "x1tap: fifo" + not_regular,
         false},
        {"compare with a folder is trouble",
         x1tap_path,
         {"compare", "folder", "esc.tap"},
         2,
         "",
         "x1tap: folder: is a directory\n",
         false},
        {"wav2tap of a FIFO",
         x1tap_path,
         {"wav2tap", "fifo", "o.tap"},
         1,
         "",
         "x1tap: fifo" + not_regular,
         true},
        {"NaN and infinities are held and counted",
         x1tap_path,
         {"wav2tap", "nan.wav", "nan.tap"},
         0,
         "",
         "x1tap: nan.wav" + nan_warning,
         true},
        {"and the recording is not blanked by them",
         x1tap_path,
         {"compare", "nan.tap", "clean.tap"},
         0,
         "identical: 1999 level changes\n",
         "",
         true},
        {"info of 12 GiB reads the header only",
         x1tap_path,
         {"info", "big.tap"},
         0,
         "note: the payload holds 103079214784 samples; those beyond 12 are not played\n",
         "",
         false},
        {"convert of 12 GiB reads the 12 samples only",
         x1tap_path,
         {"convert", "big.tap", "b.tap", "--to", "ttune"},
         0,
         "",
         "",
         false},
        {"12 GiB of X1EMU is no image",
         x1tap_path,
         {"info", "bigx.tap"},
         1,
         "",
         "x1tap: bigx.tap: not a tape image (neither X1EMU nor XMIL T-TUNE)\n",
         false},
        {"a result beyond 2^32 samples is refused before it is made",
         x1tap_path,
         {"convert", "huge.tap", "h.tap", "--rate", "200000", "--to", "ttune"},
         1,
         "",
         "x1tap: h.tap: too long for a tape image (858993459000 samples; an image holds at most "
         "4294967288)\n",
         false},
        {"a T-TUNE of 2^32 - 1 samples: the limit is the byte count of the payload",
         x1tap_path,
         {"convert", "huge.tap", "h.tap", "--to", "ttune"},
         1,
         "",
         "x1tap: h.tap: too long for a tape image (4294967295 samples; an image holds at most 4294967288)\n",
         false},
        {"control bytes of a name shown as '?'",
         x1tap_path,
         {"info", "esc.tap"},
         0,
         "name: A?[2JB?C?\n",
         "",
         false},
        {"control bytes of a file name given to x1tap",
         x1tap_path,
         {"info", "nope\x1bZ\a.tap"},
         1,
         "",
         "x1tap: nope?Z?.tap: No such file or directory\n",
         false},
        {"control bytes of an output name",
         x1tap_path,
         {"convert", "esc.tap", "a\x1bZ\x7f/o.tap"},
         1,
         "",
         "x1tap: a?Z?/o.tap: No such file or directory\n",
         false},
        {"control bytes of a cassette name",
         sim_path,
         {"--tape", "n\x1b]0;x\a.tap", "C", "-n"},
         2,
         "",
         "magno-sim: cassette 'n?]0;x?.tap': cannot be opened or is not a tape image\n",
         false},
        {"float64 samples of +-1e39 are samples, not NaN",
         x1tap_path,
         {"wav2tap", "huge64.wav", "huge64.tap"},
         0,
         "",
         "",
         true},
        {"... and carry the same changes as the clean recording",
         x1tap_path,
         {"compare", "huge64.tap", "clean.tap"},
         0,
         "identical",
         "",
         true},

        {"cassette from a FIFO",
         sim_path,
         {"--tape", "fifo", "C", "-n"},
         2,
         "",
         "magno-sim: cassette 'fifo'" + not_regular,
         false},
        {"cassette from a folder",
         sim_path,
         {"--tape", "folder", "C", "-n"},
         2,
         "",
         "magno-sim: cassette 'folder'" + not_regular,
         false},
        {"cassette of 12 GiB read up to its 12 samples",
         sim_path,
         {"--tape", "big.tap", "C", "-n"},
         0,
         "ＣＺ８ＲＬ１　Ｉ／Ｆポート初期化",
         "",
         false},
        {"cassette of 12 GiB of X1EMU",
         sim_path,
         {"--tape", "bigx.tap", "C", "-n"},
         2,
         "",
         "magno-sim: cassette 'bigx.tap': cannot be opened or is not a tape image\n",
         false},
        {"a cassette too long to save is refused before the run",
         sim_path,
         {"--tape", "huge.tap", "--save-tape", "s.tap", "C", "-n"},
         2,
         "",
         "magno-sim: --save-tape: a tape of 4295027 s at 48000 Hz has more samples than an image can count "
         "(use a lower --save-rate or a shorter --length)\n",
         false},
        {"cassette from a float WAV with NaN",
         sim_path,
         {"--tape", "nan.wav", "C", "-n"},
         0,
         "ＣＺ８ＲＬ１　Ｉ／Ｆポート初期化",
         "magno-sim: cassette 'nan.wav'" + nan_warning,
         true},
        {"W of a FIFO", sim_path, {"--blank", "10", "W", "-c1000", "-i0", "fifo"}, 3, w_refused, "", false},
        {"W of a folder",
         sim_path,
         {"--blank", "10", "W", "-c1000", "-i0", "folder"},
         3,
         "ファイル'folder'がオープンできないか、ＴＡＰファイルではありません\n",
         "",
         false},
        {"W says a missing name without its control bytes",
         sim_path,
         {"--blank", "10", "W", "-c1000", "-i0", "n\x1bZ.tap"},
         3,
         "ファイル'n?Z.tap'がオープンできないか、ＴＡＰファイルではありません\n",
         "",
         false},
        {"W shows a name without its control bytes",
         sim_path,
         {"--blank", "10", "W", "-c1000", "-i0", "esc.tap"},
         0,
         "name     :A?[2JB?C?\n",
         "",
         false},
    };
    for (const auto &c : cases) {
        if (c.needs_wav && !wav)
            continue;
        // Runs in the shared folder, so the relative names in the rows resolve there and a row
        // finds what earlier rows wrote.
        SimRun r = testkit::run_program(c.program, c.args, d.path());
        EXPECT_EQ(r.status, c.status) << c.why << " (-1: it did not end by itself)";
        // An empty out_has demands silence, while a filled one needs to appear just somewhere in
        // the output. A new line printed by a program that should be quiet fails the row.
        if (c.out_has.empty())
            EXPECT_EQ(r.out, "") << c.why;
        else
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.why << ":\n" << r.out;
        // Compared whole, so an additional warning fails a row even when its status and output are
        // right.
        EXPECT_EQ(r.err, c.err) << c.why;
    }
}

/* Run body in a child that sees a tmpfs of `bytes` mounted on dir (a
 * mount namespace of its own, through a user namespace where the test
 * is not root). The child's result, or -1 when no tmpfs can be mounted
 * here. */
int in_small_tmpfs(const std::string &dir, size_t bytes, const std::function<int()> &body)
{
    // The child inherits a copy of unflushed stdio buffers. Emptying them before the fork keeps
    // that text from coming out twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Read before unshare: inside a new user namespace the ids are unmapped until the maps are
        // written, and these calls would no longer give the outer ids the maps need.
        uid_t uid = getuid();
        gid_t gid = getgid();
        // A mount namespace alone needs privilege, so this first try works for root. Otherwise a
        // user namespace is made along with it, in which the process holds the rights to mount.
        // Status 77 stands for "cannot be done here".
        if (unshare(CLONE_NEWNS) != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                _exit(77);
            // The order is fixed by the kernel: an unprivileged process may write gid_map only
            // after setgroups is denied. Each temporary stream is closed at the end of its
            // statement, so its text has reached the kernel before the next line runs. For uid
            // 1000 the map reads "0 1000 1": one id, seen inside as root.
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        }
        // Mounts may be shared between namespaces. Without making the whole tree private first,
        // the tmpfs could appear in the namespace the test came from.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        std::string size = "size=" + std::to_string(bytes);
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0)
            _exit(77);
        // _exit and not exit or return: the child holds copies of the parent's objects and test
        // state, and must run neither their destructors nor the exit handlers. The body's result
        // travels as the exit status, so it must fit in 8 bits and must not be 77. The mount goes
        // away with the namespace.
        _exit(body());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal counts as a failure, not as a missing tmpfs, so a crash in the
    // body cannot pass for a skipped test.
    if (!WIFEXITED(st))
        return 1;
    return WEXITSTATUS(st) == 77 ? -1 : WEXITSTATUS(st);
}

// For each way of writing an output, a plain run gives the reference bytes. Then every kind of
// thing that can sit at the output's name is tried in a folder of its own, and last a tmpfs that
// really fills up. A run must end either with the reference complete or with what was there before
// untouched.
TEST(GuardedOutputs, NothingThereBeforeIsSpoiled)
{
    TempDir d;
    /* an image of 100,000 bytes to convert, and a short one to play */
    std::string in_tap = d.file("in.tap"), w_tap = d.file("w.tap");
    testkit::write_file(in_tap, testkit::x1emu_bytes(8000, std::string(100000, '\x3c')));
    testkit::write_file(w_tap, testkit::x1emu_bytes(8000, std::string(1000, '\x0f')));
    // One way of producing an output file. The command line is before, the output's name, then
    // after, with force put in where the program accepts it.
    struct Consumer {
        const char *name;
        const char *program;
        std::vector<std::string> before, after; /* the arguments around the output's name */
        const char *force;
        // Also the status expected when a write fails on a full disk.
        int refused; /* exit status of a refusal */
        // True where a refusal must come before the simulated command prints anything; the rows
        // then require an empty standard output.
        bool checks_before_run;
        const char *full_err; /* part of the message of a write that failed */
    };
    const Consumer consumers[] = {
        {"x1tap convert", x1tap_path, {"convert", in_tap}, {}, "--force", 1, false, "cannot write"},
        {"magno-sim --save-tape",
         sim_path,
         {"--tape", in_tap, "--save-tape"},
         {"C", "-n"},
         "--force-save",
         2,
         true,
         "could not be written: "},
        {"magno-sim --trace",
         sim_path,
         {"--blank", "10", "--trace"},
         {"W", "-c1000", "-i0", w_tap},
         "--force-save",
         2,
         true,
         "could not be written completely: "},
    };
    /* magno-sim takes its options before the command letter, x1tap
     * anywhere */
    auto args_for = [](const Consumer &c, const std::string &name, bool force) {
        // With force, convert becomes "convert in.tap NAME --force", while a saved cassette
        // becomes "--force-save --tape in.tap --save-tape NAME C -n". The program is recognised by
        // pointer, which holds because the table stores the same constants.
        std::vector<std::string> a;
        if (force && c.program == sim_path)
            a.push_back(c.force);
        a.insert(a.end(), c.before.begin(), c.before.end());
        a.push_back(name);
        a.insert(a.end(), c.after.begin(), c.after.end());
        if (force && c.program == x1tap_path)
            a.push_back(c.force);
        return a;
    };
    // Unlike any image or trace, so a file that was replaced, cut short or appended to no longer
    // compares equal.
    const std::string old = "an old tape, kept\n";
    // What the output's name refers to before the run. The switch below builds it, and the checks
    // after the run depend on it.
    enum Place {
        fresh,
        existing,
        link_to_existing,
        dangling_link,
        dev_null,
        dev_stdout,
        fifo,
        folder,
        no_folder,
        full
    };
    // The row for the full disk leaves err_has empty because its message differs by program and is
    // taken from the consumer's full_err.
    const struct {
        const char *why;
        Place place;
        bool force;
        bool ok;
        std::string err_has; /* refusals: part of the message */
    } rows[] = {
        {"a new name", fresh, false, true, ""},
        {"an existing file without force", existing, false, false, "already exists"},
        {"an existing file with force", existing, true, true, ""},
        {"a link without force: its file exists", link_to_existing, false, false, "already exists"},
        {"a link with force: its file is replaced, the link stays", link_to_existing, true, true, ""},
        {"a link that leads nowhere: the file is made there", dangling_link, false, true, ""},
        {"a device is written into, never replaced", dev_null, false, true, ""},
        {"a FIFO is written into, never replaced", fifo, false, true, ""},
        {"standard output, through the kernel's links", dev_stdout, false, true, ""},
        {"a folder", folder, true, false, "is a directory"},
        {"a folder that does not exist", no_folder, false, false, "No such file or directory"},
        {"a full disk leaves the old file", full, true, false, ""},
    };
    for (const Consumer &c : consumers) {
        /* what a good run writes */
        std::string ref_path = d.file("ref.out");
        // Run without force on a name that does not exist yet, the plainest case. If this fails
        // there is nothing to compare with, so the whole test stops.
        ASSERT_EQ(testkit::run_program(c.program, args_for(c, ref_path, false), d.path()).status, 0)
            << c.name;
        const std::string ref = testkit::read_file(ref_path);
        // The next consumer uses the same name without force and would be refused if the file were
        // still there.
        std::remove(ref_path.c_str());

        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(c.name) + ": " + row.why);
            TempDir w;
            // name is what the program is given, target is where the bytes should land. They
            // differ for the links alone, where the content is checked at "real" and the kind at
            // "out".
            std::string name = w.file("out"), target = name;
            switch (row.place) {
            case fresh:
                break;
            // The full disk row starts with an old file as well, since its point is that the
            // failed write leaves that file as it was.
            case existing:
            case full:
                testkit::write_file(name, old);
                break;
            case link_to_existing:
                target = w.file("real");
                testkit::write_file(target, old);
                // The link's text is relative and must be resolved from the link's own folder. The
                // program runs in d, not in w, so resolving it from the working directory would
                // miss the file.
                ASSERT_EQ(symlink("real", name.c_str()), 0);
                break;
            case dangling_link:
                target = w.file("real");
                ASSERT_EQ(symlink("real", name.c_str()), 0);
                break;
            case dev_null:
                name = target = "/dev/null";
                break;
            case dev_stdout:
                name = target = "/dev/stdout";
                break;
            case fifo:
                ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
                break;
            case folder:
                ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
                break;
            case no_folder:
                name = target = w.file("none/out");
                break;
            }
            // The kind expected after the run: a fresh name must become a file, all others keep
            // what they were. A dangling link stays "link" once its target is made, and a name in
            // a folder that does not exist stays "none".
            std::string kind = row.place == fresh ? "file" : kind_of(name);
            std::string from_fifo;
            std::thread reader;
            // A FIFO's open for writing waits until somebody reads, so the reader has to run
            // beside the program. It refers to from_fifo and name, and so must be joined before
            // this pass of the loop ends.
            if (row.place == fifo)
                reader = std::thread([&] { from_fifo = testkit::read_file(name); });
            SimRun r = testkit::run_program(c.program, args_for(c, name, row.force), d.path(),
                                            row.place == full ? 2000 : -1);
            if (reader.joinable()) {
                /* a reader still waiting for a writer that never came is
                 * let go */
                int fd = open(name.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    close(fd);
                reader.join();
            }

            EXPECT_EQ(r.status, row.ok ? 0 : c.refused) << r.err;
            if (!row.ok) {
                // A refusal has to state the row's reason; the status alone could come from some
                // other error.
                EXPECT_NE(r.err.find(row.place == full ? c.full_err : row.err_has), std::string::npos)
                    << r.err;
            }
            // The full disk is left out: that failure shows up when the output is written, after
            // the console text may already have been printed.
            if (!row.ok && row.place != full && c.checks_before_run) {
                EXPECT_EQ(r.out, "") << "refused before the run";
            }
            // Catches an output put in place by renaming over the name itself, which would turn a
            // link, FIFO or device into a plain file.
            EXPECT_EQ(kind_of(name), kind) << "the name keeps its kind";
            // The order of these branches counts. FIFO and standard output are compared with the
            // bytes received; /dev/null, the folders and the trace on standard output have no
            // content checked; the rest is read back from target. For --save-tape just the tail is
            // compared, as console text comes first.
            if (row.place == fifo)
                EXPECT_TRUE(from_fifo == ref) << "the FIFO got " << from_fifo.size() << " bytes";
            else if (row.place == dev_stdout && c.program == x1tap_path)
                EXPECT_TRUE(r.out == ref) << "standard output got " << r.out.size() << " bytes";
            else if (row.place == dev_stdout && c.checks_before_run &&
                     c.name == std::string("magno-sim --save-tape"))
                EXPECT_TRUE(testkit::tail(r.out, ref.size()) == ref) << "the image follows the console text";
            else if (row.place == dev_null || row.place == dev_stdout || row.place == folder ||
                     row.place == no_folder)
                ;
            else if (row.ok)
                EXPECT_TRUE(testkit::read_file(target) == ref) << "the output is complete";
            else
                EXPECT_EQ(testkit::read_file(target), old) << "the old file, byte for byte";
            EXPECT_EQ(leftovers(w.path()), 0u) << "no temporary file left";
        }

        /* a file system that is really full: a tmpfs too small for the
         * output, with the old file on it */
        TempDir w;
        std::string mnt = w.file("full");
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        // Lies outside the mount, because the parent cannot see the child's tmpfs, and that one is
        // full and gone when the child ends.
        std::string why_path = w.file("why");
        // The size is 65536 bytes, while the image converted has 100,000 bytes of samples. The
        // body runs in the forked child, where a failed EXPECT would not reach the parent's
        // results, so it collects its findings as text and returns 0 or 1.
        int res = in_small_tmpfs(mnt, 64 << 10, [&]() {
            std::string name = mnt + "/out";
            testkit::write_file(name, old);
            // Force is needed here: the old file exists, and without it the run would be refused
            // for that reason and never reach the full disk.
            SimRun r = testkit::run_program(c.program, args_for(c, name, true), d.path());
            std::string why;
            if (r.status != c.refused || r.err.find(c.full_err) == std::string::npos)
                why += "status " + std::to_string(r.status) + ": " + r.err;
            if (testkit::read_file(name) != old)
                why += "the old file was spoiled; ";
            if (leftovers(mnt) != 0)
                why += "a temporary file was left; ";
            testkit::write_file(why_path, why);
            return why.empty() ? 0 : 1;
        });
        // A machine that allows no such mount skips this part for the consumer and fails nothing;
        // the rows above have already been checked.
        if (res < 0) {
            std::cout << "[  SKIPPED ] " << c.name << ": no tmpfs can be mounted here\n";
            continue;
        }
        EXPECT_EQ(res, 0) << c.name << " on a full tmpfs: " << testkit::read_file(why_path);
    }
}

TEST(GuardedOutputs, StopSignalLeavesNoTemporaryFile)
{
    /* An image into a FIFO is made complete in the temp folder first and
     * then copied; with nobody reading, x1tap waits in the FIFO's open
     * with its temporary file there: the moment to stop it. */
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir d;
        // The temporary folder is kept apart from input and output, so "not empty" can mean
        // nothing but the program's temporary file.
        std::string tmp = d.file("tmp"), fifo = d.file("out.tap"), in = d.file("in.tap");
        ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        testkit::write_file(in, testkit::x1emu_bytes(8000, std::string(1000, '\x0f')));
        std::fflush(nullptr);
        // Forked by hand because the test needs the pid to send a signal while the program is
        // still running.
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            setenv("TMPDIR", tmp.c_str(), 1);
            // A pending alarm survives exec. If the program ignored the signal, SIGALRM would end
            // it after 60 seconds, waitpid would return, and the check of the signal number would
            // fail instead of hanging.
            alarm(60);
            execl(x1tap_path, x1tap_path, "convert", in.c_str(), fifo.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        /* until the temporary file is there (or x1tap has ended) */
        bool seen = false;
        // 6000 polls of 10 ms give up after about 60 seconds, the same span as the alarm.
        for (int i = 0; i < 6000 && !seen; i++) {
            seen = !std::filesystem::is_empty(tmp);
            if (!seen)
                usleep(10000);
        }
        ASSERT_TRUE(seen);
        kill(pid, sig);
        int st = 0;
        waitpid(pid, &st, 0);
        // The process must die of the signal itself. Cleaning up and then leaving through exit
        // would remove the file too, but a calling shell could not tell that the run was
        // interrupted.
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << "ended by the signal, as before";
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary file is gone";
        EXPECT_EQ(kind_of(fifo), "fifo");
    }
}

// Each row is a shell script in which the reader takes 10 bytes and leaves while magno-sim is
// still writing. Checked are the status the shell saw, the message, and that neither the temporary
// folder nor the working folder keeps a temporary file.
TEST(GuardedOutputs, SimulatorOutputsLeaveNothingWhenTheReaderQuits)
{
    TempDir d, tmp;
    /* ten minutes at 8000 Hz: saved at 48000 Hz, far more than a pipe holds */
    testkit::write_file(d.file("big.tap"), testkit::x1emu_bytes(8000, std::string(600000, '\x0f')));
    // A shell reports death by a signal as 128 plus its number, so SIGPIPE, 13, gives 141. With
    // trap '' PIPE the ignored signal is inherited through exec, and the write returns an error
    // instead. In the console row "none" shows that no r.tap was left behind.
    const struct {
        const char *why;
        const char *script; /* $S is magno-sim; fd 3 is the test's standard output */
        const char *out;
        const char *err;
        /* or this, when the race between the reader and the run can end
         * either way */
        const char *or_out = nullptr;
        const char *or_err = nullptr;
    } rows[] = {
        {"the cassette into a FIFO whose reader quits: ended by SIGPIPE",
         "mkfifo f; head -c 10 f >/dev/null & "
         "{ $S --tape big.tap --save-tape f C -n >/dev/null; echo \"status $?\" >&3; }; wait",
         "status 141\n", ""},
        {"... with SIGPIPE ignored: the write fails with EPIPE",
         "mkfifo f; head -c 10 f >/dev/null & "
         "{ trap '' PIPE; $S --tape big.tap --save-tape f C -n >/dev/null; echo \"status $?\" >&3; }; wait",
         "status 2\n", "magno-sim: --save-tape: 'f': Broken pipe\n"},
        {"the trace into a FIFO whose reader quits: ended by SIGPIPE, "
         "or inside the capture the break and then a failed write",
         "mkfifo f; head -c 10 f >/dev/null & { $S --tape big.tap --trace f R -t1 r.tap >/dev/null; echo "
         "\"status $?\" >&3; }; wait",
         "status 141\n", "", "status 2\n",
         "magno-sim: trace 'f' could not be written completely: Broken pipe\n"},
        {"the console's reader quits during a capture",
         "{ $S --tape big.tap R -t1 r.tap; echo \"status $?\" >&3; } | head -c 10 >/dev/null; "
         "test -e r.tap || echo none",
         "status 141\nnone\n", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        TempDir w;
        // fd 3 is duplicated first, so the status line reaches the test even where a script sends
        // standard output to /dev/null or a pipe. The image is copied into the row's own folder
        // because the scripts name it without a path.
        std::string script = std::string("exec 3>&1; S='") + sim_path + "'; TMPDIR='" + tmp.path() +
                             "'; export TMPDIR; cp '" + d.file("big.tap") + "' .; " + row.script;
        SimRun r = testkit::run_program("/bin/sh", {"-c", script}, w.path());
        // Output and error text belong together as a pair. Which status was printed decides which
        // message is expected, so the status of one ending with the message of the other fails.
        if (row.or_out && r.out == row.or_out) {
            EXPECT_EQ(r.err, row.or_err);
        } else {
            EXPECT_EQ(r.out, row.out) << r.err;
            EXPECT_EQ(r.err, row.err);
        }
        // This folder is shared by all rows, so a file left by one row also fails the rows after
        // it; the first failure names the culprit.
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "nothing left in the temp folder";
        EXPECT_EQ(leftovers(w.path()), 0u) << "no temporary file beside the outputs";
    }
}

} // namespace
