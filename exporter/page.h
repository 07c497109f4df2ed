// The exporter's two pages: the landing page with its links, and the live page that charts
// one target's metrics from /probe once a second. Plain HTML, CSS and JavaScript, served as
// they stand.
#pragma once

#include <string_view>

extern const std::string_view LANDING_PAGE;
extern const std::string_view LIVE_PAGE;
