/*
 * Makes certificates by running the openssl program on files in a temporary folder. The
 * constructor writes the authority's key and certificate, which Issue then uses to sign a request;
 * SelfSigned needs neither and makes its certificate in one step. Both return the PEM text, so the
 * results stay usable after the destructor has removed the folder.
 */
#include "support/test_ca.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace cvtest {
namespace {

std::string JoinNames(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ",") + n;
  return s;
}

void Run(const std::vector<std::string>& argv) {
  // argv[1] is the openssl subcommand, so the message says whether "req" or "x509" failed; callers
  // must pass at least two entries.
  if (RunProgram(argv) != 0) throw std::runtime_error("openssl failed: " + argv[1]);
}

// The key options shared by all three kinds of certificate. "-nodes" leaves the key unencrypted,
// so openssl does not stop to ask for a passphrase.
std::vector<std::string> NewKey(const std::string& key) {
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key};
}

}  // namespace

std::string ReadFile(const std::filesystem::path& file) {
  // A file that cannot be opened gives an empty string, not an exception.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TestCa::TestCa() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cvlink-ca-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
  dir_ = tmpl;
  std::vector<std::string> argv = {"openssl", "req", "-x509"};
  for (auto& a : NewKey((dir_ / "ca.key").string())) argv.push_back(a);
  for (const char* a : {"-days", "2", "-subj", "/CN=cvlink test CA", "-addext",
                        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                        "-out"})
    argv.push_back(a);
  argv.push_back(ca_file());
  Run(argv);
}

TestCa::~TestCa() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

CertAndKey TestCa::Issue(const std::vector<std::string>& alt_names) {
  // The counter is shared with SelfSigned and keeps file names apart: the first call here writes
  // srv1.*, and a self-signed one after it self2.*.
  std::string n = std::to_string(++serial_);
  auto key = dir_ / ("srv" + n + ".key"), csr = dir_ / ("srv" + n + ".csr"), crt = dir_ / ("srv" + n + ".pem"),
       ext = dir_ / ("srv" + n + ".ext");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=" << JoinNames(alt_names) << "\nextendedKeyUsage=serverAuth\n";
  std::vector<std::string> req = {"openssl", "req"};
  for (auto& a : NewKey(key.string())) req.push_back(a);
  for (std::string a : {std::string("-subj"), std::string("/CN=cvlink test server"), std::string("-out"), csr.string()})
    req.push_back(a);
  Run(req);
  // The names go in through the extension file, because by default this command does not copy
  // extensions from a request. Serial numbers start at 1001 and differ for each certificate this
  // authority signs.
  Run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_file(), "-CAkey", (dir_ / "ca.key").string(),
       "-set_serial", std::to_string(1000 + serial_), "-days", "2", "-extfile", ext.string(), "-out", crt.string()});
  return {ReadFile(crt), ReadFile(key)};
}

CertAndKey TestCa::SelfSigned(const std::vector<std::string>& alt_names) {
  std::string n = std::to_string(++serial_);
  auto key = dir_ / ("self" + n + ".key"), crt = dir_ / ("self" + n + ".pem");
  std::vector<std::string> argv = {"openssl", "req", "-x509"};
  for (auto& a : NewKey(key.string())) argv.push_back(a);
  // With "-x509" the request command signs with the new key itself, so the names can be given
  // directly as an added extension.
  for (std::string a : {std::string("-days"), std::string("2"), std::string("-subj"), std::string("/CN=cvlink self-signed"),
                        std::string("-addext"), "subjectAltName=" + JoinNames(alt_names), std::string("-out"), crt.string()})
    argv.push_back(a);
  Run(argv);
  return {ReadFile(crt), ReadFile(key)};
}

}  // namespace cvtest
