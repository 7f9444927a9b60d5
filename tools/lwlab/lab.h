/*
 * lwlab: a topology of many emulated hosts from one YAML file (docs/labs.md).
 *
 *   labfile.cc   the lab file: every host, NIC, cable and aggregation, checked
 *                as it is read, each mistake with its line
 *   labproc.cc   the programs lwlab runs (lwhost, aggcfg, ifconfig, lwctl, ip)
 *                and the hosts' pid files
 *   labup.cc     up and down: namespaces, VXLAN devices, hosts, aggregations,
 *                addresses; the record of what up made, for down
 *   labstatus.cc what runs, as text or JSON
 */
#ifndef LW_LAB_H
#define LW_LAB_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

/* One NIC of a host: "znd0" is driver znd, instance 0. */
struct lab_nic {
    std::string n_name, n_driver;
    int n_instance = 0;
    std::vector<std::pair<std::string, std::string>> n_opts; /* key=value, in file order */
    std::string n_backend = "none";                          /* set by the cable it is on */
    int n_line = 0;
};

/* A Linux VXLAN device that carries one cable to another machine. */
struct lab_vxlan {
    std::string v_name; /* the Linux interface */
    uint32_t v_vni = 0;
    std::string v_remote, v_dev, v_local;
    int v_dstport = 4789;
    int v_line = 0;
};

enum lab_cable_kind {
    LAB_SOCKET,    /* between NICs of two hosts of the lab */
    LAB_IN_HOST,   /* between two NICs of one host */
    LAB_INTERFACE, /* a NIC on an existing Linux interface (afpacket) */
    LAB_VXLAN,     /* a NIC on a VXLAN device the lab makes */
};

struct lab_end {
    size_t e_host = 0, e_nic = 0; /* indices into lab::l_hosts and its h_nics */
};

struct lab_cable {
    lab_cable_kind c_kind = LAB_SOCKET;
    lab_end c_a, c_b;        /* c_b only for LAB_SOCKET and LAB_IN_HOST */
    std::string c_interface; /* LAB_INTERFACE, LAB_VXLAN: the Linux interface */
    size_t c_vxlan = 0;      /* LAB_VXLAN: index into lab::l_vxlans */
    int c_line = 0;
};

/* An aggregation line: aggcfg's words, or an aggcfg -run file. */
struct lab_aggr {
    std::vector<std::string> a_words;
    int a_line = 0;
};

/* An interface plumbed on the machine: its TAP device, maybe with an address. */
struct lab_ip {
    std::string i_ifname, i_address;
    int i_line = 0;
};

struct lab_host {
    std::string h_name;
    bool h_virtual = false;
    std::vector<lab_nic> h_nics;
    std::vector<std::string> h_config; /* more lwhost statements */
    std::vector<lab_aggr> h_aggr;
    std::string h_tap_prefix, h_tap_netns;
    std::vector<lab_ip> h_ip;
    int h_line = 0;
};

struct lab_netns {
    std::string ns_name;
    int ns_line = 0;
};

struct lab {
    std::string l_file; /* as given */
    std::string l_name, l_dir;
    std::vector<lab_netns> l_namespaces; /* made by up, removed by down */
    std::vector<lab_host> l_hosts;
    std::vector<lab_cable> l_cables;
    std::vector<lab_vxlan> l_vxlans;
};

/* Reads and checks a lab file; false with *err = "FILE:LINE: what is wrong". */
bool lab_load(const std::string &path, lab *l, std::string *err);
/* The lwhost configuration of a host of the lab. */
std::string lab_host_conf(const lab &l, const lab_host &h);
std::string lab_host_socket(const lab &l, const lab_host &h);

/* A program run to its end: exit status (128 + signal), output and error together. */
struct lab_result {
    int r_status = -1;
    std::string r_out;
};
/* Runs argv[0] (a path, or a name looked up on PATH) with extra environment entries. */
lab_result lab_run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
/* The programs lwlab runs: "lwhost", "lwctl", "aggcfg", "ifconfig"; empty when not found. */
std::string lab_program(const std::string &name);
/* Whether pid is a live lwhost serving conf (the pid may have been taken since). */
bool lab_host_alive(pid_t pid, const std::string &conf);
/* The pid its file records, or -1. */
pid_t lab_read_pid(const std::string &path);
/* Whether this network namespace has a Linux interface of that name. */
bool lab_link_exists(const std::string &name);
/* Runs fn(i) for i in [0, n) on up to width threads at once. */
void lab_parallel(size_t n, size_t width, const std::function<void(size_t)> &fn);

struct lab_opts {
    bool o_json = false;
};
int lab_up(const lab &l, const lab_opts &o);
int lab_down(const lab &l, const lab_opts &o);
int lab_status(const lab &l, const lab_opts &o);

/* The record of what up made, kept in the lab directory (lab.json). */
nlohmann::ordered_json lab_record_read(const lab &l);
bool lab_record_write(const lab &l, const nlohmann::ordered_json &rec, std::string *err);

#endif /* LW_LAB_H */
