// `scrivette live-server [host:port] [-- command]`: runs the command (or the
// user's shell) in the terminal through the interactive recorder and serves
// its screen over HTTP while it runs: a live page fed by server-sent events
// with three SVG layers, a settings page, the latest picture as
// /snapshot.svg and /health.
//
// Threads: the recorder runs on the calling thread, the HTTP side on a
// thread of its own (one asio context), the frame loop on another.
#pragma once

#include <asio/ip/address.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "cli/app_options.h"
#include "record/interactive_recorder.h"

namespace scrivette::live {

// The live-server road as the dispatch runs it: logging and the colour
// environment overrides around RunLiveServer.
int RunLiveServerRoad(const AppOptions& options, std::stop_token stop);

// What tests replace: the user's terminal as the recorder sees it, and a
// call once the server listens (with the bound port).
struct LiveServerSeams {
  std::shared_ptr<record::HostTerminal> host;
  std::function<void(int port)> on_listening;
};

// The whole command; the process exit code. Messages go to standard error.
int RunLiveServer(const AppOptions& options, std::stop_token stop,
                  const LiveServerSeams& seams = {});

// An address literal as it is, else the first IPv4 address the name
// resolves to, else its first address; none when it does not resolve.
std::optional<asio::ip::address> ResolveListenAddress(const std::string& host);

// The embedded pages.
std::string LivePage();
std::string SettingsPage();

}  // namespace scrivette::live
