-- Posts asks. Arguments after "--": a session prefix and a session count.
-- With a count of 0 every ask opens a session of its own (the prefix, the
-- thread's number and a counter); with a count of K the asks of all
-- threads share the sessions <prefix>0 .. <prefix>K-1, so each grows long.
-- At the end, prints how many answers had each status.

local threads = {}
local next_id = 1

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end

local question = "What does a for loop do, and when would I use a while loop instead?"
local prefix, sessions
local counter = 0
-- Per-thread tallies, read back from every thread in done().
s200, s500, s502, s504, other = 0, 0, 0, 0, 0

function init(args)
  sessions = tonumber(args[2] or "0")
  prefix = args[1] or "ask-"
  if sessions == 0 then
    prefix = prefix .. id .. "-"
  end
  wrk.method = "POST"
  wrk.path = "/api/v1/pendrava/ask"
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  counter = counter + 1
  local n = counter
  if sessions > 0 then
    n = counter % sessions
  end
  local body = '{"session_id":"' .. prefix .. n .. '","question":"' .. question .. '"}'
  return wrk.format(nil, nil, nil, body)
end

function response(status, headers, body)
  if status == 200 then
    s200 = s200 + 1
  elseif status == 500 then
    s500 = s500 + 1
  elseif status == 502 then
    s502 = s502 + 1
  elseif status == 504 then
    s504 = s504 + 1
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local names = { "s200", "s500", "s502", "s504", "other" }
  local totals = {}
  for _, name in ipairs(names) do
    totals[name] = 0
    for _, thread in ipairs(threads) do
      totals[name] = totals[name] + thread:get(name)
    end
  end
  io.write(string.format("answers_200=%d answers_500=%d answers_502=%d answers_504=%d answers_other=%d\n",
    totals.s200, totals.s500, totals.s502, totals.s504, totals.other))
end
