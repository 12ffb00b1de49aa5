// vl-https-test-server: the loopback HTTPS test server as a program, for tests that run in another
// process (the Windows client under Wine). It makes its certificate authority, writes "ca.pem",
// "ca.der" and then "port" into the folder given with --dir, answers the scripted routes and
// appends one line per request to "requests.log" ("METHOD PATH body-bytes"). It ends after
// --max-requests requests or --seconds seconds.
//
//   vl-https-test-server --dir D [--max-requests N] [--seconds S] [--background]
//       [--route "METHOD PATH STATUS [body=TEXT | size=N | chunked=N]"]...
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/https-test-server/server.h"

using namespace vl::https_server;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vl-https-test-server --dir D [--max-requests N] [--seconds S] [--background] "
               "[--route \"METHOD PATH STATUS [body=TEXT|size=N|chunked=N]\"]...\n");
  return 2;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  ServerLimits limits;
  limits.max_requests = 20;
  limits.lifetime = std::chrono::seconds(60);
  bool background = false;
  std::vector<std::string> routes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--dir") {
      const char* v = value();
      if (!v) return usage();
      dir = v;
    } else if (a == "--max-requests") {
      const char* v = value();
      if (!v) return usage();
      limits.max_requests = std::strtoul(v, nullptr, 10);
    } else if (a == "--seconds") {
      const char* v = value();
      if (!v) return usage();
      limits.lifetime = std::chrono::seconds(std::min(600ul, std::strtoul(v, nullptr, 10)));
    } else if (a == "--background") {
      background = true;
    } else if (a == "--route") {
      const char* v = value();
      if (!v) return usage();
      routes.push_back(v);
    } else {
      return usage();
    }
  }
  if (dir.empty()) return usage();
  std::filesystem::create_directories(dir);
  std::error_code ec;
  std::filesystem::remove(dir / "port", ec);  // a stale one from an earlier run
  if (background) {
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
      // The parent returns once the port is known, so the caller can go on at once.
      for (int i = 0; i < 3000 && !std::filesystem::exists(dir / "port"); ++i) usleep(10000);
      std::ofstream(dir / "pid") << child;
      return std::filesystem::exists(dir / "port") ? 0 : 1;
    }
    setsid();
    // Let go of the caller's output streams, or whoever reads them waits for this process to end.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
      if (null_fd > 2) close(null_fd);
    }
  }
  TestPki pki(/*rsa=*/true);  // the Windows client under Wine checks RSA chains for certain
  pki.write_ca(dir / "ca.pem");
  std::ofstream(dir / "ca.der", std::ios::binary) << pki.ca_der();
  HttpsTestServer server(pki, nullptr, limits);
  for (const auto& line : routes) {
    std::istringstream in(line);
    std::string method, path, extra;
    int status = 0;
    if (!(in >> method >> path >> status)) return usage();
    HttpReply reply(status);
    if (in >> extra) {
      if (extra.rfind("body=", 0) == 0) {
        reply.body = extra.substr(5);
      } else if (extra.rfind("size=", 0) == 0) {
        reply.body = pattern(std::strtoul(extra.c_str() + 5, nullptr, 10));
      } else if (extra.rfind("chunked=", 0) == 0) {
        reply.body = pattern(std::strtoul(extra.c_str() + 8, nullptr, 10));
        reply.chunked = true;
      }
    }
    server.script(method, path, {reply});
  }
  {
    std::ofstream tmp(dir / "port.tmp");
    tmp << server.port() << "\n";
  }
  std::filesystem::rename(dir / "port.tmp", dir / "port");
  server.wait_stopped();
  std::ofstream log(dir / "requests.log");
  for (const auto& r : server.requests()) log << r.method << " " << r.path << " " << r.body.size() << "\n";
  return 0;
}
