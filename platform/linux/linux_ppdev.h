/*
 * The kernel's parallel ports (linux_ppdev.cpp): their listing under
 * /proc, the drivers registered on them, the claim of a device, and the
 * lines that explain a refused or shared claim.
 */
#ifndef MAGNO_LINUX_PPDEV_H
#define MAGNO_LINUX_PPDEV_H

#include <cstdint>
#include <string>
#include <vector>

/* Where the kernel lists its parallel ports. */
extern const char *const LINUX_PARPORT_PROC;

/* The parallel port whose base address is `base`, as the kernel lists
 * them under procdir (normally /proc/sys/dev/parport: one directory per
 * port with a file base-addr holding "base base_hi" in decimal). Returns
 * the port's name ("parport0"), or "" when none has that base. */
std::string linux_find_parport(const std::string &procdir, uint16_t base);

/* Every port of that listing with its base address; with_unknown keeps
 * the ports whose base cannot be read (base_known false), which the tool
 * itself cannot use. */
struct linux_parport {
    std::string name;
    uint16_t base;
    bool base_known = true;
};
std::vector<linux_parport> linux_list_parports(const std::string &procdir, bool with_unknown = false);

/* The drivers registered on port `name` of the listing (its devices/
 * folder: "lp0", ...). */
std::vector<std::string> linux_parport_holders(const std::string &procdir, const std::string &name);

/* How long a shared claim may wait for a driver that holds the port. */
const int LINUX_CLAIM_SECONDS = 2;

/* The lines for: the exclusive claim refused because other drivers are
 * registered (the shared claim follows); the shared claim still waiting
 * when its time is up; direct access to a base the kernel does not list
 * (with the ports it does list); an input port that ppdev cannot read
 * (anything but the status register, output + 1). */
std::string linux_shared_claim_note(const std::string &dev, const std::vector<std::string> &holders);
std::string linux_claim_timeout_line(const std::string &dev, const std::vector<std::string> &holders);
std::string linux_unlisted_base_line(uint16_t base, const std::vector<linux_parport> &ports);
std::string linux_ppdev_input_refusal(const std::string &dev, uint16_t out, uint16_t in);

/* Whether the value of MAGNO_PPDEV asks for the kernel's device even
 * where direct access works (set, not empty, not "0"). */
bool linux_ppdev_wanted(const char *env);

/* Open and claim the kernel's device dev (port `name` of the listing),
 * lines forward: exclusively, or shared where another driver is
 * registered. Returns the descriptor or -1 after saying why; with
 * absent_ok, -2 without a word when there is no device to open. */
int linux_ppdev_open(const std::string &dev, const std::string &name, bool absent_ok = false);

#endif
