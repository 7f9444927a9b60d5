// Module linkage, instances, properties, the clock, cmn_err and kstats.
#include "harness.h"
#include "tdrv.h"

#include <cstring>

#include <lw/kstat.h>
#include <sys/cmn_err.h>
#include <sys/ddi.h>
#include <sys/kstat.h>
#include <sys/sunddi.h>

namespace
{

using DdiTest = lwt::Kernel;

// An open stream must hold off both the unload and the detach of its instance with EBUSY, and the
// refused unload must leave the module loaded. Once the stream is closed the same unload goes
// through.
TEST_F(DdiTest, DriverWithAnOpenStreamDoesNotUnload)
{
    ASSERT_EQ(0, lwt::load_attach(&tdrv_module));
    EXPECT_NE(DDI_MAJOR_T_NONE, ddi_name_to_major("tdrv"));
    EXPECT_EQ(EEXIST, lw_modload(&tdrv_module));
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    EXPECT_EQ(EBUSY, lw_modunload("tdrv"));
    EXPECT_TRUE(lw_modloaded("tdrv"));
    EXPECT_EQ(EBUSY, lw_detach("tdrv", 0));
    s.close();
    EXPECT_EQ(0, lwt::unload("tdrv"));
    lwt::Stream gone;
    EXPECT_EQ(ENOENT, gone.open("/dev/tdrv")) << "the nodes went with the instance";
}

TEST_F(DdiTest, ModuleInformationNamesTheDriver)
{
    ASSERT_EQ(0, lwt::load_attach(&tdrv_module));
    struct modinfo mi;
    ASSERT_NE(0, tdrv_module.info(&mi));
    EXPECT_STREQ("DLPI test driver", mi.mi_msinfo[0].msi_linkinfo);
}

// Uses load rather than load_attach, because the properties of instance 3 have to exist before
// lw_attach creates it.
TEST_F(DdiTest, PropertiesSetBeforeAttachAreSeenByTheDriver)
{
    ASSERT_EQ(0, lwt::load(&tdrv_module));
    ASSERT_EQ(0, lw_prop_set_int("tdrv", 3, "speed", 1000));
    ASSERT_EQ(0, lw_prop_set_string("tdrv", 3, "backend", "cable:a"));
    const uchar_t mac[6] = {2, 0, 0, 0, 0, 9};
    ASSERT_EQ(0, lw_prop_set_bytes("tdrv", 3, "mac", mac, 6));
    ASSERT_EQ(0, lw_attach("tdrv", 3));
    dev_info_t *dip = lw_devinfo("tdrv", 3);
    ASSERT_NE(nullptr, dip);
    EXPECT_EQ(3, ddi_get_instance(dip));
    EXPECT_EQ(1000, ddi_prop_get_int(DDI_DEV_T_ANY, dip, DDI_PROP_DONTPASS, "speed", 10));
    // "mtu" was never set, so the caller's default comes back. The same default of 10 on "speed"
    // shows that 1000 came from the property.
    EXPECT_EQ(10, ddi_prop_get_int(DDI_DEV_T_ANY, dip, DDI_PROP_DONTPASS, "mtu", 10));
    char *be = nullptr;
    ASSERT_EQ(DDI_PROP_SUCCESS,
              ddi_prop_lookup_string(DDI_DEV_T_ANY, dip, DDI_PROP_DONTPASS, "backend", &be));
    EXPECT_STREQ("cable:a", be);
    // The lookup hands out storage that the caller must release; the byte array below follows the
    // same rule.
    ddi_prop_free(be);
    uchar_t *b = nullptr;
    uint_t n = 0;
    ASSERT_EQ(DDI_PROP_SUCCESS,
              ddi_prop_lookup_byte_array(DDI_DEV_T_ANY, dip, DDI_PROP_DONTPASS, "mac", &b, &n));
    EXPECT_EQ(6u, n);
    EXPECT_EQ(9, b[5]);
    ddi_prop_free(b);
    EXPECT_EQ(EEXIST, lw_attach("tdrv", 3));
    EXPECT_EQ(0, lw_detach("tdrv", 3));
}

TEST_F(DdiTest, ClockConversionsAndTheVirtualTimeOfDay)
{
    // A tick is 10000 microseconds and a partial tick rounds up: 10000 gives 1, 10001 gives 2, and
    // 3000000 / 10000 gives 300.
    struct Case {
        clock_t usec, ticks;
    } cases[] = {{0, 0}, {1, 1}, {10000, 1}, {10001, 2}, {100000, 10}, {3000000, 300}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.usec);
        EXPECT_EQ(c.ticks, drv_usectohz(c.usec));
    }
    struct timeval a, b;
    uniqtime(&a);
    EXPECT_EQ(946684800, a.tv_sec);
    // 150 ticks of 10 ms are 1.5 s, so the seconds grow by one and the microseconds reach 500000.
    lwt::advance(150);
    uniqtime(&b);
    EXPECT_EQ(946684801, b.tv_sec);
    EXPECT_EQ(500000, b.tv_usec);
    EXPECT_EQ(150, ddi_get_lbolt());
    clock_t v = 0;
    ASSERT_EQ(0, drv_getparm(LBOLT, &v));
    EXPECT_EQ(150, v);
}

// A global outlives the test that changes it, so the test sets it back to 0 before arming its
// callouts.
int Fired = 0;
void fire(void *)
{
    Fired++;
}

TEST_F(DdiTest, DelayMovesTheVirtualClockAndFiresWhatFallsDue)
{
    Fired = 0;
    timeout(fire, nullptr, 10);
    timeout(fire, nullptr, 30);
    // 100000 microseconds are 10 ticks, so the callout due at tick 10 fires during the delay and
    // the one due at 30 stays pending.
    delay(drv_usectohz(100000));
    EXPECT_EQ(10, lw_now());
    EXPECT_EQ(1, Fired);
    // The answer is the absolute tick, 30, not the 20 ticks still to go.
    EXPECT_EQ(30, lw_next_callout());
    lwt::advance(20);
    EXPECT_EQ(2, Fired);
}

TEST_F(DdiTest, CmnErrLevelsAndMarkers)
{
    // The comparison below is with the whole console text, so anything printed earlier has to go
    // first.
    lwt::console_clear();
    cmn_err(CE_CONT, "trace %d\n", 1);
    cmn_err(CE_NOTE, "note\n");
    cmn_err(CE_WARN, "warn %s\n", "x");
    cmn_err(CE_NOTE, "!log only\n");
    cmn_err(CE_WARN, "^console only\n");
    // The captured text includes the "!" message and leaves out the "^" one; the marker itself is
    // stripped.
    EXPECT_EQ("trace 1\nNOTICE: note\nWARNING: warn x\nNOTICE: log only\n", lwt::console());
}

struct Counter {
    uint64_t n = 0;
};

// Runs on each read and increments before storing, so the value a snapshot shows is the number of
// updates so far. Writes are refused with EACCES.
int update(kstat_t *ks, int rw)
{
    if (rw != KSTAT_READ)
        return EACCES;
    Counter *c = static_cast<Counter *>(ks->ks_private);
    KSTAT_NAMED_PTR(ks)[0].value.ui64 = ++c->n;
    return 0;
}

TEST_F(DdiTest, NamedKstatSnapshotRefreshesThroughUpdate)
{
    Counter c;
    kstat_t *ks = kstat_create("tdrv", 2, "tdrv2", "net", KSTAT_TYPE_NAMED, 2, 0);
    ASSERT_NE(nullptr, ks);
    kstat_named_init(&KSTAT_NAMED_PTR(ks)[0], "ipackets64", KSTAT_DATA_UINT64);
    kstat_named_init(&KSTAT_NAMED_PTR(ks)[1], "ierrors", KSTAT_DATA_UINT32);
    ks->ks_update = update;
    // The kstat keeps a pointer to a local, so it must be deleted before c goes out of scope.
    ks->ks_private = &c;
    kid_t kid = 0;
    EXPECT_EQ(ENOENT, lw_kstat_lookup("tdrv", 2, "tdrv2", &kid)) << "not installed yet";
    kid_t chain = lw_kstat_chain_id();
    kstat_install(ks);
    EXPECT_NE(chain, lw_kstat_chain_id());
    // Instance -1 and a null name act as wildcards; the module name alone finds the kstat.
    ASSERT_EQ(0, lw_kstat_lookup("tdrv", -1, nullptr, &kid));
    kstat_named_t data[2];
    struct lw_kstat_hdr hdr;
    size_t need = 0;
    // Room for one entry of two: the call fails but reports the full size needed. It has already
    // run update, which is why the next snapshot shows 2 and not 1.
    EXPECT_EQ(ENOMEM, lw_kstat_snapshot(kid, &hdr, data, sizeof data[0], &need));
    EXPECT_EQ(sizeof data, need);
    ASSERT_EQ(0, lw_kstat_snapshot(kid, &hdr, data, sizeof data, &need));
    EXPECT_STREQ("tdrv2", hdr.ks_name);
    EXPECT_EQ(2u, hdr.ks_ndata);
    EXPECT_STREQ("ipackets64", data[0].name);
    EXPECT_EQ(2u, data[0].value.ui64) << "each snapshot runs the update";
    EXPECT_EQ(1, lw_kstat_list(nullptr, 0));
    kstat_delete(ks);
    // The id from the earlier lookup no longer finds anything once the kstat is deleted.
    EXPECT_EQ(ENOENT, lw_kstat_snapshot(kid, &hdr, data, sizeof data, &need));
}

} // namespace
