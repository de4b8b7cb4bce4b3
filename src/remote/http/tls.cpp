/*
 * Turns PEM text for a certificate chain and a private key into an OpenSSL server context. Both
 * texts go through the same section parser, which decodes base64 into DER; OpenSSL's d2i functions
 * then build the certificate and key objects. These are installed in the context, leaf certificate
 * first, and the key is checked against it before the ALPN callback is set. Failures surface as
 * Error, with the cause taken from OpenSSL's per-thread error queue where OpenSSL reported one.
 */
#include "remote/http/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/util/error.h"

namespace morvane::remote::http {

namespace {

// ECDHE key exchange with AEAD ciphers only for TLS 1.2; TLS 1.3 suites are
// all AEAD and keep OpenSSL's defaults.
constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr std::string_view KEY_UNSUPPORTED = "private key format not supported";

// Maps one base64 symbol to its 6-bit value, or -1 for anything else. Padding and whitespace also
// give -1, so decode_base64 handles them before calling this.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with optional padding; whitespace ignored. False on any
// other character or a bad length.
bool decode_base64(std::string_view in, std::string& out) {
  unsigned buffer = 0;
  int bits = 0;
  std::size_t pad = 0, symbols = 0;
  for (unsigned char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return false;  // data after padding
    int v = base64_value(c);
    if (v < 0) return false;
    ++symbols;
    // Each symbol adds 6 bits and a byte is emitted once 8 are held. For "TW", T is 19 and W is
    // 22: the buffer becomes 19 * 64 + 22 = 1238 with 12 bits, and 1238 >> 4 gives 77, the byte
    // "M", leaving 4 bits. Older bits shift out of the unsigned buffer harmlessly.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if (pad > 2 || (symbols + pad) % 4 == 1) return false;
  return true;
}

// Takes the oldest queued error as the cause, or the fallback when the queue is empty, then clears
// the rest so that a later failure on this thread does not report a stale one.
std::string openssl_error(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  std::string text;
  if (e == 0) {
    text = fallback;
  } else {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void*) {
  // Server preference: h2, then http/1.1.
  static const std::string_view PREFERENCE[] = {"h2", "http/1.1"};
  for (std::string_view want : PREFERENCE) {
    // The client's list is a run of length-prefixed names: 2 "h2" 8 "http/1.1" is 12 bytes, with
    // entries at offsets 0 and 3. A length reaching past the end stops the scan.
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

int refuse_passphrase(char*, int, int, void*) { return 0; }

}  // namespace

std::vector<PemSection> parse_pem(std::string_view text) {
  std::vector<PemSection> out;
  constexpr std::string_view BEGIN = "-----BEGIN ";
  constexpr std::string_view DASHES = "-----";
  std::size_t pos = 0;
  while ((pos = text.find(BEGIN, pos)) != std::string_view::npos) {
    std::size_t label_start = pos + BEGIN.size();
    std::size_t label_end = text.find(DASHES, label_start);
    std::size_t eol = text.find('\n', label_start);
    // A label must close on its own line; otherwise the search resumes just after this BEGIN.
    if (label_end == std::string_view::npos || (eol != std::string_view::npos && label_end > eol)) {
      pos = label_start;
      continue;
    }
    PemSection section;
    section.label = std::string(text.substr(label_start, label_end - label_start));
    std::size_t body_start = label_end + DASHES.size();
    std::string end_marker = "-----END " + section.label + "-----";
    std::size_t end = text.find(end_marker, body_start);
    // Without its END the section has no known extent, so parsing stops here and later sections
    // are not returned.
    if (end == std::string_view::npos) {
      out.push_back(std::move(section));
      break;
    }
    section.decoded = decode_base64(text.substr(body_start, end - body_start), section.der);
    // decode_base64 may have appended bytes before it failed.
    if (!section.decoded) section.der.clear();
    out.push_back(std::move(section));
    pos = end + end_marker.size();
  }
  return out;
}

std::string read_pem_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved first, because building the message could change errno.
    int err = errno;
    throw Error("failed to read from file `" + path + "`: " + std::strerror(err));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets a failure flag on ss only, so it returns an empty string rather than
  // throwing.
  if (in.bad()) {
    int err = errno;
    throw Error("failed to read from file `" + path + "`: " + std::strerror(err));
  }
  return ss.str();
}

std::shared_ptr<boost::asio::ssl::context> make_tls_context(std::string_view cert_pem, std::string_view key_pem) {
  ERR_clear_error();
  std::vector<X509Ptr> chain;
  for (const auto& section : parse_pem(cert_pem)) {
    if (!section.decoded) throw Error("malformed PEM section `" + section.label + "` in certificate file");
    if (section.label != "CERTIFICATE") continue;
    // d2i_X509 advances the pointer it is given, so it gets a local one.
    const auto* p = reinterpret_cast<const unsigned char*>(section.der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(section.der.size())));
    if (!cert) throw Error("invalid certificate: " + openssl_error("malformed DER"));
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) throw Error("no certificate found in the certificate file");

  const PemSection* key_section = nullptr;
  std::size_t keys = 0;
  // Held in a named variable because key_section points into it until the key is decoded.
  auto sections = parse_pem(key_pem);
  for (const auto& section : sections) {
    if (!section.decoded) continue;
    if (section.label == "RSA PRIVATE KEY" || section.label == "PRIVATE KEY" || section.label == "EC PRIVATE KEY") {
      ++keys;
      key_section = &section;
    }
  }
  // An "ENCRYPTED PRIVATE KEY" section leaves the count at 0, and two usable keys make it 2; both
  // are refused.
  if (keys != 1) throw Error(std::string(KEY_UNSUPPORTED));
  const auto* p = reinterpret_cast<const unsigned char*>(key_section->der.data());
  long len = static_cast<long>(key_section->der.size());
  PkeyPtr key;
  if (key_section->label == "RSA PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
  } else if (key_section->label == "EC PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
  } else {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info) {
      // The resulting key is separate from info, which still has to be freed.
      key.reset(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  }
  if (!key) throw Error("invalid private key: " + openssl_error("malformed DER"));

  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_default_passwd_cb(raw, &refuse_passphrase);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(raw, TLS12_CIPHERS) != 1) throw Error(openssl_error("cannot set the cipher list"));
  if (SSL_CTX_use_certificate(raw, chain.front().get()) != 1) throw Error(openssl_error("cannot use the certificate"));
  // Index 0 is already installed as the leaf. add1 takes its own reference, so chain can still
  // release its certificates on return.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(raw, chain[i].get()) != 1) throw Error(openssl_error("cannot use the chain"));
  }
  if (SSL_CTX_use_PrivateKey(raw, key.get()) != 1) throw Error(openssl_error("cannot use the private key"));
  if (SSL_CTX_check_private_key(raw) != 1) throw Error(openssl_error("private key does not match the certificate"));
  SSL_CTX_set_alpn_select_cb(raw, &select_alpn, nullptr);
  return ctx;
}

}  // namespace morvane::remote::http
