// The guides and the manual pages show what the programs answer; this runs
// every example they show and compares, so the texts cannot drift from the
// programs.  LW_GUIDE_WRITE=1 writes the real outputs back into the files.
//
// A document is one session on its own hosts, run in the order it is read:
//
//   <!-- file NAME -->      (roff: .\" file NAME) the block that follows is
//                           the file NAME of the session (a configuration,
//                           an aggcfg -run file)
//   <!-- check -->          (roff: .\" check) the block that follows is a
//                           transcript: "A$ command" runs on host A (socket
//                           /tmp/lw/a.sock), "$ command" on no host; the lines
//                           up to the next command are its output
//   <!-- A$ command -->     a step that is not shown (it must succeed)
//   <!-- advance TIME -->   every host's clock moves on by TIME, in small
//                           steps taken in turn, as cabled hosts need
//   <!-- picture NAME -->   the session's file NAME is the picture NAME next
//                           to the document (an SVG the document shows)
//
// Commands run through bash in the session's directory, with the built
// programs first on PATH; /tmp/lw names that directory in the text.  A command
// ending in "&" runs in the background and shows its first line; "X$ wait"
// shows the rest once the frames in flight are in.  A foreground command that
// sleeps on the machine's clock has the clocks moved on for it; one shown with
// "# ^C after N displays" is interrupted when it sleeps the N-th time.
#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

namespace
{

const std::string Shown_dir = "/tmp/lw";

struct block {
    enum kind { FILE, CHECK } b_kind;
    std::string b_name;    /* FILE: the file's name */
    size_t b_first, b_end; /* its lines in the document, fences excluded */
};

/* One thing the session does, in document order. */
struct step {
    enum kind { BLOCK, HIDDEN, ADVANCE, PICTURE } s_kind;
    block s_block;
    std::string s_text; /* HIDDEN: the command with its prompt; ADVANCE: the time */
};

struct document {
    std::string d_path;
    bool d_roff;
    std::vector<std::string> d_lines;
    std::vector<step> d_steps;
};

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

/* Text of a roff example line, and back. */
std::string roff_unescape(const std::string &l)
{
    std::string s = l.compare(0, 2, "\\&") == 0 ? l.substr(2) : l;
    s = replace_all(s, "\\-", "-");
    return replace_all(s, "\\e", "\\");
}

std::string roff_escape(const std::string &l)
{
    std::string s = replace_all(l, "\\", "\\e");
    s = replace_all(s, "-", "\\-");
    if (!s.empty() && (s[0] == '.' || s[0] == '\''))
        s = "\\&" + s;
    return s;
}

document read_document(const std::string &path)
{
    document d;
    d.d_path = path;
    d.d_roff = path.size() > 3 && path.compare(path.size() - 3, 3, ".md") != 0;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        d.d_lines.push_back(line);
    const std::regex md_mark(
        "^<!-- (file (\\S+)|check|([A-Z]?\\$ .*)|advance (\\S+)|picture (\\S+)) -->$");
    const std::regex roff_mark(
        "^\\.\\\\\" (file (\\S+)|check|([A-Z]?\\$ .*)|advance (\\S+)|picture (\\S+))$");
    const std::string open = d.d_roff ? ".EX" : "```", close = d.d_roff ? ".EE" : "```";
    for (size_t i = 0; i < d.d_lines.size(); i++) {
        std::smatch m;
        if (!std::regex_match(d.d_lines[i], m, d.d_roff ? roff_mark : md_mark))
            continue;
        step s{};
        if (m[3].matched) {
            s.s_kind = step::HIDDEN;
            s.s_text = m[3];
        } else if (m[4].matched) {
            s.s_kind = step::ADVANCE;
            s.s_text = m[4];
        } else if (m[5].matched) {
            s.s_kind = step::PICTURE;
            s.s_text = m[5];
        } else {
            s.s_kind = step::BLOCK;
            s.s_block.b_kind = m[2].matched ? block::FILE : block::CHECK;
            s.s_block.b_name = m[2];
            if (i + 1 >= d.d_lines.size() || d.d_lines[i + 1].compare(0, open.size(), open) != 0) {
                ADD_FAILURE() << path << ":" << i + 1 << ": a mark not followed by a block";
                continue;
            }
            size_t j = i + 2;
            while (j < d.d_lines.size() && d.d_lines[j] != close)
                j++;
            s.s_block.b_first = i + 2;
            s.s_block.b_end = j;
            i = j;
        }
        d.d_steps.push_back(s);
    }
    return d;
}

/* "3s", "250ms", "2m" in ticks of 10 ms. */
int64_t ticks_of(const std::string &t)
{
    size_t n = 0;
    long long v = std::stoll(t, &n);
    std::string unit = t.substr(n);
    if (unit == "ms")
        return (v + 9) / 10;
    if (unit == "m")
        return v * 6000;
    return v * 100;
}

class session
{
  public:
    explicit session(const std::string &tag) : dir_(lw_temp_dir(tag))
    {
        std::string path = lw_bin("ifconfig");
        path = path.substr(0, path.rfind('/'));
        for (const char *p : {"aggcfg", "lwctl", "lwhost", "lwtraffic"}) {
            std::string b = lw_bin(p);
            path += ":" + b.substr(0, b.rfind('/'));
        }
        path_ = path + ":/usr/bin:/bin";
    }
    ~session()
    {
        for (lw_child &c : jobs_) {
            if (c.pid > 0) {
                kill(c.pid, SIGKILL);
                lw_finish(&c);
            }
        }
        for (char h = 'a'; h <= 'z'; h++) {
            std::string sock = socket_of(h);
            struct stat st;
            if (stat(sock.c_str(), &st) != 0)
                continue;
            lw_run({lw_bin("lwctl"), "-s", sock, "stop"}, {});
            lw_wait_host_gone(sock);
        }
        lw_remove_dir(dir_);
    }

    const std::string &dir() const { return dir_; }
    std::string socket_of(char host) const { return dir_ + "/" + host + ".sock"; }

    /* Text as the documents show it. */
    std::string shown(const std::string &s) const { return replace_all(s, dir_, Shown_dir); }
    std::string real(const std::string &s) const { return replace_all(s, Shown_dir, dir_); }

    void write_file(const std::string &name, const std::string &text) const
    {
        std::string path = dir_ + "/" + name;
        lw_run({"/bin/mkdir", "-p", path.substr(0, path.rfind('/'))}, {});
        std::ofstream f(path);
        f << real(text);
    }

    std::vector<std::string> env(char host) const
    {
        std::string sock = host == 0 ? dir_ + "/none.sock" : socket_of((char)tolower(host));
        return {"PATH=" + path_, "LINKWEAVE_HOST=" + sock, "LC_ALL=C", "TZ=UTC"};
    }

    std::vector<std::string> shell(const std::string &cmd) const
    {
        return {"/bin/bash", "-c", "cd " + dir_ + " && exec 2>&1 && " + real(cmd)};
    }

    /*
     * Every running host's clock moves on by ticks, a tenth of a second at a
     * time, in turn; last is moved last in each turn, so what the others send
     * meanwhile is in before its own time moves (it is the host a sleeping
     * command waits on).
     */
    void advance_all(int64_t ticks, char last = 0) const
    {
        std::vector<std::string> socks;
        for (char h = 'a'; h <= 'z'; h++) {
            struct stat st;
            if (h != tolower(last) && stat(socket_of(h).c_str(), &st) == 0)
                socks.push_back(socket_of(h));
        }
        if (last != 0)
            socks.push_back(socket_of((char)tolower(last)));
        for (int64_t t = 0; t < ticks; t += 10) {
            for (const std::string &s : socks) {
                lw_run_result r = lw_run({lw_bin("lwctl"), "-s", s, "advance",
                                          std::to_string(std::min<int64_t>(10, ticks - t)) + "t"},
                                         {});
                EXPECT_EQ(r.status, 0) << r.err;
            }
        }
        settle_all();
    }

    void settle_all() const
    {
        for (int round = 0; round < 2; round++) {
            for (char h = 'a'; h <= 'z'; h++) {
                struct stat st;
                if (stat(socket_of(h).c_str(), &st) == 0)
                    lw_run({lw_bin("lwctl"), "-s", socket_of(h), "settle"}, {});
            }
        }
    }

    /* The host's status, as JSON. */
    nlohmann::json status(char host) const
    {
        lw_run_result r = lw_run({lw_bin("lwctl"), "status", "--json"}, env(host));
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    /* One command of a transcript: what the terminal would show after it. */
    std::string run(char host, const std::string &cmd)
    {
        static const std::regex bg("^(.*\\S)\\s*&$"), ctrl_c("#\\s*\\^C after (\\d+) display");
        std::smatch m;
        if (cmd == "wait")
            return wait_job();
        if (std::regex_match(cmd, m, bg)) {
            lw_child c = lw_start(shell(m[1]), env(host));
            std::string line;
            char ch;
            while (read(c.out, &ch, 1) == 1) {
                line += ch;
                if (ch == '\n')
                    break;
            }
            jobs_.push_back(c);
            return line;
        }
        int stop_after = std::regex_search(cmd, m, ctrl_c) ? std::stoi(m[1]) : -1;
        lw_child c = lw_start(shell(cmd), env(host));
        /*
         * A command that sleeps on the machine's clock is given the time it waits
         * for: to the end of each sleep exactly, so that what it shows is the same
         * in every run.
         */
        int sleeps = 0;
        bool interrupted = false;
        int64_t last = -1;
        for (int spins = 0; host != 0 && !lw_exited(&c) && spins < 1000000; spins++) {
            nlohmann::json st = status(host);
            if (st.is_discarded() || st["sleeping_until"].empty())
                continue;
            int64_t until = st["sleeping_until"][0].get<int64_t>();
            if (until == last)
                continue; /* the sleep just ended has not let go yet */
            last = until;
            if (++sleeps == stop_after) {
                kill(c.pid, SIGINT);
                interrupted = true;
                break;
            }
            advance_all(until - st["lbolt"].get<int64_t>(), host);
        }
        lw_run_result r = lw_finish(&c);
        return r.out + (interrupted ? "^C\n" : "");
    }

    /* A job's shell and the commands it runs get the interrupt, as from a terminal. */
    static void interrupt(pid_t pid)
    {
        std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                        "/children");
        pid_t child;
        while (f >> child)
            interrupt(child);
        kill(pid, SIGINT);
    }

    std::string wait_job()
    {
        if (jobs_.empty())
            return "(no job)\n";
        lw_child &c = jobs_.back();
        for (int i = 0; i < 200 && !lw_exited(&c); i++)
            settle_all();
        if (!lw_exited(&c))
            interrupt(c.pid);
        std::string out = lw_finish(&c).out;
        jobs_.pop_back();
        return out;
    }

  private:
    std::string dir_, path_;
    std::vector<lw_child> jobs_;
};

std::string block_text(const document &d, const block &b)
{
    std::string t;
    for (size_t i = b.b_first; i < b.b_end; i++)
        t += (d.d_roff ? roff_unescape(d.d_lines[i]) : d.d_lines[i]) + "\n";
    return t;
}

std::string read_all(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool writing()
{
    const char *w = getenv("LW_GUIDE_WRITE");
    return w != nullptr && strcmp(w, "1") == 0;
}

/* Runs a document; its lines with every transcript as the programs answer. */
std::vector<std::string> run_document(const document &d)
{
    session s("guide");
    std::vector<std::string> out = d.d_lines;
    static const std::regex prompt("^([A-Z]?)\\$ (.*)$");
    /* Replacements go from the end, so the line numbers before them hold. */
    std::vector<std::pair<block, std::vector<std::string>>> blocks;
    for (const step &st : d.d_steps) {
        std::smatch m;
        if (st.s_kind == step::ADVANCE) {
            s.advance_all(ticks_of(st.s_text));
        } else if (st.s_kind == step::PICTURE) {
            std::string made = s.shown(read_all(s.dir() + "/" + st.s_text));
            std::string kept = d.d_path.substr(0, d.d_path.rfind('/')) + "/" + st.s_text;
            if (writing()) {
                std::ofstream f(kept);
                f << made;
            } else {
                EXPECT_FALSE(made.empty()) << st.s_text << " was not made";
                EXPECT_TRUE(made == read_all(kept))
                    << kept << " is not the picture the programs draw now "
                    << "(LW_GUIDE_WRITE=1 writes it)";
            }
        } else if (st.s_kind == step::HIDDEN) {
            std::regex_match(st.s_text, m, prompt);
            char host = m[1].length() != 0 ? m[1].str()[0] : 0;
            lw_run_result r = lw_run(s.shell(m[2]), s.env(host));
            EXPECT_EQ(r.status, 0) << d.d_path << ": " << st.s_text << "\n" << r.out;
        } else if (st.s_block.b_kind == block::FILE) {
            s.write_file(st.s_block.b_name, block_text(d, st.s_block));
        } else {
            std::vector<std::string> lines;
            std::istringstream in(block_text(d, st.s_block));
            std::string line;
            while (std::getline(in, line)) {
                if (!std::regex_match(line, m, prompt))
                    continue;
                lines.push_back(line);
                char host = m[1].length() != 0 ? m[1].str()[0] : 0;
                std::string text = s.shown(s.run(host, m[2]));
                if (!text.empty() && text.back() != '\n')
                    text += "\n"; /* the prompt that follows starts a line of its own */
                std::istringstream o(text);
                while (std::getline(o, line))
                    lines.push_back(line);
            }
            if (d.d_roff) {
                for (std::string &l : lines)
                    l = roff_escape(l);
            }
            blocks.push_back({st.s_block, lines});
        }
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        out.erase(out.begin() + (long)it->first.b_first, out.begin() + (long)it->first.b_end);
        out.insert(out.begin() + (long)it->first.b_first, it->second.begin(), it->second.end());
    }
    return out;
}

void check_document(const std::string &rel)
{
    std::string path = std::string(LW_SOURCE_DIR) + "/" + rel;
    document d = read_document(path);
    ASSERT_FALSE(d.d_lines.empty()) << path;
    std::vector<std::string> real = run_document(d);
    if (writing()) {
        std::ofstream f(path);
        for (const std::string &l : real)
            f << l << "\n";
        return;
    }
    for (size_t i = 0; i < std::max(real.size(), d.d_lines.size()); i++) {
        std::string shown = i < d.d_lines.size() ? d.d_lines[i] : "(end)";
        std::string was = i < real.size() ? real[i] : "(end)";
        if (shown != was) {
            ADD_FAILURE() << rel << ":" << i + 1 << " shows\n  " << shown
                          << "\nwhere the programs answer\n  " << was
                          << "\n(LW_GUIDE_WRITE=1 writes their answers into the file)";
            return;
        }
    }
}

TEST(Guides, OperatorGuide)
{
    check_document("docs/operator-guide.md");
}
TEST(Guides, HostGuide)
{
    check_document("docs/host.md");
}
TEST(Guides, ManualPages)
{
    for (const char *page :
         {"docs/man/aggcfg.8", "docs/man/lwhost.1", "docs/man/lwctl.1", "docs/man/lwtraffic.1"}) {
        SCOPED_TRACE(page);
        check_document(page);
    }
}

} // namespace
