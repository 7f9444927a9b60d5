/*
 * Runs a piece of aggcfg's code in a child process and collects what it
 * wrote and how it ended.  The command's routines end the process on every
 * error, so the tests run them where exiting is allowed.
 */
#ifndef AGGCFG_CHILD_H
#define AGGCFG_CHILD_H

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

struct child_result {
    int status; /* exit status; 128 + signal number when killed */
    std::string out;
    std::string err;
};

inline std::string child_slurp(FILE *f)
{
    std::string s;
    char buf[4096];
    size_t n;

    rewind(f);
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

/* fn returning normally counts as exit status 0. */
inline child_result run_child(const std::function<void()> &fn)
{
    child_result r{-1, "", ""};
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    int wstatus = 0;
    pid_t pid;

    if (out == nullptr || err == nullptr)
        return r;
    /* Nothing of the parent's buffered output may reach the child's files. */
    fflush(nullptr);
    pid = fork();
    if (pid == 0) {
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        fn();
        fflush(nullptr);
        _exit(0);
    }
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid)
        return r;
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        r.status = 128 + WTERMSIG(wstatus);
    r.out = child_slurp(out);
    r.err = child_slurp(err);
    return r;
}

#endif /* AGGCFG_CHILD_H */
