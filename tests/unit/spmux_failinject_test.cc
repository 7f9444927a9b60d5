/*
 * spmux: allocation failures at every point of a request, one point at a
 * time.  Each request starts on a fresh machine of znd links, one allocation
 * (kernel memory or a message block, spmux's own or the driver's) fails, and
 * whatever the outcome the request must end, the gate must be free, and
 * releasing what is left must leave every module to unload with nothing
 * outstanding.  A point past the last allocation the request makes ends the
 * walk.
 */
#include "spmux_aggr_fixture.h"

namespace
{

enum fail_kind { FAIL_KMEM, FAIL_ALLOCB };

/* The requests walked, each on its own machine. */
enum scenario { SETAGGR_STATIC, SETAGGR_LACP, ADDAGGR, SETUNAGGR };

class FailInjectTest : public AggrTest
{
  protected:
    static const char *name(scenario sc)
    {
        switch (sc) {
        case SETAGGR_STATIC:
            return "SETAGGR";
        case SETAGGR_LACP:
            return "SETAGGR with LACP";
        case ADDAGGR:
            return "ADDAGGR";
        default:
            return "SETUNAGGR";
        }
    }

    /* Makes the machine ready for the request and returns it. */
    aggr_req prepare(scenario sc)
    {
        aggr_req r;
        switch (sc) {
        case SETAGGR_STATIC:
        case SETAGGR_LACP:
            link(3);
            link(4);
            r = request(AGGR_IOC_SETAGGR, 1);
            if (sc == SETAGGR_LACP) {
                r.lacp_mode = 1;
                r.policy = 2;
            }
            add(r, 3);
            add(r, 4);
            return r;
        case ADDAGGR:
            EXPECT_EQ(setaggr(1, {3}), 0);
            link(4);
            link(5);
            r = request(AGGR_IOC_ADDAGGR, 1);
            add(r, 4);
            add(r, 5);
            return r;
        default:
            EXPECT_EQ(setaggr(1, {3, 4, 5}), 0);
            return request(AGGR_IOC_SETUNAGGR, 1);
        }
    }

    /* Runs the request, moving time on while it waits (a lost answer counts as refused in 5 s). */
    int run_to_end(aggr_req &r, bool *done)
    {
        lwt::AsyncIoctl ioc_(ctl, AGGR_IOC, &r, sizeof(r));
        lwt::run();
        for (int step = 0; step < 120 && !ioc_.done(); step++) {
            lw_advance(100);
            lwt::run();
        }
        *done = ioc_.done();
        return *done ? ioc_.result() : EINPROGRESS;
    }

    /*
     * Fails allocation point after point until the request makes no more;
     * returns how many points failed.
     */
    int walk(scenario sc, fail_kind kind)
    {
        int fired = 0;
        for (int skip = 0; skip < 2000; skip++) {
            SCOPED_TRACE(std::string(name(sc)) + (kind == FAIL_KMEM ? ", kmem" : ", allocb") +
                         " point " + std::to_string(skip));
            boot();
            aggr_req r = prepare(sc);
            if (::testing::Test::HasFatalFailure())
                return fired;
            lwt::run();
            if (kind == FAIL_KMEM)
                lw_kmem_fail_after(skip, 1);
            else
                lw_allocb_fail_after(skip, 1);
            bool done = false;
            (void)run_to_end(r, &done);
            bool hit = lw_alloc_fail_pending() == 0;
            lw_kmem_fail_next(0);
            lw_allocb_fail_next(0);
            lwt::run();
            EXPECT_TRUE(done) << "the request never ended";
            EXPECT_EQ(spmux::ioc_info.ioc_busy, 0) << "the gate was left taken";
            EXPECT_EQ(spmux::ioc_info.ioc_mp, nullptr);
            /* Release and unload: TearDown's checks, then a fresh machine. */
            TearDown();
            booted = false;
            if (::testing::Test::HasFailure())
                return fired;
            if (!hit) {
                RecordProperty(std::string(name(sc)) + (kind == FAIL_KMEM ? "_kmem" : "_allocb"),
                               fired);
                return fired;
            }
            fired++;
        }
        ADD_FAILURE() << "the request never ran out of allocation points";
        return fired;
    }
};

TEST_F(FailInjectTest, SetaggrEndsWhateverAllocationFails)
{
    EXPECT_GE(walk(SETAGGR_STATIC, FAIL_KMEM), 1);
    EXPECT_GE(walk(SETAGGR_STATIC, FAIL_ALLOCB), 20);
}

TEST_F(FailInjectTest, SetaggrWithLacpEndsWhateverAllocationFails)
{
    EXPECT_GE(walk(SETAGGR_LACP, FAIL_KMEM), 1);
    EXPECT_GE(walk(SETAGGR_LACP, FAIL_ALLOCB), 20);
}

TEST_F(FailInjectTest, AddaggrEndsWhateverAllocationFails)
{
    EXPECT_GE(walk(ADDAGGR, FAIL_KMEM), 1);
    EXPECT_GE(walk(ADDAGGR, FAIL_ALLOCB), 20);
}

TEST_F(FailInjectTest, SetunaggrEndsWhateverAllocationFails)
{
    (void)walk(SETUNAGGR, FAIL_KMEM);
    EXPECT_GE(walk(SETUNAGGR, FAIL_ALLOCB), 10);
}

} // namespace
