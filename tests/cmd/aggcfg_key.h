/*
 * What the key-mode command tests share: a host per test with linkset,
 * spmux and the znd/znh NICs its configuration names, aggcfg run against it,
 * and the texts the operator sees that several tests compare whole.
 *
 * The hosts are i386 machines unless a test says otherwise: there the front
 * end sends every line to key mode, so what a test sees is the key-mode
 * handler's alone.
 */
#ifndef AGGCFG_KEY_H
#define AGGCFG_KEY_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace keytest
{

/* The usage text as aggcfg prints it, with the command's path. */
inline std::string usage_text(const std::string &cmd, bool sparc = false)
{
    const std::string t = "\t" + cmd;
    std::string u = "Usage: ";

    u += t + " -setup <key> device=<dev1> members=<instance,...>\n"
             "\t\t[ { device=<dev2> members=<instnace,...> }... ]\n"
             "\t\t[ policy=<policy-no> ]\n"
             "\t\t[ mac=<a:b:c:d:e:f> ]\n"
             "\t\t[ lacp=<A|a|P|p|O|o> [ ptimer=<0|1> ] ]\n";
    u += sparc ? t + " -setup <head-inst> device=<zna | znb> members=<instance,...>\n"
                     "\t\t[ policy=<policy-no> ]\n\n"
               : "\n";
    u += t + " -stats <key>\n\t\t[ type=<1|2> ] [ interval=<number> ]\n";
    u += sparc ? t + " -stats <head-inst> device=<zna | znb>\n"
                     "\t\t[ type=<1|2> ] [ interval=<number> ]\n\n"
               : "\n";
    u += t + " -release <key>\n";
    u += sparc ? t + " -release <head-inst> device=<zna | znb>\n\n" : "\n";
    u += t + " -add <key>\n"
             "\t\tdevice=<dev1> members=<instance,...>\n"
             "\t\t[ { device=dev2> members=<instnace,...> }... ]\n\n";
    u += t + " -rem <key>\n"
             "\t\tdevice=<dev1> members=<instance,...>\n"
             "\t\t[ { device=<dev2> members=<instnace,...> }... ]\n\n";
    u += t + " -mod <key>\n"
             "\t\t[ policy=<policy-no> ]\n"
             "\t\t[ lacp=<A|a|P|p|O|o> ] [ ptimer=<0|1> ]\n\n";
    u += t + " -conf [ <lacp> ]\n";
    u += t + " -conf\n\n";
    u += t + " -run [ <file> ]\n";
    u += t + " -run\n\n";
    u += t + " -policy\n\n";
    u += t + " -hash <key>\n"
             "\t\t{ [ mac=dest-mac-address> ] |\n"
             "\t\t[ ip=dest-ip-address ] |\n"
             "\t\t[ ip=src-ip-addr/dest-ip-addr ] }\n";
    if (sparc)
        u += t + " -hash <head-inst> device=<znb | zna>\n"
                 "\t\t{ [ mac=dest-mac-address> ] |\n"
                 "\t\t[ ip=dest-ip-address ] |\n"
                 "\t\t[ ip=src-ip-addr/dest-ip-addr ] }\n";
    return u;
}

/* The setup's report of the links it aggregated. */
inline std::string setup_text(int key, const std::vector<std::string> &links)
{
    std::string s = "\nAggregation (key) : " + std::to_string(key) + "\n";
    for (const std::string &l : links)
        s += "\t" + l + "\n";
    return s + "\n";
}

/* The -conf block of one aggregation, the rows given as printed. */
inline std::string conf_block(int key, int policy, const std::string &mac,
                              const std::vector<std::string> &rows)
{
    std::string s = "\nKey: " + std::to_string(key) + "; Policy: " + std::to_string(policy) +
                    ";\nAggr MAC address: " + mac + "\n";
    s += "Name    Original-Mac-Addr   Speed   Duplex   Link Status\n";
    s += "----    -----------------   -----   ------   ---- ------\n";
    for (const std::string &r : rows)
        s += r + "\n";
    return s;
}

class KeyCmd : public ::testing::Test
{
  protected:
    std::unique_ptr<LwHost> host;
    std::string cmd; /* argv[0] as the harness runs it: the first word of every message */

    /* A machine of its own for the test; i386 unless the text names another. */
    void boot(const std::string &conf)
    {
        cmd = lw_bin("aggcfg");
        std::string text = conf.find("arch ") == std::string::npos ? "arch i386\n" + conf : conf;
        host = std::make_unique<LwHost>(text, "key");
        ASSERT_TRUE(host->started()) << host->start_error();
    }

    lw_run_result ag(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "aggcfg");
        return host->run(args);
    }

    /* A command that must succeed and write nothing on stderr; its stdout. */
    std::string ok(const std::vector<std::string> &args) const
    {
        lw_run_result r = ag(args);
        std::string what;
        for (const std::string &a : args)
            what += a + " ";
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        EXPECT_EQ(r.err, "") << what;
        return r.out;
    }

    /* The usage text preceded by a message of the command ("" for none). */
    std::string usage_after(const std::string &msg, bool sparc = false) const
    {
        return (msg.empty() ? "" : cmd + ": " + msg + "\n") + usage_text(cmd, sparc);
    }

    /* The mux identifier the next link of the machine gets (they are handed out in order). */
    int next_muxid() const
    {
        lw_run_result r = host->run(
            {"lwprobe", "open", "c", "/dev/spmux", "open", "l", "/dev/znd", "plink", "c", "l"});
        EXPECT_EQ(r.status, 0) << r.err;
        int id = atoi(r.out.c_str() + strlen("muxid "));
        EXPECT_EQ(
            host->run({"lwprobe", "open", "c", "/dev/spmux", "punlink", "c", std::to_string(id)})
                .status,
            0);
        return id + 1;
    }

    /* How many of the links first .. first + n - 1 are still beneath spmux. */
    int still_linked(int first, int n) const
    {
        int left = 0;
        for (int id = first; id < first + n; id++) {
            lw_run_result r = host->run(
                {"lwprobe", "open", "c", "/dev/spmux", "punlink", "c", std::to_string(id)});
            left += r.status == 0;
        }
        return left;
    }
};

} // namespace keytest

#endif /* AGGCFG_KEY_H */
