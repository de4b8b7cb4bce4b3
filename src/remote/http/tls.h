// The TLS server configuration: the certificate chain and the one private key
// read from PEM text, TLS 1.3 and 1.2 (1.2 with ECDHE and AEAD ciphers only),
// ALPN "h2" then "http/1.1", no client authentication.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::remote::http {

// One "-----BEGIN <label>-----" ... "-----END <label>-----" section.
struct PemSection {
  std::string label;
  std::string der;   // decoded contents; empty when !decoded
  bool decoded = false;  // false when the contents were not plain base64 (for
                         // example a legacy encrypted key with its headers)
};

// Every section of a PEM text, in order. Text outside sections is ignored.
// A BEGIN without its END is returned as a section that is not decoded.
std::vector<PemSection> parse_pem(std::string_view text);

// Reads a whole PEM file. Throws morvane::Error
// "failed to read from file `<path>`: <system error>".
std::string read_pem_file(const std::string& path);

// Builds the server context from the texts of the certificate file and the
// key file. The certificate file's "CERTIFICATE" sections form the chain (the
// first is the server's own); any undecodable section there fails. From the
// key file, exactly one decodable section labelled "RSA PRIVATE KEY"
// (PKCS#1), "PRIVATE KEY" (PKCS#8) or "EC PRIVATE KEY" (SEC1) must remain,
// others being ignored, else "private key format not supported". Encrypted
// keys are never decrypted (no passphrase prompt). The key must belong to the
// first certificate. Throws morvane::Error with the cause.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(std::string_view cert_pem, std::string_view key_pem);

}  // namespace morvane::remote::http
