#pragma once
// A certificate authority of a test's own, made with the openssl program: ca.pem, and a server
// certificate server.pem with its key server.key for 127.0.0.1 and localhost, signed by it.
// Header-only; blocks while openssl runs.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "glimmerbox/base/process.h"

namespace glimmerbox::test {

struct LocalCa {
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Empty paths when openssl fails; `error` says why.
inline LocalCa make_local_ca(const std::filesystem::path& dir, std::string* error) {
  const auto run = [&](std::vector<std::string> args) {
    base::ProcessOptions options;
    options.program = "openssl";
    options.args = std::move(args);
    options.working_dir = dir;
    auto output = base::run_process(options, std::chrono::seconds(60));
    if (!output || !output->status.success()) {
      if (error != nullptr) *error = output ? output->err : output.error().message;
      return false;
    }
    return true;
  };
  std::ofstream(dir / "san.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  const bool ok =
      run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
           "-subj", "/CN=glimmerbox test CA"}) &&
      run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
           "/CN=127.0.0.1"}) &&
      run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
           "server.pem", "-days", "2", "-extfile", "san.cnf"});
  if (!ok) return {};
  return LocalCa{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

}  // namespace glimmerbox::test
