-- One route of bench/scale.sh, given by the environment:
--   SCALE_METHOD, SCALE_PATH, SCALE_BODY (may be empty), SCALE_TOKEN, SCALE_RUN
-- and the store's sizes (SCALE_PLAYERS, SCALE_CLAIMED, SCALE_ARCHIVED,
-- SCALE_CODES, SCALE_EVENTS, SCALE_SPARE_FROM, SCALE_SPARE_COUNT). Each
-- request fills the path and body afresh:
--   {u}  unique across wrk's threads and runs (thread number, counter)
--   {n}  a number unique across wrk's threads
--   {P}  a random filled player         {C}  a random player with a confirmed claim
--   {N}  one of the login names registered through the API (SCALE_LOGINS)
--   {A}  a random player with an archive {F}  a spare player, each one once
--   {c}  the gift code of the last {C}   {K}  a random gift code
--   {L}  a random claim's id             {R}  a random reserved claim's id
--   {E}  a random stored event           {H}  64 characters, unique (an
--                                             unknown session token)
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("thread_number", threads)
  thread:set("thread_count", threads)
end

local function num(name)
  return tonumber(os.getenv(name) or "0")
end

function init(args)
  sent = 0
  method = os.getenv("SCALE_METHOD")
  path = os.getenv("SCALE_PATH")
  body = os.getenv("SCALE_BODY") or ""
  run = os.getenv("SCALE_RUN") or "0"
  players, claimed, archived = num("SCALE_PLAYERS"), num("SCALE_CLAIMED"), num("SCALE_ARCHIVED")
  codes, events, logins = num("SCALE_CODES"), num("SCALE_EVENTS"), num("SCALE_LOGINS")
  reserved_from, reserved_to = num("SCALE_RESERVED_FROM"), num("SCALE_RESERVED_TO")
  spare_from, spare_count = num("SCALE_SPARE_FROM"), num("SCALE_SPARE_COUNT")
  last_c = 1
  -- Spare players are shared out by thread, so no two requests take one.
  local slice = math.floor(spare_count / num("SCALE_THREADS"))
  spare_next = spare_from + (thread_number - 1) * slice
  spare_end = spare_next + slice
  math.randomseed(os.time() * 100 + thread_number)
  headers = {["Authorization"] = "Bearer " .. os.getenv("SCALE_TOKEN")}
  if body ~= "" then headers["Content-Type"] = "application/json" end
end

local function player(i)
  return string.format("bn%011d", i)
end

local function pick(n)
  if n < 1 then return 1 end
  return math.random(1, n)
end

local function fill(text)
  return (text:gsub("{(%a)}", function(k)
    if k == "u" then return string.format("%s_%d_%d", run, thread_number, sent) end
    if k == "n" then return tostring(sent * 100 + thread_number) end
    if k == "P" then return player(pick(players)) end
    if k == "N" then return "login" .. pick(logins) end
    if k == "C" then last_c = pick(claimed); return player(last_c) end
    if k == "c" then return "CODE" .. last_c end
    if k == "A" then return player(pick(archived)) end
    if k == "F" then
      local i = spare_next
      if spare_next + 1 < spare_end then spare_next = spare_next + 1 end
      return player(i)
    end
    if k == "K" then return "CODE" .. pick(codes) end
    if k == "L" then return string.format("%032x", pick(reserved_to)) end
    if k == "R" then
      return string.format("%032x", reserved_from + pick(reserved_to - reserved_from + 1) - 1)
    end
    if k == "E" then return string.format("ev%07d", pick(events)) end
    if k == "H" then return string.format("%058d%02d%04d", sent, thread_number, run % 10000) end
    return "{" .. k .. "}"
  end))
end

function request()
  sent = sent + 1
  local b = nil
  if body ~= "" then b = fill(body) end
  return wrk.format(method, fill(path), headers, b)
end
