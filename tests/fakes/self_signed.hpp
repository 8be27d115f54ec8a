#pragma once
// Test support: a throwaway self-signed certificate, made with OpenSSL at run time.

#include <string>

namespace roomwell::fakes {

struct SelfSigned {
  std::string certificate_pem;
  std::string key_pem;
};

// An EC P-256 key and a certificate for the IP address `ip` (common name and subjectAltName),
// valid from an hour ago for a day. Aborts with a message when OpenSSL fails.
SelfSigned make_self_signed(const std::string& ip);

}  // namespace roomwell::fakes
