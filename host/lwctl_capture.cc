/*
 * lwctl capture: what a NIC sends and receives, as a pcap file.
 *
 *   lwctl capture <nic> [-w file|-] [-c count]
 *
 * The host keeps the frames in a ring for this client (capture.cc); lwctl
 * takes them one read after another and writes them with libpcap's dumper,
 * flushed after every read, so that a reader at the other end of a pipe sees
 * them as they come.  The capture ends after count frames, on SIGINT,
 * SIGTERM or SIGHUP, when the reader of the pipe goes away, or when the host
 * stops; what was taken is in the file whichever way it ends.  The file is
 * made readable by its owner only: it holds other people's traffic.
 */
#include "lwctl.h"

#include "lwproto.h"
#include "lwtransport.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

namespace
{

enum { SNAPLEN = 65535 };

volatile sig_atomic_t Stop_signal;

void on_stop(int sig)
{
    Stop_signal = sig;
}

/* A signal that ends the capture ends the read in progress too (no SA_RESTART). */
void catch_stops(void)
{
    struct sigaction sa {
    };
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    /* A reader that went away is seen as a failed write. */
    signal(SIGPIPE, SIG_IGN);
}

[[noreturn]] void fail(const std::string &what, const std::string &why, int status = 1)
{
    fprintf(stderr, "lwctl: capture %s: %s\n", what.c_str(), why.c_str());
    exit(status);
}

FILE *open_output(const lwctl_capture_args &a)
{
    if (a.file == "-" || a.file.empty()) {
        if (a.file.empty() && isatty(STDOUT_FILENO))
            fail(a.nic, "a capture is binary: write it to a file (-w FILE) or a pipe (-w -)", 2);
        return stdout;
    }
    int fd = open(a.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (f == nullptr)
        fail(a.nic, a.file + ": " + strerror(errno));
    return f;
}

/* Why the host refused to start the capture, and what to do about it. */
std::string refusal(const std::string &nic, int error)
{
    switch (error) {
    case ENOENT: {
        std::string why = lwctl_unknown_nic(nic);
        return why.empty() ? "no NIC " + nic + " on this machine" : why;
    }
    case EPERM:
        return "permission denied: capturing needs a privileged user (root, the user who "
               "started the host, or one of its \"privileged\" statement): the frames are other "
               "users' data";
    case EBUSY:
        return "the machine runs as many captures as it allows; end one first";
    default: {
        /* lwctl_why says "capture NIC: " first, as fail does. */
        std::string why = lwctl_why("capture", nic, error);
        return why.substr(why.find(": ") + 2);
    }
    }
}

} // namespace

CLI::App *lwctl_capture_verb(CLI::App &app, lwctl_capture_args *a)
{
    CLI::App *sub = app.add_subcommand("capture");
    sub->add_option("nic", a->nic)->required();
    sub->add_option("-w", a->file);
    sub->add_option("-c", a->count)->check(CLI::PositiveNumber);
    return sub;
}

int lwctl_capture(const lwctl_capture_args &a)
{
    lwp_writer w;
    w.put_str(a.nic);
    w.put_u64(a.count);
    lw_reply rep;
    if (lw_call(LWP_CTL_CAPTURE, w.w_buf.data(), w.w_buf.size(), &rep) != 0)
        lwctl_no_host();
    if (rep.rp_result == -1)
        fail(a.nic, refusal(a.nic, (int)rep.rp_error));
    int32_t id = rep.rp_result;

    FILE *out = open_output(a);
    pcap_t *pd = pcap_open_dead(DLT_EN10MB, SNAPLEN);
    pcap_dumper_t *dump = pd != nullptr ? pcap_dump_fopen(pd, out) : nullptr;
    if (dump == nullptr)
        fail(a.nic, std::string("cannot write pcap: ") + (pd != nullptr ? pcap_geterr(pd) : ""));
    catch_stops();
    /* The host captures from now on: say so, as a reader may wait for it. */
    fprintf(stderr, "lwctl: capture %s: capturing to %s\n", a.nic.c_str(),
            a.file.empty() || a.file == "-" ? "standard output" : a.file.c_str());
    int werr = 0; /* why a write failed: EPIPE when the reader of a pipe went */
    auto flush = [&] {
        if (werr == 0 && pcap_dump_flush(dump) != 0)
            werr = errno != 0 ? errno : EIO;
        return werr != 0;
    };
    bool lost_reader = flush();

    uint64_t frames = 0, dropped = 0;
    std::string why_end;
    int status = 0;
    lwp_writer rw;
    rw.put_i32(id);
    while (!lost_reader && Stop_signal == 0 && (a.count == 0 || frames < a.count)) {
        if (lw_call(LWP_CTL_CAPTURE_READ, rw.w_buf.data(), rw.w_buf.size(), &rep) != 0) {
            why_end = "the host went away";
            status = 1;
            break;
        }
        if (rep.rp_result == -1) {
            if (rep.rp_error == ECANCELED)
                why_end = "the host stopped";
            else if (rep.rp_error != EINTR) {
                why_end = strerror((int)rep.rp_error);
                status = 1;
            }
            break;
        }
        lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
        uint32_t flags = r.get_u32();
        dropped = r.get_u64();
        uint32_t n = r.get_u32();
        for (uint32_t i = 0; i < n && !r.r_bad && (a.count == 0 || frames < a.count); i++) {
            pcap_pkthdr h{};
            h.ts.tv_sec = (time_t)r.get_i64();
            h.ts.tv_usec = (suseconds_t)r.get_i32();
            r.get_i32(); /* the direction: plain pcap has no place for it */
            uint32_t whole = r.get_u32();
            size_t len;
            bool present;
            const uint8_t *frame = r.get_bytes(&len, &present, SNAPLEN);
            if (r.r_bad || !present)
                break;
            h.caplen = (bpf_u_int32)len;
            h.len = whole > len ? whole : (bpf_u_int32)len;
            pcap_dump(reinterpret_cast<u_char *>(dump), &h, frame);
            frames++;
        }
        if (r.r_bad) {
            why_end = "a reply this tool cannot read";
            status = 1;
            break;
        }
        lost_reader = flush();
        if (flags & LWP_CAPTURE_ENDED)
            break;
    }
    flush();
    pcap_dump_close(dump);
    pcap_close(pd);
    /* A reader of the pipe that has gone wanted no more: not a failure. */
    if (werr != 0 && werr != EPIPE) {
        why_end = (a.file.empty() || a.file == "-" ? std::string("standard output") : a.file) +
                  ": " + strerror(werr);
        status = 1;
    }
    fprintf(stderr, "lwctl: capture %s: %" PRIu64 " frames, %" PRIu64 " dropped%s%s\n",
            a.nic.c_str(), frames, dropped, why_end.empty() ? "" : "; ", why_end.c_str());
    return status;
}
