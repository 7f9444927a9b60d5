/*
 * The in-process transport: a machine booted in the test's process, reached
 * through the host's dispatcher without a socket.
 */
#include "host.h"
#include "lwinproc.h"

#include <errno.h>
#include <unistd.h>

// Boots a machine in the calling process and routes requests to the dispatcher by a plain function
// call, on behalf of one current process that start creates and stop destroys.
int lw_ifconfig_main(int argc, char **argv);

namespace
{

lwh_proc *Proc;

int inproc_call(void *, uint32_t op, const uint8_t *req, size_t len, lw_reply *rep)
{
    if (Proc == nullptr)
        return EHOSTDOWN;
    lwh_dispatch(Proc, op, req, len, rep);
    return 0;
}

} // namespace

int lw_inproc_start(const std::string &config, std::string *err)
{
    lwh_conf hc;
    hc.c_console = "none";
    int error = lwh_conf_parse(config, "config", &hc, err);
    if (error != 0)
        return error;
    error = lwh_machine_start(&hc, false, err);
    if (error != 0)
        return error;
    Proc = lwh_proc_create(geteuid(), getegid(), getpid());
    lw_set_transport(inproc_call, nullptr);
    lw_register_program("/sbin/ifconfig", lw_ifconfig_main);
    return 0;
}

void lw_inproc_new_process(void)
{
    if (Proc == nullptr)
        return;
    // Destroying the old process closes its descriptors, so the new one starts with none.
    lwh_proc_destroy(Proc);
    Proc = lwh_proc_create(geteuid(), getegid(), getpid());
}

int lw_inproc_stop(void)
{
    lw_register_program("/sbin/ifconfig", nullptr);
    // The transport goes before the process it uses, and the process before the machine, since
    // closing its descriptors needs the kernel running.
    lw_set_transport(nullptr, nullptr);
    if (Proc != nullptr)
        lwh_proc_destroy(Proc);
    Proc = nullptr;
    return lwh_machine_stop();
}
