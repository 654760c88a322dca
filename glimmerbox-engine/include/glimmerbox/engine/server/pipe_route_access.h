#pragma once
// What a request carrying a pipe run's token may do, route by route. Every route of the route
// table takes one side here (a test walks the table), so a route added later must say whether
// a pipe may call it. Pipes read recorded data and write what they are made to write
// (memories, tags, added content, exported clips); they never change what the user controls
// (the vault, recording, meetings, speakers, memories and data already stored, sync,
// connections, power, archives) and never manage pipes. Immutable; thread-safe.

#include <optional>
#include <span>
#include <string_view>

namespace glimmerbox::core::pipes {
struct PipePermissions;
}

namespace glimmerbox::engine::server {

enum class PipeAccess {
  kRead,            // allowed; the run's data limits apply to what it returns
  kWrite,           // allowed: a change pipes make by design
  kDataMutation,    // refused: "data mutation is not permitted for pipes"
  kStateChange,     // refused: "this change is not permitted for pipes"
  kPipeManagement,  // refused: "pipe management is not permitted for pipes"
};

// How a route keeps a run whose data is limited (applications, windows, content types, time
// range or days) to its limits. The check of a route that names its items in the path runs
// after routing, on the parameters the router decoded and with the same resolver the handler
// reads them with, so it judges exactly the item the handler serves.
enum class PipeItems {
  kNone,       // answers hold no recorded items (status, devices, descriptions), or the route
               // is refused to every pipe anyway
  kNarrowed,   // the handler itself keeps to the limits what it lists, touches or exports
  kFrame,      // the frame named by ":frame_id"
  kTagTarget,  // the frame or audio chunk named by ":content_type" and ":id"
  kOwnPipe,    // the pipe named by ":id" must be the run's own (for every pipe token)
  kUnchecked,  // nothing can tell whether its items lie inside: refused to a limited run
};

struct PipeRouteAccess {
  std::string_view method;  // as in the route table
  std::string_view path;    // the route table's pattern
  PipeAccess access;
  PipeItems items;
};

[[nodiscard]] std::span<const PipeRouteAccess> pipe_route_access_table();

// The side of a request: its method (HEAD read as GET) and path matched against the table's
// patterns as the router matches them (a literal segment before a parameter). A request no
// entry matches is read when its method only reads, and a state change otherwise.
[[nodiscard]] PipeAccess pipe_access_of(std::string_view method, std::string_view path);

// The entry of exactly (method, pattern), as a route is registered; none when the table lacks it.
[[nodiscard]] std::optional<PipeRouteAccess> pipe_route_access_of(std::string_view method, std::string_view pattern);

// The plain-text refusal of a refused side; empty for kRead and kWrite.
[[nodiscard]] std::string_view pipe_refusal_text(PipeAccess access);

// What the run with `permissions` may not do at (method, path): the side of the route, then raw
// SQL, frames and speakers as its permissions say. `path` is a request's path (checked before
// routing) or the pattern of the route the router matched (checked again on exactly the route
// that serves the request). The plain-text refusal, or empty.
[[nodiscard]] std::string_view pipe_permission_refusal(const core::pipes::PipePermissions& permissions,
                                                       std::string_view method, std::string_view path);

}  // namespace glimmerbox::engine::server
