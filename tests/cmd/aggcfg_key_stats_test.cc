/*
 * aggcfg -stats on the real binary against a host: the counters of each
 * link of an aggregation, read from the drivers' kernel statistics, and
 * each link's share of the aggregation's traffic; with an interval, the
 * increase over every interval and the aggregate throughput against its
 * peak, on the host's virtual clock.
 *
 * Traffic is broadcast frames handed to a link as if they came off its
 * wire: every one is counted by the receiving link, and LACP is off, so
 * nothing else moves.
 */
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "aggcfg_key.h"

namespace
{

/* Headings of display type 1 and 2; the second line ends with the display's own line end. */
const std::string Head1 = "Name   Ipkts        Ierrs  Opkts        Oerrs  Collis  Crc     %Ipkts  "
                          "%Opkts\n"
                          "----   -----        -----  -----        -----  ------  ---     ------  "
                          "------\n";
const std::string Head2 = "Name  Ipkts       Opkts       Ibytes      Obytes        %Ipkts  %Opkts "
                          "%Ibytes %Obytes\n"
                          "----  -----       -----       ------      ------        ------  ------ "
                          "------- -------\n";

class KeyStats : public keytest::KeyCmd
{
  protected:
    void SetUp() override
    {
        /* Jumbo frames, so that a few of them make a megabit. */
        boot("nic znd 0 mac=2:0:0:d:0:0 mtu=60000\nnic znd 1 mac=2:0:0:d:0:1 mtu=60000\n");
        ok({"-setup", "5", "device=znd", "members=0,1"});
    }

    /* n broadcast frames of len bytes, received on nic. */
    void frames(const std::string &nic, int n, size_t len) const
    {
        std::string hex = "ffffffffffff"
                          "020000000099"
                          "0800";
        hex += std::string((len - 14) * 2, '0');
        for (int i = 0; i < n; i++)
            ASSERT_EQ(host->ctl({"inject", nic, hex}).status, 0);
    }

    /* The date line of a display: the machine's time as ctime gives it, without the weekday. */
    std::string date_line() const
    {
        time_t now = (time_t)atoll(host->run({"lwprobe", "time"}).out.c_str());
        return std::string(ctime(&now) + 4);
    }
};

TEST_F(KeyStats, TypeOneShowsCountersAndShares)
{
    frames("znd0", 3, 60);
    frames("znd1", 1, 60);
    std::string date = date_line();
    lw_run_result r = ag({"-stats", "5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, date);
    EXPECT_EQ(r.out, Head1 +
                         "znd0   3            0      0            0      0       0       75.00   "
                         "0.00    \n"
                         "znd1   1            0      0            0      0       0       25.00   "
                         "0.00    \n"
                         "\n");
    /* interval=0 is one display, and a type other than 2 is type 1. */
    EXPECT_EQ(ag({"-stats", "5", "interval=0"}).out, r.out);
    EXPECT_EQ(ag({"-stats", "5", "type=3"}).out, r.out);
}

TEST_F(KeyStats, TypeTwoShowsBytes)
{
    frames("znd0", 1, 100);
    frames("znd1", 3, 100);
    lw_run_result r = ag({"-stats", "5", "type=2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Head2 +
                         "znd0  1           0           100         0             25.00   0.00   "
                         "25.00   0.00    \n"
                         "znd1  3           0           300         0             75.00   0.00   "
                         "75.00   0.00    \n"
                         "\n");
}

/* A link that did not move has no share; with nothing moved, nobody has. */
TEST_F(KeyStats, LinksThatDidNotMove)
{
    lw_run_result r = ag({"-stats", "5", "type=2"});
    EXPECT_EQ(r.out, Head2 +
                         "znd0  0           0           0           0             0.00    0.00   "
                         "0.00    0.00    \n"
                         "znd1  0           0           0           0             0.00    0.00   "
                         "0.00    0.00    \n"
                         "\n");
    frames("znd1", 2, 64);
    r = ag({"-stats", "5", "type=2"});
    EXPECT_EQ(r.out, Head2 +
                         "znd0  0           0           0           0             0.00    0.00   "
                         "0.00    0.00    \n"
                         "znd1  2           0           128         0             100.00  0.00   "
                         "100.00  0.00    \n"
                         "\n");
}

TEST_F(KeyStats, WordErrorsAndNoAggregation)
{
    const struct {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"-stats", "5", "types=2"}, usage_after("unrecognized option")},
        {{"-stats", "5", "type=x"}, usage_after("")},
        {{"-stats", "5", "interval=-1"}, usage_after("")},
        {{"-stats", "6"}, cmd + ": ioctl failed: Invalid argument\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.back());
        lw_run_result r = ag(c.words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

/*
 * With an interval the display repeats every interval=10 seconds.  The
 * first pass shows the counters, each later pass their increase over the
 * interval and, when bytes moved, the throughput against the peak before
 * it, in integer megabits (2^20 bits) per second: 1320000 bytes in ten
 * seconds are 1 Mb/s, against no peak yet 100%; 2640000 bytes next are
 * 2 Mb/s, 200% of that peak; ten seconds with no traffic show no line.
 *
 * The clock moves a second at a time until the next pass is out, so the
 * traffic of a pass is handed in while the display sleeps, well before its
 * ten seconds are up.
 */
TEST_F(KeyStats, IntervalShowsIncreasesAndThroughput)
{
    frames("znd0", 2, 60);
    lw_child c = host->start({"aggcfg", "-stats", "5", "type=2", "interval=10"});
    std::string out;
    /* The display is ended whichever way the test ends. */
    struct ender {
        lw_child *c;
        bool done = false;
        ~ender()
        {
            if (!done) {
                kill(c->pid, SIGTERM);
                lw_finish(c);
            }
        }
    } end{&c};

    auto read_until = [&](size_t size, bool advance) {
        char buf[4096];
        for (int second = 0; out.size() < size && second < 30; second++) {
            if (advance)
                host->advance("1s");
            struct pollfd p = {c.out, POLLIN, 0};
            while (out.size() < size && poll(&p, 1, advance ? 0 : -1) == 1) {
                ssize_t n = read(c.out, buf, sizeof(buf));
                if (n <= 0)
                    return;
                out.append(buf, (size_t)n);
            }
        }
    };

    std::string want = Head2 +
                       "znd0  2           0           120         0             100.00  0.00   "
                       "100.00  0.00    \n"
                       "znd1  0           0           0           0             0.00    0.00   "
                       "0.00    0.00    \n";
    read_until(want.size(), false);
    ASSERT_EQ(out, want);

    frames("znd0", 11, 60000);
    frames("znd1", 11, 60000);
    want += "\n" + Head2 +
            "znd0  11          0           660000      0             50.00   0.00   "
            "50.00   0.00    \n"
            "znd1  11          0           660000      0             50.00   0.00   "
            "50.00   0.00    \n"
            "   \n(Aggregate Throughput(Mb/sec):     1.00(New Peak)     0.00(Past "
            "Peak) 100.00%(New/Past))\n";
    read_until(want.size(), true);
    ASSERT_EQ(out, want);

    frames("znd1", 44, 60000);
    want += "\n" + Head2 +
            "znd0  0           0           0           0             0.00    0.00   "
            "0.00    0.00    \n"
            "znd1  44          0           2640000     0             100.00  0.00   "
            "100.00  0.00    \n"
            "   \n(Aggregate Throughput(Mb/sec):     2.00(New Peak)     1.00(Past "
            "Peak) 200.00%(New/Past))\n";
    read_until(want.size(), true);
    ASSERT_EQ(out, want);

    want += "\n" + Head2 +
            "znd0  0           0           0           0             0.00    0.00   "
            "0.00    0.00    \n"
            "znd1  0           0           0           0             0.00    0.00   "
            "0.00    0.00    \n";
    read_until(want.size(), true);
    EXPECT_EQ(out, want);

    /* The display has no end of its own. */
    EXPECT_FALSE(lw_exited(&c));
    kill(c.pid, SIGTERM);
    end.done = true;
    lw_run_result r = lw_finish(&c);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    /* A date line for each of the four passes. */
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
}

} // namespace
