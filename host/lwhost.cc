/*
 * lwhost: starts one emulated machine and serves it on its Unix socket.
 *
 *   lwhost [-F] [-e] [-v] [-s socket] [-r fd] [-c config | config]
 *
 * Without -F the host goes into the background and the command returns once
 * the machine serves (status 0), or with the reason it could not start
 * (status 1).  See docs/host.md.
 */
#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

namespace
{

const char Usage[] = "usage: lwhost [-F] [-e] [-v] [-s socket] [-r fd] [-c config | config]\n"
                     "  -F         stay in the foreground\n"
                     "  -e         with -F: the console also on standard error\n"
                     "  -v         a virtual clock, whatever the configuration says\n"
                     "  -s socket  serve on this socket, whatever the configuration says\n"
                     "  -r fd      with -F: write \"ready\" on fd once serving, or why not\n"
                     "  -c config  the configuration file (docs/host.md)\n";

[[noreturn]] void usage(const std::string &why)
{
    if (!why.empty())
        fprintf(stderr, "lwhost: %s\n", why.c_str());
    fputs(Usage, stderr);
    exit(2);
}

/* Tells whoever waits on fd that the host serves, or why it does not. */
void report(int fd, const std::string &what)
{
    if (fd < 0)
        return;
    ssize_t n = write(fd, what.data(), what.size());
    (void)n;
    close(fd);
}

int run(const lwh_conf &hc, int ready_fd)
{
    std::string err;
    lwh_server *sv = nullptr;
    int error = lwh_server_open(&hc, &sv, &err);
    /* A socket that cannot be made is the configuration's; one in use is another host's. */
    if (error != 0 && error != EADDRINUSE)
        err = lwh_conf_at(&hc, "socket") + err;
    if (error == 0) {
        error = lwh_machine_start(&hc, true, &err);
        if (error == 0) {
            error = lwh_metrics_start(&hc, &err);
            if (error != 0)
                lwh_machine_stop();
        }
        if (error != 0)
            lwh_server_close(sv);
    }
    if (error != 0) {
        std::string msg = "lwhost: " + err + "\n";
        if (ready_fd >= 0)
            report(ready_fd, msg);
        else
            fputs(msg.c_str(), stderr);
        return 1;
    }
    /* SIGTERM and SIGINT end the host cleanly; the main loop reads them. */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    report(ready_fd, "ready\n");
    lwh_bootrun_start(&hc, hc.c_socket.empty() ? lw_host_path() : hc.c_socket);
    lwh_server_run(sv, sfd);
    lwh_bootrun_stop();
    lwh_metrics_stop();
    int leaks = lwh_machine_stop();
    lwh_server_close(sv);
    if (sfd >= 0)
        close(sfd);
    return leaks == 0 ? 0 : 3;
}

/* What the command line asked for. */
struct lwhost_args {
    bool foreground = false, echo = false, virt = false;
    std::string config, socket_path;
    int ready_fd = -1;
};

/* False when it printed the help; bad words end the command with its usage. */
bool parse_args(int argc, char **argv, lwhost_args *a)
{
    std::string config_word;
    CLI::App app{"lwhost"};
    app.add_flag("-F", a->foreground);
    app.add_flag("-e", a->echo);
    app.add_flag("-v", a->virt);
    app.add_option("-s", a->socket_path);
    app.add_option("-r", a->ready_fd)->check(CLI::Range(0, 1 << 20));
    app.add_option("-c", a->config);
    app.add_option("config", config_word);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        fputs(Usage, stdout);
        return false;
    } catch (const CLI::ParseError &e) {
        usage(e.what());
    }
    if (!a->config.empty() && !config_word.empty())
        usage("one configuration: -c " + a->config + " or " + config_word);
    if (a->config.empty())
        a->config = config_word;
    if (a->config.empty())
        usage(argc > 1 ? "no configuration file named" : "");
    return true;
}

/* Every thread of the host blocks these; the main loop reads them. */
void block_signals(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

/* The child serves with no terminal; its stdio go to /dev/null. */
[[noreturn]] void serve_detached(const lwh_conf &hc, int pfd[2])
{
    close(pfd[0]);
    setsid();
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
        dup2(nul, 0);
        dup2(nul, 1);
        dup2(nul, 2);
        if (nul > 2)
            close(nul);
    }
    _exit(run(hc, pfd[1]));
}

/* Background: the parent returns when the child serves, with its verdict. */
int run_background(const lwh_conf &hc)
{
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) < 0) {
        perror("lwhost: pipe");
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("lwhost: fork");
        return 1;
    }
    if (pid == 0)
        serve_detached(hc, pfd);
    close(pfd[1]);
    std::string verdict;
    char buf[512];
    ssize_t n;
    while ((n = read(pfd[0], buf, sizeof(buf))) > 0)
        verdict.append(buf, (size_t)n);
    close(pfd[0]);
    if (verdict == "ready\n") {
        printf("lwhost: serving on %s, pid %d\n",
               (hc.c_socket.empty() ? lw_host_path() : hc.c_socket).c_str(), (int)pid);
        return 0;
    }
    if (verdict.empty())
        verdict = "lwhost: the host ended before it served\n";
    fputs(verdict.c_str(), stderr);
    int status;
    waitpid(pid, &status, 0);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    lwhost_args a;
    if (!parse_args(argc, argv, &a))
        return 0;

    lwh_conf hc;
    std::string err;
    if (lwh_conf_load(a.config.c_str(), &hc, &err) != 0) {
        fprintf(stderr, "lwhost: %s\n", err.c_str());
        return 1;
    }
    if (!a.socket_path.empty())
        hc.c_socket = a.socket_path;
    if (a.virt)
        hc.c_virtual = true;
    hc.c_echo = a.echo && a.foreground;

    block_signals();
    if (a.foreground)
        return run(hc, a.ready_fd);
    return run_background(hc);
}
