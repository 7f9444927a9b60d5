/*
 * lwlab up and down.
 *
 * up makes, in order, what is not there yet: the lab directory, the network
 * namespaces, the VXLAN devices, the hosts (all started at once, each
 * "lwhost -F" in a session of its own, its pid in DIR/HOST.pid); then, on
 * every host it started, the aggregations (aggcfg) and the interfaces with
 * their TAP devices and addresses.  A host that runs is left as it is; a host
 * whose pid file names a process that is gone died, and is started again.
 * What up made is recorded in DIR/lab.json as it goes, so that down removes
 * exactly that (and only that), also when up stopped half way.
 *
 * down ends the hosts by their pids (SIGTERM; SIGKILL for one still there
 * after 10 s), removes the VXLAN devices and namespaces the record names and
 * the files of the lab directory, then the directory.
 */
#include "lab.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

// Brings a lab to the state its file describes and takes it down again, with the JSON record as
// the state the steps share. lab_up goes through make_dir, make_links, start_hosts and
// configure_host in that order, since each builds on the one before: a directory for the files,
// links for the hosts, a serving host for aggcfg and ifconfig. Errors gather in lists, and the
// exit status is 0 when none came up. lab_down works from the record and the pid files, and
// deletes the record only after everything else went without error.
extern char **environ;

using json = nlohmann::ordered_json;

namespace
{

std::string in_dir(const lab &l, const std::string &name)
{
    return l.l_dir + "/" + name;
}

std::string conf_path(const lab &l, const lab_host &h)
{
    return in_dir(l, h.h_name + ".conf");
}

std::string pid_path(const lab &l, const std::string &host)
{
    return in_dir(l, host + ".pid");
}

// A file that cannot be opened reads as an empty string, which lab_record_read and the start
// report count on.
std::string file_text(const std::string &path)
{
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes a neighbouring file and renames it over the target, so a reader finds the old text or the
// new one, never a part. The inner block closes the stream before the rename.
bool write_text(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".new";
    {
        std::ofstream f(tmp, std::ios::trunc);
        if (!(f << text) || !f.flush())
            return false;
    }
    return rename(tmp.c_str(), path.c_str()) == 0;
}

// Monotonic seconds, for measuring only: limits do not shift when the system clock is set.
double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

void pause_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
    // nanosleep stores the time left in ts, so an interrupted pause goes on rather than starting
    // over.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
        continue;
}

std::string where(const lab &l, int line)
{
    return l.l_file + ":" + std::to_string(line) + ": ";
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

/*
 * The lab directory: made private (0700) with its parents that are missing;
 * one that exists must be the user's, and a lab's or empty.
 */
bool make_dir(const lab &l, std::string *err)
{
    std::string path;
    std::istringstream in(l.l_dir);
    std::string part;
    // Makes the path from the root down: /a/b gives /a, then /a/b. A slash is put before the first
    // part in any case, so l_dir has to be absolute.
    while (std::getline(in, part, '/')) {
        if (part.empty())
            continue;
        path += "/" + part;
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            *err = "cannot make the lab directory " + path + ": " + strerror(errno);
            return false;
        }
    }
    struct stat st;
    // EEXIST was accepted above whatever sits at the path, so type and owner are checked here.
    if (stat(l.l_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        *err = "the lab directory " + l.l_dir + " is not a directory of this user";
        return false;
    }
    // lab.json marks the directory as a lab's, which lets up run again over the files it left
    // there.
    if (access(in_dir(l, "lab.json").c_str(), F_OK) == 0)
        return true;
    DIR *d = opendir(l.l_dir.c_str());
    bool empty = true;
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
        empty = empty && (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0);
    if (d != nullptr)
        closedir(d);
    if (!empty) {
        *err = "the lab directory " + l.l_dir +
               " holds files and is not a lab's (dir names another one)";
        return false;
    }
    return true;
}

bool in_list(const json &list, const std::string &name)
{
    for (const auto &e : list) {
        if (e == name)
            return true;
    }
    return false;
}

// ip keeps each named namespace as an entry in /run/netns, so no program has to be run for this.
bool netns_exists(const std::string &name)
{
    return access(("/run/netns/" + name).c_str(), F_OK) == 0;
}

} // namespace

/* Asked of ip: the platform's headers stand in for some of the system's. */
bool lab_link_exists(const std::string &name)
{
    return lab_run({"ip", "link", "show", "dev", name}).r_status == 0;
}

namespace
{

/* A host being started: its ready pipe until it serves. */
struct starting {
    // Index of the host both in l_hosts and in the list of host_done.
    size_t s_host;
    pid_t s_pid = -1;
    // Read end of the ready pipe, -1 once it is closed.
    int s_fd = -1;
    // What the host wrote to the pipe, or the timeout message; exactly "ready\n" counts as
    // success.
    std::string s_verdict;
};

bool start_host(const lab &l, const lab_host &h, const std::string &lwhost, starting *s,
                std::string *err)
{
    // Only spawns the host. On success s holds its pid and the pipe's read end, which wait_ready
    // must then read and close.
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) {
        *err = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::string conf = conf_path(l, h), errf = in_dir(l, h.h_name + ".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Output and errors go to HOST.err, truncated at each start, so that start_hosts can quote
    // this attempt's text when it fails.
    posix_spawn_file_actions_addopen(&fa, 1, errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Descriptor 3 is the one the arguments "-r 3" below name to the host.
    posix_spawn_file_actions_adddup2(&fa, p[1], 3);
    /* A session of its own: the host outlives lwlab and its terminal. */
    posix_spawnattr_t sa;
    posix_spawnattr_init(&sa);
    sigset_t none, dfl;
    // Blocked and ignored signals are inherited through exec. The host gets an empty mask and
    // default actions for these three, so that it does not start out deaf to the SIGTERM of
    // end_hosts.
    sigemptyset(&none);
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGINT);
    sigaddset(&dfl, SIGTERM);
    sigaddset(&dfl, SIGPIPE);
    posix_spawnattr_setsigmask(&sa, &none);
    posix_spawnattr_setsigdefault(&sa, &dfl);
    posix_spawnattr_setflags(&sa,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string a0 = lwhost, a1 = "-F", a2 = "-r", a3 = "3", a4 = "-c";
    char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), conf.data(), nullptr};
    int error = posix_spawn(&s->s_pid, lwhost.c_str(), &fa, &sa, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&sa);
    // If the write end stayed open here, the pipe would never reach its end and wait_ready would
    // run to its limit.
    close(p[1]);
    if (error != 0) {
        close(p[0]);
        *err = lwhost + ": " + strerror(error);
        return false;
    }
    s->s_fd = p[0];
    // Written before the host is known to serve, so that down can find it even if up is cut short
    // while waiting.
    if (!write_text(pid_path(l, h.h_name), std::to_string(s->s_pid) + "\n")) {
        *err = "cannot write " + pid_path(l, h.h_name);
        return false;
    }
    return true;
}

/* Reads every ready pipe to its end (the host closes it once it serves, or failed). */
void wait_ready(std::vector<starting> &st, double limit)
{
    // One deadline for all hosts together, not one for each.
    double end = now() + limit;
    for (;;) {
        // Both lists are rebuilt each round from the pipes still open; who[i] belongs to fds[i].
        std::vector<pollfd> fds;
        std::vector<starting *> who;
        for (starting &s : st) {
            if (s.s_fd >= 0) {
                fds.push_back({s.s_fd, POLLIN, 0});
                who.push_back(&s);
            }
        }
        double left = end - now();
        if (fds.empty() || left <= 0)
            break;
        // The added millisecond rounds up: with 0.4 ms left the product truncates to 0, and poll
        // would return at once, again and again, until the deadline. After EINTR the revents are
        // still the zeros set above, so the loop below reads nothing.
        if (poll(fds.data(), fds.size(), (int)(left * 1000) + 1) < 0 && errno != EINTR)
            break;
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i].revents == 0)
                continue;
            char buf[512];
            // A verdict may come in pieces, so each is appended and the pipe polled again. End of
            // file or a read error closes it.
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                who[i]->s_verdict.append(buf, (size_t)n);
                continue;
            }
            close(fds[i].fd);
            who[i]->s_fd = -1;
        }
    }
    // Pipes still open at the deadline. The message replaces what had arrived, so even "ready\n"
    // counts as a failure when the host did not close the pipe.
    for (starting &s : st) {
        if (s.s_fd >= 0) {
            close(s.s_fd);
            s.s_fd = -1;
            s.s_verdict = "it did not serve within " + std::to_string((int)limit) + " s";
        }
    }
}

/* What up did to one host, for its report. */
struct host_done {
    std::string d_action; /* "running", "started", "restarted", "failed" */
    // Set only for a host that runs or came up; -1 otherwise.
    pid_t d_pid = -1;
    std::vector<std::string> d_errors;
};

/* Once a host serves: its aggregations, then its interfaces and their addresses. */
void configure_host(const lab &l, const lab_host &h, host_done *d)
{
    // Names the host to aggcfg and ifconfig. It is passed to each run rather than put in lwlab's
    // own environment, which the threads configuring other hosts share.
    std::vector<std::string> env = {"LINKWEAVE_HOST=" + lab_host_socket(l, h)};
    std::string aggcfg = lab_program("aggcfg");
    for (const lab_aggr &a : h.h_aggr) {
        std::vector<std::string> argv = {aggcfg.empty() ? "aggcfg" : aggcfg};
        argv.insert(argv.end(), a.a_words.begin(), a.a_words.end());
        lab_result r = lab_run(argv, env);
        if (r.r_status != 0) {
            d->d_errors.push_back(where(l, a.a_line) + "host " + h.h_name +
                                  ": aggcfg exit status " + std::to_string(r.r_status) + ": " +
                                  trimmed(r.r_out));
            // A failed aggregation ends the setup of this host, interfaces included, while a
            // failed interface below only moves on to the next one.
            return;
        }
    }
    std::string ifconfig = lab_program("ifconfig");
    for (const lab_ip &i : h.h_ip) {
        lab_result r =
            lab_run({ifconfig.empty() ? "ifconfig" : ifconfig, i.i_ifname, "plumb"}, env);
        if (r.r_status != 0) {
            d->d_errors.push_back(where(l, i.i_line) + "host " + h.h_name + ": " +
                                  trimmed(r.r_out));
            continue;
        }
        // Without an address the interface is only plumbed; its TAP device is neither given one
        // nor set up here.
        if (i.i_address.empty())
            continue;
        std::string tap = h.h_tap_prefix + i.i_ifname;
        std::vector<std::string> ip = {"ip"};
        // The TAP device may live in a network namespace, and ip has to look for it there.
        if (!h.h_tap_netns.empty())
            ip = {"ip", "-n", h.h_tap_netns};
        std::vector<std::string> add = ip, set = ip;
        add.insert(add.end(), {"addr", "add", i.i_address, "dev", tap});
        set.insert(set.end(), {"link", "set", tap, "up"});
        // The address is added first; if that fails, the link is not set up.
        for (const auto &argv : {add, set}) {
            r = lab_run(argv);
            if (r.r_status != 0) {
                d->d_errors.push_back(where(l, i.i_line) + "host " + h.h_name + ": " +
                                      trimmed(r.r_out));
                break;
            }
        }
    }
}

/* Namespaces and VXLAN devices: made when missing, recorded as the lab's. */
bool make_links(const lab &l, json *rec, std::vector<std::string> *errors)
{
    // Checked before anything is made, and reported at the line of the first entry that needs it.
    if ((!l.l_namespaces.empty() || !l.l_vxlans.empty()) && geteuid() != 0) {
        int line = !l.l_namespaces.empty() ? l.l_namespaces[0].ns_line : l.l_vxlans[0].v_line;
        errors->push_back(where(l, line) + "namespaces and VXLAN devices need root");
        return false;
    }
    std::string err;
    for (const lab_netns &n : l.l_namespaces) {
        // A recorded namespace comes from an earlier up and is kept. One that is not recorded
        // belongs to something else: adopting it would make down delete it.
        if (netns_exists(n.ns_name)) {
            if (in_list((*rec)["namespaces"], n.ns_name))
                continue;
            errors->push_back(where(l, n.ns_line) + "namespace " + n.ns_name +
                              " exists and is not this lab's (a host's tap may name it without "
                              "the lab making it)");
            return false;
        }
        lab_result r = lab_run({"ip", "netns", "add", n.ns_name});
        if (r.r_status != 0) {
            errors->push_back(where(l, n.ns_line) + "ip netns add " + n.ns_name + ": " +
                              trimmed(r.r_out));
            return false;
        }
        (*rec)["namespaces"].push_back(n.ns_name);
        // Written after each namespace rather than once at the end, so that a failure at the next
        // one leaves this one known to down.
        lab_record_write(l, *rec, &err);
        // The loopback device of a new namespace starts out down.
        lab_run({"ip", "-n", n.ns_name, "link", "set", "lo", "up"});
    }
    for (const lab_vxlan &v : l.l_vxlans) {
        if (lab_link_exists(v.v_name)) {
            if (in_list((*rec)["vxlan"], v.v_name))
                continue;
            errors->push_back(where(l, v.v_line) + "a Linux interface " + v.v_name +
                              " exists and is not this lab's (name gives the device another)");
            return false;
        }
        std::vector<std::string> argv = {"ip",      "link",
                                         "add",     v.v_name,
                                         "type",    "vxlan",
                                         "id",      std::to_string(v.v_vni),
                                         "remote",  v.v_remote,
                                         "dev",     v.v_dev,
                                         "dstport", std::to_string(v.v_dstport)};
        if (!v.v_local.empty())
            argv.insert(argv.end(), {"local", v.v_local});
        lab_result r = lab_run(argv);
        // Recorded as soon as the device exists, before it is set up. If setting it up fails, r
        // carries that error to the check below and down still removes the device.
        if (r.r_status == 0) {
            (*rec)["vxlan"].push_back(v.v_name);
            lab_record_write(l, *rec, &err);
            r = lab_run({"ip", "link", "set", v.v_name, "up"});
        }
        if (r.r_status != 0) {
            errors->push_back(where(l, v.v_line) + "VXLAN device " + v.v_name + ": " +
                              trimmed(r.r_out));
            return false;
        }
    }
    return true;
}

/* Starts the hosts that do not run; the others are left as they are. */
void start_hosts(const lab &l, json *rec, std::vector<host_done> *done)
{
    // done must hold one entry for each host, in the order of l_hosts. Hosts are spawned one after
    // another, then awaited together.
    std::string lwhost = lab_program("lwhost"), err;
    std::vector<starting> st;
    for (size_t i = 0; i < l.l_hosts.size(); i++) {
        const lab_host &h = l.l_hosts[i];
        host_done &d = (*done)[i];
        std::string conf = lab_host_conf(l, h), path = conf_path(l, h);
        pid_t pid = lab_read_pid(pid_path(l, h.h_name));
        // Recorded before the start is tried, so that down looks for this host however far up
        // gets.
        if (!in_list((*rec)["hosts"], h.h_name)) {
            (*rec)["hosts"].push_back(h.h_name);
            lab_record_write(l, *rec, &err);
        }
        if (lab_host_alive(pid, path)) {
            d.d_action = "running";
            d.d_pid = pid;
            // The configuration file is rewritten only for a host about to start, so it still
            // holds what the running one was given. A difference is reported as an error, and the
            // host is left alone.
            if (file_text(path) != conf)
                d.d_errors.push_back(where(l, h.h_line) + "host " + h.h_name +
                                     " runs with another configuration than the file's now "
                                     "(lwlab down, then up, starts it anew)");
            continue;
        }
        // A valid pid with no live host behind it means the host died; without one it counts as a
        // first start.
        d.d_action = pid > 0 ? "restarted" : "started";
        starting s{i, -1, -1, ""};
        if (lwhost.empty()) {
            err = "no lwhost program found beside lwlab";
        } else if (!write_text(path, conf)) {
            err = "cannot write " + path;
        } else if (start_host(l, h, lwhost, &s, &err)) {
            st.push_back(s);
            continue;
        }
        // Reached by each of the three failures above, with err telling which. These hosts never
        // get to wait_ready.
        d.d_action = "failed";
        d.d_errors.push_back(where(l, h.h_line) + "host " + h.h_name + ": " + err);
    }
    wait_ready(st, 30);
    for (starting &s : st) {
        const lab_host &h = l.l_hosts[s.s_host];
        host_done &d = (*done)[s.s_host];
        // Any other text is a reason for failing, and an empty verdict means that the host closed
        // the pipe without a word.
        if (s.s_verdict == "ready\n") {
            d.d_pid = s.s_pid;
            continue;
        }
        // The host is a child of this process, so waitpid both waits for its end and reaps it.
        // With the pid file gone afterwards, status shows the host as down rather than dead.
        kill(s.s_pid, SIGTERM);
        waitpid(s.s_pid, nullptr, 0);
        unlink(pid_path(l, h.h_name).c_str());
        std::string why = trimmed(s.s_verdict);
        // Adds the host's own output to the reason: a verdict "x" and an output "y" give "x; y".
        std::string more = trimmed(file_text(in_dir(l, h.h_name + ".err")));
        if (!more.empty())
            why += (why.empty() ? "" : "; ") + more;
        d.d_action = "failed";
        d.d_errors.push_back(where(l, h.h_line) + "host " + h.h_name + " did not start: " + why);
    }
}

/* Ends the processes by their pids: SIGTERM, then SIGKILL for one still there. */
void end_hosts(const std::vector<std::pair<pid_t, std::string>> &hosts)
{
    // The pids must have been checked with lab_host_alive beforehand, as this first signal goes
    // out without another look.
    for (const auto &[pid, conf] : hosts)
        kill(pid, SIGTERM);
    // Two rounds. The first waits up to 10 s and sends SIGKILL to what is left; the second, with
    // 0, sends nothing and gives killed hosts up to 2 s to disappear. Each ends early once no host
    // is alive.
    for (int sig : {SIGKILL, 0}) {
        double end = now() + (sig == SIGKILL ? 10 : 2);
        for (;;) {
            bool any = false;
            for (const auto &[pid, conf] : hosts)
                any = any || lab_host_alive(pid, conf);
            if (!any || now() > end)
                break;
            pause_ms(20);
        }
        for (const auto &[pid, conf] : hosts) {
            // Asked again right before the signal, since hosts that ended during the wait must not
            // have their pids signalled.
            if (sig != 0 && lab_host_alive(pid, conf))
                kill(pid, sig);
        }
    }
}

/* The VXLAN devices and namespaces up made. */
void remove_links(const json &rec, std::vector<std::string> *errors)
{
    // A device already gone counts as removed, which the result with status 0 stands for. An error
    // is noted and the loop goes on, so one failure does not keep the rest in place.
    for (const auto &v : rec["vxlan"]) {
        std::string n = v.get<std::string>();
        lab_result r = lab_link_exists(n) ? lab_run({"ip", "link", "del", n}) : lab_result{0, ""};
        if (r.r_status != 0)
            errors->push_back("ip link del " + n + ": " + trimmed(r.r_out));
    }
    for (const auto &v : rec["namespaces"]) {
        std::string n = v.get<std::string>();
        lab_result r = netns_exists(n) ? lab_run({"ip", "netns", "del", n}) : lab_result{0, ""};
        if (r.r_status != 0)
            errors->push_back("ip netns del " + n + ": " + trimmed(r.r_out));
    }
}

/* The files of the hosts: configuration, pid, sockets, consoles, their cables' sockets. */
void remove_host_files(const lab &l, const std::vector<std::string> &names)
{
    DIR *d = opendir(l.l_dir.c_str());
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        std::string f = e->d_name;
        for (const std::string &n : names) {
            // The dot is part of the prefix, so h1 takes h1.conf and h1.pid but not h10.conf.
            if (f.compare(0, n.size() + 1, n + ".") == 0) {
                unlink(in_dir(l, f).c_str());
                break;
            }
        }
    }
    if (d != nullptr)
        closedir(d);
}

} // namespace

// Gives an object with all three arrays whatever is on disk, so callers may index and append
// without checks. A missing or damaged record reads as an empty one.
json lab_record_read(const lab &l)
{
    json rec = json::parse(file_text(in_dir(l, "lab.json")), nullptr, false);
    if (rec.is_discarded() || !rec.is_object())
        rec = json::object();
    for (const char *k : {"hosts", "namespaces", "vxlan"}) {
        if (!rec.contains(k) || !rec[k].is_array())
            rec[k] = json::array();
    }
    return rec;
}

bool lab_record_write(const lab &l, const json &rec, std::string *err)
{
    // A copy takes the "file" entry, so the caller's record is not changed by writing it.
    json r = rec;
    r["file"] = l.l_file;
    if (write_text(in_dir(l, "lab.json"), r.dump(2) + "\n"))
        return true;
    *err = "cannot write " + in_dir(l, "lab.json");
    return false;
}

int lab_up(const lab &l, const lab_opts &o)
{
    std::string err;
    double t0 = now();
    if (!make_dir(l, &err)) {
        fprintf(stderr, "lwlab: %s\n", err.c_str());
        return 1;
    }
    json rec = lab_record_read(l);
    // Written before anything is made: once host files are there, make_dir accepts the directory
    // only with lab.json in it. It also shows early whether the directory can be written.
    if (!lab_record_write(l, rec, &err)) {
        fprintf(stderr, "lwlab: %s\n", err.c_str());
        return 1;
    }
    std::vector<std::string> errors;
    std::vector<host_done> done(l.l_hosts.size());
    // If the links fail, no host is touched. The entries of done then keep an empty action, and
    // the report leaves them out.
    if (make_links(l, &rec, &errors)) {
        start_hosts(l, &rec, &done);
        // Only hosts started by this call are configured; a running one keeps what it has. Each
        // thread writes to its own done[i] alone, so no lock is needed.
        lab_parallel(l.l_hosts.size(), 16, [&](size_t i) {
            if (done[i].d_action == "started" || done[i].d_action == "restarted")
                configure_host(l, l.l_hosts[i], &done[i]);
        });
    }
    int counts[4] = {};
    json hosts = json::array();
    for (size_t i = 0; i < done.size(); i++) {
        const host_done &d = done[i];
        for (const std::string &e : d.d_errors)
            errors.push_back(e);
        // The order here fixes the meaning of counts, which the summary prints by index: counts[3]
        // is the failed ones.
        static const char *const actions[] = {"started", "restarted", "running", "failed"};
        for (int k = 0; k < 4; k++)
            counts[k] += d.d_action == actions[k];
        if (d.d_action.empty())
            continue;
        json h = {{"name", l.l_hosts[i].h_name}, {"action", d.d_action}};
        h["pid"] = d.d_pid > 0 ? json(d.d_pid) : json(nullptr);
        if (!o.o_json && d.d_action == "restarted")
            printf("lwlab: host %s had died; started again (pid %d)\n", l.l_hosts[i].h_name.c_str(),
                   (int)d.d_pid);
        hosts.push_back(h);
    }
    for (const std::string &e : errors)
        fprintf(stderr, "lwlab: %s\n", e.c_str());
    if (o.o_json) {
        json out = {{"lab", l.l_name}, {"dir", l.l_dir}, {"hosts", hosts}};
        // Cut to whole milliseconds: 1.23456 becomes 1.234.
        out["seconds"] = (double)(int)((now() - t0) * 1000) / 1000;
        out["ok"] = errors.empty();
        printf("%s\n", out.dump(2).c_str());
    } else {
        printf("lab %s: %d started, %d restarted, %d already running%s (%s)\n", l.l_name.c_str(),
               counts[0], counts[1], counts[2],
               counts[3] != 0 ? (", " + std::to_string(counts[3]) + " failed").c_str() : "",
               l.l_dir.c_str());
    }
    return errors.empty() ? 0 : 1;
}

int lab_down(const lab &l, const lab_opts &o)
{
    struct stat st;
    // Without a record there is nothing to take down, and that is a success, so down can be
    // repeated.
    if (stat(in_dir(l, "lab.json").c_str(), &st) != 0) {
        if (o.o_json)
            printf("%s\n", json({{"lab", l.l_name}, {"hosts", json::array()}}).dump(2).c_str());
        else
            printf("lab %s is not up (%s)\n", l.l_name.c_str(), l.l_dir.c_str());
        return 0;
    }
    json rec = lab_record_read(l);
    /* The hosts up made, and those of the file now, if it changed since. */
    std::vector<std::string> names;
    for (const auto &h : rec["hosts"])
        names.push_back(h.get<std::string>());
    for (const lab_host &h : l.l_hosts) {
        if (std::find(names.begin(), names.end(), h.h_name) == names.end())
            names.push_back(h.h_name);
    }
    std::vector<std::pair<pid_t, std::string>> alive;
    json stopped = json::array();
    for (const std::string &n : names) {
        pid_t pid = lab_read_pid(pid_path(l, n));
        std::string conf = in_dir(l, n + ".conf");
        // A stale pid file does not get its number signalled: only a pid that proves to be this
        // host's goes on the list.
        if (lab_host_alive(pid, conf)) {
            alive.emplace_back(pid, conf);
            stopped.push_back({{"name", n}, {"pid", pid}});
        }
    }
    // The hosts end first, then the links they may use are removed, then their files.
    end_hosts(alive);
    std::vector<std::string> errors;
    for (const auto &[pid, conf] : alive) {
        if (lab_host_alive(pid, conf))
            errors.push_back("host pid " + std::to_string(pid) + " did not end");
    }
    remove_links(rec, &errors);
    remove_host_files(l, names);
    // After an error lab.json stays, so a later down still finds the links it names.
    if (errors.empty()) {
        unlink(in_dir(l, "lab.json").c_str());
        // rmdir takes only an empty directory, so files that belong to no host of the lab stay and
        // are reported.
        if (rmdir(l.l_dir.c_str()) != 0)
            errors.push_back("the lab directory " + l.l_dir + " keeps files lwlab did not make");
    }
    for (const std::string &e : errors)
        fprintf(stderr, "lwlab: %s\n", e.c_str());
    if (o.o_json)
        printf("%s\n", json({{"lab", l.l_name},
                             {"stopped", stopped},
                             {"namespaces", rec["namespaces"]},
                             {"vxlan", rec["vxlan"]},
                             {"ok", errors.empty()}})
                           .dump(2)
                           .c_str());
    else
        printf("lab %s: %zu hosts stopped, %zu VXLAN devices and %zu namespaces removed\n",
               l.l_name.c_str(), alive.size(), rec["vxlan"].size(), rec["namespaces"].size());
    return errors.empty() ? 0 : 1;
}
