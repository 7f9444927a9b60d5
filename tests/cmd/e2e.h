/*
 * What the end-to-end tests share: two hosts, A and B, each with four znd
 * NICs cabled pairwise (A's znd<N> to B's znd<N>) over socket cables, both on
 * a virtual clock that the tests move in step; aggcfg run on either; traffic
 * from A to B with lwtraffic and the receiver's report read back.
 *
 * Time.  The two clocks move together in steps of 10 ticks (100 ms): A one
 * step, then B the same step.  What A sent in a step is delivered to B before
 * B's clock moves (an advance first delivers what is on the wire), and what B
 * sent is delivered to A before A's next step, so both machines see the other
 * at most one step late.  A host also handles what reaches it as soon as it
 * can, on its own: a step ends with both machines settled, so that what a
 * test asks or does between steps never depends on how fast that was.
 *
 * Traffic.  The tests send a few frames per link between two settles of the
 * machines, far fewer than a socket cable keeps for a far host that has not
 * read them yet, so that nothing the tests count is lost on a full wire: what
 * is lost is what the aggregation lost.  For the same reason a cable, a link
 * or a speed is changed only once every frame on its way has been delivered
 * (act): a frame still on the wire when its end loses carrier is lost.
 */
#ifndef LW_E2E_H
#define LW_E2E_H

#include <gtest/gtest.h>

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e
{

constexpr int NLINKS = 4;
constexpr int STEP = 10; /* ticks per step of the two clocks */

/* One flow of a receiver's report. */
struct rx_flow {
    std::string mac, src, dst;
    long sent = -1, arrived = 0, lost = -1;
    std::map<std::string, long> links; /* "znd2" -> frames */
};

/* A receiver's report, parsed. */
struct rx_report {
    bool ok = false; /* the report was there and read whole */
    std::string text;
    std::vector<rx_flow> flows;
    std::map<std::string, long> links;
    long sent = -1, arrived = -1, lost = -1, dup = -1, other = -1;
    double fps = -1, mbps = -1, secs = -1; /* the rate line; -1: "rate: -" */
};

inline rx_report parse_report(const std::string &text)
{
    rx_report r;
    r.text = text;
    std::istringstream in(text);
    std::string line;
    enum { NONE, FLOWS, LINKS } part = NONE;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::vector<std::string> f;
        std::string word;
        while (w >> word)
            f.push_back(word);
        if (f.empty())
            continue;
        if (f[0] == "flow") {
            part = FLOWS;
        } else if (f[0] == "link") {
            part = LINKS;
        } else if (f[0] == "total:" && f.size() == 11) {
            r.sent = f[2] == "?" ? -1 : atol(f[2].c_str());
            r.arrived = atol(f[4].c_str());
            r.lost = f[6] == "?" ? -1 : atol(f[6].c_str());
            r.dup = atol(f[8].c_str());
            r.other = atol(f[10].c_str());
            r.ok = true;
            part = NONE;
        } else if (f[0] == "rate:" && f.size() == 8) {
            r.fps = atof(f[1].c_str());
            r.mbps = atof(f[3].c_str());
            r.secs = atof(f[6].c_str());
        } else if (part == FLOWS && f.size() == 8) {
            rx_flow fl;
            fl.mac = f[1];
            fl.src = f[2];
            fl.dst = f[3];
            fl.sent = f[4] == "?" ? -1 : atol(f[4].c_str());
            fl.arrived = atol(f[5].c_str());
            fl.lost = f[6] == "?" ? -1 : atol(f[6].c_str());
            std::istringstream l(f[7]);
            std::string one;
            while (std::getline(l, one, ',')) {
                size_t eq = one.find('=');
                if (eq != std::string::npos)
                    fl.links[one.substr(0, eq)] = atol(one.c_str() + eq + 1);
            }
            r.flows.push_back(fl);
        } else if (part == LINKS && f.size() == 2) {
            r.links[f[0]] = atol(f[1].c_str());
        }
    }
    return r;
}

/* One line from a child's standard output (without its end), "" at the end of the output. */
inline std::string read_line(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

/* The rows of a display whose first word is a link name, split into words. */
inline std::vector<std::vector<std::string>> rows_of(const std::string &text, size_t nwords)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::vector<std::string> f;
        std::string word;
        while (w >> word)
            f.push_back(word);
        if (f.size() == nwords && f[0].compare(0, 3, "znd") == 0)
            rows.push_back(f);
    }
    return rows;
}

inline std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char *f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

/* One link's row of -conf, in the display's own formats. */
inline std::string conf_row(const std::string &link, const std::string &mac, int speed, bool up,
                            bool enb)
{
    return fmt("%-8s%-20s%-8d%-9s%-6s", link.c_str(), mac.c_str(), speed, "full",
               up ? "up" : "down") +
           (enb ? fmt("%-7.7s", "enb") : std::string("dis")) + "\n";
}

/* The -conf block of an aggregation. */
inline std::string conf_block(int key, int policy, const std::string &mac,
                              const std::vector<std::string> &rows)
{
    std::string s = fmt("\nKey: %d; Policy: %d;\nAggr MAC address: %s\n", key, policy, mac.c_str());
    s += fmt("%-7.7s %-19.19s %-7.7s %-8.8s %-4.4s %-6.6s\n", "Name", "Original-Mac-Addr", "Speed",
             "Duplex", "Link", "Status");
    s += fmt("%-7.7s %-19.19s %-7.7s %-8.8s %-4.4s %-6.6s\n", "----", "-----------------", "-----",
             "------", "----", "------");
    for (const std::string &r : rows)
        s += r;
    return s;
}

/* One link's row of the LACP table of -conf lacp. */
struct lacp_state {
    bool sync;
    const char *mode; /* "act", "pas", "off" */
    bool coll;
    bool defaulted;
    bool expired;
};
inline std::string lacp_row(int inst, const lacp_state &st)
{
    return fmt("%-7.7s%-9d%d/%-7d%-5.5s%-7.7s%-10.10s%-9.9s%-6.6s%-8.8s%d\n",
               ("znd" + std::to_string(inst)).c_str(), 4096, inst, 4096, st.sync ? "syn" : "no",
               st.mode, "short", st.coll ? "enb" : "dis", st.defaulted ? "adm" : "dyn",
               st.expired ? "exp" : "act", 100);
}

inline std::string lacp_header()
{
    return fmt("\n%-6.6s %-7.7s %-8.8s %-5.5s %-5.5s %-8.8s %-10.10s %-4.4s %-6.6s %-9.9s\n",
               "Name", "Pri", "Prt/Pri", "sync", "mode", "timeout", "coll/dist", "cfg", "state",
               "delay(us)") +
           fmt("%-6.6s %-7.7s %-8.8s %-5.5s %-5.5s %-8.8s %-10.10s %-4.4s %-6.6s %-9.9s\n", "----",
               "---", "-------", "----", "----", "-------", "---------", "---", "-----",
               "---------");
}

/* The links of key 1 in the order the setup reply gives them: the link whose instance is the key
 * first. */
constexpr int ORDER[NLINKS] = {1, 0, 2, 3};

/*
 * The whole -conf lacp display of key 1 over the links of ORDER (those in
 * links), every link in the same LACP state, as host end ('a' or 'b') shows it.
 */
inline std::string conf_lacp_text(char end, int policy, const std::vector<int> &links, bool enb,
                                  const lacp_state &st)
{
    std::string mac = fmt("2:0:0:0:%c:1", end);
    std::vector<std::string> rows;
    std::string lacp = lacp_header();
    for (int i : links) {
        rows.push_back(
            conf_row("znd" + std::to_string(i), fmt("2:0:0:0:%c:%d", end, i), 1000, true, enb));
        lacp += lacp_row(i, st);
    }
    return conf_block(1, policy, mac, rows) + lacp + "\n";
}

/*
 * A sender on A whose bursts the test releases one at a time: "burst=N",
 * a line on its standard input per burst, the end of the input to finish.
 */
struct paced_sender {
    pid_t pid = -1;
    int in = -1, out = -1;
};

/* A receiver of the traffic, started on B. */
struct receiver {
    lw_child child;
    std::string mac; /* the address of B's NIC it listens on */
};

class TwoHosts : public ::testing::Test
{
  protected:
    std::string dir;
    std::unique_ptr<LwHost> a, b;
    int64_t now = 0; /* virtual ticks since the hosts started */
    /* WARNING lines a test expects on a console; any other fails it. */
    std::vector<std::string> expected_warnings;

    void SetUp() override
    {
        dir = lw_temp_dir("e2e");
        ASSERT_FALSE(dir.empty());
        a = std::make_unique<LwHost>(conf("a"), "hosta");
        ASSERT_TRUE(a->started()) << a->start_error();
        b = std::make_unique<LwHost>(conf("b"), "hostb");
        ASSERT_TRUE(b->started()) << b->start_error();
    }

    void TearDown() override
    {
        for (LwHost *h : {a.get(), b.get()}) {
            if (h == nullptr || !h->started())
                continue;
            /* What the machines said and counted, to tell what went wrong. */
            if (HasFailure()) {
                std::cerr << "console of host " << (h == a.get() ? "A" : "B") << ":\n"
                          << h->console();
                for (int i = 0; i < NLINKS; i++)
                    std::cerr << h->ctl({"counters", "znd" + std::to_string(i)}).out << "\n";
            }
            std::istringstream in(h->console());
            std::string line;
            while (std::getline(in, line)) {
                if (line.find("WARNING") == std::string::npos)
                    continue;
                bool expected = false;
                for (const std::string &w : expected_warnings)
                    expected = expected || line.find(w) != std::string::npos;
                EXPECT_TRUE(expected)
                    << "host " << (h == a.get() ? "A" : "B") << " warned: " << line;
            }
        }
        a.reset();
        b.reset();
        lw_remove_dir(dir);
    }

    std::string conf(const std::string &end) const
    {
        std::string c = "name host" + end + "\nepoch 1797897600\n";
        for (int i = 0; i < NLINKS; i++)
            c += "nic znd " + std::to_string(i) + " mac=2:0:0:0:" + end + ":" + std::to_string(i) +
                 " backend=socket:" + end + ":" + dir + "/c" + std::to_string(i) + "\n";
        return c;
    }

    LwHost &host(char h) const { return h == 'a' ? *a : *b; }

    lw_run_result aggcfg(char h, std::vector<std::string> args) const
    {
        args.insert(args.begin(), "aggcfg");
        return host(h).run(args);
    }

    /* A command that must succeed without a word on standard error; its output. */
    std::string ok(char h, const std::vector<std::string> &args) const
    {
        lw_run_result r = aggcfg(h, args);
        std::string what = std::string("host ") + (char)toupper(h) + ": aggcfg";
        for (const std::string &w : args)
            what += " " + w;
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        EXPECT_EQ(r.err, "") << what;
        return r.out;
    }

    void ctl(char h, const std::vector<std::string> &args) const
    {
        lw_run_result r = host(h).ctl(args);
        EXPECT_EQ(r.status, 0) << "lwctl " << args[0] << ": " << r.err;
    }

    /* Moves both clocks on by ticks, in steps; what B sent in the last one is handled. */
    void step(int64_t ticks)
    {
        for (int64_t done = 0; done < ticks; done += STEP) {
            std::string t = std::to_string(std::min<int64_t>(STEP, ticks - done)) + "t";
            a->advance(t);
            b->advance(t);
            now += std::min<int64_t>(STEP, ticks - done);
        }
        settle();
    }

    /* Delivers what is on the wires and queued in both machines. */
    void settle() const
    {
        for (int i = 0; i < 2; i++) {
            ctl('a', {"settle"});
            ctl('b', {"settle"});
        }
    }

    /*
     * Something done to a machine rather than through it (lwctl pull, plug,
     * link, speed): the frames on their way are delivered first, and what
     * the change sets off is done before the test goes on.
     */
    void act(char h, const std::vector<std::string> &args) const
    {
        settle();
        ctl(h, args);
        settle();
    }

    /* The links of a host's -conf that are up and whose driver collects and distributes. */
    int enabled(char h) const
    {
        int n = 0;
        for (const auto &r : rows_of(ok(h, {"-conf"}), 6))
            n += r[4] == "up" && r[5] == "enb";
        return n;
    }

    /* The links of a host's -conf lacp whose coll/dist is enb (sync syn). */
    int collecting(char h) const
    {
        int n = 0;
        for (const auto &r : rows_of(ok(h, {"-conf", "lacp"}), 10))
            n += r[3] == "syn" && r[6] == "enb";
        return n;
    }

    /*
     * Steps the clocks until every link of both hosts collects and
     * distributes (want links each), at most limit ticks; the ticks it took,
     * or -1.
     */
    int64_t converge(int want, int64_t limit)
    {
        for (int64_t t = 0; t <= limit; t += STEP) {
            if (collecting('a') == want && collecting('b') == want)
                return t;
            step(STEP);
        }
        return -1;
    }

    /* Setup of key 1 over all four links on both hosts, with extra words. */
    void setup_both(const std::vector<std::string> &extra)
    {
        for (char h : {'a', 'b'}) {
            std::vector<std::string> args = {"-setup", "1", "device=znd", "members=0,1,2,3"};
            args.insert(args.end(), extra.begin(), extra.end());
            EXPECT_EQ(ok(h, args), "\nAggregation (key) : 1\n\tznd1\n\tznd0\n\tznd2\n\tznd3\n\n");
        }
    }

    /* The receiver listens on B's znd0, whose address is the aggregation's unless said. */
    receiver start_receiver(const std::vector<std::string> &extra = {},
                            const std::string &mac = "2:0:0:0:b:1") const
    {
        std::vector<std::string> argv = {"lwtraffic", "recv", "znd0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        receiver rx;
        rx.child = b->start(argv);
        std::string line = read_line(rx.child.out);
        /* "receiving on znd0 (2:0:0:0:b:1), sap 0x800" */
        size_t open = line.find('('), close = line.find(')');
        EXPECT_EQ(line.compare(0, 18, "receiving on znd0 "), 0) << line;
        if (open != std::string::npos && close != std::string::npos)
            rx.mac = line.substr(open + 1, close - open - 1);
        EXPECT_EQ(rx.mac, mac) << "B's znd0 has another address";
        return rx;
    }

    /*
     * Ends a receiver and reads its report: once both machines have handled
     * every frame, a stop frame handed to one of B's NICs comes after all of
     * them (znd0 when it has carrier, else another link of the aggregation;
     * never a member that does not collect, which drops what it receives).
     */
    rx_report finish(receiver &rx)
    {
        settle();
        lw_run_result stop = lw_run({lw_bin("lwtraffic"), "stop", rx.mac}, {});
        EXPECT_EQ(stop.status, 0) << stop.err;
        std::string frame = stop.out.substr(0, stop.out.find('\n'));
        std::set<std::string> deaf;
        for (const auto &r : rows_of(ok('b', {"-conf"}), 6))
            if (r[5] != "enb")
                deaf.insert(r[0]);
        bool stopped = false;
        for (int i = 0; i < NLINKS && !stopped; i++)
            stopped = deaf.count("znd" + std::to_string(i)) == 0 &&
                      b->ctl({"inject", "znd" + std::to_string(i), frame}).status == 0;
        EXPECT_TRUE(stopped || !deaf.empty()) << "no NIC of B took the stop frame";
        if (!stopped)
            kill(rx.child.pid, SIGINT); /* the report of what came so far */
        lw_run_result r = lw_finish(&rx.child);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        rx_report rep = parse_report(r.out);
        EXPECT_TRUE(rep.ok) << r.out;
        return rep;
    }

    /* lwtraffic send on A's znd0 to the receiver's address; the sender's output. */
    std::string send(const receiver &rx, const std::vector<std::string> &words) const
    {
        std::vector<std::string> argv = {"lwtraffic", "send", "znd0", "mac=" + rx.mac};
        argv.insert(argv.end(), words.begin(), words.end());
        lw_run_result r = a->run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    paced_sender start_paced(const receiver &rx, const std::vector<std::string> &words) const
    {
        std::vector<std::string> argv = {lw_bin("lwtraffic"), "send", "znd0", "mac=" + rx.mac};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.push_back("verbose");
        std::vector<std::string> env = a->env();
        paced_sender ps;
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0)
            return ps;
        ps.pid = fork();
        if (ps.pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            closefrom(3);
            for (const std::string &e : env)
                putenv(strdup(e.c_str()));
            std::vector<char *> av;
            for (const std::string &w : argv)
                av.push_back(strdup(w.c_str()));
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        ps.in = in[1];
        ps.out = out[0];
        return ps;
    }

    /* Releases one burst and waits until it has been sent: "burst K: sent N". */
    std::string burst(paced_sender &ps) const
    {
        EXPECT_EQ(write(ps.in, "\n", 1), 1);
        return read_line(ps.out);
    }

    /* Ends the input: the sender sends its end frames and exits; its status. */
    int end(paced_sender &ps) const
    {
        close(ps.in);
        std::string rest;
        for (std::string l = read_line(ps.out); !l.empty(); l = read_line(ps.out))
            rest += l;
        close(ps.out);
        int st = -1;
        waitpid(ps.pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    /* The link a -hash reply names, as "znd<N>". */
    static std::string hash_link(const std::string &out)
    {
        std::string last;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream w(line);
            std::vector<std::string> f;
            std::string word;
            while (w >> word)
                f.push_back(word);
            if (f.size() >= 3 && f[0].compare(0, 3, "znd") == 0)
                last = "znd" + f.back();
        }
        return last;
    }

    /* A host's -stats 1 counters: link -> {Ipkts, Opkts}. */
    std::map<std::string, std::pair<long, long>> stats(char h) const
    {
        std::map<std::string, std::pair<long, long>> m;
        lw_run_result r = aggcfg(h, {"-stats", "1"});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto &row : rows_of(r.out, 9))
            m[row[0]] = {atol(row[1].c_str()), atol(row[3].c_str())};
        return m;
    }
};

} // namespace e2e

#endif /* LW_E2E_H */
