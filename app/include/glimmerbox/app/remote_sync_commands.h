#pragma once
// The remote-sync commands of the pages: remote_sync_test (`config`: SSH and SFTP reach the
// target and log in; answers null), remote_sync_now (`config`, optional `dataDir`: one copy
// run; answers {"ok","files_transferred","bytes_transferred","error"}) and
// remote_sync_discover_hosts (candidate targets). The target travels whole with every call
// (glimmerbox/connect/remote_sync.h); nothing is kept between calls and nothing schedules runs.
// Failures answer the connection error's message. They run on the blocking pool.

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/connect/remote_sync.h"

namespace glimmerbox::app {

struct RemoteSyncServices {
  connect::RemoteSyncOptions sync;        // home folder, time limits
  connect::DiscoveryOptions discovery;    // home folder, the tailscale program
};

void add_remote_sync_commands(CommandDispatcher& dispatcher, RemoteSyncServices services = {});

}  // namespace glimmerbox::app
