/*
 * The doctor's table of options against what it parses, its --help text
 * and magno-doctor(1).
 */
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doctor_options.h"

namespace
{

// The option table is the reference here: what the parser accepts, what the help text shows and
// what the manual describes are each compared with it. parse() lays the words out as main() would
// get them, with the program's name first and a null pointer after the last that argc does not
// count, and returns the parser's verdict. Its words are copies, so that argv can point to
// writable text. table() lists the declared options for the tests that go through them all, while
// the test of values spells out its own command lines.
int parse(std::vector<std::string> words, doctor_args &a, std::string &err)
{
    std::vector<char *> argv = {const_cast<char *>("magno-doctor")};
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return doctor_parse_args(static_cast<int>(argv.size() - 1), argv.data(), a, err);
}

// The pointers lead into the array that doctor_options() returns, so the tests see the
// declarations themselves and not copies.
std::vector<const doctor_option *> table()
{
    size_t n = 0;
    const doctor_option *o = doctor_options(&n);
    std::vector<const doctor_option *> v;
    for (size_t i = 0; i < n; i++)
        v.push_back(&o[i]);
    return v;
}

/* Each option's line of --help shows it as declared; one that takes a
 * value says what is missing without one, a flag given a value is no
 * option of ours. */
TEST(DoctorOptions, EveryOptionIsShownAndParsedAsDeclared)
{
    const std::string help = doctor_usage();
    // With an empty table the loop below would pass without checking anything.
    ASSERT_FALSE(table().empty());
    for (const doctor_option *o : table()) {
        SCOPED_TRACE(o->name);
        // Builds the left column as the help text must print it, from the line break before it to
        // the two spaces searched for after it, so that a longer name or value cannot pass for the
        // declared one.
        std::string left = std::string("\n  ") + (o->alias ? std::string(o->alias) + ", " : "") + o->name;
        // A glued value follows its option without a space, as in -pPORTS.
        if (o->value)
            left += (o->kind == DOCTOR_OPT_GLUED ? "" : " ") + std::string(o->value);
        EXPECT_NE(help.find(left + "  "), std::string::npos) << "not in the help text as declared";
        doctor_args a;
        std::string err;
        switch (o->kind) {
        case DOCTOR_OPT_VALUE:
            EXPECT_EQ(parse({o->name}, a, err), DOCTOR_ARGS_WRONG);
            EXPECT_EQ(err, o->needs);
            break;
        case DOCTOR_OPT_FLAG:
            EXPECT_EQ(parse({std::string(o->name) + "=1"}, a, err), DOCTOR_ARGS_WRONG);
            EXPECT_EQ(err, "unknown argument '" + std::string(o->name) + "=1'");
            break;
        case DOCTOR_OPT_GLUED:
            EXPECT_EQ(parse({o->name}, a, err), DOCTOR_ARGS_WRONG) << "nothing glued to it";
            EXPECT_EQ(err, "unknown argument '" + std::string(o->name) + "'");
            break;
        case DOCTOR_OPT_HELP:
        case DOCTOR_OPT_VERSION: {
            const int want = o->kind == DOCTOR_OPT_HELP ? DOCTOR_ARGS_HELP : DOCTOR_ARGS_VERSION;
            // Arguments are taken in order and the first that decides ends the parsing: help or
            // version before an unknown word wins, and after it the mistake does.
            EXPECT_EQ(parse({o->name, "--no-such"}, a, err), want) << "what follows is not read";
            EXPECT_EQ(parse({"--no-such", o->name}, a, err), DOCTOR_ARGS_WRONG) << "a mistake comes first";
            if (o->alias) {
                EXPECT_EQ(parse({o->alias}, a, err), want);
            }
            break;
        }
        }
    }
}

TEST(DoctorOptions, ValuesReadAsMagnoReadsThem)
{
    // Each case lists every field, so an option that disturbs another's value shows up. The empty
    // first case fixes the defaults, with -1 as the cpu when none is named.
    struct Case {
        std::vector<std::string> words;
        uint32_t seconds;
        // A later --rate replaces the earlier list: 8000 followed by 22050,48000 leaves only the
        // last two.
        std::vector<uint32_t> rates;
        int cpu;
        bool all_cpus, force;
        const char *svg;
        // Ports are read as hexadecimal. A lone 278 gives 0x278 and 0x279; in the list of six, the
        // first is the output and the last, 2f9, the input.
        uint16_t out, in;
    } cases[] = {
        {{}, 30, {8000, 44100}, -1, false, false, "", 0x378, 0x379},
        {{"--seconds=5", "--rate", "16000"}, 5, {16000}, -1, false, false, "", 0x378, 0x379},
        {{"--rate", "8000", "--rate=22050,48000"}, 30, {22050, 48000}, -1, false, false, "", 0x378, 0x379},
        {{"--cpu", "3", "--all-cpus"}, 30, {8000, 44100}, 3, true, false, "", 0x378, 0x379},
        /* a value is the next word whatever it looks like */
        {{"--svg", "--force"}, 30, {8000, 44100}, -1, false, false, "--force", 0x378, 0x379},
        {{"--svg=-", "--force"}, 30, {8000, 44100}, -1, false, true, "-", 0x378, 0x379},
        /* -p as magno's: a lone port puts the input right behind it */
        {{"-p278"}, 30, {8000, 44100}, -1, false, false, "", 0x278, 0x279},
        {{"/P3bc"}, 30, {8000, 44100}, -1, false, false, "", 0x3bc, 0x3bd},
        {{"-p278,3f,20,40,80,2f9"}, 30, {8000, 44100}, -1, false, false, "", 0x278, 0x2f9},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &w : c.words)
            shown += w + " ";
        SCOPED_TRACE(shown);
        doctor_args a;
        std::string err;
        // Stops the test here if the words are refused, since the fields would then say nothing
        // about the values.
        ASSERT_EQ(parse(c.words, a, err), DOCTOR_ARGS_RUN) << err;
        EXPECT_EQ(a.seconds, c.seconds);
        EXPECT_EQ(a.rates, c.rates);
        EXPECT_EQ(a.cpu, c.cpu);
        EXPECT_EQ(a.all_cpus, c.all_cpus);
        EXPECT_EQ(a.force, c.force);
        EXPECT_EQ(a.svg, c.svg);
        EXPECT_EQ(a.out, c.out);
        EXPECT_EQ(a.in, c.in);
    }
}

/* The options magno-doctor(1) describes under tags of their own (".B
 * \-\-force", ".BI \-\-rate \" HZ\"" right behind a .TP in OPTIONS) are
 * the table's, both ways, each with a value where the table gives one. */
TEST(DoctorOptions, ManualDescribesWhatTheTableDeclares)
{
    std::ifstream in(std::string(MAGNO_SOURCE_DIR) + "/man/magno-doctor.1");
    ASSERT_TRUE(in) << "man/magno-doctor.1 not found";
    std::vector<std::string> man;
    for (std::string line; std::getline(in, line);)
        man.push_back(line);
    // Sets, so neither the order of the entries nor a repeated one matters.
    std::set<std::string> tagged, with_value;
    bool options = false;
    // Starts at the second line because each line is judged together with the one before it.
    for (size_t i = 1; i < man.size(); i++) {
        // Every section heading sets this anew, so tags count only from .SH OPTIONS to the next
        // .SH.
        if (man[i].rfind(".SH", 0) == 0)
            options = man[i] == ".SH OPTIONS";
        if (!options || man[i - 1] != ".TP")
            continue;
        // .BI sets its arguments in bold and italics by turns, and stands here for an option with
        // a value; .B alone means one without. Tags set with another macro are passed over.
        const bool bi = man[i].rfind(".BI ", 0) == 0;
        if (!bi && man[i].rfind(".B ", 0) != 0)
            continue;
        std::string word;
        // Reads the first word of the tag up to a space or quote and turns each "\-" into "-",
        // with the extra k++ stepping over the second character. The .BI example above gives
        // "--rate".
        for (size_t k = man[i].find(' ') + 1; k < man[i].size() && man[i][k] != ' ' && man[i][k] != '"'; k++)
            if (man[i].compare(k, 2, "\\-") == 0)
                word += '-', k++;
            else
                word += man[i][k];
        tagged.insert(word);
        if (bi)
            with_value.insert(word);
    }
    std::set<std::string> declared, declared_with_value;
    for (const doctor_option *o : table()) {
        // Only the name goes in, not the alias, so an alias under a .B or .BI tag of its own would
        // fail the comparison.
        declared.insert(o->name);
        if (o->value)
            declared_with_value.insert(o->name);
    }
    EXPECT_EQ(tagged, declared);
    EXPECT_EQ(with_value, declared_with_value);
}

} // namespace
