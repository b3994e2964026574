/*
 * How the tool tells an option from a file name on its command line. The
 * simulator asks the same question of the tool's arguments (whether the
 * cable it models has control lines), so both call this.
 */
#ifndef MAGNO_ARGS_H
#define MAGNO_ARGS_H

/* Nonzero when the argument is an option: it begins with "-" or "/". One
 * that begins with "/" and holds a second "/" is an absolute path, since
 * no option value holds a "/" ("/home/me/a.tap", "/nfs/tapes/a.tap"). */
int magno_arg_is_option(const char *arg);

#endif
