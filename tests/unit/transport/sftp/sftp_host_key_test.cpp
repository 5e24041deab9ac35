// The fingerprint form of pinned SSH host keys: computing, normalising and
// comparing it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/base/errors.h"
#include "core/transport/sftp/sftp_host_key.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;

const std::string kFormat = "SSH-Fingerprint muss das Format SHA256:<43 Base64-Zeichen> haben";
// ssh-keygen -l of the key below.
const std::string kFingerprint = "SHA256:qDfGrrtyMmfurIfWe+d6krMWHbKOWWc6XvrKFLR4VsE";
const std::string kOther = "SHA256:qDfGrrtyMmfurIfWe+d6krMWHbKOWWc6XvrKFLR4VsF";

std::string decode(const std::string& base64) {
  std::string out(base64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(base64.data()),
                                static_cast<int>(base64.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(HostKeyFingerprint, MatchesSshKeygenForTheWireBlob) {
  // The Base64 part of an OpenSSH public key line is the wire blob (51
  // bytes here, so the decoder adds no padding bytes).
  const std::string blob =
      decode("AAAAC3NzaC1lZDI1NTE5AAAAIN7Gfoip0Wi7b9DAFclXyma6fx0r3vuSjWOHd/q8mlEc");
  ASSERT_EQ(blob.size(), 51U);
  EXPECT_EQ(host_key_fingerprint(blob), kFingerprint);
  EXPECT_EQ(host_key_fingerprint(blob).size(), 50U);
}

TEST(HostKeyFingerprint, NormalisationAcceptsPaddingAndBlanksAtTheEndsOnly) {
  for (const std::string& typed :
       {kFingerprint, "  " + kFingerprint + " ", kFingerprint + "=",
        kFingerprint + "==", "\t" + kFingerprint + "=\r\n", kFingerprint + "= "}) {
    EXPECT_EQ(normalize_fingerprint(typed), kFingerprint) << typed;
  }
  const std::string body = kFingerprint.substr(7);
  for (const std::string& typed : {
           std::string(),
           "sha256:" + body,                       // the prefix is case-sensitive
           "SHA256:" + body.substr(1),             // 42 characters
           "SHA256:" + body + "A",                 // 44 characters
           "SHA256:" + body.substr(0, 41) + "-_",  // URL-safe alphabet
           "SHA256: " + body,                      // blank inside
           "SHA256:" + body + "=A",                // "=" not at the end
           "MD5:" + body,
       }) {
    EXPECT_THROW(
        {
          try {
            (void)normalize_fingerprint(typed);
          } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), kFormat);
            throw;
          }
        },
        ValueError)
        << typed;
  }
}

TEST(HostKeyFingerprint, VerificationComparesNormalisedValues) {
  EXPECT_NO_THROW(verify_host_key_fingerprint(kFingerprint + "=", kFingerprint));
  EXPECT_NO_THROW(verify_host_key_fingerprint(" " + kFingerprint, kFingerprint + "=="));
  try {
    verify_host_key_fingerprint(kFingerprint + "=", kOther);
    FAIL() << "no mismatch reported";
  } catch (const HostKeyMismatchError& e) {
    EXPECT_EQ(e.expected(), kFingerprint);
    EXPECT_EQ(e.actual(), kOther);
    EXPECT_EQ(std::string(e.what()),
              "SSH-Host-Key stimmt nicht mit dem gespeicherten Fingerprint überein: erwartet " +
                  kFingerprint + ", empfangen " + kOther);
  }
  // A malformed value on either side is a format error, never a mismatch.
  EXPECT_THROW(verify_host_key_fingerprint("sha256:" + kFingerprint.substr(7), kFingerprint),
               ValueError);
  EXPECT_THROW(verify_host_key_fingerprint(kFingerprint, "nonsense"), ValueError);
}

}  // namespace
}  // namespace tavrin
