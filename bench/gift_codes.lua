-- POST R/gift-codes with commands signed before the load (one code each, so
-- every accepted request writes a row). The file holds one command a line,
-- "body<TAB>timestamp<TAB>signature"; wrk's thread k of n takes the lines
-- k, k+n, k+2n, ... and reports at the end if it had to start over, since a
-- repeat writes nothing and would flatter the rate.
local threads = {}

function setup(thread)
  thread:set("index", #threads)
  thread:set("count_of", tonumber(os.getenv("TAVRIN_BENCH_THREADS_N")))
  table.insert(threads, thread)
end

function init(args)
  local file = os.getenv("TAVRIN_BENCH_COMMANDS") or error("TAVRIN_BENCH_COMMANDS is not set")
  local machine = os.getenv("TAVRIN_BENCH_MACHINE") or error("TAVRIN_BENCH_MACHINE is not set")
  local gtype = os.getenv("TAVRIN_BENCH_TYPE") or error("TAVRIN_BENCH_TYPE is not set")
  requests = {}
  local line_number = 0
  for line in io.lines(file) do
    if line_number % count_of == index then
      local body, ts, sig = line:match("^(.-)\t(%d+)\t(%x+)$")
      requests[#requests + 1] = wrk.format("POST", wrk.path, {
        ["Content-Type"] = "application/json",
        ["X-Game-Id"] = machine,
        ["X-Game-Type"] = gtype,
        ["X-Game-Timestamp"] = ts,
        ["X-Game-Signature"] = sig,
      }, body)
    end
    line_number = line_number + 1
  end
  position = 0
  wrapped = 0
end

function request()
  position = position + 1
  if position > #requests then
    position = 1
    wrapped = 1
  end
  return requests[position]
end

function done(summary, latency, requests_done)
  for _, thread in ipairs(threads) do
    if thread:get("wrapped") == 1 then
      print("bench-warning: a thread ran out of signed commands; raise the count")
      return
    end
  end
end
