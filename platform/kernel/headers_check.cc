// Every public header compiles on its own and together with the others.
#include <sys/ktypes.h>
#include <sys/kerrno.h>
#include <sys/cred.h>
#include <sys/stropts.h>
#include <sys/stream.h>
#include <sys/strsun.h>
#include <sys/dditypes.h>
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/sunddi.h>
#include <sys/modctl.h>
#include <sys/ksynch.h>
#include <sys/kmem.h>
#include <sys/cmn_err.h>
#include <sys/kstat.h>
#include <sys/dlpi.h>
#include <sys/multidata.h>
#include <sys/kstr.h>
#include <sys/byteorder.h>
#include <lw/kernel.h>
#include <lw/strhead.h>
#include <lw/kstat.h>

// Stops the build if a constant strays from the value listed, as when the host's own errno numbers
// win over these: Linux has ENOTSUP as 95, which would fail the first check.
static_assert(ENOTSUP == 48 && EINPROGRESS == 150 && EBUSY == 16);
static_assert(M_IOCACK == 0x81 && M_UNHANGUP == 0x92 && M_RSE == 0x11);
static_assert(DL_UNSUPPORTED == 0x07 && DL_NOTSUPPORTED == 0x12 && DL_PENDING == 0x1b);
