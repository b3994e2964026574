/*
 * The built magno-doctor as a process: its command line, its errors on
 * standard error with status 2, and one short run on this machine (no
 * port needed: the ports then fail and the rest is measured).
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace
{

// Each test runs the built program once or more through the shell and judges it by its exit status
// and by what it left on its two output streams. doctor() wraps one run: it redirects both streams
// into files of a fresh temporary folder and reads them back into a Result, whose status is -1
// when the command did not end by exiting. Most tests hand it only the arguments. The one that
// puts a file-size limit around the program builds its own command line and reads the files
// itself.
struct Result {
    int status;
    std::string out, err;
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// args goes into the shell line unquoted, so a caller can pass several words, quotes of its own or
// a command substitution. The program's path and the folder stand in single quotes and must not
// hold an apostrophe.
Result doctor(const std::string &args)
{
    const testkit::TempDir d;
    const std::string base = d.file("doctor");
    std::string cmd = std::string("'") + MAGNO_DOCTOR_PATH + "' " + args + " >'" + base + ".out' 2>'" + base +
                      ".err' </dev/null";
    int w = std::system(cmd.c_str());
    // The files are read while d is still in scope, because they lie in its folder.
    return Result{WIFEXITED(w) ? WEXITSTATUS(w) : -1, slurp(base + ".out"), slurp(base + ".err")};
}

TEST(DoctorCli, HelpAndVersion)
{
    Result h = doctor("--help");
    EXPECT_EQ(h.status, 0);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins with"
    // and leaves the rest of the help text free.
    EXPECT_EQ(h.out.rfind(
                  "Usage: magno-doctor [--seconds N] [--rate HZ[,HZ...]] [--cpu N] [--all-cpus] [--svg FILE "
                  "[--force]] [-pPORTS]\n",
                  0),
              0u)
        << h.out;
    EXPECT_EQ(h.err, "");
    Result short_h = doctor("-h");
    EXPECT_EQ(short_h.status, 0);
    EXPECT_EQ(short_h.out, h.out);
    EXPECT_EQ(short_h.err, "");
    Result v = doctor("--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string("magno-doctor ") + MAGNO_VERSION + "\n");
}

TEST(DoctorCli, UsageErrorsOnStandardErrorWithStatus2)
{
    struct Case {
        // The shell expands args: the $(printf ...) entry hands the program a real ESC byte
        // between a and Z. says is the piece of the message that tells which check refused the
        // arguments.
        const char *args, *says;
    } cases[] = {
        {"--seconds", "--seconds needs"},
        {"--seconds 0", "--seconds needs"},
        {"--seconds 3x", "--seconds needs"},
        {"--rate 999", "--rate takes sample rates from 1000 to 200000"},
        {"--rate 8000,", "--rate takes"},
        {"--rate=8000,300000", "--rate takes"},
        {"--cpu -1", "--cpu needs"},
        {"--cpu 1023", "is not one this process may run on"},
        {"--svg /nonexistent-folder/x.svg", "cannot create '/nonexistent-folder/x.svg'"},
        {"--svg /dev/full",
         "cannot create '/dev/full': No space left on device"}, /* before, not after, the run */
        {"--svg /etc/passwd", "cannot create '/etc/passwd': already exists (use --force to overwrite it)"},
        {"--svg \"$(printf 'a\\033Z')/x.svg\"", "cannot create 'a?Z/x.svg'"}, /* no ESC to the terminal */
        {"-pzz", "bad port option '-pzz'"},
        {"-p10378", "bad port option '-p10378'"},       /* not cut to 378 */
        {"-pffffffff", "bad port option '-pffffffff'"}, /* not input port 0 */
        {"-p378,3f,20,40,80,10379", "bad port option"},
        {"--frobnicate", "unknown argument '--frobnicate'"},
        {"R", "unknown argument 'R'"},
    };
    for (const Case &c : cases) {
        Result r = doctor(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        // A refused command line must print no part of a report, so that a caller reading standard
        // output gets nothing.
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(r.err.rfind("magno-doctor: ", 0), 0u) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find("Try 'magno-doctor --help'."), std::string::npos) << c.args;
    }
}

TEST(DoctorCli, OneSecondOnThisMachine)
{
    /* a picture there before is replaced only with --force */
    const testkit::TempDir d;
    const std::string svg = d.file("latency.svg");
    std::FILE *old = std::fopen(svg.c_str(), "w");
    ASSERT_TRUE(old);
    std::fputs("old\n", old);
    std::fclose(old);
    Result r = doctor("--seconds 1 --rate 8000 -p278 --svg '" + svg + "' --force");
    // Whether this machine does well is not for the test to decide, so 0 and 1 both pass; 2 would
    // mean that the arguments were refused.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
    for (const char *want :
         {"Ports 0x0278 (output) and 0x0279 (input)\n", "\nCounter\n", "\nScheduling\n", "\nLatency\n",
          "      gaps between passes:\n", "\n      normal, nice ", " beyond ", " us (8000 Hz)\n",
          "\n      recommended: ", " 8000 Hz: ", "\nWhat to change\n", "\nSummary: "})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    // 44100 is among the default rates, so finding it here would mean that --rate adds to the
    // defaults instead of replacing them.
    EXPECT_EQ(r.out.find("44100 Hz"), std::string::npos) << "only the asked rate";
    std::string image = slurp(svg);
    EXPECT_EQ(image.rfind("<svg ", 0), 0u);
    EXPECT_NE(image.find(">8000 Hz: "), std::string::npos);
}

TEST(DoctorCli, PictureThatCannotBeWrittenIsTheDoctorsFailure)
{
    /* the file-size limit lets the picture's place pass the check before
     * the measurement and stops its write after it: the report stands,
     * the status is 1 (not a usage error), no temporary file is left */
    const testkit::TempDir d;
    // The limit holds for the subshell in parentheses and what it starts, while cat runs outside
    // it. A pipeline's status is that of its last command, here cat, so the program's own is saved
    // with echo $? in a file.
    const std::string base = d.file("doctor");
    /* the report through a pipe, which the limit does not reach */
    std::string cmd = "(ulimit -f 1; '" + std::string(MAGNO_DOCTOR_PATH) +
                      "' --seconds 1 --rate 8000 -p278 --svg '" + d.file("big.svg") + "' 2>'" + base +
                      ".err' </dev/null; echo $? >'" + base + ".status') | cat >'" + base + ".out'";
    std::system(cmd.c_str());
    // A write beyond the limit raises SIGXFSZ, which by default ends the process; a plain 1 shows
    // that the program lived on to report the failed write.
    EXPECT_EQ(slurp(base + ".status"), "1\n") << "128 and more: ended by a signal";
    std::string err = slurp(base + ".err");
    EXPECT_EQ(err.rfind("magno-doctor: cannot write '" + d.file("big.svg") + "': ", 0), 0u) << err;
    EXPECT_EQ(err.find("Try 'magno-doctor --help'."), std::string::npos) << err;
    EXPECT_NE(slurp(base + ".out").find("\nSummary: "), std::string::npos);
    int left = 0;
    std::string list = d.path();
    if (DIR *dir = opendir(list.c_str())) {
        while (dirent *e = readdir(dir))
            left += std::string(e->d_name).find("big.svg") != std::string::npos;
        closedir(dir);
    }
    EXPECT_EQ(left, 0) << "a picture or its temporary file was left";
}

TEST(DoctorCli, PictureAloneOnStandardOutput)
{
    Result r = doctor("--seconds 1 --rate 8000 -p278 --svg -");
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
    EXPECT_EQ(r.out.rfind("<svg ", 0), 0u) << r.out.substr(0, 200);
    // The min keeps the subtraction from wrapping when fewer than 7 characters came out: the
    // comparison then fails instead of substr throwing.
    EXPECT_EQ(r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 7)), "</svg>\n");
    EXPECT_NE(r.err.find("\nWhat to change\n"), std::string::npos) << "the report on standard error";
}

} // namespace
