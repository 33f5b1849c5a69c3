-- Every GET of the benchmark, to the service and to nginx alike, sends the
-- same bytes: the game token goes along even where nothing checks it.
local token = os.getenv("TAVRIN_BENCH_TOKEN") or error("TAVRIN_BENCH_TOKEN is not set")
wrk.headers["Authorization"] = "Bearer " .. token
