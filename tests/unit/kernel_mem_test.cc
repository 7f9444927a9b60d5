// Memory and messages: kmem accounting per module, leaks seen at unload,
// injected failures, shared data blocks, pullup.
#include "harness.h"

#include <cstring>

#include <sys/kmem.h>
#include <sys/kstat.h>
#include <sys/modctl.h>
#include <sys/strsun.h>

namespace
{

/* A misc module that keeps an allocation and, when told, forgets to free it. */
void *Leaky_buf;
// Read by leaky_fini. A test that sets it to false must set it back, since it is a global and
// outlives the test.
bool Leaky_frees = true;
struct modlmisc leaky_modlmisc = {&mod_miscops, "leak test module"};
// The list of linkage entries ends at the null pointer; this module has a single one.
struct modlinkage leaky_modlinkage = {MODREV_1, {&leaky_modlmisc, nullptr}};
// The buffer is taken while leaky's own code runs, which is what charges its 100 bytes to leaky.
int leaky_init()
{
    Leaky_buf = kmem_zalloc(100, KM_SLEEP);
    return mod_install(&leaky_modlinkage);
}
// The buffer goes only after mod_remove has agreed: if it refuses, the module stays loaded and
// still owns its memory.
int leaky_fini()
{
    int r = mod_remove(&leaky_modlinkage);
    if (r == 0 && Leaky_frees)
        kmem_free(Leaky_buf, 100);
    return r;
}
int leaky_info(struct modinfo *mi)
{
    return mod_info(&leaky_modlinkage, mi);
}
const struct lw_module leaky_module = {"leaky", leaky_init, leaky_fini, leaky_info};

using MemTest = lwt::Kernel;

TEST_F(MemTest, AllocationsAreChargedToTheModuleWhoseCodeRuns)
{
    ASSERT_EQ(0, lwt::load(&leaky_module));
    EXPECT_EQ(100u, lw_kmem_outstanding("leaky"));
    struct lw_leaks l = {};
    ASSERT_EQ(0, lw_module_leaks("leaky", &l));
    // This counts allocations, not bytes: one block of 100 bytes gives 1.
    EXPECT_EQ(1u, l.kmem_allocs);
    EXPECT_EQ(0, lwt::unload("leaky"));
    EXPECT_EQ(0u, lw_kmem_outstanding("leaky"));
}

TEST_F(MemTest, LeakIsSeenAtUnload)
{
    Leaky_frees = false;
    ASSERT_EQ(0, lwt::load(&leaky_module));
    // The leak is reported in the result but does not stop the unload; the module is gone
    // afterwards.
    EXPECT_EQ(LW_ELEAK, lwt::unload("leaky"));
    EXPECT_EQ(1, lwt::console_count("lw: module leaky unloaded with 100 bytes in 1 allocations"));
    EXPECT_FALSE(lw_modloaded("leaky"));
    Leaky_frees = true;
    // Leaky_buf is still on leaky's account, so the test frees it in leaky's name although the
    // module is unloaded.
    lw_modctx_enter("leaky");
    kmem_free(Leaky_buf, 100);
    lw_modctx_exit();
}

TEST_F(MemTest, KstatLeftBehindIsALeakToo)
{
    ASSERT_EQ(0, lwt::load(&leaky_module));
    // The test is no module itself; entering leaky's context makes leaky the owner of the kstat.
    lw_modctx_enter("leaky");
    kstat_t *ks = kstat_create("leaky", 0, "stats", "misc", KSTAT_TYPE_NAMED, 1, 0);
    lw_modctx_exit();
    // Checked after the context is left, because a failing ASSERT returns at once and would leave
    // it entered.
    ASSERT_NE(nullptr, ks);
    EXPECT_EQ(LW_ELEAK, lwt::unload("leaky"));
    // The unload reported the kstat without deleting it, so the pointer is still good and the test
    // has to clean up.
    kstat_delete(ks);
}

TEST_F(MemTest, InjectedNoSleepFailuresHitOnlyNoSleepAllocations)
{
    // Two failures are planned. The KM_SLEEP call uses up neither, so the two KM_NOSLEEP calls
    // after it fail and the third gets memory.
    lwt::fail_kmem(2);
    void *a = kmem_alloc(10, KM_SLEEP);
    EXPECT_NE(nullptr, a) << "KM_SLEEP never fails";
    EXPECT_EQ(nullptr, kmem_alloc(10, KM_NOSLEEP));
    EXPECT_EQ(nullptr, kmem_zalloc(10, KM_NOSLEEP));
    void *b = kmem_zalloc(10, KM_NOSLEEP);
    ASSERT_NE(nullptr, b);
    // Byte 9 is the last of the 10, so the zeroing reaches the end of the block.
    EXPECT_EQ(0, static_cast<char *>(b)[9]);
    kmem_free(a, 10);
    kmem_free(b, 10);
}

TEST_F(MemTest, InjectedAllocbFailuresReachTheCaller)
{
    lwt::fail_allocb(2);
    EXPECT_EQ(nullptr, allocb(10, BPRI_MED));
    // mkiocb gets its message block from the same allocator and so takes the second planned
    // failure.
    EXPECT_EQ(nullptr, mkiocb(1));
    mblk_t *mp = allocb(10, BPRI_MED);
    ASSERT_NE(nullptr, mp);
    lwt::fail_allocb(1);
    // The data is shared, but a duplicate still needs a message block of its own, so dupmsg can
    // fail. mp is untouched then and stays the caller's to free.
    EXPECT_EQ(nullptr, dupmsg(mp));
    freemsg(mp);
}

/* Memory and message blocks share one fail plan, with a plan of their own each. */
TEST_F(MemTest, FailPlansOfMemoryAndMessagesSkipThenFailEachOnItsOwn)
{
    // The arguments are how many calls to skip and how many to fail after that: here one kmem call
    // passes and the next fails, while the first allocb fails at once.
    lw_kmem_fail_after(1, 1);
    lw_allocb_fail_after(0, 1);
    // One failure pending in each plan, 1 + 1 = 2. The skipped call does not lower the sum; each
    // failure delivered does.
    EXPECT_EQ(2, lw_alloc_fail_pending());
    void *a = kmem_alloc(8, KM_NOSLEEP);
    EXPECT_NE(nullptr, a) << "the one skipped";
    EXPECT_EQ(nullptr, allocb(8, BPRI_MED)) << "a message block's plan is its own";
    EXPECT_EQ(1, lw_alloc_fail_pending());
    EXPECT_EQ(nullptr, kmem_alloc(8, KM_NOSLEEP));
    EXPECT_EQ(0, lw_alloc_fail_pending());
    void *b = kmem_alloc(8, KM_NOSLEEP);
    mblk_t *mp = allocb(8, BPRI_MED);
    EXPECT_NE(nullptr, b);
    EXPECT_NE(nullptr, mp);
    kmem_free(a, 8);
    kmem_free(b, 8);
    freemsg(mp);
}

// A plain TEST without the fixture: EXPECT_DEATH runs its statement in a child process, which
// boots a kernel of its own there.
TEST(MemDeathTest, FreeWithTheWrongSizePanics)
{
    EXPECT_DEATH(
        {
            lw_boot(nullptr);
            void *p = kmem_alloc(16, KM_SLEEP);
            kmem_free(p, 32);
        },
        "kmem_free: .* freed with size 32, allocated with size 16");
}

TEST(MemDeathTest, FreeingAMessageTwicePanics)
{
    // The first freeb is valid and the second one panics. The .* in the pattern stands for the
    // block's address, which differs from run to run.
    EXPECT_DEATH(
        {
            lw_boot(nullptr);
            mblk_t *mp = allocb(1, BPRI_LO);
            freeb(mp);
            freeb(mp);
        },
        "freeb: message block .* is not allocated");
}

TEST_F(MemTest, DupmsgSharesDataAndTheBlockGoesWithItsLastReference)
{
    mblk_t *mp = allocb(8, BPRI_MED);
    std::memcpy(mp->b_wptr, "abcdefgh", 8);
    mp->b_wptr += 8;
    mblk_t *dup = dupmsg(mp);
    ASSERT_NE(nullptr, dup);
    EXPECT_EQ(mp->b_datap, dup->b_datap);
    // One data block, two message blocks pointing at it.
    EXPECT_EQ(2, DB_REF(mp));
    dup->b_rptr += 2; /* windows are per block */
    EXPECT_EQ(8u, msgdsize(mp));
    EXPECT_EQ(6u, msgdsize(dup));
    freemsg(mp);
    // Freeing mp drops the count from 2 to 1. The data stays, and dup still starts 2 bytes in, at
    // 'c'.
    EXPECT_EQ(1, DB_REF(dup));
    EXPECT_EQ('c', *dup->b_rptr);
    // A copy takes the window, not the whole block: the 6 bytes from 'c' on, in a data block of
    // its own.
    mblk_t *copy = copymsg(dup);
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(copy->b_datap, dup->b_datap);
    EXPECT_EQ(0, std::memcmp(copy->b_rptr, "cdefgh", 6));
    freemsg(dup);
    freemsg(copy);
}

// Builds a message with one block for each string, without the strings' terminating nulls. tail
// points at the link to fill next, so the order is kept and the first block needs no special case;
// an empty list gives null. For example {"abc", "def"} gives two blocks of 3 bytes.
mblk_t *chain(std::initializer_list<const char *> parts, unsigned char type = M_DATA)
{
    mblk_t *head = nullptr, **tail = &head;
    for (const char *p : parts) {
        size_t n = std::strlen(p);
        mblk_t *bp = allocb(n, BPRI_MED);
        bp->b_datap->db_type = type;
        std::memcpy(bp->b_wptr, p, n);
        bp->b_wptr += n;
        *tail = bp;
        tail = &bp->b_cont;
    }
    return head;
}

/* An answer built in place of its request never writes over a block someone else still holds. */
TEST_F(MemTest, MreuseKeepsAnOwnBlockAndLeavesASharedOneAlone)
{
    mblk_t *mp = chain({"0123456789abcdef", "tail"}, M_PROTO);
    // Taken before the call, since mp is handed over to mreuse and replaced by its result.
    unsigned char *base = DB_BASE(mp);
    mp = mreuse(mp, 8, M_PCPROTO);
    ASSERT_NE(nullptr, mp);
    EXPECT_EQ(base, mp->b_rptr); /* own and large enough: reused, continuation gone */
    EXPECT_EQ(nullptr, mp->b_cont);
    EXPECT_EQ(M_PCPROTO, DB_TYPE(mp));
    EXPECT_EQ(8u, MBLKL(mp));
    EXPECT_EQ(0, std::memcmp(mp->b_rptr, "\0\0\0\0\0\0\0\0", 8));

    // The data block now has two references, so the text written through held is seen through mp
    // too. mreuse must give mp another block and drop its reference, which leaves held with the
    // count of 1 checked below.
    mblk_t *held = dupmsg(mp);
    std::memcpy(held->b_rptr, "held....", 8);
    mp = mreuse(mp, 8, M_PCPROTO);
    ASSERT_NE(nullptr, mp);
    EXPECT_NE(held->b_datap, mp->b_datap); /* shared: a fresh block */
    EXPECT_EQ(0, std::memcmp(held->b_rptr, "held....", 8));
    EXPECT_EQ(1, DB_REF(held));

    mp = mreuse(mp, 64, M_PCPROTO); /* too small: a fresh block of the size asked */
    ASSERT_NE(nullptr, mp);
    EXPECT_EQ(64u, MBLKL(mp));
    lwt::fail_allocb(1);
    EXPECT_EQ(nullptr, mreuse(held, 128, M_PCPROTO)); /* no memory: the request is freed */
    freemsg(mp);
}

TEST_F(MemTest, PullupJoinsTheFirstBytesAndKeepsTheRest)
{
    struct Case {
        ssize_t len;
        int ok;
        size_t first;  /* bytes in the first block afterwards */
        size_t blocks; /* blocks afterwards */
    } cases[] = {
        {3, 1, 3, 3},  /* first block already long enough */
        {5, 1, 5, 3},  /* "abc" + "de" joined, "f" stays behind in block 2 */
        {6, 1, 6, 2},  /* blocks 1 and 2 used up */
        {-1, 1, 9, 1}, /* everything */
        {10, 0, 3, 3}, /* more than there is: nothing changes */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        // A fresh message for each case, because a successful pullup changes the blocks.
        mblk_t *mp = chain({"abc", "def", "ghi"});
        EXPECT_EQ(c.ok, pullupmsg(mp, c.len));
        EXPECT_EQ(c.first, MBLKL(mp));
        size_t n = 0;
        for (mblk_t *bp = mp; bp != nullptr; bp = bp->b_cont)
            n++;
        EXPECT_EQ(c.blocks, n);
        // Success or not, the 9 bytes and their order must survive; only the way they are split
        // into blocks may change.
        EXPECT_EQ(9u, msgdsize(mp));
        std::string all;
        for (mblk_t *bp = mp; bp != nullptr; bp = bp->b_cont)
            all.append(reinterpret_cast<char *>(bp->b_rptr), MBLKL(bp));
        EXPECT_EQ("abcdefghi", all);
        freemsg(mp);
    }
}

TEST_F(MemTest, PullupStopsAtABlockOfAnotherType)
{
    mblk_t *mp = chain({"ab"}, M_PROTO);
    // The appended block has chain's default type, M_DATA, behind an M_PROTO block.
    linkb(mp, chain({"cd"}));
    // Four bytes would need "cd" from the M_DATA block, so the call fails. With -1 it joins as far
    // as the type stays the same, which here is just "ab".
    EXPECT_EQ(0, pullupmsg(mp, 4));
    EXPECT_EQ(1, pullupmsg(mp, -1));
    EXPECT_EQ(2u, MBLKL(mp));
    EXPECT_EQ(M_PROTO, DB_TYPE(mp));
    freemsg(mp);
}

TEST_F(MemTest, AdjmsgTrimsFromEitherEnd)
{
    mblk_t *mp = chain({"abc", "def"});
    // Takes 4 bytes off the front: all of "abc" and the 'd'. The emptied first block stays in the
    // chain, which is why 'e' is looked for in b_cont below.
    EXPECT_EQ(1, adjmsg(mp, 4));
    EXPECT_EQ(2u, msgdsize(mp));
    // A negative count trims from the end, here the 'f'.
    EXPECT_EQ(1, adjmsg(mp, -1));
    EXPECT_EQ('e', *mp->b_cont->b_rptr);
    EXPECT_EQ(1u, msgdsize(mp));
    // One byte is left, so a trim of 2 is refused.
    EXPECT_EQ(0, adjmsg(mp, 2));
    freemsg(mp);
}

} // namespace
