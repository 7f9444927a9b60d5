/*
 * Head-instance mode of aggcfg: the trunks that the zna and znb drivers form
 * themselves, configured with one TRUNK_IOC request per sub-command.
 *
 * aggcfg_trunk.cc     the command table, the option handlers and the dispatch
 * aggcfg_trunkioc.cc  the TRUNK_IOC exchange with the driver
 * aggcfg_trunkdisp.cc the displays of the replies
 */
#ifndef AGGCFG_TRUNK_H
#define AGGCFG_TRUNK_H

#include <signal.h>
#include <stdint.h>

#include <sys/stropts.h>

#include <sys/trunk.h>

struct trunkcmd;
typedef void (*tr_func_t)(const struct trunkcmd *, const char *);
typedef void (*tr_postfunc_t)(struct trunk_req *);

/* Argument modes of a command table row. */
#define TR_ARG_NONE        0
#define TR_ARG_NEXT        0xffffff
#define TR_ARG_NEXT_OR_ALL 0xfffffe

/* One word of the command table; the table ends with a row without a word. */
struct trunkcmd {
    const char *tc_name;       /* "-word" sub-command or "keyword=" option */
    uint8_t tc_cmd;            /* TR_CMD_* sent for a sub-command */
    int tc_argmode;            /* TR_ARG_* */
    tr_func_t tc_func;         /* called with the row and the value text (or none) */
    tr_postfunc_t tc_postfunc; /* display of the reply, none for options */
    int tc_alldev;             /* 1: given alone, the sub-command runs on every device */
};

/* A device type the head-instance mode drives. */
struct trunk_type {
    const char *tt_name;
    uint8_t tt_needmembers; /* a setup must list its members */
    int32_t tt_minlinks;
    int32_t tt_deflinks;
    int32_t tt_maxlinks;
};

#define TR_DEVNAMESZ 30 /* a driver name of at most 29 characters */
#define TR_MEMLISTSZ 80
#define TR_ITEMSZ    100 /* one item of a value list */
#define TR_ADDRSZ    80  /* one half of a source/destination address pair */
#define TR_MAXPPA    32  /* PPAs tried when running over every device */

/* The default configuration file, run as a script by a "-run" line. */
#ifndef TR_DEFAULT_CONF
#define TR_DEFAULT_CONF "/etc/opt/ZEDUzeru/linkweave/bin/aggcfg.sh"
#endif

/* Command line state (aggcfg_trunk.cc). */
extern int Cmd_flag;
extern int Setupflag;
extern int Setflag_member;
extern int Setflag_links;
extern int Setconfig;
extern int Special_flag;
extern int aggcfg_trunksize;
extern int aggcfg_memsize;
extern int aggcfg_head;
extern char aggcfg_memlist[TR_MEMLISTSZ];
extern int stat_type;
extern int stat_interval;
extern tr_postfunc_t trunk_postfunc;
extern const struct trunkcmd trunkcmds[];
extern const struct trunk_type trunk_types[];

void tr_init_defaults(void);
void tr_eachopt(int argc, char **argv);
void tr_no_arg(const struct trunkcmd *tc, const char *value);
void tr_eachdev(const struct trunkcmd *tc);
int tr_verify_tr(struct trunk_req *trp);
int tr_check_head(void);
void getmembers(const char *text);
uint32_t tr_inet_addr(const char *text);
uint8_t *tr_ether_aton(uint8_t *ea, const char *text);
void tr_get_sd_ip(const char *text, char *src, char *dst);

/* The exchange with the driver (aggcfg_trunkioc.cc). */
extern struct trunk_req tr;
extern struct trunk_req tr_reg;
extern char tr_devname[TR_DEVNAMESZ];
extern int tr_ppa;
extern int Ignore_err;
extern struct strioctl sioc;
extern int tr_fd;
extern char tr_device[5 + TR_DEVNAMESZ];

int tr_opendev(int inst, const char *name);
void tr_closedev(void);
void tr_attachdev(int attempts);
int tr_register(void);
void tr_unregister(void);
int tr_setioctl(uint8_t cmd);
int tr_ioctl(struct trunk_req *trp);
void tr_errors(const struct trunk_req *trp);
void tr_abort(int sig);
void tr_abort_check(void);
void tr_release_unplumb(struct trunk_req *trp);
void tr_ifdown(struct trunk_req *trp);
void tr_exchange(void);

/* Displays (aggcfg_trunkdisp.cc). */
extern int tr_cdisplay;
extern struct trunk_conf_ent *conflist;
extern const char *const tr_policy_string[11];
extern const char *const net_tr_model[8];

void tr_prmembers(struct trunk_req *trp);
void tr_prlinks(struct trunk_req *trp);
void tr_prpolicy(struct trunk_req *trp);
void tr_prhash(struct trunk_req *trp);
void tr_prconf(struct trunk_req *trp);
void tr_conf_init(struct trunk_conf_ent *out, const struct trunk_conf_ent *in, int n);
void tr_prstats(struct trunk_req *trp);
void tr_run(const struct trunkcmd *tc, const char *value); /* the "-run" row */
int tr_run_recurses(const char *path);
char *tr_etherprn(const uint8_t *ea, char *text);
char *tr_inet_ntoa(const uint8_t *ia, char *text);

#endif /* AGGCFG_TRUNK_H */
