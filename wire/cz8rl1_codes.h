/*
 * The recorder's command codes, one byte sent as a command frame on the
 * cable. The codes that move the transport are also the states the
 * recorder answers with (STATUS asks for it), so one table serves the
 * tool that sends them and the recorder model that obeys them.
 */
#ifndef MAGNO_WIRE_CZ8RL1_CODES_H
#define MAGNO_WIRE_CZ8RL1_CODES_H

enum {
    CMT_EJECT = 0,
    CMT_STOP = 1,
    CMT_PLAY = 2,
    CMT_FF = 3,
    CMT_REW = 4,
    CMT_AFF = 5,  /* search forward to the next blank */
    CMT_AREW = 6, /* search backward */
    CMT_REC = 10,
    CMT_SENSE = 128,  /* answers the sensor byte */
    CMT_STATUS = 129, /* answers the transport state */
};

/* The answer to a command that broke off a search (AFF, AREW): no state
 * of the transport, the recorder's word for "stopped by your command". */
#define CMT_ANSWER_BREAK 255

#endif
