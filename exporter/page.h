// The exporter's pages: the landing page with its links, the live page that charts one
// target's metrics from /probe once a second, and the icon both show. Plain HTML, CSS,
// JavaScript and SVG, served as they stand: no build step, nothing fetched from elsewhere.
#pragma once

#include <string>
#include <string_view>

extern const std::string_view FAVICON_SVG;

// The landing page, the metric names in it read from the catalogue.
[[nodiscard]] std::string make_landing_page();

// The live page, its list of metrics written from the catalogue and the exporter's table of
// what it exports (names, families, bands, decimals, scale), so the page has no list of its own.
[[nodiscard]] std::string make_live_page();
