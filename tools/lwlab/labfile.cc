/*
 * The lab file, read with yaml-cpp and checked as it is read: every mistake
 * is one line, "FILE:LINE: what is wrong (what is allowed)".  A NIC's options
 * go through lwhost's own configuration parser, so a lab knows the keys and
 * values a host knows, and refuses the rest with the host's words.
 */
#include "host.h"
#include "lab.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

namespace
{

/* A mistake at a line; lab_load turns it into its message. */
struct bad {
    // Counted from 1, as editors count. Whoever throws a bad has already added 1 to yaml-cpp's
    // mark, which counts from 0.
    int line;
    // The text after "FILE:LINE: ". lab_load puts the file and line in front, so a message carries
    // neither.
    std::string what;
};

// Ends the whole load at the first mistake: the throw unwinds through the reader to lab_load. It
// does not return, so the code after a call may rely on the condition just checked.
[[noreturn]] void refuse(const YAML::Node &n, const std::string &what)
{
    throw bad{n.Mark().line + 1, what};
}

// Words for a message's "not ..." part. A scalar is quoted as written in the file, so a reader
// sees the very value that was refused.
std::string kind_of(const YAML::Node &n)
{
    switch (n.Type()) {
    case YAML::NodeType::Map:
        return "a map";
    case YAML::NodeType::Sequence:
        return "a list";
    case YAML::NodeType::Null:
        return "empty";
    default:
        return "\"" + n.Scalar() + "\"";
    }
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &w : v)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

/* The entries of a map, keys checked against the allowed ones and never given twice. */
std::vector<std::pair<YAML::Node, YAML::Node>>
entries(const YAML::Node &map, const std::vector<std::string> &allowed, const std::string &what)
{
    // A vector and not a map, so the pairs stay in the order in which yaml-cpp iterates them.
    // Options, hosts and NICs keep that order down to the written configuration.
    std::vector<std::pair<YAML::Node, YAML::Node>> v;
    std::map<std::string, int> seen;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (!it->first.IsScalar())
            refuse(it->first, "the keys of " + what + " are names, not " + kind_of(it->first));
        std::string k = it->first.Scalar();
        // An empty allowed list lets any key through. It is used where the keys are names the user
        // picks (hosts, NICs, interfaces) and the caller checks them itself.
        if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), k) == allowed.end())
            refuse(it->first,
                   "unknown key \"" + k + "\" of " + what + " (allowed: " + joined(allowed) + ")");
        auto [at, fresh] = seen.emplace(k, it->first.Mark().line + 1);
        if (!fresh)
            refuse(it->first, k + " given twice in " + what + " (also at line " +
                                  std::to_string(at->second) + ")");
        v.emplace_back(it->first, it->second);
    }
    return v;
}

// shape completes the sentence "what is shape, not ...", so it is worded as a noun phrase such as
// "a map of ...".
void need_map(const YAML::Node &n, const std::string &what, const std::string &shape)
{
    if (!n.IsMap())
        refuse(n, what + " is " + shape + ", not " + kind_of(n));
}

// An empty value is Null to yaml-cpp, not a scalar, so "dir:" with nothing after it is refused
// here as "empty". A quoted "" is a scalar and gets through; callers that mind check for it.
std::string scalar(const YAML::Node &n, const std::string &what, const std::string &shape)
{
    if (!n.IsScalar())
        refuse(n, what + " is " + shape + ", not " + kind_of(n));
    return n.Scalar();
}

/* Letters, digits, "-", "_" (and "." where dots are allowed); 1 to max characters. */
bool name_ok(const std::string &s, size_t max, bool dots)
{
    // Emptiness is tested first because the loop below would accept an empty string.
    if (s.empty() || s.size() > max)
        return false;
    for (char c : s) {
        // isalnum is defined only for unsigned char values and EOF. Without the cast, a byte of a
        // UTF-8 letter could reach it as a negative number.
        if (!isalnum((unsigned char)c) && c != '-' && c != '_' && !(dots && c == '.'))
            return false;
    }
    return true;
}

long long number(const YAML::Node &n, const std::string &what, long long min, long long max)
{
    std::string s = scalar(n, what, "a number");
    char *end;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // value would make a good number look bad.
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    // Each test catches something else: "" parses as 0 with nothing left over, "12x" leaves end at
    // the x, and a value too large for long long sets errno. In base 10 "0x10" stops at the x, so
    // it is refused too.
    if (s.empty() || *end != '\0' || errno != 0 || v < min || v > max)
        refuse(n, what + " is a number from " + std::to_string(min) + " to " + std::to_string(max) +
                      ", not \"" + s + "\"");
    return v;
}

// Splits at whitespace, and runs of it count as one: "-setup  1 lacp=a" gives three words. There
// is no quoting, so a word cannot contain a space.
std::vector<std::string> words_of(const std::string &s)
{
    std::vector<std::string> w;
    std::istringstream in(s);
    std::string x;
    while (in >> x)
        w.push_back(x);
    return w;
}

/* What lwhost's parser says of one statement, or "". */
std::string conf_refusal(const std::string &statement, lwh_conf *hc)
{
    std::string err;
    if (lwh_conf_parse(statement + "\n", "", hc, &err) == 0)
        return "";
    /* The parser names the origin and the line: here "" and 1. */
    const std::string at = ":1: ";
    return err.compare(0, at.size(), at) == 0 ? err.substr(at.size()) : err;
}

// The branches in top() end in a plain else that takes whatever is left, here cables. A key added
// to this list needs its own branch before that else, or its value is read as the cables. host()
// does the same with config, and tap() with netns.
const std::vector<std::string> Top_keys = {"name", "dir", "namespaces", "hosts", "cables"};
const std::vector<std::string> Host_keys = {"clock", "nics", "aggregations", "tap", "ip", "config"};
const std::vector<std::string> Tap_keys = {"prefix", "netns"};
// These serve both kinds of map cable. The keys that only a vxlan cable may have are listed again
// in cable(), which refuses them beside interface; a new one belongs in both places.
const std::vector<std::string> Cable_keys = {"end", "interface", "vxlan",   "remote",
                                             "dev", "local",     "dstport", "name"};
/* The statements a lab writes itself. */
const std::vector<std::string> Lab_statements = {"name", "socket",     "console", "nic",
                                                 "tap",  "aggcfg-run", "clock"};

// Walks the YAML tree once and fills the lab as it goes, throwing bad at the first mistake. It
// appends to the lab's vectors and clears nothing, so it expects a fresh lab with only l_file set.
class reader
{
  public:
    explicit reader(lab *l) : l_(l) {}

    // Hosts and cables are only noted in the loop and read after it, hosts first: a cable's end is
    // looked up among the hosts, and the file may list cables before them. paths() comes last
    // because it needs the name, the directory, the hosts and the cables.
    void top(const YAML::Node &root)
    {
        if (root.IsNull())
            refuse(root, "the file is empty (a lab has hosts, and maybe cables)");
        need_map(root, "a lab", "a map of name, dir, namespaces, hosts and cables");
        YAML::Node hosts, cables;
        bool have_hosts = false;
        for (auto &[k, v] : entries(root, Top_keys, "the lab")) {
            std::string key = k.Scalar();
            if (key == "name") {
                l_->l_name = scalar(v, "name", "a word");
                if (!name_ok(l_->l_name, 64, true))
                    refuse(v, "name is 1 to 64 letters, digits, - _ ., not \"" + l_->l_name + "\"");
            } else if (key == "dir") {
                l_->l_dir = scalar(v, "dir", "a directory");
                // Kept for paths(), which can judge the directory's length only once the hosts and
                // cables are known.
                dir_line_ = v.Mark().line + 1;
            } else if (key == "namespaces") {
                namespaces(v);
            } else if (key == "hosts") {
                hosts = v;
                // A flag, because a hosts key with nothing after it and a missing one both leave a
                // null node. The flag gives each its own message.
                have_hosts = true;
            } else {
                cables = v;
            }
        }
        if (!have_hosts)
            refuse(root, "the lab has no hosts (hosts: a map of host names to their NICs)");
        need_map(hosts, "hosts", "a map of host names to hosts");
        for (auto &[k, v] : entries(hosts, {}, "hosts"))
            host(k, v);
        // Catches "hosts: {}", which is a map and so passes need_map.
        if (l_->l_hosts.empty())
            refuse(hosts, "the lab has no hosts (hosts: a map of host names to their NICs)");
        if (cables) {
            // An empty "cables:" is allowed and the loop then has nothing to do. A lab without
            // cables leaves its NICs on the backend "none".
            if (!cables.IsSequence() && !cables.IsNull())
                refuse(cables, "cables is a list, not " + kind_of(cables));
            for (const YAML::Node &c : cables)
                cable(c);
        }
        paths();
    }

  private:
    // Borrowed from lab_load and filled in place. After a mistake it holds whatever was read up to
    // then.
    lab *l_;
    // 0 when the file gives no dir; real lines start at 1.
    int dir_line_ = 0;
    // Keyed by the indices that lab_end holds, host first and then NIC, so equal NIC names on two
    // hosts stay apart.
    std::map<std::pair<size_t, size_t>, int> cabled_; /* NIC -> line of its cable */

    void namespaces(const YAML::Node &v)
    {
        if (!v.IsSequence())
            refuse(v, "namespaces is a list of names, not " + kind_of(v));
        for (const YAML::Node &n : v) {
            std::string s = scalar(n, "a namespace", "a name");
            // name_ok with dots would let "." and ".." through, and as file names those mean
            // directories, so they are refused by themselves.
            if (!name_ok(s, 64, true) || s == "." || s == "..")
                refuse(n, "a namespace is 1 to 64 letters, digits, - _ ., not \"" + s + "\"");
            for (const lab_netns &o : l_->l_namespaces) {
                if (o.ns_name == s)
                    refuse(n, "namespace " + s + " given twice (also at line " +
                                  std::to_string(o.ns_line) + ")");
            }
            l_->l_namespaces.push_back({s, n.Mark().line + 1});
        }
    }

    void host(const YAML::Node &k, const YAML::Node &v)
    {
        lab_host h;
        h.h_name = k.Scalar();
        h.h_line = k.Mark().line + 1;
        // No dots in a host's name: it is joined to a NIC's name or to "sock" with a dot to form
        // file names in the lab directory, and this keeps the first dot the separator.
        if (!name_ok(h.h_name, 32, false))
            refuse(k, "a host's name is 1 to 32 letters, digits, - _, not \"" + h.h_name + "\"");
        const std::string what = "host " + h.h_name;
        need_map(v, what, "a map of " + joined(Host_keys));
        // Shared by the tap and config statements of this host, so the parser is handed the same
        // lwh_conf for each. It serves the checks only; the text that lwhost gets is written
        // afresh by lab_host_conf.
        lwh_conf hc;
        bool have_nics = false;
        for (auto &[hk, hv] : entries(v, Host_keys, what)) {
            std::string key = hk.Scalar();
            if (key == "clock") {
                std::string c = scalar(hv, "clock", "real or virtual");
                if (c != "real" && c != "virtual")
                    refuse(hv, "clock is real or virtual, not \"" + c + "\"");
                h.h_virtual = c == "virtual";
            } else if (key == "nics") {
                nics(hv, &h);
                have_nics = true;
            } else if (key == "aggregations") {
                aggregations(hv, &h);
            } else if (key == "tap") {
                tap(hv, &h, &hc);
            } else if (key == "ip") {
                ip(hv, &h);
            } else {
                config(hv, &h, &hc);
            }
        }
        if (!have_nics)
            refuse(k, what + " has no nics (nics: a map of NIC names such as znd0 to options)");
        // Checked after the loop because ip may stand before tap in the file. The nodes are gone
        // by now, so bad is thrown with the line saved in lab_ip. An interface without an address
        // needs no tap here.
        for (const lab_ip &i : h.h_ip) {
            if (!i.i_address.empty() && h.h_tap_prefix.empty())
                throw bad{i.i_line, "an address is given to the interface's TAP device: host " +
                                        h.h_name + " needs tap"};
        }
        l_->l_hosts.push_back(h);
    }

    void nics(const YAML::Node &v, lab_host *h)
    {
        const std::string what = "the nics of host " + h->h_name;
        need_map(v, what, "a map of NIC names such as znd0 to their options");
        lwh_conf hc;
        for (auto &[k, opts] : entries(v, {}, what)) {
            lab_nic n;
            n.n_name = k.Scalar();
            n.n_line = k.Mark().line + 1;
            // The first digit splits the name: znd12 gives driver "znd" and instance "12". With no
            // digit d is npos and the driver is the whole name, which is why npos is tested below
            // before the instance is cut out.
            size_t d = n.n_name.find_first_of("0123456789");
            n.n_driver = n.n_name.substr(0, d);
            const lwh_module *m = lwh_module_entry(n.n_driver.c_str());
            // A module without m_nic_options is not a NIC driver. nic_drivers() lists by the same
            // test, so the message offers just the names that pass here.
            if (d == std::string::npos || d == 0 || m == nullptr || m->m_nic_options == nullptr)
                refuse(k, "a NIC is named by its driver and instance, such as znd0 (drivers: " +
                              nic_drivers() + "), not \"" + n.n_name + "\"");
            std::string inst = n.n_name.substr(d);
            // One spelling for each instance: znd01 is refused, or it would name the same NIC as
            // znd1 and slip past the duplicate check on keys. The limit of 5 digits keeps atoi
            // within int, at most 99999, before the comparison with 65535.
            if (inst.size() > 5 || inst.find_first_not_of("0123456789") != std::string::npos ||
                (inst.size() > 1 && inst[0] == '0') || atoi(inst.c_str()) > 65535)
                refuse(k, "a NIC's instance is 0 to 65535, as in znd0, not \"" + n.n_name + "\"");
            n.n_instance = atoi(inst.c_str());
            const std::string base = "nic " + n.n_driver + " " + inst;
            if (!opts.IsNull()) {
                need_map(opts, "NIC " + n.n_name, "a map of its options (mac, speed, mtu ...)");
                for (auto &[ok, ov] : entries(opts, {}, "NIC " + n.n_name)) {
                    std::string key = ok.Scalar();
                    // Cables alone decide the backend: wire() sets it, and lab_host_conf writes it
                    // after the options. One given here would put the key twice in the statement.
                    if (key == "backend")
                        refuse(ok, "a NIC's wire is its cable: name it in cables, not as backend");
                    std::string val = scalar(ov, key, "a word");
                    // The value is pasted into a statement split into words, so in "mtu=1500 x"
                    // the x would stand as a word of its own.
                    if (val.empty() || words_of(val).size() != 1)
                        refuse(ov, key + " is one word, not \"" + val + "\"");
                    // Each option is tried alone with the bare NIC in a fresh lwh_conf, so a
                    // refusal can be put at that option's own line and earlier options cannot
                    // affect it.
                    lwh_conf one;
                    std::string why = conf_refusal(base + " " + key + "=" + val, &one);
                    if (!why.empty())
                        refuse(ok, "NIC " + n.n_name + ": " + why);
                    n.n_opts.emplace_back(key, val);
                }
            }
            // The NIC without options goes into the lwh_conf shared by the host's NICs, so the
            // parser is given them together, whereas the options were tried one by one.
            std::string why = conf_refusal(base, &hc);
            if (!why.empty())
                refuse(k, "NIC " + n.n_name + ": " + why);
            h->h_nics.push_back(n);
        }
        if (h->h_nics.empty())
            refuse(v, "host " + h->h_name + " has no NICs");
    }

    static std::string nic_drivers()
    {
        std::vector<std::string> v;
        for (const lwh_module *m = Lwh_modules; m->m_name != nullptr; m++) {
            if (m->m_nic_options != nullptr)
                v.push_back(m->m_name);
        }
        return joined(v);
    }

    void aggregations(const YAML::Node &v, lab_host *h)
    {
        if (!v.IsSequence())
            refuse(v, "aggregations is a list of aggcfg command lines, not " + kind_of(v));
        for (const YAML::Node &a : v) {
            std::string s = scalar(a, "an aggregation", "the words of an aggcfg command line");
            lab_aggr ag{words_of(s), a.Mark().line + 1};
            // The first word has to be an option of aggcfg. This also catches a line that repeats
            // the program's name, such as "aggcfg -setup 1".
            if (ag.a_words.empty() || ag.a_words[0][0] != '-')
                refuse(a, "an aggregation is the words after aggcfg, such as -setup 1 device=znd "
                          "members=0,1 lacp=a; not \"" +
                              s + "\"");
            /* An aggcfg -run file is named from the lab file's directory. */
            if (ag.a_words[0] == "-run" && ag.a_words.size() > 1 && ag.a_words[1][0] != '/') {
                // For the lab file labs/ring.yaml, "-run aggr.conf" becomes "-run labs/aggr.conf".
                // A lab file named without a slash is in the current directory, so the word is
                // right as it stands.
                size_t slash = l_->l_file.rfind('/');
                if (slash != std::string::npos)
                    ag.a_words[1] = l_->l_file.substr(0, slash + 1) + ag.a_words[1];
            }
            h->h_aggr.push_back(ag);
        }
    }

    void tap(const YAML::Node &v, lab_host *h, lwh_conf *hc)
    {
        // The short form "tap: lab" gives just the prefix; the map form is needed to name a
        // namespace as well.
        if (v.IsScalar()) {
            h->h_tap_prefix = v.Scalar();
        } else {
            need_map(v, "tap", "a device name prefix, or a map of prefix and netns");
            for (auto &[k, tv] : entries(v, Tap_keys, "tap")) {
                if (k.Scalar() == "prefix")
                    h->h_tap_prefix = scalar(tv, "prefix", "a device name prefix");
                else
                    h->h_tap_netns = scalar(tv, "netns", "a namespace's name");
            }
            if (h->h_tap_prefix.empty())
                refuse(v, "tap needs a prefix (the start of its devices' names)");
        }
        // Built in the same form as the tap line in lab_host_conf, so what is checked here is what
        // lwhost will read. A change to one needs the same change in the other.
        std::string st = "tap " + h->h_tap_prefix;
        if (!h->h_tap_netns.empty())
            st += " netns " + h->h_tap_netns;
        std::string why = conf_refusal(st, hc);
        if (!why.empty())
            refuse(v, why);
    }

    void ip(const YAML::Node &v, lab_host *h)
    {
        need_map(v, "ip", "a map of interfaces (such as znd1) to an address (10.0.0.1/24) or none");
        for (auto &[k, a] : entries(v, {}, "ip")) {
            lab_ip i{k.Scalar(), "", k.Mark().line + 1};
            // An interface with nothing after it is kept with an empty i_address: it is to be
            // plumbed without an address.
            if (!a.IsNull()) {
                i.i_address = scalar(a, "an interface's address", "an address with its prefix");
                if (!address_ok(i.i_address))
                    refuse(a, "an interface's address is IPv4 or IPv6 with a prefix length "
                              "(10.0.0.1/24), not \"" +
                                  i.i_address + "\"");
            }
            h->h_ip.push_back(i);
        }
    }

    static bool address_ok(const std::string &s)
    {
        size_t slash = s.find('/');
        if (slash == std::string::npos)
            return false;
        std::string a = s.substr(0, slash), len = s.substr(slash + 1);
        // Sixteen bytes hold an IPv6 address, the larger of the two. Only inet_pton's verdict is
        // used, not the bytes.
        unsigned char buf[16];
        bool v4 = inet_pton(AF_INET, a.c_str(), buf) == 1;
        bool v6 = !v4 && inet_pton(AF_INET6, a.c_str(), buf) == 1;
        if ((!v4 && !v6) || len.empty() || len.size() > 3 ||
            len.find_first_not_of("0123456789") != std::string::npos)
            return false;
        return atoi(len.c_str()) <= (v4 ? 32 : 128);
    }

    void config(const YAML::Node &v, lab_host *h, lwh_conf *hc)
    {
        if (!v.IsSequence())
            refuse(v, "config is a list of lwhost statements, not " + kind_of(v));
        for (const YAML::Node &s : v) {
            std::string st = scalar(s, "a statement", "an lwhost statement");
            std::vector<std::string> w = words_of(st);
            if (w.empty())
                refuse(s, "an empty statement");
            // lab_host_conf writes these statements from the lab's own fields; one from config
            // would stand beside them and contradict or repeat them.
            if (std::find(Lab_statements.begin(), Lab_statements.end(), w[0]) !=
                Lab_statements.end())
                refuse(s, "the lab writes " + w[0] +
                              " itself (a host's clock, nics and tap are keys of the host)");
            std::string why = conf_refusal(st, hc);
            if (!why.empty())
                refuse(s, why);
            h->h_config.push_back(st);
        }
    }

    /* "host:nic" of a cable end, cabled once. */
    lab_end end(const YAML::Node &n, int cable_line)
    {
        std::string s = scalar(n, "a cable's end", "host:nic, such as a:znd0");
        // Neither a host's name nor a NIC's may contain a colon, so the first one is the separator
        // and a second leaves a NIC name that is not found.
        size_t colon = s.find(':');
        if (colon == std::string::npos)
            refuse(n, "a cable's end is host:nic, such as a:znd0, not \"" + s + "\"");
        std::string hn = s.substr(0, colon), nn = s.substr(colon + 1);
        lab_end e;
        // The loop counts in the result itself: on a match e_host is the index wanted, and at the
        // end it equals the number of hosts, which means unknown. The NIC search below works the
        // same way.
        for (e.e_host = 0; e.e_host < l_->l_hosts.size(); e.e_host++) {
            if (l_->l_hosts[e.e_host].h_name == hn)
                break;
        }
        if (e.e_host == l_->l_hosts.size()) {
            std::vector<std::string> names;
            for (const lab_host &h : l_->l_hosts)
                names.push_back(h.h_name);
            refuse(n, "unknown host \"" + hn + "\" in a cable (hosts: " + joined(names) + ")");
        }
        const lab_host &h = l_->l_hosts[e.e_host];
        for (e.e_nic = 0; e.e_nic < h.h_nics.size(); e.e_nic++) {
            if (h.h_nics[e.e_nic].n_name == nn)
                break;
        }
        if (e.e_nic == h.h_nics.size()) {
            std::vector<std::string> names;
            for (const lab_nic &x : h.h_nics)
                names.push_back(x.n_name);
            refuse(n,
                   "host " + hn + " has no NIC \"" + nn + "\" (its NICs: " + joined(names) + ")");
        }
        // The NIC is claimed at once, so a cable from a NIC to itself, [a:znd0, a:znd0], is
        // refused at its second end. One NIC thus has at most one cable, and wire() never
        // overwrites a backend.
        auto [at, fresh] = cabled_.emplace(std::make_pair(e.e_host, e.e_nic), cable_line);
        if (!fresh)
            refuse(n, s + " is cabled twice (also at line " + std::to_string(at->second) + ")");
        return e;
    }

    void cable(const YAML::Node &c)
    {
        lab_cable cb;
        cb.c_line = c.Mark().line + 1;
        if (c.IsSequence()) {
            if (c.size() != 2)
                refuse(c, "a cable is a pair of ends [host:nic, host:nic], not " +
                              std::to_string(c.size()) + " ends");
            cb.c_a = end(c[0], cb.c_line);
            cb.c_b = end(c[1], cb.c_line);
            // Compares host indices: [a:znd0, a:znd1] stays within host a, while [a:znd0, b:znd0]
            // needs a socket between two processes.
            cb.c_kind = cb.c_a.e_host == cb.c_b.e_host ? LAB_IN_HOST : LAB_SOCKET;
            l_->l_cables.push_back(cb);
            return;
        }
        if (!c.IsMap())
            refuse(c, "a cable is [host:nic, host:nic], or a map of end and interface or vxlan; "
                      "not " +
                          kind_of(c));
        std::map<std::string, YAML::Node> f;
        for (auto &[k, v] : entries(c, Cable_keys, "a cable"))
            f[k.Scalar()] = v;
        if (!f.count("end"))
            refuse(c, "a cable with one end in the lab needs end (host:nic)");
        // entries() has refused repeated keys, so each count is 0 or 1. Equal counts mean that
        // neither was given or both were.
        if (f.count("interface") == f.count("vxlan"))
            refuse(c, "a cable with one end in the lab needs interface (a Linux interface) or "
                      "vxlan (a VNI), one of them");
        cb.c_a = end(f["end"], cb.c_line);
        if (f.count("interface")) {
            for (const char *k : {"remote", "dev", "local", "dstport", "name"}) {
                if (f.count(k))
                    refuse(f[k], std::string(k) + " belongs to a vxlan cable");
            }
            cb.c_kind = LAB_INTERFACE;
            cb.c_interface = scalar(f["interface"], "interface", "a Linux interface's name");
            // Linux interface names have at most 15 characters, with the terminating NUL making
            // 16.
            if (!name_ok(cb.c_interface, 15, true))
                refuse(f["interface"], "interface is a Linux interface's name (1 to 15 letters, "
                                       "digits, - _ .), not \"" +
                                           cb.c_interface + "\"");
        } else {
            cb.c_kind = LAB_VXLAN;
            // The index the device will have once it is pushed on the next line, so it must be
            // taken before.
            cb.c_vxlan = l_->l_vxlans.size();
            l_->l_vxlans.push_back(vxlan(c, f));
            // From here a VXLAN cable is like an interface cable to wire(): both are a NIC on a
            // named Linux interface.
            cb.c_interface = l_->l_vxlans.back().v_name;
        }
        l_->l_cables.push_back(cb);
    }

    // Expects f to hold "vxlan". The other keys are looked up with count before f[...], since
    // operator[] would add an empty node for a missing one.
    lab_vxlan vxlan(const YAML::Node &c, std::map<std::string, YAML::Node> &f)
    {
        lab_vxlan v;
        v.v_line = c.Mark().line + 1;
        // A VNI has 24 bits, so 16777215 is the largest.
        v.v_vni = (uint32_t)number(f["vxlan"], "vxlan (the VNI)", 1, 16777215);
        for (const char *k : {"remote", "dev"}) {
            if (!f.count(k))
                refuse(c, std::string("a vxlan cable needs ") + k +
                              (k[0] == 'r' ? " (the other machine's address)"
                                           : " (the Linux interface towards it)"));
        }
        v.v_remote = scalar(f["remote"], "remote", "an address");
        unsigned char buf[16];
        bool v4 = inet_pton(AF_INET, v.v_remote.c_str(), buf) == 1;
        if (!v4 && inet_pton(AF_INET6, v.v_remote.c_str(), buf) != 1)
            refuse(f["remote"], "remote is an IPv4 or IPv6 address, not \"" + v.v_remote + "\"");
        v.v_dev = scalar(f["dev"], "dev", "a Linux interface's name");
        if (!name_ok(v.v_dev, 15, true))
            refuse(f["dev"], "dev is a Linux interface's name, not \"" + v.v_dev + "\"");
        if (f.count("local")) {
            v.v_local = scalar(f["local"], "local", "an address");
            // Both ends of a tunnel must be of one address family, so local is parsed as the
            // family found for remote.
            if (inet_pton(v4 ? AF_INET : AF_INET6, v.v_local.c_str(), buf) != 1)
                refuse(f["local"], std::string("local is an ") + (v4 ? "IPv4" : "IPv6") +
                                       " address as remote is, not \"" + v.v_local + "\"");
        }
        if (f.count("dstport"))
            v.v_dstport = (int)number(f["dstport"], "dstport", 1, 65535);
        // VNI 42 gives lwvx42. The largest VNI gives lwvx16777215, 12 characters, so the default
        // fits an interface name.
        v.v_name = "lwvx" + std::to_string(v.v_vni);
        if (f.count("name")) {
            v.v_name = scalar(f["name"], "name", "a Linux interface's name");
            if (!name_ok(v.v_name, 15, true))
                refuse(f["name"], "name is a Linux interface's name (1 to 15 letters, digits, "
                                  "- _ .), not \"" +
                                      v.v_name + "\"");
        }
        // Two cables with the same VNI, say to two remotes, get the same default name and are
        // refused until one has a name of its own. The new device is not in l_vxlans yet, so it is
        // not compared with itself.
        for (const lab_vxlan &o : l_->l_vxlans) {
            if (o.v_name == v.v_name)
                refuse(c, "VXLAN device " + v.v_name + " is made twice (also at line " +
                              std::to_string(o.v_line) + "; name tells them apart)");
        }
        return v;
    }

    /* The lab directory, and the socket paths under it. */
    void paths()
    {
        if (l_->l_name.empty()) {
            // labs/ring.yaml gives "ring". Without a slash rfind returns npos, and npos + 1 wraps
            // to 0, so the whole name is taken. A file called .yaml leaves nothing before the dot
            // and falls back to "lab".
            std::string base = l_->l_file.substr(l_->l_file.rfind('/') + 1);
            l_->l_name = base.substr(0, base.find('.'));
            if (!name_ok(l_->l_name, 64, true))
                l_->l_name = "lab";
        }
        if (l_->l_dir.empty()) {
            // The user id in the path keeps labs of the same name apart when different users run
            // them.
            l_->l_dir = "/tmp/linkweave-" + std::to_string(getuid()) + "/lab-" + l_->l_name;
        } else if (l_->l_dir[0] != '/') {
            size_t slash = l_->l_file.rfind('/');
            // A relative dir counts from the lab file's directory, not from where lwlab is
            // started, so the same file means the same directory from anywhere.
            std::string base = slash == std::string::npos ? "." : l_->l_file.substr(0, slash);
            l_->l_dir = base + "/" + l_->l_dir;
        }
        // One byte is left for the terminating NUL. On Linux sun_path has 108 bytes, so a path may
        // have 107.
        size_t room = sizeof(sockaddr_un::sun_path) - 1;
        std::vector<std::pair<std::string, int>> sockets;
        for (const lab_host &h : l_->l_hosts)
            sockets.emplace_back(lab_host_socket(*l_, h), h.h_line);
        for (const lab_cable &c : l_->l_cables) {
            // The path is the one wire() gives both ends, plus ".a", so the check covers two bytes
            // more than the backend's text shows. The name must be formed alike in both places.
            if (c.c_kind == LAB_SOCKET)
                sockets.emplace_back(l_->l_dir + "/" + l_->l_hosts[c.c_a.e_host].h_name + "." +
                                         l_->l_hosts[c.c_a.e_host].h_nics[c.c_a.e_nic].n_name +
                                         ".a",
                                     c.c_line);
        }
        for (const auto &[path, line] : sockets) {
            // The mistake is put at the dir line if there is one, since that is what to change;
            // otherwise at the host or cable whose socket is too long.
            if (path.size() > room)
                throw bad{dir_line_ != 0 ? dir_line_ : line,
                          "the lab directory " + l_->l_dir + " is too long for the socket " + path +
                              " (at most " + std::to_string(room) +
                              " bytes; dir names a shorter one)"};
        }
    }
};

/* Each NIC's wire, from its cable. */
void wire(lab *l)
{
    for (const lab_cable &c : l->l_cables) {
        lab_nic &a = l->l_hosts[c.c_a.e_host].h_nics[c.c_a.e_nic];
        // c_b is read only for the two kinds that have a second end. For the others it holds its
        // default indices, which name the first NIC of the first host.
        switch (c.c_kind) {
        case LAB_SOCKET: {
            // Both ends get the path named after the first one: [a:znd0, b:znd1] gives
            // "socket:a:DIR/a.znd0" and "socket:b:DIR/a.znd0". The path is unique because a NIC is
            // on one cable only.
            std::string path = l->l_dir + "/" + l->l_hosts[c.c_a.e_host].h_name + "." + a.n_name;
            a.n_backend = "socket:a:" + path;
            l->l_hosts[c.c_b.e_host].h_nics[c.c_b.e_nic].n_backend = "socket:b:" + path;
            break;
        }
        case LAB_IN_HOST:
            // Both NICs name the same cable, after the first of them: znd0 to znd1 gives
            // "cable:znd0" twice. The host's name is not needed, as the two are in one host.
            a.n_backend = "cable:" + a.n_name;
            l->l_hosts[c.c_b.e_host].h_nics[c.c_b.e_nic].n_backend = "cable:" + a.n_name;
            break;
        case LAB_INTERFACE:
        case LAB_VXLAN:
            a.n_backend = "afpacket:" + c.c_interface;
            break;
        }
    }
}

} // namespace

bool lab_load(const std::string &path, lab *l, std::string *err)
{
    // Set before reading because the reader derives the default name, a relative dir and aggcfg
    // -run paths from it.
    l->l_file = path;
    try {
        YAML::Node root = YAML::LoadFile(path);
        reader(l).top(root);
    } catch (const bad &b) {
        *err = path + ":" + std::to_string(b.line) + ": " + b.what;
        return false;
    } catch (const YAML::BadFile &) {
        *err = path + ": cannot be read: " + strerror(errno != 0 ? errno : ENOENT);
        return false;
    } catch (const YAML::Exception &e) {
        *err = path + ":" + std::to_string(e.mark.line + 1) + ": not YAML: " + e.msg;
        return false;
    }
    // Only after the whole file has passed: the socket paths need the l_dir that paths() settles
    // at the end. On failure the lab is left half filled and its NICs have no wires.
    wire(l);
    return true;
}

// Used for the host's configuration and for the length check in paths(), so the path checked is
// the path written.
std::string lab_host_socket(const lab &l, const lab_host &h)
{
    return l.l_dir + "/" + h.h_name + ".sock";
}

// Writes the statements from the checked lab, in a fixed order whatever the file's own. h must be
// an element of l.l_hosts itself, not a copy, because its index is worked out from its address.
std::string lab_host_conf(const lab &l, const lab_host &h)
{
    size_t index = (size_t)(&h - l.l_hosts.data());
    std::string t = "# made by lwlab from " + l.l_file + "\n";
    t += "name " + h.h_name + "\nsocket " + lab_host_socket(l, h) + "\n";
    t += std::string("clock ") + (h.h_virtual ? "virtual" : "real") + "\n";
    if (!h.h_tap_prefix.empty())
        t += "tap " + h.h_tap_prefix + (h.h_tap_netns.empty() ? "" : " netns " + h.h_tap_netns) +
             "\n";
    for (const std::string &s : h.h_config)
        t += s + "\n";
    for (const lab_nic &n : h.h_nics) {
        t += "nic " + n.n_driver + " " + std::to_string(n.n_instance);
        bool mac = false;
        for (const auto &[k, v] : n.n_opts) {
            t += " " + k + "=" + v;
            // Remembers whether the file gave an address, so that a second mac= is not added to
            // the same statement.
            mac = mac || k == "mac";
        }
        /* Without one, a NIC's address tells its host apart: 2:0:<host>:<instance>. */
        if (!mac) {
            char buf[32];
            // Host index 1 with instance 0 gives 2:0:0:1:0:0; instance 258 ends in 1:2. The
            // leading 2 marks a locally administered address. The index is the host's position in
            // the file, so putting a host in front of others changes their addresses.
            snprintf(buf, sizeof(buf), " mac=2:0:%x:%x:%x:%x", (unsigned)(index >> 8) & 0xff,
                     (unsigned)index & 0xff, (unsigned)n.n_instance >> 8,
                     (unsigned)n.n_instance & 0xff);
            t += buf;
        }
        // Written for every NIC; one without a cable gets backend=none, the field's default.
        t += " backend=" + n.n_backend + "\n";
    }
    return t;
}
