/*
 * What every benchmark writes beside its figures: the machine's load when it
 * started (other work moves every figure), and its plot, to $LW_BENCH_SVG or
 * next to the binary.
 */
#ifndef LW_BENCH_BENCHOUT_H
#define LW_BENCH_BENCHOUT_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

/* The one-minute load average, 0 when it cannot be read. */
inline double bench_load_average()
{
    double load = 0;
    FILE *la = fopen("/proc/loadavg", "r");
    if (la != nullptr) {
        if (fscanf(la, "%lf", &load) != 1)
            load = 0;
        fclose(la);
    }
    return load;
}

/* Writes an SVG plot to $LW_BENCH_SVG, or as name next to this binary, and says where. */
inline void bench_write_svg(const char *name, const std::string &svg)
{
    std::string path;
    if (getenv("LW_BENCH_SVG") != nullptr) {
        path = getenv("LW_BENCH_SVG");
    } else {
        char exe[4096];
        ssize_t k = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        exe[k > 0 ? k : 0] = '\0';
        path = std::string(exe).substr(0, std::string(exe).rfind('/') + 1) + name;
    }
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return;
    fputs(svg.c_str(), f);
    fclose(f);
    printf("\nplot: %s\n", path.c_str());
}

#endif
