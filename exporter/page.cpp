/*
 * Builds the exporter's HTML pages as strings and holds its icon as a constant. The landing page
 * is a fixed template with one marker replaced by the metric names. The live page is joined from a
 * fixed head, a METRICS array generated from the metric tables, and a fixed script that reads that
 * array. Neither function takes the request: the live script reads target and transport from its
 * own URL in the browser, then polls /probe, parses the text answer and redraws its charts. The
 * chart points are held only in the browser, so a reload starts them empty.
 */
#include "exporter/page.h"

#include <cmath>

#include "exporter/probe.h"
#include "wire/metric.h"

namespace {

// A template, not the finished page: @METRICS@ has to be filled in before it is sent. The form
// submits by GET, so its field names target and transport become the query parameters that the
// live script reads; renaming one here without the other makes the script fall back to its
// default. The options carry no value attribute, so their text, udp or tcp, is what gets sent.
const std::string_view LANDING_PAGE = R"html(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>gauge exporter</title>
<link rel="icon" href="/favicon.svg" type="image/svg+xml">
<style>body{font-family:sans-serif;max-width:48em;margin:2em auto;padding:0 1em}code{background:#eee;padding:0 .2em}</style>
</head>
<body>
<h1>gauge exporter</h1>
<p>Probes gauge hosts over the gauge protocol for Prometheus. The values the gauge servers serve are synthetic:
they do not measure the host.</p>
<ul>
<li><a href="/metrics">/metrics</a>: the exporter's own metrics</li>
<li><a href="/probe?target=127.0.0.1:9999">/probe?target=127.0.0.1:9999</a>: one probe of a target
(<code>transport=udp</code> or <code>tcp</code>, <code>metric=</code> @METRICS@, repeatable)</li>
<li><a href="/live?target=127.0.0.1:9999">/live?target=127.0.0.1:9999</a>: one target's metrics, live</li>
</ul>
<form action="/live" method="get">
<label>Watch a target live: <input name="target" value="127.0.0.1:9999"></label>
<select name="transport"><option>udp</option><option>tcp</option></select>
<button type="submit">Watch</button>
</form>
</body>
</html>
)html";

}  // namespace

// Takes the metric list from metric_names() instead of spelling it out in the HTML, so the names
// offered for metric= follow that function. The result is a new string on each call and the
// template stays unchanged.
std::string make_landing_page()
{
    std::string page(LANDING_PAGE);
    std::size_t at = page.find("@METRICS@");
    // The 9 is the length of "@METRICS@", both signs included, and has to change with the marker.
    // Only the first occurrence is replaced. The template must contain the marker: without it
    // find() returns npos and replace() throws std::out_of_range.
    page.replace(at, 9, metric_names(","));
    return page;
}

// A gauge's dial, drawn inline: nothing is fetched from elsewhere.
const std::string_view FAVICON_SVG = R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">
<circle cx="16" cy="16" r="14" fill="#27c"/><path d="M6 20a10 10 0 0 1 20 0" fill="none" stroke="#fff" stroke-width="3"/>
<path d="M16 20L22 11" stroke="#fff" stroke-width="3" stroke-linecap="round"/></svg>
)svg";

namespace {

// Each chart keeps the last minute of probes on a time axis, one point a probe, and spans
// its metric's band (uptime's follows its values), so a value that left the band would show
// as leaving the chart; a probe that brought no value leaves a gap. The next probe is asked
// one second after the last one started, never while one is still out. Why a target is
// down comes from the answer's X-Gauge-Probe-Result.
const std::string_view LIVE_HEAD = R"html(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>gauge exporter: live</title>
<link rel="icon" href="/favicon.svg" type="image/svg+xml">
<style>
body{font-family:sans-serif;margin:1em 2em}
#state{display:inline-block;padding:.2em .6em;border-radius:.3em;color:#fff;background:#888}
#state.up{background:#2a7}#state.down{background:#c33}
.chart{display:inline-block;margin:.5em;padding:.5em;border:1px solid #ccc;border-radius:.3em;vertical-align:top}
.chart h2{font-size:1em;margin:0 0 .3em}.chart .value{font-family:monospace;float:right}
svg{background:#fafafa;display:block}path.line{fill:none;stroke:#27c;stroke-width:2}
.axis line{stroke:#bbb}.axis text{font-size:10px;fill:#555}
</style>
</head>
<body>
<h1>gauge exporter: <span id="target"></span></h1>
<p>Probe: <span id="state">waiting</span> <span id="detail"></span>
&middot; <a href="/">back</a></p>
<p>The values are synthetic: the gauge servers do not measure the host.</p>
<div id="charts"></div>
<script>
"use strict";
)html";

// PLOT_W is 286, so a point 15 s old sits at x = 48 + 0.75 * 286 = 262.5. draw() drops points
// older than SPAN_MS before calling band(), so a following chart fits only what it shows: values
// 100 to 159 give the range 95 to 164, and a lone 100 gives 95 to 115 through the minimum height
// of 20. A null point lifts the pen, so v, v, null, v draws two segments. parse() ignores labels:
// of several samples with one name the last wins. After a failed fetch or an HTTP error values
// stays empty, and each chart gets a null.
const std::string_view LIVE_TAIL = R"html(const SPAN_MS = 60000, WIDTH = 340, HEIGHT = 130, LEFT = 48, BOTTOM = 18, TOP = 6;
const PLOT_W = WIDTH - LEFT - 6, PLOT_H = HEIGHT - BOTTOM - TOP;
const REASONS = {refused: "refused", timeout: "no answer in time", unreachable: "unreachable",
                 answered: "answered without every metric"};
const SVG = "http://www.w3.org/2000/svg";
const params = new URLSearchParams(location.search);
const target = params.get("target") || "127.0.0.1:9999";
const transport = params.get("transport") || "udp";
document.getElementById("target").textContent = target + " (" + transport + ")";
const charts = {};
function element(name, attributes, parent) {
  const e = document.createElementNS(SVG, name);
  for (const k in attributes) e.setAttribute(k, attributes[k]);
  if (parent) parent.appendChild(e);
  return e;
}
for (const m of METRICS) {
  const div = document.createElement("div");
  div.className = "chart";
  div.id = "chart-" + m.name;
  const unit = m.scale === 100 ? " (%)" : m.family.endsWith("_seconds") ? " (s)" : "";
  div.innerHTML = '<h2>' + m.name + unit + ' <span class="value">-</span></h2>';
  const svg = element("svg", {width: WIDTH, height: HEIGHT});
  div.appendChild(svg);
  const xaxis = element("g", {class: "axis xaxis"}, svg);
  const yaxis = element("g", {class: "axis yaxis"}, svg);
  element("line", {x1: LEFT, y1: TOP + PLOT_H, x2: LEFT + PLOT_W, y2: TOP + PLOT_H}, xaxis);
  element("line", {x1: LEFT, y1: TOP, x2: LEFT, y2: TOP + PLOT_H}, yaxis);
  for (const s of [60, 45, 30, 15, 0]) {
    const x = LEFT + (1 - s * 1000 / SPAN_MS) * PLOT_W;
    element("line", {x1: x, y1: TOP + PLOT_H, x2: x, y2: TOP + PLOT_H + 3}, xaxis);
    const t = element("text", {x: x, y: HEIGHT - 4, "text-anchor": s === 0 ? "end" : "middle"}, xaxis);
    t.textContent = s === 0 ? "now" : "-" + s + " s";
  }
  const labels = [0, 0.5, 1].map(f => {
    const t = element("text", {x: LEFT - 4, y: TOP + (1 - f) * PLOT_H + 3, "text-anchor": "end"}, yaxis);
    return {fraction: f, text: t};
  });
  document.getElementById("charts").appendChild(div);
  charts[m.name] = {div: div, points: [], labels: labels, text: div.querySelector(".value"),
                    line: element("path", {class: "line", d: ""}, svg)};
}
function parse(text) {
  const out = {};
  for (const line of text.split("\n")) {
    if (line === "" || line[0] === "#") continue;
    const match = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})?\s+(\S+)/.exec(line);
    if (match) out[match[1]] = Number(match[3]);
  }
  return out;
}
function band(m, chart) {
  if (!m.follow) return [m.low, m.high];
  // uptime climbs one a second through a band of 100000: its chart follows the last minute.
  const values = chart.points.filter(p => p.v !== null).map(p => p.v);
  if (values.length === 0) return [m.low, m.high];
  const low = Math.min(...values) - 5;
  return [low, low + Math.max(Math.max(...values) - low + 5, 20)];
}
function draw(m, chart, now) {
  chart.points = chart.points.filter(p => now - p.t <= SPAN_MS);
  const [low, high] = band(m, chart);
  for (const l of chart.labels) l.text.textContent = (low + l.fraction * (high - low)).toFixed(m.decimals);
  let d = "", segments = 0, pen = false;
  for (const p of chart.points) {
    if (p.v === null) { pen = false; continue; }
    const x = LEFT + (1 - (now - p.t) / SPAN_MS) * PLOT_W;
    const y = TOP + PLOT_H - (p.v - low) / (high - low) * PLOT_H;
    d += (pen ? " L" : (d ? " M" : "M")) + x.toFixed(1) + " " + y.toFixed(1);
    if (!pen) segments++;
    pen = true;
  }
  chart.line.setAttribute("d", d);
  chart.div.dataset.segments = String(segments);
}
function show(up, detail, reason) {
  const state = document.getElementById("state");
  state.textContent = up ? "up" : "down";
  state.className = up ? "up" : "down";
  const text = document.getElementById("detail");
  text.textContent = detail;
  text.dataset.reason = reason || "";
}
async function tick() {
  const started = Date.now();
  let values = {};
  try {
    const response = await fetch("/probe?target=" + encodeURIComponent(target) + "&transport=" + encodeURIComponent(transport),
                                 {headers: {"X-Prometheus-Scrape-Timeout-Seconds": "1.5"}, cache: "no-store"});
    const text = await response.text();
    if (!response.ok) {
      show(false, text.trim(), "http " + response.status);
    } else {
      values = parse(text);
      const reason = response.headers.get("X-Gauge-Probe-Result") || "";
      if (values.gauge_probe_success === 1)
        show(true, "in " + (1000 * values.gauge_probe_duration_seconds).toFixed(1) + " ms", reason);
      else
        show(false, REASONS[reason] || "failed", reason);
    }
  } catch (error) {
    show(false, "exporter unreachable", "exporter");
  }
  const now = Date.now();
  for (const m of METRICS) {
    const chart = charts[m.name];
    const has = m.family in values;
    const v = has ? values[m.family] * m.scale : null;
    chart.points.push({t: now, v: v});
    chart.text.textContent = has ? v.toFixed(m.decimals) : "-";
    if (has) {
      chart.div.dataset.value = String(v);
      chart.div.dataset.count = String(Number(chart.div.dataset.count || 0) + 1);
    }
    draw(m, chart, now);
  }
  setTimeout(tick, Math.max(0, 1000 - (Date.now() - started)));
}
tick();
</script>
</body>
</html>
)html";

}  // namespace

// Needs no target: the same page serves whichever one is asked for, since the script finds it in
// location.search. The three parts are joined in a fixed order, because the head leaves its script
// element open, the generated array continues that script, and the tail closes it.
std::string make_live_page()
{
    std::string page(LIVE_HEAD);
    page += "const METRICS = [\n";
    for (std::size_t i = 0; i < METRIC_COUNT; ++i) {
        // Index i must mean the same metric in METRIC_CATALOGUE and EXPORTED. The page takes name,
        // band and decimals from the first, family and scale from the second, and a mismatch would
        // plot one metric's values under another's title and band.
        const MetricInfo& info = METRIC_CATALOGUE[i];
        std::string low, high;
        // low and high are declared inside the loop, so each metric's text starts out empty and
        // nothing is carried over from the one before.
        append_number(low, info.low);
        append_number(high, info.high);
        // Writes one JavaScript object per metric, with name as the chart's key and family as the
        // sample name looked up in the probe's answer. Both go in unescaped, so they must not
        // contain quotes or backslashes. ratio_places of 2 gives scale 100, which makes the script
        // title the chart (%) and show 0.25 as 25; 0 gives scale 1. The band is compared with the
        // scaled value, so info.low and info.high have to be in shown units, 0 to 100 rather than
        // 0 to 1. Without follow the property is undefined, and band() keeps the fixed range.
        page += "  {name: \"" + std::string(info.name) + "\", family: \"" + EXPORTED[i].family +
                "\", scale: " + std::to_string(static_cast<long>(std::pow(10.0, EXPORTED[i].ratio_places))) +
                ", low: " + low + ", high: " + high + ", decimals: " + std::to_string(info.decimals) +
                (info.source == MetricSource::CLOCK ? ", follow: true" : "") + "},\n";
    }
    page += "];\n";
    // Has to come after the array: the tail's top-level code loops over METRICS to build the
    // charts and then calls tick() as soon as the browser runs it, so a METRICS declared later
    // would stop the script with a ReferenceError.
    page += LIVE_TAIL;
    return page;
}
