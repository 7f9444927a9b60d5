// Halting a machine with modules still loaded, and booting another in the
// same process: the halt unloads what it can and counts what a module left
// behind, and a module loaded again starts from clean globals.
#include "harness.h"

#include <sys/kmem.h>
#include <sys/modctl.h>

#include "spmux.h"

namespace
{

/* A misc module that keeps an allocation; its _fini frees it, or forgets, or refuses. */
enum fini_mode { FINI_FREES, FINI_FORGETS, FINI_REFUSES };
fini_mode Fini_mode = FINI_FREES;
void *Held_buf;
struct modlmisc held_modlmisc = {&mod_miscops, "halt test module"};
struct modlinkage held_modlinkage = {MODREV_1, {&held_modlmisc, nullptr}};
int held_init()
{
    Held_buf = kmem_zalloc(64, KM_SLEEP);
    return mod_install(&held_modlinkage);
}
int held_fini()
{
    if (Fini_mode == FINI_REFUSES)
        return EBUSY;
    int r = mod_remove(&held_modlinkage);
    if (r == 0 && Fini_mode == FINI_FREES)
        kmem_free(Held_buf, 64);
    return r;
}
int held_info(struct modinfo *mi)
{
    return mod_info(&held_modlinkage, mi);
}
const struct lw_module held_module = {"held", held_init, held_fini, held_info};

TEST(Halt, MemoryALoadedModuleLeavesBehindIsALeak)
{
    struct {
        fini_mode mode;
        int leaks;
        const char *warning; /* the console's line, "" for none */
    } cases[] = {
        /* An orderly unload at halt: nothing left. */
        {FINI_FREES, 0, ""},
        /* Its _fini accepted and left 64 bytes. */
        {FINI_FORGETS, 1,
         "WARNING: lw_halt: module held left 64 bytes in 1 allocations and 0 "
         "kstats behind\n"},
        /* Still in use: what it holds is held memory all the same. */
        {FINI_REFUSES, 1,
         "WARNING: lw_halt: module held refused to unload and holds 64 bytes "
         "in 1 allocations and 0 kstats\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Fini_mode = c.mode;
        ASSERT_EQ(0, lw_boot(nullptr));
        ASSERT_EQ(0, lw_modload(&held_module));
        EXPECT_EQ(c.leaks, lw_halt());
        std::string con = lwt::console();
        EXPECT_EQ(con.find("WARNING") == std::string::npos, c.leaks == 0) << con;
        if (c.leaks != 0) {
            EXPECT_NE(con.find(c.warning), std::string::npos) << con;
        }
    }
    Fini_mode = FINI_FREES;
}

TEST(Halt, SpmuxLoadedAgainAfterAHaltWithOpenStreamsStartsClean)
{
    lwt::boot();
    ASSERT_EQ(0, lwt::load_attach(&spmux_module));
    lwt::Stream a, b;
    ASSERT_EQ(0, a.open("/dev/spmux"));
    ASSERT_EQ(0, b.open("/dev/spmux"));
    a.release();
    b.release();
    /*
     * spmux refuses to go with two streams open: the halt counts what they
     * hold and frees it wholesale.
     */
    EXPECT_EQ(1, lw_halt());
    EXPECT_EQ(lwt::console_count("WARNING: lw_halt: module spmux refused to unload"), 1);

    lwt::boot();
    ASSERT_EQ(0, lwt::load_attach(&spmux_module));
    EXPECT_EQ(spmux::Strlstp, nullptr);
    lwt::Stream c;
    ASSERT_EQ(0, c.open("/dev/spmux"));
    EXPECT_EQ(0u, c.minor()) << "the lowest minor is free in the new machine";
    EXPECT_EQ(0, c.close());
    lwt::finish();
}

} // namespace
