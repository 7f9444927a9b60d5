/*
 * zna, znb: the style-2 node, the DLPI attach, the TRUNK_IOC trunks and the
 * counters behind them, on the in-process kernel.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <lw/kernel.h>
#include <lw/strhead.h>
#include <sys/dlpi.h>
#include <sys/kerrno.h>
#include <sys/trunk.h>

#include "backend.h"

extern const struct lw_module zna_module;
extern const struct lw_module znb_module;

namespace
{

// One NIC to configure. opts are key and value pairs handed to the driver, and the place in the
// vector matters: instances are attached in that order, and the configuration entries are reported
// in it.
struct nic {
    const char *driver;
    int instance;
    const char *backend;
    std::vector<std::pair<const char *, const char *>> opts;
};

/* A machine with the given NICs, both drivers loaded and every NIC attached. */
class ZnaTest : public ::testing::Test
{
  protected:
    // The NICs are described before the backend starts, and the drivers are loaded before any
    // instance is attached. booted is set last, so TearDown acts on a machine that came up
    // completely.
    void boot(const std::vector<nic> &nics)
    {
        ASSERT_EQ(lw_boot(nullptr), 0);
        for (const auto &n : nics) {
            lwnic_conf_t nc;
            memset(&nc, 0, sizeof(nc));
            snprintf(nc.nc_driver, sizeof(nc.nc_driver), "%s", n.driver);
            nc.nc_instance = n.instance;
            // The address tells driver and instance apart: the driver's third letter picks 0xa or
            // 0xb, and the last byte is the instance. zna3 gets 02:00:00:0a:00:03, which lets
            // tests recognise a link by byte 5.
            uint8_t mac[6] = {
                2, 0, 0, (uint8_t)(n.driver[2] == 'a' ? 0xa : 0xb), 0, (uint8_t)n.instance};
            memcpy(nc.nc_mac, mac, 6);
            nc.nc_speed = 1000;
            nc.nc_mtu = 1500;
            nc.nc_link_up = 1;
            snprintf(nc.nc_backend, sizeof(nc.nc_backend), "%s", n.backend);
            for (const auto &o : n.opts) {
                snprintf(nc.nc_opts[nc.nc_nopts].no_key, LWBE_OPTKEYSZ, "%s", o.first);
                snprintf(nc.nc_opts[nc.nc_nopts].no_value, LWBE_OPTVALSZ, "%s", o.second);
                nc.nc_nopts++;
            }
            ASSERT_EQ(lwnic_add(&nc), 0);
        }
        const char *why = nullptr;
        ASSERT_EQ(lwbe_start(0, &why), 0) << (why ? why : "");
        ASSERT_EQ(lw_modload(&zna_module), 0);
        ASSERT_EQ(lw_modload(&znb_module), 0);
        for (const auto &n : nics)
            ASSERT_EQ(lw_attach(n.driver, n.instance), 0);
        booted = true;
    }

    // The streams are closed first, because a driver is expected to unload without error only when
    // nothing holds it open. The message block count is read after the unloads and must be 0; any
    // block left over is a leak.
    void TearDown() override
    {
        if (!booted)
            return;
        for (lw_sh_t *sh : streams)
            lw_sh_close(sh);
        EXPECT_EQ(lw_modunload("zna"), 0);
        EXPECT_EQ(lw_modunload("znb"), 0);
        lwbe_stop();
        EXPECT_EQ(lw_mblk_outstanding(), 0u);
        lw_halt();
    }

    /* A stream of /dev/<driver> attached to ppa; the DLPI answer's primitive in *prim. */
    lw_sh_t *open_attached(const char *driver, int ppa, uint32_t *prim = nullptr)
    {
        // The result is null only when the open fails. A refused attach still returns the stream,
        // so callers that care must look at *prim. The stream is recorded for TearDown, and
        // callers do not close it.
        lw_sh_t *sh = nullptr;
        std::string path = std::string("/dev/") + driver;
        if (lw_sh_open(path.c_str(), LW_FREAD | LW_FWRITE, kcred, &sh) != 0)
            return nullptr;
        streams.push_back(sh);
        dl_attach_req_t ar = {DL_ATTACH_REQ, (t_uscalar_t)ppa};
        // The strbuf fields are maxlen, len and buf: a message being sent sets len, while the
        // receiving buffer below sets maxlen.
        struct strbuf ctl = {0, sizeof(ar), (char *)&ar};
        EXPECT_EQ(lw_sh_putmsg(sh, &ctl, nullptr, 0, 0, nullptr), 0);
        uint32_t ack[64];
        struct strbuf rctl = {sizeof(ack), 0, (char *)ack};
        int flags = 0, more = 0;
        EXPECT_EQ(lw_sh_getmsg(sh, &rctl, nullptr, &flags, &more, 0, -1, nullptr), 0);
        // A DLPI message begins with its primitive, so the first word tells DL_OK_ACK from
        // DL_ERROR_ACK.
        if (prim != nullptr)
            *prim = ack[0];
        return sh;
    }

    /* One TRUNK_IOC exchange; the ioctl's result, the reply in rq. */
    int trunk(lw_sh_t *sh, struct trunk_req *rq, uint8_t cmd)
    {
        // Two results have to be told apart. The return value says whether the ioctl itself went
        // through; a trunk command the driver refuses still returns 0 and reports through
        // trq_status and the texts. The reply overwrites rq, so a reused request carries fields of
        // the previous answer.
        rq->trq_magic = TRUNK_MAGIC;
        rq->trq_cmd = cmd;
        struct strioctl sio = {TRUNK_IOC, INFTIM, (int)sizeof(*rq), (char *)rq};
        int rval = 0;
        return lw_sh_strioctl(sh, &sio, sizeof(*rq), kcred, nullptr, &rval);
    }

    // Builds a request to be sent with TR_CMD_SETUP. Slots past the given members hold -1 and not
    // 0, because 0 is a valid instance. With no members at all, every slot is -1.
    static struct trunk_req setup_req(int head, std::vector<int> members, int policy = 1)
    {
        struct trunk_req rq;
        memset(&rq, 0, sizeof(rq));
        rq.trq_inst = head;
        rq.trq_policy = (uint8_t)policy;
        for (int i = 0; i < TR_MAXMEMBERS; i++)
            rq.trq_members[i] = i < (int)members.size() ? members[i] : -1;
        return rq;
    }

    // Splits the reply's text area, which holds NUL-terminated strings back to back. trq_count is
    // the length in bytes with the NULs included: "first", "second" and "third" take 6 + 7 + 6 =
    // 19.
    static std::vector<std::string> texts(const struct trunk_req &rq)
    {
        std::vector<std::string> v;
        for (int off = 0; off < rq.trq_count;) {
            std::string s(rq.trq_data.trd_text + off);
            v.push_back(s);
            off += (int)s.size() + 1;
        }
        return v;
    }

    std::vector<lw_sh_t *> streams;
    bool booted = false;
};

// zna3 comes first on purpose for the tests: attach order is 3, 0, 1, 2, so a result in attach
// order cannot be mistaken for one in instance order. The two znb NICs must not show up in zna's
// replies.
std::vector<nic> four_zna()
{
    return {{"zna", 3, "none", {}}, {"zna", 0, "none", {}}, {"zna", 1, "none", {}},
            {"zna", 2, "none", {}}, {"znb", 0, "none", {}}, {"znb", 1, "none", {}}};
}

TEST_F(ZnaTest, Style2NodeAttachesAnyConfiguredInstance)
{
    // Instance 7 is not configured, so its attach is answered with DL_ERROR_ACK, although opening
    // the style-2 node itself succeeds.
    boot(four_zna());
    uint32_t prim = 0;
    ASSERT_NE(open_attached("zna", 2, &prim), nullptr);
    EXPECT_EQ(prim, (uint32_t)DL_OK_ACK);
    ASSERT_NE(open_attached("zna", 7, &prim), nullptr);
    EXPECT_EQ(prim, (uint32_t)DL_ERROR_ACK);
    ASSERT_NE(open_attached("znb", 1, &prim), nullptr);
    EXPECT_EQ(prim, (uint32_t)DL_OK_ACK);
}

TEST_F(ZnaTest, TrunkIocNeedsAnAttachedStreamAndTheWholeRecord)
{
    // Two separate refusals: a full record on a stream without an attach, then a length of 100 on
    // an attached stream, where only the size can be at fault.
    boot(four_zna());
    lw_sh_t *sh = nullptr;
    ASSERT_EQ(lw_sh_open("/dev/zna", LW_FREAD | LW_FWRITE, kcred, &sh), 0);
    streams.push_back(sh);
    struct trunk_req rq;
    memset(&rq, 0, sizeof(rq));
    EXPECT_EQ(trunk(sh, &rq, TR_CMD_REGISTER), EINVAL);

    lw_sh_t *att = open_attached("zna", 0);
    struct strioctl sio = {TRUNK_IOC, INFTIM, 100, (char *)&rq};
    int rval = 0;
    EXPECT_EQ(lw_sh_strioctl(att, &sio, sizeof(rq), kcred, nullptr, &rval), EINVAL);
}

TEST_F(ZnaTest, RegistrationConfirmedByZnaOnly)
{
    // Both drivers accept the command with status 0. The difference is trq_inst, which zna sets to
    // TR_REGISTERED and znb leaves at 0, so a caller cannot rely on the status alone. The request
    // is zeroed in between to keep zna's answer out of znb's.
    boot(four_zna());
    struct trunk_req rq;
    memset(&rq, 0, sizeof(rq));
    ASSERT_EQ(trunk(open_attached("zna", 0), &rq, TR_CMD_REGISTER), 0);
    EXPECT_EQ(rq.trq_status, 0);
    EXPECT_EQ(rq.trq_inst, TR_REGISTERED);
    memset(&rq, 0, sizeof(rq));
    ASSERT_EQ(trunk(open_attached("znb", 0), &rq, TR_CMD_REGISTER), 0);
    EXPECT_EQ(rq.trq_status, 0);
    EXPECT_EQ(rq.trq_inst, 0);
}

TEST_F(ZnaTest, SetupReleaseAndTheConfigurationEntries)
{
    boot(four_zna());
    lw_sh_t *sh = open_attached("zna", 0);
    // The head, zna1, is named second: it has to be among the members but need not come first. The
    // reply fills in the count of 2, which the request left at 0, and keeps the members in the
    // order given.
    struct trunk_req rq = setup_req(1, {3, 1}, 2);
    ASSERT_EQ(trunk(sh, &rq, TR_CMD_SETUP), 0);
    ASSERT_EQ(rq.trq_status, 0) << texts(rq)[0];
    EXPECT_EQ(rq.trq_links, 2);
    EXPECT_EQ(rq.trq_members[0], 3);
    EXPECT_EQ(rq.trq_members[1], 1);
    EXPECT_EQ(rq.trq_members[2], -1);

    /* Entries in the order the instances attached: 3, 0, 1, 2. */
    ASSERT_EQ(trunk(sh, &rq, TR_CMD_LINKSTAT), 0);
    // Four entries for the four zna instances, whether or not they are in a trunk; the znb NICs
    // are not counted.
    ASSERT_EQ(rq.trq_count, 4);
    const struct trunk_conf_ent *ce = rq.trq_data.trd_conf;
    EXPECT_EQ(ce[0].tcf_inst, 3);
    EXPECT_TRUE(ce[0].tcf_member);
    EXPECT_EQ(ce[0].tcf_head, 1);
    EXPECT_EQ(ce[0].tcf_policy, 2);
    EXPECT_EQ(ce[0].tcf_model, 4);
    EXPECT_EQ(ce[0].tcf_mac[5], 3);
    // The up and 1000 bits reflect nc_link_up and nc_speed as boot() configured them.
    EXPECT_EQ(ce[0].tcf_linkstate, TR_LINK_UP | TR_LINK_FDX | TR_LINK_1000);
    EXPECT_FALSE(ce[1].tcf_member);

    /* A member of one trunk cannot join another; the refusal says why. */
    rq = setup_req(0, {0, 3});
    ASSERT_EQ(trunk(sh, &rq, TR_CMD_SETUP), 0);
    EXPECT_EQ(rq.trq_status, 1);
    EXPECT_EQ(texts(rq), std::vector<std::string>{"zna3: already in the trunk of zna1"});

    // Release is addressed by the head. zna3 is a member of the trunk but does not head it, so it
    // is refused, and the same request with instance 1 succeeds.
    rq.trq_inst = 3;
    ASSERT_EQ(trunk(sh, &rq, TR_CMD_RELEASE), 0);
    EXPECT_EQ(texts(rq), std::vector<std::string>{"zna3: not the head of a trunk"});
    rq.trq_inst = 1;
    ASSERT_EQ(trunk(sh, &rq, TR_CMD_RELEASE), 0);
    EXPECT_EQ(rq.trq_status, 0);
    // After the release none of the entries may still be marked as a member.
    ASSERT_EQ(trunk(sh, &rq, TR_CMD_CONF), 0);
    for (int i = 0; i < rq.trq_count; i++)
        EXPECT_FALSE(rq.trq_data.trd_conf[i].tcf_member) << i;
}

TEST_F(ZnaTest, SetupRefusals)
{
    boot(four_zna());
    lw_sh_t *sh = open_attached("zna", 0);
    // Each request breaks one rule and is expected to produce exactly one text. {0, 1, 0}, for
    // instance, has a valid head and an allowed number of links, so the repeated 0 is what remains
    // to complain about.
    struct {
        struct trunk_req rq;
        const char *text;
    } cases[] = {
        {setup_req(0, {0, 1}, 5), "zna: policy 5 not supported (1 - 4)"},
        {setup_req(0, {1, 2}), "zna0: the head is not a member"},
        {setup_req(0, {0, 9}), "zna9: no such instance"},
        {setup_req(0, {0}), "zna0: a trunk has 2 to 16 links, not 1"},
        {setup_req(0, {0, 1, 0}), "zna0: given twice"},
        {setup_req(8, {0, 1}), "zna8: no such instance"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(trunk(sh, &c.rq, TR_CMD_SETUP), 0);
        EXPECT_EQ(c.rq.trq_status, 1);
        EXPECT_EQ(texts(c.rq), std::vector<std::string>{c.text});
    }
    /* A links count without members takes the head and the instances after it. */
    struct trunk_req rq = setup_req(0, {});
    // With all member slots at -1 the driver picks them: head 0 and three links give 0, 1, 2. The
    // choice follows instance numbers, as zna3 attached first and is not taken.
    rq.trq_links = 3;
    ASSERT_EQ(trunk(sh, &rq, TR_CMD_SETUP), 0);
    ASSERT_EQ(rq.trq_status, 0);
    EXPECT_EQ(rq.trq_links, 3);
    EXPECT_EQ(rq.trq_members[2], 2);
}

/* The statistics entries are the instances' counters, the aggregate their sum. */
TEST_F(ZnaTest, StatisticsFollowTheFramesOnTheWire)
{
    boot({{"zna", 0, "none", {}}, {"zna", 1, "none", {}}});
    lw_sh_t *sh = open_attached("zna", 0);
    struct trunk_req rq = setup_req(0, {0, 1});
    ASSERT_EQ(trunk(sh, &rq, TR_CMD_SETUP), 0);
    ASSERT_EQ(rq.trq_status, 0);

    /* Three frames from the wire: two to zna0, one to zna1. */
    uint8_t frame[60] = {2, 0, 0, 0xa, 0, 0, 2, 0, 0, 0xb, 0, 0, 0x08, 0x00};
    ASSERT_EQ(lwbe_inject("zna0", frame, sizeof(frame)), 0);
    ASSERT_EQ(lwbe_inject("zna0", frame, sizeof(frame)), 0);
    ASSERT_EQ(lwbe_inject("zna1", frame, sizeof(frame)), 0);
    // Draining delivers the injected frames and lw_run then handles what they queued. Both must
    // happen before the counters are asked for.
    lwbe_drain();
    lw_run();

    ASSERT_EQ(trunk(sh, &rq, TR_CMD_STATS), 0);
    ASSERT_EQ(rq.trq_status, 0);
    // Two member entries and a closing TR_AGGREGATE entry. The bytes follow from 60-byte frames: 2
    // x 60 = 120 on zna0, 60 on zna1, 180 in the sum.
    ASSERT_EQ(rq.trq_count, 3);
    const struct trunk_stats_ent *se = rq.trq_data.trd_stats;
    EXPECT_EQ(se[0].tst_inst, 0);
    EXPECT_EQ(se[0].tst_ipackets, 2u);
    EXPECT_EQ(se[0].tst_rbytes, 120u);
    EXPECT_EQ(se[1].tst_inst, 1);
    EXPECT_EQ(se[1].tst_ipackets, 1u);
    EXPECT_EQ(se[2].tst_inst, TR_AGGREGATE);
    EXPECT_EQ(se[2].tst_ipackets, 3u);
    EXPECT_EQ(se[2].tst_rbytes, 180u);
}

/* Hash probes are answered by the trunk's policy, from the links of the trunk. */
TEST_F(ZnaTest, HashProbesFollowTheTrunkPolicy)
{
    boot(four_zna());
    lw_sh_t *sh = open_attached("zna", 0);
    struct trunk_req rq = setup_req(0, {0, 1, 2, 3}, 2);
    ASSERT_EQ(trunk(sh, &rq, TR_CMD_SETUP), 0);
    ASSERT_EQ(rq.trq_status, 0);

    // The fields take on another meaning for a probe: trq_links is the number of probes, 5, and
    // trq_policy the kind of probe. The probe data is all zero, so nothing but the turn can make
    // the answers differ.
    memset(&rq.trq_data, 0, sizeof(rq.trq_data));
    rq.trq_inst = 0;
    rq.trq_links = 5;
    rq.trq_policy = TR_PROBE_RR;
    ASSERT_EQ(trunk(sh, &rq, TR_CMD_HASH), 0);
    ASSERT_EQ(rq.trq_count, 5);
    /* Round robin: each probe takes the next link. */
    const int want[5] = {0, 1, 2, 3, 0};
    // With four links the fifth probe wraps round to link 0. The last address byte equals the
    // instance because boot() builds the addresses that way.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(rq.trq_data.trd_hash[i].thr_link, want[i]) << i;
        EXPECT_EQ(rq.trq_data.trd_hash[i].thr_ourmac[5], want[i]) << i;
    }
}

TEST_F(ZnaTest, OptionsMakeAnInstanceMisbehave)
{
    // zna0 refuses setup with texts of its own, split at each bar. zna1 leaves registration
    // unconfirmed, fails the configuration command and reports a range of its own. zna2 has no
    // options and serves the limit test at the end.
    boot({{"zna", 0, "none", {{"refuse", "setup,stats"}, {"errtext", "first|second|third"}}},
          {"zna", 1, "none", {{"noconfirm", "1"}, {"nak", "conf"}, {"policyrange", "1-9"}}},
          {"zna", 2, "none", {}}});
    struct trunk_req rq = setup_req(0, {0, 1});
    lw_sh_t *sh0 = open_attached("zna", 0);
    ASSERT_EQ(trunk(sh0, &rq, TR_CMD_SETUP), 0);
    EXPECT_EQ(rq.trq_status, 1);
    EXPECT_EQ(rq.trq_count, 19);
    EXPECT_EQ(texts(rq), (std::vector<std::string>{"first", "second", "third"}));

    lw_sh_t *sh1 = open_attached("zna", 1);
    memset(&rq, 0, sizeof(rq));
    ASSERT_EQ(trunk(sh1, &rq, TR_CMD_REGISTER), 0);
    EXPECT_EQ(rq.trq_status, 0);
    EXPECT_EQ(rq.trq_inst, 0);
    // A "nak" fails the ioctl as a whole with EIO, unlike "refuse", where the ioctl succeeds and
    // the refusal is in trq_status.
    EXPECT_EQ(trunk(sh1, &rq, TR_CMD_CONF), EIO);
    ASSERT_EQ(trunk(sh1, &rq, TR_CMD_POLICY), 0);
    EXPECT_EQ(rq.trq_count, 2);
    EXPECT_EQ(rq.trq_data.trd_range.tpr_low, 1);
    EXPECT_EQ(rq.trq_data.trd_range.tpr_high, 9);

    /* -setdrv: the maximum links bound the trunks the instance may head. */
    rq.trq_inst = 2;
    rq.trq_links = 2;
    ASSERT_EQ(trunk(sh1, &rq, TR_CMD_SETDRV), 0);
    EXPECT_EQ(rq.trq_status, 0);
    EXPECT_EQ(rq.trq_links, 2);
    rq = setup_req(2, {2, 1, 0});
    ASSERT_EQ(trunk(sh1, &rq, TR_CMD_SETUP), 0);
    EXPECT_EQ(texts(rq), std::vector<std::string>{"zna2: a trunk has 2 to 2 links, not 3"});
}

} // namespace
