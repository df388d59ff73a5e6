-- A team's day through the proxy, for wrk: each wrk thread is a seller (BENCH_COOKIES holds one
-- session cookie per seller, space-separated; threads take them in turn) whose connections, over
-- and over, opens the board, searches, registers a customer, opens the card, saves the first
-- conversation and makes a quote for that customer. Product 1 is in the seeded catalogue.

-- BENCH_THINK_MS: the time a seller takes between two clicks (each wait drawn between half and
-- one and a half of it); without it the connections ask again the moment an answer arrives.
local think = tonumber(os.getenv("BENCH_THINK_MS") or "0")
if think > 0 then
  function delay() return math.random(math.floor(think / 2), math.floor(think * 3 / 2)) end
end

local cookies = {}
for c in (os.getenv("BENCH_COOKIES") or ""):gmatch("%S+") do cookies[#cookies + 1] = c end
local counter = 0
local step = 0
local created = 0
local last_id = nil
local cookie = nil

local function encode(s)
  return (s:gsub("[^%w%-%._~]", function(ch) return string.format("%%%02X", string.byte(ch)) end))
end

local function form(fields)
  local parts = {}
  for _, f in ipairs(fields) do parts[#parts + 1] = encode(f[1]) .. "=" .. encode(f[2]) end
  return table.concat(parts, "&")
end

local function headers(post)
  local h = {}
  for k, v in pairs(wrk.headers) do h[k] = v end
  h["Cookie"] = cookie
  if post then h["Content-Type"] = "application/x-www-form-urlencoded" end
  return h
end

local intake_body = form({
  {"conversation_date", "2026-01-15"}, {"lead_source", "Messe"},
  {"interest_notes", "Hytte med tre soverom mot sjøen."}, {"next_contact_date", "2027-01-20"},
  {"concept_points", "Hytte"}, {"budget_range", "4-6 mill"}, {"assessment", "Varm lead"},
})

function setup(thread)
  thread:set("seller", counter)
  counter = counter + 1
end

function init(args)
  cookie = cookies[(seller or 0) % #cookies + 1]
end

function request()
  step = step % 6 + 1
  if step >= 4 and last_id == nil then step = 1 end
  if step == 1 then
    return wrk.format("GET", "/", headers(false))
  elseif step == 2 then
    return wrk.format("GET", "/customers?q=Hansen", headers(false))
  elseif step == 3 then
    created = created + 1
    return wrk.format("POST", "/customers/new", headers(true), form({
      {"name", "Åse Bjørnstad " .. created}, {"phone", "900 11 " .. created},
      {"city", "Tromsø"}, {"notes", "Fra benken."},
    }))
  elseif step == 4 then
    return wrk.format("GET", "/customers/" .. last_id, headers(false))
  elseif step == 5 then
    return wrk.format("POST", "/customers/" .. last_id .. "/intake", headers(true), intake_body)
  else
    return wrk.format("POST", "/quotes/new", headers(true), form({
      {"customer_id", last_id}, {"quote_date", "2026-03-01"}, {"valid_until", "2026-03-31"},
      {"notes", ""}, {"product_id[]", "1"}, {"description[]", "Hytte Fjellro"},
      {"quantity[]", "1"}, {"unit_price[]", "850000"},
    }))
  end
end

function response(status, headers, body)
  local location = headers["Location"] or headers["location"]
  if status == 302 and location then
    local id = location:match("^/customers/(%d+)$")
    if id then last_id = id end
  end
end
