#pragma once

#include <memory>
#include <string_view>

#include "clients/http_client.hpp"
#include "core/config.hpp"
#include "http/route_match.hpp"
#include "jobs/registry.hpp"

namespace handlers {

// The test-control door, for API tests: registered only when TEST_CONTROL is on, and
// answering only peers on loopback (by the connection's own address) whose request no proxy
// handed on (no "X-Forwarded-For", "Forwarded" or "X-Real-IP", as a reverse proxy on the
// same host would add); anyone else gets the answer of an unknown route.
//   GET/PUT /test-control/clock      {"now":"2026-03-02T08:00:00Z"} fixes the process clock
//   DELETE  /test-control/clock      back to real time
//   POST    /test-control/jobs/{name}/run    one round of the job now; 404 when unknown
//   GET     /test-control/probe?url=U[&timeout_ms=N]   fetches U through the client for
//           tenant addresses, behind a bulkhead of its own (BULKHEAD_PROBE)
// Installs the settable clock as the process clock.
void RegisterTestControl(http::Router& root, const core::Config& config, jobs::Registry& jobs,
                         std::shared_ptr<clients::HttpClient> tenant_client);

// Whether a Request::remote_addr ("127.0.0.1:5000", "[::1]:5000") is on loopback.
bool IsLoopbackPeer(std::string_view remote_addr);

}  // namespace handlers
