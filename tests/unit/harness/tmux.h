/*
 * tmux: a small STREAMS multiplexor for the kernel's own tests.
 *
 * Module "tmux", D_MP | D_MTPERMOD (one perimeter), clone node /dev/tmux.
 * It acknowledges I_LINK/I_PLINK/I_UNLINK/I_PUNLINK (or refuses them with
 * the error the test sets), passes M_PROTO/M_PCPROTO/M_DATA from an upper
 * stream down the most recently linked lower stream, passes what comes up a
 * lower stream to the most recently opened upper stream, and runs the test's
 * on_ctl function inside its perimeter when an upper stream receives an
 * M_PROTO whose first word is TMUX_RUN (putmsg it on a control stream).  It
 * logs the order in which its procedures start and end, and counts any
 * procedure entered while another of its procedures is still running.
 */
#ifndef LW_TEST_TMUX_H
#define LW_TEST_TMUX_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/modctl.h>
#include <sys/stream.h>

extern const struct lw_module tmux_module;

namespace tmux
{

inline constexpr uint32_t TMUX_RUN = 0x544d5552;

struct State {
    int link_error = 0;                /* answer to I_LINK / I_PLINK: 0 acknowledges */
    int unlink_error = 0;              /* answer to I_UNLINK / I_PUNLINK */
    std::vector<struct linkblk> links; /* current links, oldest first */
    std::vector<int> ioctls;           /* ioc_cmd of every M_IOCTL, in order */
    std::vector<bool> ioctl_priv;      /* drv_priv(ioc_cr) == 0 for each */
    std::vector<std::string> log;      /* "uwput", "uwput end", "lrput", "lrput end", ... */
    int nested = 0;                    /* procedures entered while another was running */
    int opens = 0, closes = 0;
    std::function<void(queue_t *uwq)> on_ctl; /* runs inside the perimeter */
};
State &state();

void reset();

} // namespace tmux

#endif /* LW_TEST_TMUX_H */
