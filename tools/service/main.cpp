// marevo-service: the local stand-in for the service's web back end, used by
// the tests and the demo. Listens on loopback, answers from its data file
// (read again for every request, so a test can change it between requests)
// and appends every request to a JSON-lines log.
//
//   marevo-service [--data FILE] [--port N] [--host ADDR] [--log FILE]
//                  [--tls-cert FILE --tls-key FILE]
//
// Port 0 picks a free port. The first line on standard output is
// "listening on <host>:<port>". Requests whose target is an absolute URI are
// served as a proxy would pass them on (the log marks them "proxied").
// It is also the version server (any path ending in "/version.ini", and "/",
// each with its signature at the same path + ".sig") and the download
// server ("/release/<name>" from the release folder of the data file, and a
// page listing them at "/release").
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "backend.h"
#include "request_log.h"
#include "service_data.h"
#include "signing.h"

namespace {

using mv::service::Misbehaviour;
using mv::service::Reply;

struct Options {
  std::string data;
  std::string host = "127.0.0.1";
  int port = 18080;
  std::string log;
  std::string cert;
  std::string key;
};

int Usage() {
  std::fprintf(stderr,
               "usage: marevo-service [--data FILE] [--port N] [--host ADDR] [--log FILE]\n"
               "                      [--tls-cert FILE --tls-key FILE]\n");
  return 2;
}

std::string ReadWhole(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Padding for huge answers: a pattern that shows lost or reordered bytes.
std::string Padding(std::size_t n) {
  std::string out(n, ' ');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

void Send(httplib::Response& res, Reply reply, const Misbehaviour& m) {
  res.status = reply.status;
  if (m.noBar) std::erase(reply.body, '|');
  if (m.hugeBody) reply.body += Padding(m.hugeBody);
  auto body = std::make_shared<std::string>(std::move(reply.body));
  if (m.drop) {
    // Announces the whole length, sends half, then closes the connection.
    res.set_content_provider(body->size(), reply.contentType,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::size_t half = body->size() / 2;
                               if (offset < half) sink.write(body->data() + offset, half - offset);
                               return false;
                             });
  } else if (m.noLength) {
    res.set_chunked_content_provider(reply.contentType, [body](std::size_t offset, httplib::DataSink& sink) {
      if (offset < body->size()) {
        const std::size_t n = std::min<std::size_t>(4096, body->size() - offset);
        sink.write(body->data() + offset, n);
      } else {
        sink.done();
      }
      return true;
    });
  } else {
    res.set_content(*body, reply.contentType);
  }
}

// The version file as published now: with the SHA-256 of every published
// file that the release folder holds, and the forgeries the data asks for.
struct Published {
  std::string text;
  std::optional<std::string> signature;  // Base64, nullopt when none is published
};

Published Publish(const mv::service::Release& release, const std::string& dataDir, const std::string& hostPort) {
  std::map<std::string, std::string> sha256;
  for (const std::string& name : mv::service::PublishedNames(release)) {
    const std::string path = mv::service::ReleaseFilePath(release, dataDir, "/release/" + name);
    bool found = false;
    const std::string bytes = path.empty() ? std::string() : ReadWhole(path, found);
    if (found) sha256[name] = mv::service::Sha256Hex(release.badHash ? bytes + "forged" : bytes);
  }
  Published p;
  p.text = mv::service::VersionFileText(release, hostPort, sha256);
  if (!release.unsignedRelease && !release.signingKey.empty()) {
    const std::string key = release.signingKey.front() == '/' ? release.signingKey : dataDir + "/" + release.signingKey;
    p.signature = release.wrongKey ? mv::service::SignWithRandomKey(p.text) : mv::service::SignWithKeyFile(p.text, key);
    if (!p.signature) std::fprintf(stderr, "marevo-service: cannot sign with %s\n", key.c_str());
  }
  // One byte of the signed text changed on the way.
  if (release.tamper && !p.text.empty()) p.text[p.text.size() / 2] ^= 0x01;
  return p;
}

// The download server's index of the published files.
std::string ReleaseIndex(const mv::service::Release& release) {
  std::string out = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>marevo downloads</title></head><body><ul>";
  for (const std::string& name : mv::service::PublishedNames(release))
    out += "<li><a href=\"/release/" + name + "\">" + name + "</a></li>";
  return out + "</ul></body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--data" && value(opt.data)) continue;
    if (a == "--host" && value(opt.host)) continue;
    if (a == "--log" && value(opt.log)) continue;
    if (a == "--tls-cert" && value(opt.cert)) continue;
    if (a == "--tls-key" && value(opt.key)) continue;
    if (a == "--port" && value(v)) {
      char* end = nullptr;
      const long p = std::strtol(v.c_str(), &end, 10);
      if (*end || p < 0 || p > 65535) return Usage();
      opt.port = static_cast<int>(p);
      continue;
    }
    return Usage();
  }
  if (opt.data.empty()) {
    // The demo data installed beside the program.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/') + 1);
    opt.data = dir + "marevo-service.ini";
  }
  if (opt.cert.empty() != opt.key.empty()) return Usage();

  // SIGTERM and SIGINT end the process from a thread of their own; every
  // log line is already flushed.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> server;
  if (!opt.cert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(opt.cert.c_str(), opt.key.c_str());
    if (!tls->is_valid()) {
      std::fprintf(stderr, "marevo-service: cannot use certificate %s\n", opt.cert.c_str());
      return 1;
    }
    server = std::move(tls);
  } else {
    server = std::make_unique<httplib::Server>();
  }

  mv::service::RequestLog requestLog(opt.log);
  const std::string dataDir = opt.data.find('/') == std::string::npos ? "." : opt.data.substr(0, opt.data.rfind('/'));
  std::string hostPort;
  mv::service::Backend backend;
  const std::string dataPath = opt.data;

  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    mv::service::LoggedRequest logged;
    logged.method = req.method;
    logged.target = req.target;
    std::string_view target = req.target;
    for (const char* scheme : {"http://", "https://"}) {
      if (target.substr(0, std::string_view(scheme).size()) == scheme) {
        logged.proxied = true;
        target.remove_prefix(std::string_view(scheme).size());
        const auto slash = target.find_first_of("/?");
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        break;
      }
    }
    const auto q = target.find('?');
    logged.path = std::string(target.substr(0, q));
    if (logged.path.empty()) logged.path = "/";
    logged.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      logged.headers.emplace_back(k, v);
    }
    logged.body = req.body;
    requestLog.Append(logged);

    bool ok = false;
    const std::string text = ReadWhole(dataPath, ok);
    if (!ok) {
      res.status = 500;
      res.set_content("data file missing", "text/plain");
      return;
    }
    const mv::service::ServiceData data = mv::service::ParseServiceData(text);
    const Misbehaviour m = mv::service::MisbehaviourFor(data, logged.path);
    if (m.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m.delayMs));
    Reply reply;
    const bool versionPath = mv::service::IsVersionPath(logged.path);
    const bool signaturePath = mv::service::IsSignaturePath(logged.path);
    const std::string releaseFile = mv::service::ReleaseFilePath(data.release, dataDir, logged.path);
    if (m.status != 0 && m.status != 200) {
      reply.status = m.status;
      reply.body = "error " + std::to_string(m.status);
    } else if (logged.method == "GET" && versionPath) {
      // The version server: the published version file, also at the root.
      if (data.release.versionMissing) {
        reply.status = 404;
        reply.body = "no version file";
      } else {
        reply.body = Publish(data.release, dataDir, hostPort).text;
      }
    } else if (logged.method == "GET" && signaturePath) {
      const Published p = Publish(data.release, dataDir, hostPort);
      if (data.release.versionMissing || !p.signature) {
        reply.status = 404;
        reply.body = "no signature";
      } else {
        reply.body = *p.signature;
      }
    } else if (logged.method == "GET" && (logged.path == "/release" || logged.path == "/release/") &&
               !data.release.folder.empty()) {
      reply.contentType = "text/html; charset=utf-8";
      reply.body = ReleaseIndex(data.release);
    } else if (logged.method == "GET" && !releaseFile.empty()) {
      // The download server: files of the published release folder.
      bool found = false;
      reply.contentType = "application/octet-stream";
      reply.body = ReadWhole(releaseFile, found);
      if (!found) {
        reply.status = 404;
        reply.body = "not found";
      }
    } else {
      reply = backend.Handle(data, logged.method, logged.path, logged.body);
      if (m.hasAnswer) {
        reply.status = 200;
        reply.body = m.answer;
      }
    }
    Send(res, std::move(reply), m);
  };
  server->Get(".*", handler);
  server->Post(".*", handler);

  int port = opt.port;
  if (port == 0) {
    port = server->bind_to_any_port(opt.host.c_str());
    if (port <= 0) {
      std::fprintf(stderr, "marevo-service: cannot listen on %s\n", opt.host.c_str());
      return 1;
    }
  } else if (!server->bind_to_port(opt.host.c_str(), port)) {
    std::fprintf(stderr, "marevo-service: cannot listen on %s:%d\n", opt.host.c_str(), port);
    return 1;
  }
  hostPort = opt.host + ":" + std::to_string(port);
  std::printf("listening on %s\n", hostPort.c_str());
  std::fflush(stdout);

  std::thread([&stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();

  return server->listen_after_bind() ? 0 : 1;
}
