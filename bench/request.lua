-- wrk request script shared by every scenario; bench/run.sh sets it up through the environment:
--   BENCH_METHOD  GET (default) or POST
--   BENCH_PATH    request path; "{item}" is replaced by an item
--   BENCH_BODY    optional JSON body; "{item}" is replaced by the same item
--   BENCH_BODY_FILE  optional file whose bytes are the body (uploads), sent as
--                 BENCH_CONTENT_TYPE
--   BENCH_ITEMS   optional file with one item a line (ids, dates); each request draws one at random
--   BENCH_TOKEN   optional bearer token; BENCH_TENANT optional X-Tenant-ID
-- All requests are built once per thread, so the per-request cost in wrk is one table lookup.

local method = os.getenv("BENCH_METHOD") or "GET"
local path = os.getenv("BENCH_PATH") or "/"
local body = os.getenv("BENCH_BODY")
local items_file = os.getenv("BENCH_ITEMS")
local token = os.getenv("BENCH_TOKEN")
local tenant = os.getenv("BENCH_TENANT")
local body_file = os.getenv("BENCH_BODY_FILE")
local content_type = os.getenv("BENCH_CONTENT_TYPE")

local headers = {}
if token and token ~= "" then headers["Authorization"] = "Bearer " .. token end
if tenant and tenant ~= "" then headers["X-Tenant-ID"] = tenant end
if body_file and body_file ~= "" then
  local f = assert(io.open(body_file, "rb"), "cannot open " .. body_file)
  body = f:read("a")
  f:close()
  headers["Content-Type"] = content_type or "application/octet-stream"
elseif body and body ~= "" then
  headers["Content-Type"] = "application/json"
else
  body = nil
end

local function fill(template, item)
  if template == nil then return nil end
  return (template:gsub("{item}", item))
end

-- Built in init, once wrk has put the Host header into wrk.headers: wrk.format does not add
-- it when it is given headers of its own, and a request without Host is refused.
local requests = {}
local function load_requests()
  headers["Host"] = wrk.headers["Host"]
  local f = assert(io.open(items_file, "r"), "cannot open " .. items_file)
  for line in f:lines() do
    if line ~= "" then
      requests[#requests + 1] = wrk.format(method, fill(path, line), headers, fill(body, line))
    end
  end
  f:close()
  assert(#requests > 0, "no items in " .. items_file)
end

local thread_count = 0
function setup(thread)
  thread_count = thread_count + 1
  thread:set("thread_index", thread_count)
end

if items_file and items_file ~= "" then
  local n = 0
  function init(args)
    load_requests()
    n = #requests
    math.randomseed(os.time() * 131 + (thread_index or 0))
  end
  function request()
    return requests[math.random(n)]
  end
else
  wrk.method = method
  wrk.path = path
  wrk.body = body
  for k, v in pairs(headers) do wrk.headers[k] = v end
end
