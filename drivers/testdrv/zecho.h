/*
 * Ioctls of the host's test drivers zecho and zmux (I_STR commands).
 */
#ifndef LW_TEST_ZECHO_H
#define LW_TEST_ZECHO_H

enum {
    ZECHO_IOC_ECHO = 0x5a4501,      /* answers with its data; result: its length */
    ZECHO_IOC_HOLD = 0x5a4502,      /* answered only by a ZECHO_IOC_RELEASE */
    ZECHO_IOC_RELEASE = 0x5a4503,   /* int: the held ioctl's result; result: 1 if one was held */
    ZECHO_IOC_PRIV = 0x5a4504,      /* EPERM for an unprivileged caller */
    ZECHO_IOC_HELD = 0x5a4505,      /* result: 1 while an ioctl is held, else 0 */
    ZECHO_IOC_SWALLOWED = 0x5a4506, /* answered once a /dev/zstuck stream swallowed a primitive;
                                       result: how many were swallowed */
    ZECHO_IOC_STREAMS = 0x5a4507,   /* result: the driver's streams open now */

    ZMUX_IOC_LINKS = 0x5a4d01 /* result: streams linked beneath zmux (any stream's) */
};

#endif /* LW_TEST_ZECHO_H */
