/*
 * lwctl timeline: an SVG picture of each port's LACP states over time, from
 * the ports' histories.  One lane per port: its mux state (detached,
 * waiting, attached, collecting and distributing) as coloured spans, under
 * it a band while the receive machine is expired or defaulted, and lines at
 * the moments lwctl pulled or plugged a cable or changed a link or a speed
 * (lwctl's own notes on the console).
 *
 * Every span, band and line carries its state and ticks as data-* attributes
 * (data-state, data-from, data-to, data-tick, data-nic, data-kind) so that a
 * program can read the picture back; spans come in time order.
 */
#include "lwctl.h"

#include "lwproto.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace
{

// Pixels. Lane i starts at Top + i * (Lane + Gap), so at 56, 108, 160. The receive band is drawn
// inside the gap, one pixel below the lane, so Gap must stay larger than Band + 1 or the band runs
// into the next lane.
const int Left = 120, Width = 960, Top = 56, Lane = 34, Gap = 18, Band = 6;

// A stretch of one state in lbolt ticks. Where another span follows, to equals its from, so the
// rectangles meet with no gap.
struct span {
    std::string state;
    int64_t from, to;
};

// One change made through lwctl: kind is the fixed word for data-kind, text the wording of the
// note as shown in the picture.
struct event {
    std::string nic, kind, text;
    int64_t tick;
};

// Any state not listed, such as an "unknown(7)" from the LACP view, gets the grey of detached. The
// legend calls this too, so its mux colours follow a change made here.
const char *mux_colour(const std::string &s)
{
    if (s == "waiting")
        return "#f2c94c";
    if (s == "attached")
        return "#56ccf2";
    if (s == "collecting_distributing")
        return "#27ae60";
    return "#bdbdbd"; /* detached */
}

// Makes text fit for element content and for attributes in double quotes, the two places it is
// put. Going character by character means an ampersand it writes is not escaped again: a<b becomes
// a&lt;b.
std::string esc(const std::string &s)
{
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&':
            o += "&amp;";
            break;
        case '<':
            o += "&lt;";
            break;
        case '>':
            o += "&gt;";
            break;
        case '"':
            o += "&quot;";
            break;
        default:
            o += c;
        }
    }
    return o;
}

/* lwctl's notes: "lwhost: znd1: cable pulled (lwctl)". */
bool event_of(const lwctl_line &l, event *e)
{
    const std::string head = "lwhost: ", tail = " (lwctl)";
    const std::string &t = l.text;
    // An untimed line has no tick to be placed at. The length test must come before the last
    // compare: on a shorter line t.size() - tail.size() would wrap, or the head and tail could
    // overlap.
    if (!l.timed || t.compare(0, head.size(), head) != 0 || t.size() < head.size() + tail.size() ||
        t.compare(t.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    std::string body = t.substr(head.size(), t.size() - head.size() - tail.size());
    // Splits at the first ": ", so the body "znd1: cable pulled" gives nic "znd1" and text "cable
    // pulled".
    size_t colon = body.find(": ");
    if (colon == std::string::npos)
        return false;
    e->nic = body.substr(0, colon);
    e->text = body.substr(colon + 2);
    // The match is on the exact wording of the notes, so a note reworded where it is written would
    // drop out of the picture. A note of another kind returns false with *e partly filled, so *e
    // is to be used only on true.
    if (e->text == "cable pulled")
        e->kind = "pull";
    else if (e->text == "cable plugged")
        e->kind = "plug";
    else if (e->text == "link down")
        e->kind = "link_down";
    else if (e->text == "link up")
        e->kind = "link_up";
    else if (e->text.compare(0, 6, "speed ") == 0)
        e->kind = "speed";
    else
        return false;
    e->tick = l.lbolt;
    return true;
}

/* Spans of one field of the history, merged where the state stays. */
std::vector<span> spans_of(const lwctl_json &history, const char *field, int64_t end)
{
    std::vector<span> out;
    // Needs the history oldest first. An entry may be about another field, so the same state can
    // repeat and is merged. With detached at 100 and 150, waiting at 200 and end 300, the result
    // is detached 100 to 200 and waiting 200 to 300.
    for (size_t i = 0; i < history.size(); i++) {
        std::string st = history[i][field].get<std::string>();
        int64_t from = history[i]["tick"].get<int64_t>();
        // A state lasts until the next entry, and the last one until end, the port's current tick.
        int64_t to = i + 1 < history.size() ? history[i + 1]["tick"].get<int64_t>() : end;
        if (!out.empty() && out.back().state == st) {
            out.back().to = to;
            continue;
        }
        out.push_back({st, from, to});
    }
    return out;
}

/* The picture's time span, and where a tick falls on it. */
struct scale {
    // t1 must be greater than t0, or x() divides by zero; scale_of() sees to that. With t0 1000
    // and t1 2000, tick 1250 falls at 120 + 250 * 960 / 1000 = 360.
    int64_t t0, t1;
    double x(int64_t t) const { return Left + (double)(t - t0) * Width / (double)(t1 - t0); }
};

/* From the first change of any port to the last moment known, events included. */
scale scale_of(const lwctl_json &ports, const std::vector<event> &events)
{
    // INT64_MAX marks that no port has any history yet. The first entry of each history is its
    // oldest, so it alone is compared.
    int64_t t0 = INT64_MAX, t1 = 0;
    for (const lwctl_json &p : ports) {
        if (!p["history"].empty())
            t0 = std::min(t0, p["history"][0]["tick"].get<int64_t>());
        t1 = std::max(t1, p["now_tick"].get<int64_t>());
    }
    // With no history at all the picture starts at the first event on the console, or at 0 when
    // there is none either.
    if (t0 == INT64_MAX)
        t0 = events.empty() ? 0 : events.front().tick;
    // Events stretch the picture only to the right. Those older than t0 do not move it and are
    // left out by svg_events().
    for (const event &e : events)
        t1 = std::max(t1, e.tick);
    // Keeps at least 100 ticks, one second, between the ends so that x() has a width to divide by.
    if (t1 <= t0)
        t1 = t0 + 100;
    return {t0, t1};
}

void svg_head(std::string &s, const scale &sc, size_t nports)
{
    // The 70 pixels under the lanes hold the legend, whose lowest text sits 54 below axis_bottom.
    // Two ports give 56 + 2 * 52 + 70 = 230.
    int height = Top + (int)nports * (Lane + Gap) + 70;
    int total = Left + Width + 30;
    char buf[1024];
    snprintf(buf, sizeof(buf),
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
             "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"12\" "
             "data-from=\"%" PRId64 "\" data-to=\"%" PRId64 "\">\n"
             "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
             total, height, total, height, sc.t0, sc.t1);
    s += buf;
    s += "<text x=\"10\" y=\"20\" font-size=\"14\" font-weight=\"bold\">LACP of each port, lbolt " +
         std::to_string(sc.t0) + " to " + std::to_string(sc.t1) + "</text>\n";
}

/* The time axis, in seconds from the first change. */
void svg_axis(std::string &s, const scale &sc, int axis_bottom)
{
    char buf[1024];
    double secs = (double)(sc.t1 - sc.t0) / 100.0;
    double step = 1;
    // Takes the first step that cuts the time into at most 12 parts, to keep the labels apart. For
    // 50 s, steps 1 and 2 give 50 and 25 parts, and 5 gives 10, so it stops there. Beyond 12 hours
    // the step stays at 3600.
    for (double c : {1.0, 2.0, 5.0, 10.0, 30.0, 60.0, 120.0, 300.0, 600.0, 1800.0, 3600.0}) {
        step = c;
        if (secs / c <= 12)
            break;
    }
    s += "<g class=\"axis\">\n";
    // The small addition keeps a line that falls exactly on the end from being lost to rounding.
    for (double v = 0; v <= secs + 1e-9; v += step) {
        double xv = sc.x(sc.t0 + (int64_t)(v * 100));
        snprintf(buf, sizeof(buf),
                 "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#eeeeee\"/>"
                 "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" fill=\"#555555\">%gs</text>\n",
                 xv, Top - 14, xv, axis_bottom, xv, Top - 18, v);
        s += buf;
    }
    s += "</g>\n";
}

/* One port's lane: its mux spans, and under them its expired and defaulted bands. */
void svg_lane(std::string &s, const scale &sc, const lwctl_json &p, int y)
{
    char buf[1024];
    std::string nic = p["nic"].get<std::string>();
    s += "<g class=\"lane\" data-nic=\"" + esc(nic) + "\">\n";
    snprintf(buf, sizeof(buf), "<text x=\"10\" y=\"%d\" font-weight=\"bold\">%s</text>\n",
             y + Lane / 2 + 4, esc(nic).c_str());
    s += buf;
    // The lane ends at its own port's tick, which can lie left of the picture's edge when another
    // port or an event set t1.
    int64_t end = p["now_tick"].get<int64_t>();
    for (const span &sp : spans_of(p["history"], "mux_state", end)) {
        snprintf(buf, sizeof(buf),
                 "<rect class=\"mux\" data-state=\"%s\" data-from=\"%" PRId64
                 "\" data-to=\"%" PRId64 "\" x=\"%.1f\" y=\"%d\" width=\"%.1f\" "
                 "height=\"%d\" fill=\"%s\"><title>%s %s, lbolt %" PRId64 " to %" PRId64
                 "</title></rect>\n",
                 sp.state.c_str(), sp.from, sp.to, sc.x(sp.from), y, sc.x(sp.to) - sc.x(sp.from),
                 Lane, mux_colour(sp.state), esc(nic).c_str(), sp.state.c_str(), sp.from, sp.to);
        s += buf;
    }
    // The spans are built from the whole history and filtered afterwards. Dropping the other
    // states first would let an expired span run on to the next expired or defaulted entry instead
    // of ending where the port recovered.
    for (const span &sp : spans_of(p["history"], "rx_state", end)) {
        if (sp.state != "expired" && sp.state != "defaulted")
            continue;
        // For a lane at 56 the band covers 91 to 97, short of the next lane at 108.
        snprintf(buf, sizeof(buf),
                 "<rect class=\"rx\" data-state=\"%s\" data-from=\"%" PRId64 "\" data-to=\"%" PRId64
                 "\" x=\"%.1f\" y=\"%d\" width=\"%.1f\" "
                 "height=\"%d\" fill=\"%s\"><title>%s receive %s, lbolt %" PRId64 " to %" PRId64
                 "</title></rect>\n",
                 sp.state.c_str(), sp.from, sp.to, sc.x(sp.from), y + Lane + 1,
                 sc.x(sp.to) - sc.x(sp.from), Band, sp.state == "expired" ? "#eb5757" : "#9b51e0",
                 esc(nic).c_str(), sp.state.c_str(), sp.from, sp.to);
        s += buf;
    }
    s += "</g>\n";
}

/* The moments lwctl changed a cable, a link or a speed: across the NIC's lane, or all. */
void svg_events(std::string &s, const scale &sc, const lwctl_json &ports,
                const std::vector<event> &events, int axis_bottom)
{
    char buf[1024];
    s += "<g class=\"events\">\n";
    for (const event &e : events) {
        if (e.tick < sc.t0 || e.tick > sc.t1)
            continue;
        // The default line crosses all the lanes and serves a NIC that has none, such as one
        // without LACP. A match below narrows it to that port's lane and band: 52 to 100 for the
        // first port.
        int y0 = Top - 6, y1 = axis_bottom - Gap + 8;
        for (size_t i = 0; i < ports.size(); i++) {
            if (ports[i]["nic"] == e.nic) {
                // Repeats the lane position that lwctl_timeline_svg() passes to svg_lane(); the
                // two must change together, or the lines land on the wrong port.
                y0 = Top + (int)i * (Lane + Gap) - 4;
                y1 = y0 + Lane + 8 + Band;
            }
        }
        double xv = sc.x(e.tick);
        snprintf(buf, sizeof(buf),
                 "<line class=\"event\" data-kind=\"%s\" data-nic=\"%s\" data-tick=\"%" PRId64
                 "\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#333333\" "
                 "stroke-width=\"2\" stroke-dasharray=\"4 2\"><title>%s %s, lbolt %" PRId64
                 "</title></line>\n"
                 "<text x=\"%.1f\" y=\"%d\" font-size=\"10\" fill=\"#333333\">%s %s</text>\n",
                 e.kind.c_str(), esc(e.nic).c_str(), e.tick, xv, y0, xv, y1, esc(e.nic).c_str(),
                 esc(e.text).c_str(), e.tick, xv + 3, y0 + 2, esc(e.nic).c_str(),
                 esc(e.text).c_str());
        s += buf;
    }
    s += "</g>\n";
}

void svg_legend(std::string &s, int axis_bottom)
{
    char buf[1024];
    s += "<g class=\"legend\">\n";
    int ly = axis_bottom + 20, lx = Left;
    // The two band colours are written out here and again in svg_lane(), so a change to one needs
    // the same change in the other.
    struct item {
        const char *name, *colour;
    } items[] = {{"detached", mux_colour("detached")},
                 {"waiting", mux_colour("waiting")},
                 {"attached", mux_colour("attached")},
                 {"collecting and distributing", mux_colour("collecting_distributing")},
                 {"expired (band)", "#eb5757"},
                 {"defaulted (band)", "#9b51e0"}};
    for (const item &it : items) {
        snprintf(buf, sizeof(buf),
                 "<rect x=\"%d\" y=\"%d\" width=\"14\" height=\"14\" fill=\"%s\"/>"
                 "<text x=\"%d\" y=\"%d\">%s</text>\n",
                 lx, ly, it.colour, lx + 18, ly + 11, it.name);
        s += buf;
        // Text width is not known here, so 8 pixels a letter is assumed: "detached" takes 18 + 64
        // + 16 = 98 and the next box starts at 218. The six items end at 964, within the 1110 of
        // the picture.
        lx += 18 + 8 * (int)strlen(it.name) + 16;
    }
    snprintf(buf, sizeof(buf),
             "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#333333\" stroke-width=\"2\" "
             "stroke-dasharray=\"4 2\"/><text x=\"%d\" y=\"%d\">cable or link changed by "
             "lwctl</text>\n",
             Left, ly + 30, Left + 14, ly + 30, Left + 18, ly + 34);
    s += buf;
    s += "</g>\n";
}

} // namespace

std::string lwctl_timeline_svg(const lwctl_json &lacp, const std::vector<lwctl_line> &console)
{
    const lwctl_json &ports = lacp["ports"];
    std::vector<event> events;
    for (const lwctl_line &l : console) {
        event e;
        if (event_of(l, &e))
            events.push_back(e);
    }
    // The events must be gathered before this, since they can extend the scale that all the
    // drawing below shares.
    scale sc = scale_of(ports, events);
    int axis_bottom = Top + (int)ports.size() * (Lane + Gap);
    std::string s;

    // SVG paints in document order, so the grid goes first to lie under the lanes, and the event
    // lines come after the lanes to stay visible on top of them.
    svg_head(s, sc, ports.size());
    svg_axis(s, sc, axis_bottom);
    for (size_t i = 0; i < ports.size(); i++)
        svg_lane(s, sc, ports[i], Top + (int)i * (Lane + Gap));
    svg_events(s, sc, ports, events, axis_bottom);
    svg_legend(s, axis_bottom);
    s += "</svg>\n";
    return s;
}
