/*
 * aggcfg: the configuration file runner (-run [file]).
 *
 * Each line of the file is a command line of aggcfg: the command's name,
 * then the words of one sub-command.  The runner splits a line into words
 * and runs them with tr_process_args, in this one process, as if they had
 * been typed; a line whose sub-command ends the process ends the run.
 *
 * File syntax: words are separated by blanks (spaces only: a tab is a
 * character of a word), a newline ends a line, "#" starts a comment that
 * runs to the end of the line, and text after the last newline is not run.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "aggcfg.h"
#include "aggcfg_trunk.h"

int getoneword(FILE *fp, char *word, int *toolong)
{
    int len = 0;
    int c;

    *toolong = 0;
    do
        c = fgetc(fp);
    while (c == ' ');
    for (;;) {
        if (c == EOF) {
            word[len] = '\0';
            return TR_WORD_EOF;
        }
        if (c == '\n') {
            word[len] = '\0';
            return TR_WORD_LINE;
        }
        if (c == '#') {
            word[len] = '\0';
            do
                c = fgetc(fp);
            while (c != '\n' && c != EOF);
            return c == EOF ? TR_WORD_EOF : TR_WORD_LINE;
        }
        /* A longer word is read to its end, so that the line can be refused whole. */
        if (len < TR_WORDMAX)
            word[len++] = static_cast<char>(c);
        else
            *toolong = 1;
        c = fgetc(fp);
        if (c == ' ') {
            word[len] = '\0';
            return TR_WORD_BLANK;
        }
    }
}

/* Does path name the file the runner reads (fst)? */
static int tr_same_file(const char *path, const char *runpath, const struct stat *fst)
{
    struct stat st;

    if (stat(path, &st) == 0)
        return st.st_dev == fst->st_dev && st.st_ino == fst->st_ino;
    return strcmp(path, runpath) == 0;
}

/*
 * A line that would run a file: its first argument holds "-run", as the
 * command line that starts the runner does.  The file is the word after it
 * or the default one.
 */
static int tr_runs_itself(int nwords, char **words, const char *runpath, const struct stat *fst)
{
    if (nwords < 2 || strstr(words[1], "-run") == nullptr)
        return 0;
    return tr_same_file(nwords > 2 ? words[2] : TR_DEFAULT_CONF, runpath, fst);
}

static void tr_line_error(const char *path, int lnum)
{
    fprintf(stderr, "%s: Line %d: error in configuration file\n", path, lnum);
}

void tr_run(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : TR_DEFAULT_CONF;
    char word[TR_WORDMAX + 1];
    char *words[TR_RUN_MAXWORDS];
    struct stat fst;
    int nwords = 0;
    int bad = 0;
    int lnum = 0;
    int toolong;
    FILE *fp;

    if (strlen(path) > TR_WORDMAX) {
        tr_line_error(path, lnum);
        exit(1);
    }
    fp = fopen(path, "r");
    if (fp == nullptr) {
        fprintf(stderr, "%s: %s open failed\n", cmdname, path);
        exit(1);
    }
    if (fstat(fileno(fp), &fst) != 0)
        memset(&fst, 0, sizeof(fst));
    printf("Configuring Linkweave devices\n\n");

    for (;;) {
        int rc;

        memset(word, 0, sizeof(word));
        rc = getoneword(fp, word, &toolong);
        if (rc == TR_WORD_EOF)
            break;
        if (toolong)
            bad = 1;
        if (word[0] != '\0' && !bad) {
            if (nwords == TR_RUN_MAXWORDS) {
                bad = 1;
            } else {
                void *copy = nullptr;

                tr_zalloc(&copy, strlen(word) + 1, 0);
                strcpy(static_cast<char *>(copy), word);
                words[nwords++] = static_cast<char *>(copy);
            }
        }
        if (rc != TR_WORD_LINE)
            continue;

        lnum++;
        if (bad || (nwords > 0 && strstr(words[0], "aggcfg") == nullptr)) {
            tr_line_error(path, lnum);
        } else if (nwords == 1) {
            tr_line_error(path, lnum);
            tr_usage();
        } else if (nwords > 1) {
            /* A file that runs itself again would never end. */
            if (tr_runs_itself(nwords, words, path, &fst))
                tr_line_error(path, lnum);
            else
                tr_process_args(nwords - 1, words + 1);
        }
        /* Nothing keeps a word of a line that has run. */
        for (int i = 0; i < nwords; i++)
            free(words[i]);
        nwords = 0;
        bad = 0;
    }
    for (int i = 0; i < nwords; i++)
        free(words[i]);
    fclose(fp);
}
