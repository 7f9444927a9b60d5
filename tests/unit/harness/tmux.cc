/*
 * tmux, the kernel tests' multiplexor (tmux.h).
 */
#include "tmux.h"

#include "drvskel.h"

#include <algorithm>
#include <cstring>

#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/kmem.h>
#include <sys/strsun.h>
#include <sys/sunddi.h>

namespace tmux
{
namespace
{

// Shared by the queue procedures and, through state(), by the test: they read the errors to answer
// and on_ctl from it, and write links, ioctls and the log back. Nothing here takes a lock; the
// module relies on its D_MTPERMOD perimeter to run one procedure at a time.
State St;
// Number of Enter objects alive. lwput makes none, so it neither logs nor counts as nested.
int Depth = 0;

struct upper {
    queue_t *rq;
    minor_t minor;
};
std::vector<upper> Uppers;

// The destructor logs the end on whichever return path is taken. Were lrput entered inside uwput,
// the log would read "uwput", "lrput", "lrput end", "uwput end" and nested would rise by one.
struct Enter {
    explicit Enter(const char *what) : what_(what)
    {
        if (Depth++ > 0)
            St.nested++;
        St.log.push_back(what);
    }
    ~Enter()
    {
        Depth--;
        St.log.push_back(std::string(what_) + " end");
    }
    const char *what_;
};

void do_link(queue_t *wq, mblk_t *mp, struct iocblk *ioc)
{
    if (mp->b_cont == nullptr || MBLKL(mp->b_cont) < sizeof(struct linkblk)) {
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
    struct linkblk lb;
    // Copied out of the message, because miocack and miocnak take mp over while lb is still a
    // plain local.
    std::memcpy(&lb, mp->b_cont->b_rptr, sizeof lb);
    bool linking = ioc->ioc_cmd == I_LINK || ioc->ioc_cmd == I_PLINK;
    int err = linking ? St.link_error : St.unlink_error;
    if (err != 0) {
        miocnak(wq, mp, 0, err);
        return;
    }
    if (linking) {
        St.links.push_back(lb);
    } else {
        // An index that is not in the list removes nothing, and the request is still acknowledged.
        auto it = std::find_if(St.links.begin(), St.links.end(),
                               [&lb](const struct linkblk &l) { return l.l_index == lb.l_index; });
        if (it != St.links.end())
            St.links.erase(it);
    }
    miocack(wq, mp, 0, 0);
}

int uwput(queue_t *wq, mblk_t *mp)
{
    Enter e("uwput");
    switch (mp->b_datap->db_type) {
    case M_IOCTL: {
        struct iocblk *ioc = reinterpret_cast<struct iocblk *>(mp->b_rptr);
        St.ioctls.push_back(ioc->ioc_cmd);
        // Pushed together with the command, so entry i of both vectors describes the same ioctl.
        St.ioctl_priv.push_back(drv_priv(ioc->ioc_cr) == 0);
        switch (ioc->ioc_cmd) {
        case I_LINK:
        case I_PLINK:
        case I_UNLINK:
        case I_PUNLINK:
            do_link(wq, mp, ioc);
            break;
        default:
            miocnak(wq, mp, 0, EINVAL);
            break;
        }
        return 0;
    }
    case M_PROTO:
        // The length is tested before the first word is read. An M_PROTO that is short or starts
        // with another word falls through and is passed down like data.
        if (MBLKL(mp) >= 4 && *reinterpret_cast<uint32_t *>(mp->b_rptr) == TMUX_RUN) {
            if (St.on_ctl)
                St.on_ctl(wq);
            freemsg(mp);
            return 0;
        }
        [[fallthrough]];
    case M_DATA:
    case M_PCPROTO:
        if (St.links.empty()) {
            freemsg(mp);
            return 0;
        }
        // When the newest link is removed, the one before it becomes back() and takes the traffic.
        putnext(St.links.back().l_qbot, mp);
        return 0;
    case M_FLUSH:
        lw_skel_flush(wq, mp);
        return 0;
    default:
        freemsg(mp);
        return 0;
    }
}

int lrput(queue_t *rq, mblk_t *mp)
{
    Enter e("lrput");
    (void)rq;
    if (Uppers.empty()) {
        freemsg(mp);
        return 0;
    }
    putnext(Uppers.back().rq, mp);
    return 0;
}

int lwput(queue_t *wq, mblk_t *mp)
{
    putnext(wq, mp);
    return 0;
}

int uopen(queue_t *rq, dev_t *devp, int, int sflag, cred_t *)
{
    if (sflag != CLONEOPEN)
        return EINVAL;
    Enter e("open");
    minor_t minor = 0;
    // Finds the lowest free minor: with 0 and 2 open, the next stream gets 1.
    while (std::any_of(Uppers.begin(), Uppers.end(),
                       [minor](const upper &u) { return u.minor == minor; }))
        minor++;
    *devp = makedevice(getmajor(*devp), minor);
    // Must precede qprocson, which lets the put procedures run.
    Uppers.push_back(upper{rq, minor});
    rq->q_ptr = WR(rq)->q_ptr = &Uppers;
    St.opens++;
    qprocson(rq);
    return 0;
}

int uclose(queue_t *rq, int, cred_t *)
{
    Enter e("close");
    // Stops the queue's procedures before its entry and q_ptr go away.
    qprocsoff(rq);
    Uppers.erase(
        std::remove_if(Uppers.begin(), Uppers.end(), [rq](const upper &u) { return u.rq == rq; }),
        Uppers.end());
    rq->q_ptr = WR(rq)->q_ptr = nullptr;
    St.closes++;
    return 0;
}

lw_skel Tmux = {.sk_name = "tmux",
                .sk_desc = "test multiplexor",
                .sk_flag = D_MP | D_MTPERMOD,
                .sk_id = 0x746d,
                .sk_hiwat = 5120,
                .sk_wput = uwput,
                .sk_lrput = lrput,
                .sk_lwput = lwput,
                .sk_open = uopen,
                .sk_close = uclose,
                .sk_nodes = {{"tmux", 0, CLONE_DEV}}};

} // namespace

State &state()
{
    return St;
}

// Call it only while no Enter is alive: a destructor running afterwards would take Depth to -1.
void reset()
{
    St = State();
    Depth = 0;
    Uppers.clear();
}

} // namespace tmux

extern const struct lw_module tmux_module = lw_skel_module<&tmux::Tmux>();
