// Certificates and PKCS#8 keys made by the openssl command line, for certificate-file endpoints.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_certs {

// Paths to the files, not their contents; slurp reads them.
struct Files {
    std::string certificate; // DER
    std::string key;         // PKCS#8 DER
};

// The whole file as bytes; a file that cannot be opened gives an empty vector.
inline std::vector<std::uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void run(const std::string& command) {
    // Output is discarded and the command is echoed in the failure; a failing ASSERT returns from
    // run only, so the caller goes on with its next command.
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A scratch directory removed with the object.
class Dir {
public:
    Dir() {
        char tmpl[] = "/tmp/px-certs-XXXXXX";
        // mkdtemp gives each object a directory of its own.
        path_ = ::mkdtemp(tmpl);
    }
    ~Dir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Passed to -addext for self-signed certificates and written as the extension file for issued
// ones.
inline const char* kSubjectAltNames = "subjectAltName=DNS:localhost,IP:127.0.0.1";

// A self-signed P-256 certificate for localhost and 127.0.0.1.
inline Files self_signed(const Dir& dir, const std::string& name) {
    // The PEM key stays in dir, where issued_by finds it to sign with; the key is also converted
    // to unencrypted PKCS#8 DER.
    const std::string pem_key = dir.file(name + ".key.pem");
    Files f{dir.file(name + ".der"), dir.file(name + ".key.der")};
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30"
        " -subj /CN=" +
        name + " -addext " + kSubjectAltNames + " -keyout " + pem_key + " -outform DER -out " +
        f.certificate);
    run("openssl pkcs8 -topk8 -nocrypt -in " + pem_key + " -outform DER -out " + f.key);
    return f;
}

// A certificate issued by issuer (whose PEM files self_signed left behind).
inline Files issued_by(const Dir& dir, const std::string& issuer, const std::string& name) {
    // The issuer must have been made by self_signed in the same Dir, since its DER certificate and
    // PEM key are read from there by name.
    const std::string pem_key = dir.file(name + ".key.pem");
    const std::string csr = dir.file(name + ".csr");
    const std::string issuer_pem = dir.file(issuer + ".pem");
    const std::string ext = dir.file(name + ".ext");
    std::ofstream(ext) << kSubjectAltNames << "\n";
    Files f{dir.file(name + ".der"), dir.file(name + ".key.der")};
    // The issuer certificate is written back out as PEM for the -CA option.
    run("openssl x509 -inform DER -in " + dir.file(issuer + ".der") + " -out " + issuer_pem);
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
        name + " -keyout " + pem_key + " -out " + csr);
    // -CAcreateserial makes a serial file in dir when none exists yet.
    run("openssl x509 -req -days 30 -in " + csr + " -CA " + issuer_pem + " -CAkey " +
        dir.file(issuer + ".key.pem") + " -CAcreateserial -extfile " + ext + " -outform DER -out " +
        f.certificate);
    run("openssl pkcs8 -topk8 -nocrypt -in " + pem_key + " -outform DER -out " + f.key);
    return f;
}

} // namespace test_certs
