// Certificate authorities made for a test with openssl in a folder of the caller's: a CA,
// a server certificate for 127.0.0.1 signed by it, and the CA alone in a hashed folder (the
// SSL_CERT_DIR form). Nothing here is trusted by the system.
#pragma once

#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "tests/support/RunShell.h"

namespace fetchwell::test {

class TTestCa {
 public:
  // Makes the CA named `name` under folder/name/; throws std::runtime_error when openssl fails.
  TTestCa(const std::string& folder, const std::string& name) : dir_(folder + "/" + name) {
    const std::string hashed = dir_ + "/hashed";
    ::mkdir(dir_.c_str(), 0755);
    ::mkdir(hashed.c_str(), 0755);
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "cd '" + dir_ + "' && " + "openssl req -x509 " + key +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=" + name +
        "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" +
        " && openssl req " + key + " -keyout server.key -out server.csr -subj /CN=127.0.0.1" +
        " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > server.ext" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
        " -out server.pem -days 2 -extfile server.ext" +
        " && cp ca.pem hashed/ && openssl rehash hashed && chmod -R a+rX . 2>&1";
    const TShellRun run = RunShell("(" + script + ") 2>&1");
    if (run.ExitCode != 0) throw std::runtime_error("openssl failed: " + run.Output);
  }

  std::string CaFile() const { return dir_ + "/ca.pem"; }
  std::string CaFolder() const { return dir_ + "/hashed"; }
  std::string ServerCertificate() const { return dir_ + "/server.pem"; }
  std::string ServerKey() const { return dir_ + "/server.key"; }

 private:
  std::string dir_;
};

}  // namespace fetchwell::test
