/*
 * The in-process test harness (harness.h).
 */
#include "harness.h"

#include <algorithm>
#include <cstring>

#include <lw/kernel.h>

#include "tdrv.h"
#include "tmux.h"

namespace lwt
{
namespace
{

// Wraps the simulated kernel for one test at a time and checks that the test leaves nothing
// behind. boot starts the kernel and clears the state below; load and Stream::open then note what
// they created, and finish undoes it in reverse before it looks for leftovers and halts. The
// Stream and AsyncIoctl methods turn C++ arguments into stream-head calls and copy the results
// out. The lists are shared by all of them, so one kernel and one test can be active at a time.
std::vector<std::string> Loaded;
// Borrowed pointers: a Stream adds itself in open and is taken out by release, which close also
// uses, so no entry outlives its object while the kernel is up.
std::vector<Stream *> Open;
int Stuck = 0;
int Stuck_expected = 0;

void on_stuck(const char *msg, void *)
{
    // Expected reports are counted as well, so stuck_count includes them.
    Stuck++;
    if (Stuck_expected > 0) {
        Stuck_expected--;
        return;
    }
    ADD_FAILURE() << "kernel: " << msg;
}

} // namespace

cred_t *root_cred()
{
    return lw_cred(0, 0, B_TRUE);
}

cred_t *user_cred(uid_t uid)
{
    return lw_cred(uid, 10, B_FALSE);
}

void boot()
{
    ASSERT_EQ(0, lw_boot(nullptr));
    lw_set_stuck_hook(on_stuck, nullptr);
    Loaded.clear();
    Open.clear();
    Stuck = 0;
    Stuck_expected = 0;
    tdrv::reset();
    tmux::reset();
}

void finish()
{
    // Makes a second call, or one without a running kernel, harmless.
    if (!lw_booted())
        return;
    // Works on a copy because close erases the stream from Open, which would invalidate the
    // iterators of the loop.
    std::vector<Stream *> open = Open;
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        (*it)->close();
    // Work queued by the closes has to run before the modules that serve it are unloaded.
    lw_run();
    for (auto it = Loaded.rbegin(); it != Loaded.rend(); ++it) {
        int r = lw_modunload(it->c_str());
        EXPECT_EQ(0, r) << "module " << *it << " did not unload cleanly";
    }
    Loaded.clear();
    // The leak checks come after the unloads, since a module may hold memory until then, and
    // before lw_halt ends the kernel they ask.
    EXPECT_EQ(0u, lw_mblk_outstanding()) << "message blocks left when the test ended";
    EXPECT_EQ(0u, lw_kmem_outstanding(nullptr)) << "kernel memory left when the test ended";
    EXPECT_EQ(0, lw_pending_callouts(nullptr)) << "callouts left when the test ended";
    lw_halt();
    tdrv::reset();
    tmux::reset();
}

int load(const struct lw_module *mod)
{
    int r = lw_modload(mod);
    // A module that was refused is not noted, so finish does not try to unload it.
    if (r == 0)
        Loaded.push_back(mod->name);
    return r;
}

int load_attach(const struct lw_module *mod, int instance)
{
    int r = load(mod);
    if (r != 0)
        return r;
    // If the attach fails the module stays loaded and noted, and finish still unloads it.
    return lw_attach(mod->name, instance);
}

int unload(const char *name)
{
    // The name is forgotten whatever lw_modunload returns, so finish does not try again after a
    // refusal.
    auto it = std::find(Loaded.begin(), Loaded.end(), name);
    if (it != Loaded.end())
        Loaded.erase(it);
    return lw_modunload(name);
}

int run()
{
    return lw_run();
}

void advance(clock_t ticks)
{
    EXPECT_EQ(0, lw_advance(ticks));
}

std::string console()
{
    // The first call only asks for the length; the extra byte is room for the terminator, cut off
    // again by resize.
    size_t n = lw_console_read(nullptr, 0);
    std::string s(n + 1, '\0');
    lw_console_read(s.data(), s.size());
    s.resize(n);
    return s;
}

void console_clear()
{
    lw_console_clear();
}

int console_count(const std::string &text)
{
    std::string c = console();
    int n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (size_t pos = c.find(text); pos != std::string::npos; pos = c.find(text, pos + 1))
        n++;
    return n;
}

void fail_kmem(int n)
{
    lw_kmem_fail_next(n);
}

void fail_allocb(int n)
{
    lw_allocb_fail_next(n);
}

int stuck_count()
{
    return Stuck;
}

void expect_stuck(int n)
{
    Stuck_expected += n;
}

uint32_t Msg::prim() const
{
    if (ctl.size() < 4)
        return ~0u;
    uint32_t p;
    std::memcpy(&p, ctl.data(), 4);
    return p;
}

Stream::~Stream()
{
    // After lw_halt the handle belongs to a kernel that is gone, so it is not closed then.
    if (sh_ != nullptr && lw_booted())
        close();
}

int Stream::open(const char *path, cred_t *cr)
{
    if (sh_ != nullptr)
        return EBUSY;
    int r = lw_sh_open(path, LW_FREAD | LW_FWRITE, cr, &sh_);
    if (r != 0) {
        sh_ = nullptr;
        return r;
    }
    cr_ = cr;
    Open.push_back(this);
    return 0;
}

int Stream::close()
{
    if (sh_ == nullptr)
        return EBADF;
    // release moves the handle to sh_save_ first, so the object counts as closed whatever
    // lw_sh_close returns, and a second close gives EBADF.
    release();
    lw_sh_t *sh = sh_save_;
    sh_save_ = nullptr;
    return lw_sh_close(sh);
}

void Stream::release()
{
    auto it = std::find(Open.begin(), Open.end(), this);
    if (it != Open.end())
        Open.erase(it);
    sh_save_ = sh_;
    sh_ = nullptr;
}

minor_t Stream::minor() const
{
    return getminor(lw_sh_dev(sh_));
}

int Stream::ioctl(int cmd, void *buf, int len, int bufsize, int *rlen, int timout, cred_t *cr,
                  int *rval)
{
    struct strioctl sio;
    sio.ic_cmd = cmd;
    sio.ic_timout = timout;
    // ic_len carries the bytes sent on the way in and the bytes returned on the way out, which is
    // why rlen is read from it after success.
    sio.ic_len = len;
    sio.ic_dp = static_cast<char *>(buf);
    int r =
        lw_sh_strioctl(sh_, &sio, bufsize < 0 ? 0 : (size_t)bufsize, cr ? cr : cr_, nullptr, rval);
    if (rlen != nullptr)
        *rlen = r == 0 ? sio.ic_len : 0;
    return r;
}

int Stream::plink(Stream &lower, int *muxid, cred_t *cr)
{
    return lw_sh_link(sh_, lower.sh_, 1, cr ? cr : cr_, nullptr, muxid);
}

int Stream::link(Stream &lower, int *muxid, cred_t *cr)
{
    return lw_sh_link(sh_, lower.sh_, 0, cr ? cr : cr_, nullptr, muxid);
}

int Stream::punlink(int muxid, cred_t *cr)
{
    return lw_sh_unlink(sh_, muxid, 1, cr ? cr : cr_, nullptr);
}

int Stream::unlink(int muxid, cred_t *cr)
{
    return lw_sh_unlink(sh_, muxid, 0, cr ? cr : cr_, nullptr);
}

int Stream::putmsg(const void *ctl, int ctllen, const void *data, int datalen, int flags,
                   bool nonblock)
{
    struct strbuf c = {0, ctllen, const_cast<char *>(static_cast<const char *>(ctl))};
    struct strbuf d = {0, datalen, const_cast<char *>(static_cast<const char *>(data))};
    // Length 0 sends an empty part, while a negative length passes no part at all.
    return lw_sh_putmsg(sh_, ctllen >= 0 ? &c : nullptr, datalen >= 0 ? &d : nullptr, flags,
                        nonblock, nullptr);
}

Msg Stream::getmsg(int flags, int ctlmax, int datamax, bool nonblock)
{
    Msg m;
    // At least one byte is allocated so that data() is a real pointer even for a maximum of 0 or
    // -1; the strbuf still carries the caller's limit.
    std::vector<uint8_t> cbuf(ctlmax > 0 ? ctlmax : 1), dbuf(datamax > 0 ? datamax : 1);
    struct strbuf c = {ctlmax, 0, reinterpret_cast<char *>(cbuf.data())};
    struct strbuf d = {datamax, 0, reinterpret_cast<char *>(dbuf.data())};
    int fl = flags;
    m.rc = lw_sh_getmsg(sh_, &c, &d, &fl, &m.more, nonblock, -1, nullptr);
    if (m.rc != 0)
        return m;
    m.flags = fl;
    // A length of -1 means the part was absent and 0 that it was there but empty, so the flags
    // tell apart what the vectors cannot.
    m.has_ctl = c.len >= 0;
    m.has_data = d.len >= 0;
    if (c.len > 0)
        m.ctl.assign(cbuf.begin(), cbuf.begin() + c.len);
    if (d.len > 0)
        m.data.assign(dbuf.begin(), dbuf.begin() + d.len);
    return m;
}

bool Stream::readable() const
{
    return sh_ != nullptr && lw_sh_readable(sh_);
}

AsyncIoctl::AsyncIoctl(Stream &s, int cmd, const void *data, int len, int timout, cred_t *cr)
{
    ioc_ = lw_sh_strioctl_start(s.sh(), cmd, timout, data, len, cr ? cr : s.cred());
}

AsyncIoctl::~AsyncIoctl()
{
    if (lw_booted())
        lw_ioc_free(ioc_);
}

bool AsyncIoctl::done() const
{
    return lw_ioc_done(ioc_);
}

int AsyncIoctl::result(std::vector<uint8_t> *out, int *rval)
{
    std::vector<uint8_t> buf(65536);
    // Starts at 0 so that *out ends up empty if no length is stored, as for a request still under
    // way.
    int len = 0;
    int r = lw_ioc_result(ioc_, buf.data(), buf.size(), &len, rval);
    if (out != nullptr)
        out->assign(buf.begin(), buf.begin() + len);
    return r;
}

} // namespace lwt
