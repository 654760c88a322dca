#pragma once
// The engine's complete route table as data: every (method, path) pair the interface may
// serve, in registration order, with the handler that serves it, its group, whether the API
// description documents it, whether it upgrades to a WebSocket and what a call deletes.
//
// The table is the reference the router is checked against: a route is registered only by the
// code that builds its handler, and that registration must name a row of this table (the
// router builder refuses anything else), so the served set is always a subset of the table in
// table order. Immutable; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace glimmerbox::engine::server {

struct RouteSpec {
  int number = 0;             // position in registration order, from 1
  std::string_view method;    // GET, POST, PUT or DELETE
  std::string_view path;      // routing pattern with ":name" parameters
  std::string_view handler;   // "module::function" for documented routes, else the function
  int group = 0;              // 1 documented, 2 API description, 3 plain, 4 pipes, 5 connections,
                              // 6 power, 7 streaming and channels
  bool documented = false;
  bool websocket = false;
  // What a call deletes, for the routes that delete what they answer ("" for the others). The
  // database's deletes reach every cache by themselves (db/deletion_feed.h); a test walks the
  // routes that name something here and checks nothing they deleted is served afterwards.
  std::string_view removes;
};

// The 106 rows.
std::span<const RouteSpec> route_table();

// The row of (method, path), if any.
std::optional<RouteSpec> find_route_spec(std::string_view method, std::string_view path);

}  // namespace glimmerbox::engine::server
