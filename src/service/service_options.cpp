/*
 * Builds the usage text and turns the argument list into Options in one pass, returning the first
 * problem as text instead. Flags set a bool; the six valued options take the next argument, which
 * must exist and be non-empty. After the loop the folders must be absolute, and a run without
 * --socket gets a 60 s idle exit unless --idle-exit was given.
 */
#include "service/service_options.h"

#include <charconv>

namespace mv::service {

std::string Usage() {
  return "usage: marevod [--socket PATH] [--group NAME] [--data-dir DIR] [--state-dir DIR]\n"
         "               [--idle-exit SECONDS] [--grace SECONDS]\n"
         "       marevod --restore [--data-dir DIR] [--state-dir DIR]\n"
         "Runs the marevo client's tunnels for the users of group NAME or number (default marevo).\n"
         "Without --socket it takes the socket the service manager passes.\n"
         "  --data-dir   OpenVPN template and CA, route tables (default /usr/lib/marevo);\n"
         "               must be owned by root and writable by nobody else\n"
         "  --state-dir  what a tunnel writes, and what a run left behind (default /run/marevod)\n"
         "  --idle-exit  leave after SECONDS without peers and tunnel (default: never, 60 when\n"
         "               started by the service manager)\n"
         "  --grace      keep a tunnel SECONDS after its window went without leaving, and a killed\n"
         "               run's leak protection until its user is back (default 30)\n"
         "  --restore    take back what a tunnel left on this machine as the state folder records it\n"
         "               (its leak protection's table, routes, DNS settings, OpenVPN) and leave: after\n"
         "               the service was killed, or before it is removed; refused while it runs\n";
}

std::variant<Options, std::string> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  bool idleGiven = false;
  // Only whole decimal text from 0 to 86400 is taken: "30s" fails because parsing stops before the
  // end, "-5" because it is negative, and out is left alone on failure.
  auto seconds = [](const std::string& text, std::chrono::seconds& out) {
    long value = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 86400) return false;
    out = std::chrono::seconds(value);
    return true;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help does not end the parsing; later arguments are still checked.
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    if (a == "--restore") {
      o.restore = true;
      continue;
    }
    const bool takesValue = a == "--socket" || a == "--group" || a == "--data-dir" || a == "--state-dir" ||
                            a == "--idle-exit" || a == "--grace";
    if (!takesValue) return "unknown argument: " + a;
    if (i + 1 >= args.size() || args[i + 1].empty()) return a + " needs a value";
    const std::string& v = args[++i];
    if (a == "--socket") {
      o.socketPath = v;
    } else if (a == "--group") {
      o.group = v;
    } else if (a == "--data-dir") {
      o.dataDir = v;
    } else if (a == "--state-dir") {
      o.stateDir = v;
    } else if (a == "--idle-exit") {
      if (!seconds(v, o.idleExit)) return "--idle-exit takes seconds (0..86400)";
      idleGiven = true;
    } else if (!seconds(v, o.grace)) {
      return "--grace takes seconds (0..86400)";
    }
  }
  for (const std::string* dir : {&o.dataDir, &o.stateDir}) {
    // front() always has a character: the defaults are absolute and an empty value was refused
    // above.
    if (dir->front() != '/') return "folders must be absolute: " + *dir;
  }
  // An explicit --idle-exit 0 keeps the service running; only a missing option gets the 60 s
  // default.
  if (o.socketPath.empty() && !idleGiven) o.idleExit = std::chrono::seconds(60);
  return o;
}

}  // namespace mv::service
