/*
 * Driver entry tables: cb_ops and dev_ops, and the driver flags.
 *
 * A STREAMS driver fills cb_str with its streamtab and leaves cb_open and
 * cb_close as nulldev: the kernel opens and closes it through the qinit of its
 * read queue.  Every other cb_ops entry is nodev (nochpoll, ddi_prop_op); the
 * emulation never calls them.
 */
#ifndef _SYS_CONF_H
#define _SYS_CONF_H

#include <sys/ktypes.h>
#include <sys/kerrno.h>
#include <sys/cred.h>
#include <sys/dditypes.h>

struct streamtab;
struct buf;
struct uio;
struct aio_req;
struct pollhead;
struct bus_ops;

/* cb_flag */
#define D_NEW        0x00
#define D_MP         0x20 /* multi-threaded: the driver does its own locking */
#define D_MTSAFE     D_MP
#define D_64BIT      0x200
#define D_MTPERQ     0x1000 /* an inner perimeter per queue (treated as per module) */
#define D_MTQPAIR    0x2000 /* an inner perimeter per queue pair (treated as per module) */
#define D_MTPERMOD   0x6000 /* one inner perimeter for the whole module */
#define D_MTOUTPERIM 0x8000 /* outer perimeter: not emulated */
static_assert((D_MP | D_MTPERMOD) == 0x6020);

#define CB_REV   1
#define DEVO_REV 3

/*
 * Character-device operations.  For a STREAMS driver only cb_str, cb_flag and
 * cb_rev are used; the other members are nulldev/nodev/nochpoll/ddi_prop_op.
 */
struct cb_ops {
    int (*cb_open)(dev_t *devp, int flag, int otyp, cred_t *credp);
    int (*cb_close)(dev_t dev, int flag, int otyp, cred_t *credp);
    int (*cb_strategy)(struct buf *bp);
    int (*cb_print)(dev_t dev, char *str);
    int (*cb_dump)(dev_t dev, caddr_t addr, daddr_t blkno, int nblk);
    int (*cb_read)(dev_t dev, struct uio *uiop, cred_t *credp);
    int (*cb_write)(dev_t dev, struct uio *uiop, cred_t *credp);
    int (*cb_ioctl)(dev_t dev, int cmd, intptr_t arg, int mode, cred_t *credp, int *rvalp);
    int (*cb_devmap)(dev_t dev, void *dhp, offset_t off, size_t len, size_t *maplen, uint_t model);
    int (*cb_mmap)(dev_t dev, off_t off, int prot);
    int (*cb_segmap)(dev_t dev, off_t off, void *asp, caddr_t *addrp, off_t len, uint_t prot,
                     uint_t maxprot, uint_t flags, cred_t *credp);
    int (*cb_chpoll)(dev_t dev, short events, int anyyet, short *reventsp, struct pollhead **phpp);
    int (*cb_prop_op)(dev_t dev, dev_info_t *dip, ddi_prop_op_t prop_op, int mod_flags, char *name,
                      caddr_t valuep, int *lengthp);
    struct streamtab *cb_str; /* STREAMS entry points; NULL for a non-STREAMS driver */
    int cb_flag;              /* D_MP, D_MTPERMOD, ... */
    int cb_rev;               /* CB_REV */
    int (*cb_aread)(dev_t dev, struct aio_req *aio, cred_t *credp);
    int (*cb_awrite)(dev_t dev, struct aio_req *aio, cred_t *credp);
};

/*
 * Device operations.  Called by the kernel:
 *  devo_getinfo: (dip or NULL, DDI_INFO_DEVT2DEVINFO / DDI_INFO_DEVT2INSTANCE,
 *                 the dev_t as a pointer-sized value, result out); DDI_SUCCESS
 *                 or DDI_FAILURE.
 *  devo_identify, devo_probe: called before attach; nulldev is fine.
 *  devo_attach:  (dip, DDI_ATTACH) when the host or a test attaches an
 *                instance (lw_attach); creates the minor nodes.
 *  devo_detach:  (dip, DDI_DETACH) when the instance is detached (lw_detach,
 *                or mod_remove detaching every instance); DDI_FAILURE keeps it.
 *  devo_reset, devo_bus_ops, devo_power, devo_quiesce: never called.
 */
struct dev_ops {
    int devo_rev;    /* DEVO_REV */
    int devo_refcnt; /* kernel private */
    int (*devo_getinfo)(dev_info_t *dip, ddi_info_cmd_t infocmd, void *arg, void **result);
    int (*devo_identify)(dev_info_t *dip);
    int (*devo_probe)(dev_info_t *dip);
    int (*devo_attach)(dev_info_t *dip, ddi_attach_cmd_t cmd);
    int (*devo_detach)(dev_info_t *dip, ddi_detach_cmd_t cmd);
    int (*devo_reset)(dev_info_t *dip, ddi_reset_cmd_t cmd);
    struct cb_ops *devo_cb_ops;
    struct bus_ops *devo_bus_ops;
    int (*devo_power)(dev_info_t *dip, int component, int level);
    int (*devo_quiesce)(dev_info_t *dip);
};

/*
 * nulldev and nodev fit any entry of the tables above, as their untyped SVR4
 * namesakes do: nulldev answers 0, nodev answers ENXIO.  They can also be
 * called directly: nulldev(), nodev(dev, ...).
 */
template <class R, class... A> using lw_fnptr_t = R (*)(A...);
template <int V> struct lw_constdev {
    template <class R, class... A> static R impl(A...) { return R(V); }
    template <class R, class... A> constexpr operator lw_fnptr_t<R, A...>() const
    {
        return &impl<R, A...>;
    }
    template <class... A> constexpr int operator()(A &&...) const { return V; }
};
inline constexpr lw_constdev<0> nulldev{};
inline constexpr lw_constdev<ENXIO> nodev{};

int nochpoll(dev_t dev, short events, int anyyet, short *reventsp, struct pollhead **phpp);

#endif /* _SYS_CONF_H */
