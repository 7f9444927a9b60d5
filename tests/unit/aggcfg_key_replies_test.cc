/*
 * aggcfg's key-mode handlers against replies no multiplexor of ours gives:
 * counts beyond the 16 entries of a record, texts that fill their field,
 * a hash without a transmit link, kernel statistics that cannot be read or
 * lack a counter, and the drivers whose name holds "znk", which count no
 * collisions.
 *
 * The machine is a transport of the test's own: /dev/spmux and the nodes a
 * test names open, every AGGR_IOC request is answered with the record the
 * test wrote, and the kernel statistics are the test's table.  What the
 * command asked for is written to a log that the test reads back.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lwproto.h>
#include <lwtransport.h>
#include <sys/aggr.h>
#include <sys/kstat.h>
#include <sys/stropts.h>

#include "aggcfg.h"
#include "aggcfg_child.h"
#include "trconf.h"

namespace
{

/* One named statistic: UINT64 when wide, else UINT32. */
struct stat_value {
    std::string name;
    uint64_t value;
    bool wide;
};

struct fake_kstat {
    std::string module;
    int instance;
    std::vector<stat_value> stats;
    bool unreadable = false;
};

/* The machine. */
struct fake_machine {
    std::set<std::string> nodes;                     /* paths that open */
    std::function<void(std::vector<uint8_t> *)> ioc; /* rewrites an AGGR_IOC record */
    std::vector<fake_kstat> kstats;
    int sleeps_left = -1;     /* -1: sleeps return at once */
    bool sleep_fails = false; /* the machine cannot be waited on */
    int refuse_ioc = 0;       /* the n-th AGGR_IOC fails with EINVAL */
    int iocs = 0;
    std::string log_path; /* what the command asked for */
    int next_muxid = 100;
};

fake_machine M;

void note(const std::string &what)
{
    FILE *f = fopen(M.log_path.c_str(), "a");
    if (f != nullptr) {
        fputs((what + "\n").c_str(), f);
        fclose(f);
    }
}

void put_header(lwp_writer &w, int kid, const fake_kstat &k)
{
    w.put_i32(kid);
    w.put_str(k.module);
    w.put_i32(k.instance);
    w.put_str(k.module + std::to_string(k.instance));
    w.put_u32(KSTAT_TYPE_NAMED);
    w.put_str("net");
    w.put_u32(0);
    w.put_u32((uint32_t)k.stats.size());
    w.put_u64(k.stats.size() * sizeof(kstat_named_t));
    w.put_i64(0);
}

int fake_call(void *, uint32_t op, const uint8_t *req, size_t len, lw_reply *rep)
{
    lwp_reader r(req, len);
    lwp_writer w;

    rep->rp_result = 0;
    rep->rp_error = 0;
    switch (op) {
    case LWP_SYSINFO:
        w.put_str("i386");
        rep->rp_result = 5;
        break;
    case LWP_OPEN: {
        r.get_i32();
        std::string path = r.get_str();
        if (M.nodes.count(path) == 0) {
            rep->rp_result = -1;
            rep->rp_error = ENOENT;
        } else {
            rep->rp_result = 3;
        }
        break;
    }
    case LWP_CLOSE:
        break;
    case LWP_IOCTL_STR: {
        r.get_i32();
        int cmd = r.get_i32();
        r.get_i32();
        size_t n;
        bool present;
        const uint8_t *p = r.get_bytes(&n, &present);
        std::vector<uint8_t> rec(p, p + n);
        if (cmd != AGGR_IOC || !M.ioc || ++M.iocs == M.refuse_ioc) {
            rep->rp_result = -1;
            rep->rp_error = EINVAL;
            break;
        }
        M.ioc(&rec);
        w.put_bytes(rec.data(), rec.size());
        break;
    }
    case LWP_IOCTL_INT: {
        r.get_i32();
        int request = r.get_i32();
        int arg = r.get_i32();
        if (request == I_PLINK) {
            rep->rp_result = M.next_muxid++;
            note("plink " + std::to_string(rep->rp_result));
        } else if (request == I_PUNLINK) {
            note("punlink " + std::to_string(arg));
        }
        break;
    }
    case LWP_IOCTL_BUF:
        /* No interface is plumbed. */
        rep->rp_result = -1;
        rep->rp_error = ENXIO;
        break;
    case LWP_KSTAT_CHAIN:
        w.put_u32((uint32_t)M.kstats.size());
        for (size_t i = 0; i < M.kstats.size(); i++)
            put_header(w, (int)i + 1, M.kstats[i]);
        rep->rp_result = 1;
        break;
    case LWP_KSTAT_READ: {
        size_t kid = (size_t)r.get_i32();
        const fake_kstat &k = M.kstats.at(kid - 1);
        if (k.unreadable) {
            rep->rp_result = -1;
            rep->rp_error = EIO;
            break;
        }
        put_header(w, (int)kid, k);
        w.put_i64(0);
        w.put_u32((uint32_t)k.stats.size());
        for (const stat_value &s : k.stats) {
            w.put_str(s.name);
            w.put_u32(s.wide ? KSTAT_DATA_UINT64 : KSTAT_DATA_UINT32);
            if (s.wide)
                w.put_u64(s.value);
            else
                w.put_u32((uint32_t)s.value);
        }
        break;
    }
    case LWP_TIME:
        w.put_i64(0);
        w.put_i64(0);
        break;
    case LWP_SLEEP:
        if (M.sleep_fails) {
            rep->rp_result = -1;
            rep->rp_error = ECONNRESET;
            break;
        }
        if (M.sleeps_left == 0)
            exit(0);
        if (M.sleeps_left > 0)
            M.sleeps_left--;
        break;
    default:
        rep->rp_result = -1;
        rep->rp_error = EINVAL;
        break;
    }
    rep->rp_payload = w.w_buf;
    return 0;
}

/* The eight counters of a link, all zero but collisions; without the names in drop. */
fake_kstat link_kstat(const std::string &module, int inst, uint64_t collisions,
                      const std::set<std::string> &drop = {})
{
    fake_kstat k{module, inst, {}};
    const stat_value all[] = {
        {"ipackets64", 0, true},
        {"opackets64", 0, true},
        {"rbytes64", 0, true},
        {"obytes64", 0, true},
        {"ierrors", 0, false},
        {"oerrors", 0, false},
        {"collisions", collisions, false},
        {"crc_err", 0, false},
    };
    for (const stat_value &s : all) {
        if (drop.count(s.name) == 0)
            k.stats.push_back(s);
    }
    return k;
}

template <typename T> T *rec_of(std::vector<uint8_t> *rec)
{
    EXPECT_EQ(rec->size(), sizeof(T));
    return reinterpret_cast<T *>(rec->data());
}

/* The statistics' date line at the machine's time 0. */
std::string date_line()
{
    time_t t = 0;
    return std::string(ctime(&t) + 4);
}

/* Fills a driver name field whole, without a terminator. */
void fill_name(char *field, size_t len, char c)
{
    memset(field, c, len);
}

class AggcfgKeyReplies : public ::testing::Test
{
  protected:
    lw_call_fn saved_fn = nullptr;
    void *saved_arg = nullptr;
    char log_template[32] = "/tmp/aggcfg_key_XXXXXX";

    void SetUp() override
    {
        M = fake_machine();
        M.nodes = {"/dev/spmux"};
        int fd = mkstemp(log_template);
        ASSERT_GE(fd, 0);
        close(fd);
        M.log_path = log_template;
        lw_set_transport(fake_call, nullptr, &saved_fn, &saved_arg);
        cmdname = "aggcfg";
        aggr_key = 5;
    }
    void TearDown() override
    {
        lw_set_transport(saved_fn, saved_arg);
        unlink(log_template);
    }

    std::string log() const
    {
        FILE *f = fopen(M.log_path.c_str(), "r");
        return f == nullptr ? "" : child_slurp(f);
    }

    child_result run(std::vector<std::string> words, const std::function<void(int, char **)> &fn)
    {
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        return run_child([&] { fn((int)words.size(), argv.data()); });
    }
};

/* The configuration display reads no more than 16 links, and a name no further than its field. */
TEST_F(AggcfgKeyReplies, ConfReadsSixteenLinksOfFullNames)
{
    M.ioc = [](std::vector<uint8_t> *rec) {
        int32_t cmd;
        memcpy(&cmd, rec->data(), 4);
        if (cmd == AGGR_IOC_GETCONF) {
            aggr_conf_reply *c = rec_of<aggr_conf_reply>(rec);
            c->key = 5;
            c->policy = 1;
            c->count = 40;
            for (int i = 0; i < AGGR_MAXLINKS; i++) {
                fill_name(c->device[i], AGGR_DEVNAMELEN, 'a' + i);
                c->instance[i] = i;
            }
            c->more = 0;
        } else {
            aggr_lacp_reply *l = rec_of<aggr_lacp_reply>(rec);
            l->count = 0xffffffffu;
            for (int i = 0; i < AGGR_MAXLINKS; i++) {
                fill_name(l->device[i], AGGR_DEVNAMELEN, 'a' + i);
                l->instance[i] = i;
            }
            l->more = 0;
        }
    };
    child_result r = run({"lacp"}, tr_linkset_conf);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    int conf_rows = 0, lacp_rows = 0;
    for (int i = 0; i < AGGR_MAXLINKS; i++) {
        std::string name = std::string(AGGR_DEVNAMELEN, 'a' + i) + std::to_string(i);
        /* "%-8s" shows the whole name; "%-7.7s" its first seven characters. */
        conf_rows += r.out.find("\n" + name + "0:0:0:0:0:0") != std::string::npos;
        lacp_rows += r.out.find("\n" + name.substr(0, 7) + "0        " + std::to_string(i) + "/") !=
                     std::string::npos;
    }
    EXPECT_EQ(conf_rows, AGGR_MAXLINKS) << r.out;
    EXPECT_EQ(lacp_rows, AGGR_MAXLINKS) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3 + 2 + 16 + 3 + 16 + 1) << r.out;
}

TEST_F(AggcfgKeyReplies, HashWithoutATransmitLink)
{
    M.ioc = [](std::vector<uint8_t> *rec) {
        aggr_hash_reply *h = rec_of<aggr_hash_reply>(rec);
        h->policy = 1;
        h->link = -1;
    };
    child_result r = run({"mac=2:0:0:0:0:5"}, tr_linkset_hash);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "aggcfg: command failed\n");
}

/*
 * Columns of what was not given are blank; a policy with nothing to show
 * has the heading of round robin; the link name is read within its field.
 */
TEST_F(AggcfgKeyReplies, HashColumnsByPolicy)
{
    const std::string head = "\nName   Policy   ";
    const struct {
        int32_t policy;
        std::string out;
    } cases[] = {
        {1, head + "Dest MAC Address    Our MAC Address     Link to Transmit \n" +
                "znd3   1                            2:0:0:0:0:a         3                \n"},
        {3, head +
                "Dest IP Address     Link to Transmit \nznd3   3                            3     "
                "           \n"},
        {4, head + "Source IP Address   Dest IP Address     Link to Transmit \n" +
                "znd3   4        " + std::string(20 + 19, ' ') + "3                \n"},
        /* Policy 5 without port= asks for ports 0/0 and says so. */
        {5, head + "Source IP Address   Dest IP Address     Ports         Link to Transmit \n" +
                "znd3   5        " + std::string(20 + 20, ' ') +
                "0/0           3                \n"},
        {6, head + "UDP Source Port     Link to Transmit \nznd3   6        3                \n"},
        {9, head + "Link to Transmit \nznd3   9        3                \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.policy);
        int32_t policy = c.policy;
        M.ioc = [policy](std::vector<uint8_t> *rec) {
            aggr_hash_reply *h = rec_of<aggr_hash_reply>(rec);
            const uint8_t mac[6] = {2, 0, 0, 0, 0, 0xa};
            EXPECT_EQ(h->cmd, AGGR_IOC_GETHASH);
            EXPECT_EQ(h->key, 5);
            EXPECT_EQ(h->count, 1u);
            memcpy(h->mac, mac, 6);
            h->policy = policy;
            h->link = 3;
            strcpy(h->link_name, "znd");
        };
        child_result r = run({}, tr_linkset_hash);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
    }

    M.ioc = [](std::vector<uint8_t> *rec) {
        aggr_hash_reply *h = rec_of<aggr_hash_reply>(rec);
        h->policy = 2;
        h->link = 1;
        fill_name(h->link_name, sizeof(h->link_name), 'x');
    };
    child_result r = run({}, tr_linkset_hash);
    EXPECT_EQ(r.out, head + "Link to Transmit \n" + std::string(32, 'x') + "1 2        1      " +
                         "          \n");
}

/* What the command sends for the address words, as the multiplexor receives it. */
TEST_F(AggcfgKeyReplies, HashRequestRecords)
{
    M.ioc = [](std::vector<uint8_t> *rec) {
        aggr_hash_reply *h = rec_of<aggr_hash_reply>(rec);
        const uint8_t v4a[4] = {10, 0, 0, 1}, v4b[4] = {10, 0, 0, 2};
        const uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        const uint8_t dmac[6] = {2, 0, 0, 0, 0, 5};
        if (h->dst_addr.family == AGGR_AF_INET) {
            EXPECT_EQ(h->src_addr.family, AGGR_AF_INET);
            EXPECT_EQ(memcmp(h->src_addr.addr, v4a, 4), 0);
            EXPECT_EQ(memcmp(h->dst_addr.addr, v4b, 4), 0);
        } else if (h->dst_addr.family == AGGR_AF_INET6) {
            EXPECT_EQ(h->src_addr.family, 0);
            EXPECT_EQ(memcmp(h->dst_addr.addr, v6, 16), 0);
        } else {
            EXPECT_EQ(h->dst_addr.family, 0);
            EXPECT_EQ(memcmp(h->dst_mac, dmac, 6), 0);
        }
        h->policy = 2;
        h->link = 0;
        strcpy(h->link_name, "znd");
    };
    for (const char *word : {"ip=10.0.0.1/10.0.0.2", "ip=fe80::1", "mac=2:0:0:0:0:5"}) {
        SCOPED_TRACE(word);
        child_result r = run({word}, tr_linkset_hash);
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

/*
 * A driver whose name holds "znk" is not asked for collisions (its kstat
 * has none) and shows 0; another driver's collisions are shown.
 */
TEST_F(AggcfgKeyReplies, StatsOfAZnkLinkShowNoCollisions)
{
    M.kstats = {link_kstat("znd", 0, 7), link_kstat("znk", 1, 0, {"collisions"})};
    M.ioc = [](std::vector<uint8_t> *rec) {
        aggr_conf_reply *c = rec_of<aggr_conf_reply>(rec);
        EXPECT_EQ(c->key, 5);
        c->count = 2;
        strcpy(c->device[0], "znd");
        c->instance[0] = 0;
        strcpy(c->device[1], "znk");
        c->instance[1] = 1;
    };
    child_result r = run({}, tr_linkset_stats);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nznd0   0            0      0            0      7       0       0.00"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nznk1   0            0      0            0      0       0       0.00"),
              std::string::npos)
        << r.out;
}

/* Counters that cannot be read end the display as a failed lookup does. */
TEST_F(AggcfgKeyReplies, StatsEndWhenACounterCannotBeRead)
{
    M.ioc = [](std::vector<uint8_t> *rec) {
        aggr_conf_reply *c = rec_of<aggr_conf_reply>(rec);
        c->count = 1;
        strcpy(c->device[0], "znd");
        c->instance[0] = 0;
    };
    const struct {
        fake_kstat kstat;
        bool present;
        std::string err;
    } cases[] = {
        {link_kstat("znd", 0, 0, {"crc_err"}), true, "aggcfg: kstat znd0 has no crc_err\n"},
        {link_kstat("znd", 0, 0, {"collisions"}), true, "aggcfg: kstat znd0 has no collisions\n"},
        {link_kstat("znd", 0, 0), false,
         "aggcfg: kstat lookup failed: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        M.kstats.clear();
        if (c.present)
            M.kstats.push_back(c.kstat);
        child_result r = run({}, tr_linkset_stats);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, date_line() + c.err);
    }

    M.kstats = {link_kstat("znd", 0, 0)};
    M.kstats[0].unreadable = true;
    child_result r = run({}, tr_linkset_stats);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, date_line() + "aggcfg: kstat read failed: Input/output error\n");
}

/*
 * A request refused on a later pass is reported and the display goes on,
 * showing nothing for that pass; a reply of 40 links shows 16.
 */
TEST_F(AggcfgKeyReplies, StatsGoOnAfterALaterRefusal)
{
    for (int i = 0; i < AGGR_MAXLINKS; i++)
        M.kstats.push_back(link_kstat("znd", i, 0));
    M.refuse_ioc = 2;
    M.ioc = [](std::vector<uint8_t> *rec) {
        aggr_conf_reply *c = rec_of<aggr_conf_reply>(rec);
        c->count = 40;
        for (int i = 0; i < AGGR_MAXLINKS; i++) {
            strcpy(c->device[i], "znd");
            c->instance[i] = i;
        }
    };
    M.sleeps_left = 2; /* three passes, then the process ends in its third sleep */
    child_result r = run({"interval=1"}, tr_linkset_stats);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, date_line() + "aggcfg: ioctl failed: Invalid argument\n" + date_line());
    int rows = 0;
    for (size_t p = r.out.find("\nznd"); p != std::string::npos; p = r.out.find("\nznd", p + 1))
        rows++;
    EXPECT_EQ(rows, 2 * AGGR_MAXLINKS) << r.out;
}

/* A machine that cannot be waited on ends the repeating display. */
TEST_F(AggcfgKeyReplies, StatsEndWhenTheMachineCannotWait)
{
    M.kstats = {link_kstat("znd", 0, 0)};
    M.ioc = [](std::vector<uint8_t> *rec) {
        aggr_conf_reply *c = rec_of<aggr_conf_reply>(rec);
        c->count = 1;
        strcpy(c->device[0], "znd");
        c->instance[0] = 0;
    };
    M.sleep_fails = true;
    child_result r = run({"interval=1"}, tr_linkset_stats);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, date_line() + "aggcfg: sleep failed: Connection reset by peer\n");
    EXPECT_NE(r.out.find("\nznd0 "), std::string::npos) << r.out;
}

/* A release of nothing unlinks and unplumbs nothing; a longer list is read to 16. */
TEST_F(AggcfgKeyReplies, ReleaseUnlinksWhatTheReplyNames)
{
    M.nodes = {"/dev/spmux", "/dev/ip", "/dev/ip6"};
    M.ioc = [](std::vector<uint8_t> *rec) {
        aggr_req *q = rec_of<aggr_req>(rec);
        EXPECT_EQ(q->cmd, AGGR_IOC_SETUNAGGR);
        EXPECT_EQ(q->count, 0u);
        q->count = 0;
    };
    child_result r = run({}, tr_linkset_release);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(log(), "");

    M.ioc = [](std::vector<uint8_t> *rec) {
        aggr_req *q = rec_of<aggr_req>(rec);
        q->count = 99;
        for (int i = 0; i < AGGR_MAXLINKS; i++) {
            strcpy(q->device[i], "znd");
            q->instance[i] = i;
            q->muxid[i] = 50 + i;
        }
    };
    r = run({}, tr_linkset_release);
    EXPECT_EQ(r.status, 0);
    std::string want;
    for (int i = 0; i < AGGR_MAXLINKS; i++)
        want += "punlink " + std::to_string(50 + i) + "\n";
    EXPECT_EQ(log(), want);
}

/* The error text of a reply is printed within its field. */
TEST_F(AggcfgKeyReplies, ErrorTextsFillingTheirField)
{
    M.ioc = [](std::vector<uint8_t> *rec) {
        aggr_req *q = rec_of<aggr_req>(rec);
        q->error = 1;
        memset(q->errstr, 'e', sizeof(q->errstr));
    };
    const std::string text(AGGR_ERRSTRLEN, 'e');
    child_result r = run({}, tr_linkset_release);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "aggcfg: /dev/ip open failed: No such file or directory\n"
                     "aggcfg: /dev/ip6 open failed: No such file or directory\n"
                     "aggcfg: release failed: " +
                         text + "\n");

    /* A setup refused so: its links are unlinked again. */
    M.nodes = {"/dev/spmux", "/dev/znd0", "/dev/znd1"};
    r = run({"device=znd", "members=0,1"},
            [](int argc, char **argv) { tr_linkset_setup(argc, argv, TR_OPT_SETUP); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "aggcfg: error received: " + text + "\n");
    EXPECT_EQ(log(), "plink 100\nplink 101\npunlink 100\npunlink 101\n");
}

/* A setup reply of more than 16 links reports 16; a removal unlinks 16. */
TEST_F(AggcfgKeyReplies, SetupAndRemoveReadSixteenLinks)
{
    M.nodes = {"/dev/spmux", "/dev/znd0"};
    M.ioc = [](std::vector<uint8_t> *rec) {
        aggr_req *q = rec_of<aggr_req>(rec);
        q->count = 1000;
        for (int i = 0; i < AGGR_MAXLINKS; i++) {
            fill_name(q->device[i], AGGR_DEVNAMELEN, 'q');
            q->instance[i] = i;
            q->muxid[i] = 70 + i;
        }
    };
    child_result r = run({"device=znd", "members=0"},
                         [](int argc, char **argv) { tr_linkset_setup(argc, argv, TR_OPT_SETUP); });
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want = "\nAggregation (key) : 5\n";
    for (int i = 0; i < AGGR_MAXLINKS; i++)
        want += "\t" + std::string(AGGR_DEVNAMELEN, 'q') + std::to_string(i) + "\n";
    EXPECT_EQ(r.out, want + "\n");

    unlink(M.log_path.c_str());
    r = run({"device=znd", "members=0"},
            [](int argc, char **argv) { tr_linkset_setup(argc, argv, TR_OPT_REM); });
    EXPECT_EQ(r.status, 0) << r.err;
    want.clear();
    for (int i = 0; i < AGGR_MAXLINKS; i++)
        want += "punlink " + std::to_string(70 + i) + "\n";
    EXPECT_EQ(log(), want);
}

} // namespace
