#pragma once

// A key and certificate shaped as OpenSSL writes them, for the identity stores' tests (the
// stores do not parse what is inside), and the check that the store's log lines hold nothing
// of the key. The key's body is distinctive, so a test can look for it in the log and in what
// was stored.

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace zelko::testing {

inline constexpr char kTestKeyBody[] =
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgS3CR3TKEYB0DY";

inline std::string TestKeyPem() {
  return "-----BEGIN PRIVATE KEY-----\n" + std::string(kTestKeyBody) +
         "\n-----END PRIVATE KEY-----\n";
}

inline std::string TestCertificatePem() {
  return "-----BEGIN CERTIFICATE-----\nMIIBfTCCASOgAwIBAgIUQ2VydGlmaWNhdGVCb2R5\n"
         "-----END CERTIFICATE-----\n";
}

// The store wrote exactly one line, and no line holds the key's text or its PEM label.
inline void ExpectOneLineWithoutTheKey(const LogCapture& log, const std::string& label) {
  EXPECT_EQ(log.Count("IdentityStore: "), 1) << label;
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find(kTestKeyBody), std::string::npos) << label << ": " << line;
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << label << ": " << line;
  }
}

}  // namespace zelko::testing
