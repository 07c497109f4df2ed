-- wrk script of exporter_compare.sh and exporter_idle.sh: an answer is a probe done when its
-- status is 200 and its body holds the marker given after "--" (gauge_probe_success 1, say);
-- any other answer, and every connect, read, write or timeout error, is a failure. Prints one
-- line: "wrk-result DONE FAILED MICROSECONDS P50_MS P99_MS TIMEOUTS", the latency of every
-- answer, failures too.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  marker = args[1] or ""
  done_count = 0
  failed_count = 0
end

function response(status, headers, body)
  if status == 200 and body:find(marker, 1, true) then
    done_count = done_count + 1
  else
    failed_count = failed_count + 1
  end
end

function done(summary, latency, requests)
  local ok, failed = 0, 0
  for _, thread in ipairs(threads) do
    ok = ok + thread:get("done_count")
    failed = failed + thread:get("failed_count")
  end
  local e = summary.errors
  io.write(string.format("wrk-result %d %d %d %.3f %.3f %d\n", ok, failed + e.connect + e.read + e.write + e.timeout,
                         summary.duration, latency:percentile(50) / 1000, latency:percentile(99) / 1000, e.timeout))
end
