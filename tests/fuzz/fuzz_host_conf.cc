/*
 * The host's configuration text: parsed as lwhost parses its file, and a
 * machine booted from whatever parses, then halted, which must find nothing
 * left over.  A text that does not parse must say where and why.
 *
 * Only wires inside the process are booted: a configuration that names a
 * backend reaching outside it (a socket, a Linux interface) is parsed, not
 * booted, nor one that makes Linux TAP devices; nothing is written to a
 * console log.
 */
#include "fuzz_machine.h"

#include <lw/kernel.h>

#include <stdio.h>
#include <string.h>

namespace
{

bool stays_inside(const lwh_conf &hc)
{
    if (!hc.c_tap_prefix.empty())
        return false; /* Linux TAP devices for plumbed interfaces */
    for (const lwnic_conf_t &nc : hc.c_nics) {
        if (strcmp(nc.nc_backend, "none") != 0 && strncmp(nc.nc_backend, "cable:", 6) != 0 &&
            nc.nc_backend[0] != '\0')
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    lwh_conf hc;
    std::string err;
    if (lwh_conf_parse(text, "fuzz", &hc, &err) != 0) {
        /* "<origin>:<line>: <what is wrong>" */
        if (err.rfind("fuzz:", 0) != 0 || err.size() <= 6)
            abort();
        return 0;
    }
    if (!stays_inside(hc) || hc.c_nics.size() > 64)
        return 0;
    hc.c_console = "none";
    hc.c_echo = false;
    if (lwh_machine_start(&hc, false, &err) != 0)
        return 0; /* refused whole: the start undoes itself */
    lw_set_stuck_hook([](const char *, void *) {}, nullptr);
    fz_release_all();
    fz_halt();
    return 0;
}
