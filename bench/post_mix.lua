-- The write side of a seller's day, for wrk: create a customer, file the new customer on the
-- board, save its first conversation (which also adds a follow-up). The steps take turns on each
-- wrk thread; filing and saving use the customer this thread created last.
-- BENCH_TAB_ID names a tab of the signed-in user.

local tab_id = os.getenv("BENCH_TAB_ID") or "1"
local step = 0
local created = 0
local last_id = nil

local function encode(s)
  return (s:gsub("[^%w%-%._~]", function(c) return string.format("%%%02X", string.byte(c)) end))
end

local function form(fields)
  local parts = {}
  for _, f in ipairs(fields) do parts[#parts + 1] = encode(f[1]) .. "=" .. encode(f[2]) end
  return table.concat(parts, "&")
end

local function headers()
  local h = {}
  for k, v in pairs(wrk.headers) do h[k] = v end
  h["Content-Type"] = "application/x-www-form-urlencoded"
  return h
end

local note = "Kunden ønsker hytte med tre soverom og stor stue mot sjøen; tomta er bratt."
local intake_body = form({
  {"conversation_date", "2026-01-15"}, {"lead_source", "Messe i Lillestrøm"},
  {"interest_notes", note}, {"plot_address", "Fjordveien 12"}, {"plot_municipality", "Bærum"},
  {"plot_cadastre_no", "41/212"}, {"plot_constraints_notes", note}, {"desired_size_bra", "124"},
  {"floors_count", "2"}, {"occupant_count", "4"}, {"bedrooms", "3"}, {"bathrooms", "2"},
  {"other_rooms", "Bod og vaskerom"}, {"preferred_model", "Lyngtun"},
  {"other_needs_notes", note}, {"own_effort_notes", "Maling og gulv selv."},
  {"desired_start", "Våren 2027"}, {"desired_movein", "Høsten 2027"},
  {"budget_from_foundation", "4,2 mill"}, {"total_budget_if_known", "5,5 mill"},
  {"top_priorities", note}, {"biggest_concern", "Om tomta tåler to etasjer."},
  {"possible_solution", "Sokkel mot dalsiden."}, {"what_to_clarify", "Regulering."},
  {"customer_responsible_for", "Svar fra kommunen."}, {"seller_responsible_for", "Tilbud."},
  {"follow_up_deadline", "2027-02-01"}, {"next_contact_date", "2027-01-20"},
  {"concept_points", "Nøkkelferdig hus"}, {"concept_points", "Hytte"},
  {"interest_areas", "Messe"}, {"plot_status", "Eier tomt"}, {"usage_type", "Fritidsbolig"},
  {"needs", "Har sett en modell de liker"}, {"delivery_form", "Nøkkelferdig"},
  {"budget_range", "4-6 mill"}, {"financing_status", "Under avklaring"},
  {"assessment", "Varm lead"}, {"next_step", "Send tilbud"},
  {"completion", "Skjema gjennomgått med kunde"},
})

function request()
  step = step % 3 + 1
  if step == 1 or last_id == nil then
    step = 1
    created = created + 1
    local body = form({
      {"name", "Åse Bjørnstad " .. created}, {"phone", "900 11 " .. created},
      {"email", "aase" .. created .. "@epost.invalid"}, {"address", "Strandvegen 4"},
      {"postal_code", "9008"}, {"city", "Tromsø"}, {"notes", "Fra benken."},
    })
    return wrk.format("POST", "/customers/new", headers(), body)
  elseif step == 2 then
    return wrk.format("POST", "/customers/" .. last_id .. "/assign-tab", headers(),
                      "tab_id=" .. tab_id)
  else
    return wrk.format("POST", "/customers/" .. last_id .. "/intake", headers(), intake_body)
  end
end

function response(status, headers, body)
  local location = headers["Location"] or headers["location"]
  if status == 302 and location then
    local id = location:match("^/customers/(%d+)$")
    if id then last_id = id end
  end
end
