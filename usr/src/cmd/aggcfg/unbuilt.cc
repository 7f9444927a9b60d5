/*
 * aggcfg: stand-ins for the sub-commands that are not built yet.
 *
 * The front end dispatches to every sub-command by name.  Until a handler
 * exists, its stand-in here says plainly that it is not built, shows what the
 * front end handed it, and ends the command with status 1.  Whoever builds a
 * handler deletes its stand-in from this file (and the file with the last).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "aggcfg.h"

[[noreturn]] static void unbuilt(const char *what, int code, int argc, char **argv)
{
    fprintf(stderr, "%s: %s is not built yet (code %d, key %d, %d words:", cmdname, what, code,
            aggr_key, argc);
    for (int i = 0; i < argc; i++)
        fprintf(stderr, " %s", argv[i]);
    fprintf(stderr, ")\n");
    exit(1);
}

/* Key-mode sub-commands. */

void tr_linkset_setup(int argc, char **argv, int code)
{
    unbuilt("tr_linkset_setup", code, argc, argv);
}

void tr_linkset_stats(int argc, char **argv)
{
    unbuilt("tr_linkset_stats", TR_OPT_STATS, argc, argv);
}

void tr_linkset_release(int argc, char **argv)
{
    unbuilt("tr_linkset_release", TR_OPT_RELEASE, argc, argv);
}

void tr_linkset_conf(int argc, char **argv)
{
    unbuilt("tr_linkset_conf", TR_OPT_CONF, argc, argv);
}

void tr_linkset_policy(void)
{
    unbuilt("tr_linkset_policy", TR_OPT_POLICY, 0, nullptr);
}

void tr_linkset_hash(int argc, char **argv)
{
    unbuilt("tr_linkset_hash", TR_OPT_HASH, argc, argv);
}

/* The configuration file runner. */

void tr_run(int argc, char **argv)
{
    unbuilt("tr_run", TR_OPT_RUN, argc, argv);
}
