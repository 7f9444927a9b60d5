/*
 * lwlab: runs a lab of emulated hosts described by one YAML file.
 *
 *   lwlab [--json] up|down|status FILE
 *
 * See docs/labs.md and lwlab(1).
 */
#include "lab.h"

#include <signal.h>
#include <stdio.h>

#include <CLI/CLI.hpp>

namespace
{

const char Usage[] = "usage: lwlab [--json] up|down|status FILE\n"
                     "  up      start what the lab file describes and is not running\n"
                     "  down    stop the lab's hosts and remove all it made\n"
                     "  status  each host (running, dead or down) and its LACP\n"
                     "  --json  the report as JSON\n";

[[noreturn]] void usage(const std::string &why)
{
    if (!why.empty())
        fprintf(stderr, "lwlab: %s\n", why.c_str());
    fputs(Usage, stderr);
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    lab_opts o;
    std::string verb, file;
    CLI::App app{"lwlab"};
    app.add_flag("--json", o.o_json);
    app.add_option("verb", verb);
    app.add_option("file", file);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        fputs(Usage, stdout);
        return 0;
    } catch (const CLI::ParseError &e) {
        usage(e.what());
    }
    if (verb.empty())
        usage("");
    if (verb != "up" && verb != "down" && verb != "status")
        usage("unknown verb \"" + verb + "\" (up, down or status)");
    if (file.empty())
        usage(verb + " needs a lab file");
    /* A host's end, or a command's, must not end lwlab half way. */
    signal(SIGPIPE, SIG_IGN);
    lab l;
    std::string err;
    if (!lab_load(file, &l, &err)) {
        fprintf(stderr, "lwlab: %s\n", err.c_str());
        return 1;
    }
    if (verb == "up")
        return lab_up(l, o);
    if (verb == "down")
        return lab_down(l, o);
    return lab_status(l, o);
}
