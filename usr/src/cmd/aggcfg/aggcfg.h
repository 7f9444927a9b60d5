/*
 * aggcfg: state and routines shared by the files of the command.
 *
 * The command runs one command line (or one configuration file of them) in
 * one single-threaded process and frees nothing before it exits, so the
 * state below is plain process-wide globals.  Every routine that detects an
 * error ends the process itself: 1 after the usage text and reported
 * failures, 2 after fail().
 */
#ifndef AGGCFG_H
#define AGGCFG_H

#include <stddef.h>
#include <stdio.h>

#include <sys/aggr.h>

/*
 * Front end (main.cc).
 */

/* argv[0]: the first %s of every message of the command. */
extern const char *cmdname;

/* Mode of the words being run (tr_device_no, tr_which_device). */
enum tr_mode {
    TR_MODE_UNDECIDED = 0, /* run the head-instance parser, then key mode */
    TR_MODE_HEAD = 1,      /* head-instance trunks of zna and znb */
    TR_MODE_KEY = 2,       /* aggregations of spmux, named by key */
};
extern int tr_device_no;

/*
 * Key-mode sub-command words: the index into tr_cmd_opts is the sub-command
 * code the handlers receive.
 */
enum tr_opt {
    TR_OPT_SETUP = 0,
    TR_OPT_STATS = 1,
    TR_OPT_RELEASE = 2,
    TR_OPT_CONF = 3,
    TR_OPT_RUN = 4,
    TR_OPT_POLICY = 5,
    TR_OPT_HASH = 6,
    TR_OPT_ADD = 7,
    TR_OPT_REM = 8,
    TR_OPT_MOD = 9,
    TR_NOPTS = 10,
};
extern int cmd_arg_index;

/* The aggregation key given after the sub-command word. */
extern int aggr_key;

/* Instances of the current members= list and the links collected for a setup. */
extern int tr_members[AGGR_MAXLINKS];
extern int tr_size;
extern int Gmux_ids[AGGR_MAXLINKS];

/* Architecture names that decide the mode and the usage text. */
#define TR_ARCH_KEYONLY "i386"
#define TR_ARCH_SPARC   "sparc"
#define TR_ARCHLEN      16

[[noreturn]] void tr_usage(void);
void tr_process_args(int argc, char **argv);
int tr_which_device(int argc, char **argv);
void tr_linkset_eachopt(int argc, char **argv);

/* Fills the defaults of the request whose sub-command is already in its first word. */
void tr_init(void *req);

/* The configuration file runner and its key-mode handler for "-run". */
void tr_run(int argc, char **argv);
void tr_linkset_run(void);

/* Limits of the runner (main_run.cc): characters of a word or path, words of a line. */
#define TR_WORDMAX      255
#define TR_RUN_MAXWORDS 32

/* What ended a word of a configuration file. */
enum tr_word_end {
    TR_WORD_EOF = -1,  /* end of file: the line being read is dropped */
    TR_WORD_LINE = 2,  /* end of line: the word (maybe empty) is the line's last */
    TR_WORD_BLANK = 3, /* a blank: more words may follow on the line */
};

/*
 * Reads one word of a configuration file into word (TR_WORDMAX + 1 bytes).
 * A longer word is read to its end and cut; *toolong then says so.
 */
int getoneword(FILE *fp, char *word, int *toolong);

/*
 * Key-mode sub-commands (trconf*.cc).  Each is called with the words after
 * its key (after the sub-command word when no key is read), returns when the
 * sub-command succeeded and ends the process otherwise.
 */
void tr_linkset_setup(int argc, char **argv, int code); /* -setup, -add, -rem, -mod */
void tr_linkset_stats(int argc, char **argv);
void tr_linkset_release(int argc, char **argv);
void tr_linkset_conf(int argc, char **argv);
void tr_linkset_policy(void);
void tr_linkset_hash(int argc, char **argv);

/*
 * Sends one AGGR_IOC request to spmux on an open /dev/spmux descriptor, with
 * no time limit and the full length of the record its sub-command uses; the
 * reply overwrites the record.  Returns what the ioctl returns.
 */
int tr_linkset_ioctl(int fd, void *req);
/* Byte length of the record of a sub-command, 0 for one the command never sends. */
int tr_req_len(int cmd);

/*
 * Head-instance mode (aggcfg_trunk*.cc).
 */
void tr_init_defaults(void);
void tr_eachopt(int argc, char **argv);

/*
 * Quiet DLPI mismatch (dlcommon.cc): while (Cflag or Dflag) and ppa_use are
 * non-zero, an acknowledgement of the wrong kind is handed back to the caller
 * instead of ending the process.
 */
extern int Cflag;
extern int Dflag;
extern int ppa_use;

/*
 * Utilities of both modes (aggcfg.cc).
 */

/* Strict decimal conversion: usage text on a non-digit, fail() beyond 32 bits. */
int getvalue(const char *s);

/* "cmdname: " + message [+ ": " + error text] + "\n" on stderr, then exit 2. */
[[noreturn]] void fail(int errflag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Zero-filled allocation into *pp, freeing what *pp held first when asked. */
void tr_zalloc(void **pp, size_t size, int freefirst);

/* Returns only when no instance number repeats in the list. */
void tr_dup_members(int count, const int *members);

/*
 * Statistics headings of both modes (aggcfg.cc): the date line on stderr,
 * then the two heading lines of display type 1 or 2 on stdout, the second
 * without its line end.
 */
void tr_prshead1(void);
void tr_prshead2(void);
void tr_pruptime(void);

/* The policy heading has been printed: one heading when both modes show policies. */
extern int tr_pdisplay;

#endif /* AGGCFG_H */
