/*
 * AGGR_IOC control requests of every sub-command, from a privileged and an
 * unprivileged caller, on a machine whose znd0 to znd2 are linked beneath
 * /dev/spmux (mux identifiers 1 to 3, as the first links of a machine get).
 *
 * The input is a sequence of requests, each: a control byte, the sub-command
 * (written as the record's first word), a length byte, then the record.
 * Control bit 0: the privileged caller; bit 1: version 4 written into the
 * record; bits 4 to 7 move the clock that many seconds after the answer.
 * Length byte 0 sends the sub-command's own record length, any other value
 * n sends 4n bytes.  Bytes the input lacks are zero.
 *
 * At the end every aggregation left is released, the links are unlinked, and
 * the machine must halt clean.
 */
#include "fuzz_machine.h"

#include <string.h>

#include <sys/aggr.h>

namespace
{

const char Config[] = "arch i386\n"
                      "nic znd 0 mac=2:0:0:d:0:0 backend=none style1=1\n"
                      "nic znd 1 mac=2:0:0:d:0:1 backend=none style1=1\n"
                      "nic znd 2 mac=2:0:0:d:0:2 backend=none style1=1\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz_boot(Config);
    lwh_proc *root = fz_proc(true);
    lwh_proc *nobody = fz_proc(false);
    int ctl = fz_open(root, "/dev/spmux");
    const char *nodes[] = {"/dev/znd0", "/dev/znd1", "/dev/znd2"};
    for (const char *n : nodes)
        fz_plink(root, ctl, fz_open(root, n));
    int ctl_nobody = fz_open(nobody, "/dev/spmux");

    fz_input in{data, size};
    while (in.left() > 0) {
        uint8_t c = in.u8();
        int32_t cmd = in.u8();
        uint8_t lb = in.u8();
        size_t len = lb == 0 ? aggr_ioc_reclen(cmd) : 4 * (size_t)lb;
        if (len < 4)
            len = 4;
        std::vector<uint8_t> rec = in.bytes(len);
        rec.resize(len, 0);
        memcpy(rec.data(), &cmd, sizeof(cmd));
        if ((c & 2) && len >= 8) {
            int32_t v = AGGR_VERSION;
            memcpy(rec.data() + 4, &v, sizeof(v));
        }
        bool priv = (c & 1) != 0;
        fz_strioctl(priv ? root : nobody, priv ? ctl : ctl_nobody, AGGR_IOC, rec.data(), rec.size(),
                    rec.size());
        if (c >> 4)
            fz_advance((c >> 4) * 100);
    }
    fz_release_all();
    fz_halt();
    return 0;
}
