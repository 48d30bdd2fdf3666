-- wrk script of bench/http/run.sh: one non-streamed OpenAI chat completion,
-- the same request on every path. BENCH_MODEL names the model;
-- BENCH_HEADERS holds extra "Name: value" lines (the peer gateway's routing
-- headers); BENCH_DELAY_MS > 0 makes each connection wait that long between
-- its requests (a paced client). done() prints the figures as one JSON line for the driver
-- (latencies in microseconds).

local model = os.getenv("BENCH_MODEL") or "bench"
wrk.method = "POST"
wrk.body = '{"model":"' .. model .. '","stream":false,"messages":[{"role":"user","content":"Say eight words."}]}'
wrk.headers["Content-Type"] = "application/json"
for line in string.gmatch(os.getenv("BENCH_HEADERS") or "", "[^\n]+") do
  local k, v = string.match(line, "^([^:]+):%s*(.*)$")
  if k then wrk.headers[k] = v end
end

local pause = tonumber(os.getenv("BENCH_DELAY_MS") or "0") or 0
if pause > 0 then
  delay = function() return pause end
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'WRKJSON {"requests":%d,"duration_us":%d,"bytes":%d,"connect_errors":%d,"read_errors":%d,' ..
    '"write_errors":%d,"status_errors":%d,"timeouts":%d,"p50_us":%d,"p90_us":%d,"p99_us":%d,' ..
    '"max_us":%d,"mean_us":%.1f}\n',
    summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max, latency.mean))
end
