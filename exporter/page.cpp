/*
 * Holds the two HTML pages that the exporter's request handlers send unchanged, each a static
 * string whose size becomes the Content-Length. The landing page's form leads to the live page,
 * whose script reads target and transport from the browser's own address, so the server never
 * fills anything in. That script then polls /probe, drops labels from the metrics text and looks
 * values up by family name; those names must match what the probe handler emits, or a chart shows
 * "-" and gains no point. Points sit against the right edge: a lone value gets x = (0 + 60 - 1) *
 * 300 / 59 = 300, and with 60 values the oldest gets 0.
 */
#include "exporter/page.h"

const std::string_view LANDING_PAGE = R"html(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>gauge exporter</title>
<style>body{font-family:sans-serif;max-width:48em;margin:2em auto;padding:0 1em}code{background:#eee;padding:0 .2em}</style>
</head>
<body>
<h1>gauge exporter</h1>
<p>Probes gauge hosts over the gauge protocol for Prometheus. The values the gauge servers serve are synthetic:
they do not measure the host.</p>
<ul>
<li><a href="/metrics">/metrics</a>: the exporter's own metrics</li>
<li><a href="/probe?target=127.0.0.1:9999">/probe?target=127.0.0.1:9999</a>: one probe of a target
(<code>transport=udp</code> or <code>tcp</code>, <code>metric=</code> cpu, memory, disk, loadavg, uptime, repeatable)</li>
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

// Each chart keeps the last minute of values and spans its metric's band (uptime's follows
// its values), so a value that left the band would show as leaving the chart. The next probe is asked one second after the
// last one started, never while one is still out.
const std::string_view LIVE_PAGE = R"html(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>gauge exporter: live</title>
<style>
body{font-family:sans-serif;margin:1em 2em}
#state{display:inline-block;padding:.2em .6em;border-radius:.3em;color:#fff;background:#888}
#state.up{background:#2a7}#state.down{background:#c33}
.chart{display:inline-block;margin:.5em;padding:.5em;border:1px solid #ccc;border-radius:.3em;vertical-align:top}
.chart h2{font-size:1em;margin:0 0 .3em}.chart .value{font-family:monospace;float:right}
svg{background:#fafafa;display:block}polyline{fill:none;stroke:#27c;stroke-width:2}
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
const METRICS = [
  {name: "cpu", family: "gauge_cpu_ratio", label: "cpu (%)", scale: 100, low: 5, high: 94.99},
  {name: "memory", family: "gauge_memory_ratio", label: "memory (%)", scale: 100, low: 30, high: 79.99},
  {name: "disk", family: "gauge_disk_ratio", label: "disk (%)", scale: 100, low: 40, high: 89.99},
  {name: "loadavg", family: "gauge_loadavg", label: "loadavg", scale: 1, low: 0.5, high: 3.99},
  {name: "uptime", family: "gauge_uptime_seconds", label: "uptime (s)", scale: 1, low: 0, high: 99999, follow: true},
];
const POINTS = 60, WIDTH = 300, HEIGHT = 100;
const params = new URLSearchParams(location.search);
const target = params.get("target") || "127.0.0.1:9999";
const transport = params.get("transport") || "udp";
document.getElementById("target").textContent = target + " (" + transport + ")";
const charts = {};
for (const m of METRICS) {
  const div = document.createElement("div");
  div.className = "chart";
  div.id = "chart-" + m.name;
  div.innerHTML = '<h2>' + m.label + ' <span class="value">-</span></h2>' +
    '<svg width="' + WIDTH + '" height="' + HEIGHT + '"><polyline points=""/></svg>';
  document.getElementById("charts").appendChild(div);
  charts[m.name] = {div: div, values: [], line: div.querySelector("polyline"), text: div.querySelector(".value")};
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
function draw(m, chart) {
  // uptime climbs one a second through a band of 100000: its chart follows the last minute.
  let low = m.low, span = m.high - m.low;
  if (m.follow) {
    low = Math.min(...chart.values) - 5;
    span = Math.max(Math.max(...chart.values) - low + 5, 20);
  }
  const points = chart.values.map((v, i) => {
    const x = (i + POINTS - chart.values.length) * WIDTH / (POINTS - 1);
    const y = HEIGHT - (v - low) / span * HEIGHT;
    return x.toFixed(1) + "," + y.toFixed(1);
  });
  chart.line.setAttribute("points", points.join(" "));
}
function show(up, detail) {
  const state = document.getElementById("state");
  state.textContent = up ? "up" : "down";
  state.className = up ? "up" : "down";
  document.getElementById("detail").textContent = detail;
}
async function tick() {
  const started = Date.now();
  try {
    const response = await fetch("/probe?target=" + encodeURIComponent(target) + "&transport=" + encodeURIComponent(transport),
                                 {headers: {"X-Prometheus-Scrape-Timeout-Seconds": "1.5"}, cache: "no-store"});
    const text = await response.text();
    if (!response.ok) {
      show(false, text.trim());
    } else {
      const values = parse(text);
      const up = values.gauge_probe_success === 1;
      show(up, "in " + (1000 * values.gauge_probe_duration_seconds).toFixed(1) + " ms");
      for (const m of METRICS) {
        const chart = charts[m.name];
        if (!(m.family in values)) { chart.text.textContent = "-"; continue; }
        const v = values[m.family] * m.scale;
        chart.values.push(v);
        if (chart.values.length > POINTS) chart.values.shift();
        chart.text.textContent = m.scale === 100 || m.name === "loadavg" ? v.toFixed(2) : String(Math.round(v));
        chart.div.dataset.value = String(v);
        chart.div.dataset.count = String(Number(chart.div.dataset.count || 0) + 1);
        draw(m, chart);
      }
    }
  } catch (error) {
    show(false, "exporter unreachable");
  }
  setTimeout(tick, Math.max(0, 1000 - (Date.now() - started)));
}
tick();
</script>
</body>
</html>
)html";
