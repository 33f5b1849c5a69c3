-- POST G/stamina/reward, one grant per request. Each eventId is unique across
-- wrk's threads (thread number and a per-thread counter): a repeated id
-- answers the stored result and writes nothing, which would flatter the rate.
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("thread_number", threads)
end

function init(args)
  sent = 0
  player = os.getenv("TAVRIN_BENCH_PLAYER") or error("TAVRIN_BENCH_PLAYER is not set")
  run = os.getenv("TAVRIN_BENCH_RUN") or error("TAVRIN_BENCH_RUN is not set")
  local token = os.getenv("TAVRIN_BENCH_TOKEN") or error("TAVRIN_BENCH_TOKEN is not set")
  headers = {
    ["Authorization"] = "Bearer " .. token,
    ["Content-Type"] = "application/json",
  }
end

function request()
  sent = sent + 1
  local body = string.format(
    '{"playerId":"%s","eventId":"bench-%s-%d-%d","amount":1,"reason":"bench"}',
    player, run, thread_number, sent)
  return wrk.format("POST", wrk.path, headers, body)
end
