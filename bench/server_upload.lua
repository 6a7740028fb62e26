-- wrk script: POST /api/vali/json with one IGC file as igcfile, the way callers post it, over
-- kept-alive connections. BENCH_FILE names the file; BENCH_DELAY_MS, when set, waits that long
-- before each request of a connection (a fixed rate). Answers other than IGC_PASSED are counted
-- and reported.
local file = assert(io.open(os.getenv("BENCH_FILE"), "rb"))
local data = file:read("*a")
file:close()
local boundary = "rizuzovbenchboundary"
wrk.method = "POST"
wrk.path = "/api/vali/json"
wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
wrk.body = "--" .. boundary .. "\r\n" ..
  'Content-Disposition: form-data; name="igcfile"; filename="flight.igc"\r\n' ..
  "Content-Type: application/octet-stream\r\n\r\n" .. data .. "\r\n--" .. boundary .. "--\r\n"

local delay_ms = tonumber(os.getenv("BENCH_DELAY_MS") or "0")
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init()
  not_passed = 0
end

function delay()
  return delay_ms
end

function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"IGC_PASSED"', 1, true) then
    not_passed = not_passed + 1
  end
end

function done(summary, latency, requests)
  local bad = 0
  for _, thread in ipairs(threads) do
    bad = bad + thread:get("not_passed")
  end
  io.write(string.format("answers other than IGC_PASSED: %d\n", bad))
  io.write(string.format("p50 %.3f ms, p99 %.3f ms\n", latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
