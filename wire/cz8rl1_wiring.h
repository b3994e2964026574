/*
 * How the cable is wired, as the port option writes it: up to ten
 * hexadecimal numbers separated by commas. The tool's -p, the simulator's
 * --cable and the doctor's -p all read it here, so that one wiring means
 * the same ports and bits to all three.
 */
#ifndef MAGNO_WIRE_CZ8RL1_WIRING_H
#define MAGNO_WIRE_CZ8RL1_WIRING_H

#include <cstdint>

/* The fields in the order they are written: output port, output byte with
 * the command line active, write-data bit, command bit, strobe bit, input
 * port, input polarity byte, BUSY bit, STATUS bit, read-data bit. */
enum {
    CZ8RL1_WIRING_WP,
    CZ8RL1_WIRING_WD,
    CZ8RL1_WIRING_WW,
    CZ8RL1_WIRING_WC,
    CZ8RL1_WIRING_WS,
    CZ8RL1_WIRING_RP,
    CZ8RL1_WIRING_RD,
    CZ8RL1_WIRING_RB,
    CZ8RL1_WIRING_RS,
    CZ8RL1_WIRING_RR,
    CZ8RL1_WIRING_FIELDS
};

/* The first printer port: data register 378, status register 379. The
 * simulator's cable and the doctor start from the same numbers. */
inline constexpr uint32_t cz8rl1_wiring_default[CZ8RL1_WIRING_FIELDS] = {0x378, 0x3F, 0x20, 0x40, 0x80,
                                                                         0x379, 0x00, 0x40, 0x20, 0x10};

/* The cable of the emulation (the PC is the recorder, an X1 on the far
 * end), on the same port: the X1's three outputs come in on the status
 * register, its three inputs are driven from the data register. The same
 * ten fields, read from the PC's side:
 *   WP  output port, drives the X1's BUSY, STATUS and read data
 *   WD  output byte with those three lines LOW (and every other bit's level)
 *   WW  bit of read data, WC bit of BUSY, WS bit of STATUS (each flipped
 *       from WD when its line is HIGH)
 *   RP  input port, RD its polarity byte
 *   RB  bit of the command line, RS of the strobe (set in the sense byte:
 *       active), RR of write data (set: HIGH)
 * The wires carry the levels of the recorder's own cable: command active
 * and write data HIGH are low on the wire, so RD inverts those two; strobe
 * active and BUSY, STATUS, read data HIGH are high on the wire. */
/* Pins 10, 12, 13 in (status bits 6, 5, 4: command, strobe, write data);
 * pins 8, 7, 6 out (data bits 6, 5, 4: BUSY, STATUS, read data); the other
 * data bits stay 1, as on the recorder's cable. */
inline constexpr uint32_t cz8rl1_wiring_emulate_default[CZ8RL1_WIRING_FIELDS] = {
    0x378, 0x8F, 0x10, 0x40, 0x20, 0x379, 0x50, 0x40, 0x20, 0x10};

/* Read the numbers of s into field[] in order. Each is read as "%x" reads
 * it: white space, a sign and a 0x prefix allowed, ended by the first
 * character that is no hexadecimal digit; a comma right behind a number
 * leads to the next. The fields after the last number read keep their
 * values, and a lone number also puts the input port right behind the
 * output port. Returns how many numbers were read (0 to 10), or -1 when a
 * port is above FFFF or a byte above FF: an address or a bit that the
 * hardware cannot take would otherwise be cut to some other port or line
 * without a word (field[] is then left as it was). When end is given, it
 * is left just behind the last number read (at s when none was). */
int cz8rl1_parse_wiring(const char *s, uint32_t field[CZ8RL1_WIRING_FIELDS], const char **end);

#endif
