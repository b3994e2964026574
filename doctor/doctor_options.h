/*
 * The doctor's command line, declared once: each option's name, its value,
 * its lines of the --help text and how its value is read all come from one
 * table, which the test holds to magno-doctor(1).
 */
#ifndef MAGNO_DOCTOR_OPTIONS_H
#define MAGNO_DOCTOR_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* What the command line asks for, with the defaults of a bare run. */
struct doctor_args {
    uint32_t seconds = 30;
    std::vector<uint32_t> rates = {8000, 44100};
    int cpu = -1; /* --cpu; -1 the CPU magno would choose */
    bool all_cpus = false;
    std::string svg;
    bool force = false;
    uint16_t out = 0x378, in = 0x379;
};

enum doctor_option_kind {
    DOCTOR_OPT_VALUE,   /* "--name VALUE" or "--name=VALUE" */
    DOCTOR_OPT_FLAG,    /* "--name", no value */
    DOCTOR_OPT_GLUED,   /* "-pVALUE" as magno's: '-' or '/', either case */
    DOCTOR_OPT_HELP,    /* prints the help text */
    DOCTOR_OPT_VERSION, /* prints the version */
};

struct doctor_option {
    const char *name;  /* "--seconds"; "-p" for the glued one */
    const char *alias; /* another spelling ("-h"), or nullptr */
    const char *value; /* its value in the help text ("N"), or nullptr */
    const char *help;  /* its text in --help; "\n" begins a continuation line */
    doctor_option_kind kind;
    /* the message where the value is left out */
    const char *needs;
    /* takes the value (the glued one: the whole argument, "-p378"); false
     * with the message in err for a bad one */
    bool (*set)(const std::string &value, doctor_args &a, std::string &err);
};

/* Every option (*count of them), in the order of the help text. */
const doctor_option *doctor_options(size_t *count);

/* The --help text. */
const char *doctor_usage();

enum { DOCTOR_ARGS_RUN, DOCTOR_ARGS_HELP, DOCTOR_ARGS_VERSION, DOCTOR_ARGS_WRONG };

/* Reads argv[1..] into a, in order (what follows a mistake or --help is not
 * read). DOCTOR_ARGS_WRONG leaves what is wrong in err, one line without
 * the program's name. Prints nothing. */
int doctor_parse_args(int argc, char **argv, doctor_args &a, std::string &err);

#endif
