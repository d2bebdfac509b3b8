// The loopback server's side of a computer registered as device d1 (machine m1 of workspace w1)
// with cloud session s1 of project p1 set to run its tools here.
#pragma once

#include "fake_server.h"

namespace testing_support {

inline constexpr const char* kDevice =
    R"({"device_id":"d1","client_device_id":"cd-1","name":"Box","platform":"linux","status":"active","created_at":"t"})";
inline constexpr const char* kSession =
    R"({"session":{"id":"s1","project_id":"p1","state":"running","tool_exec_site":"local_device","exec_device_id":"d1"}})";

// Registration, identity, the session, execution switched on, and no replica service.
inline void serve_registered_machine(FakeServer& server) {
  server.on("POST", "/v1/devices", Reply::json(201, kDevice));
  server.on("GET", "/v1/me", Reply::json(200, R"({"workspace_id":"w1"})"));
  server.on("GET", "/v1/machines", Reply::json(200, R"({"machines":[{"device_id":"d1","machine_id":"m1"}]})"));
  server.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[]})"));
  server.on("GET", "/v1/sessions/s1", Reply::json(200, kSession));
  server.on("GET", "/v1/workspaces/w1/machines/m1/policy", Reply::json(200, R"({"exec_enabled":true})"));
  server.on("POST", "/v1/projects/p1/replicas", Reply::json(409, R"({"code":"CONFLICT"})"));
}

}  // namespace testing_support
