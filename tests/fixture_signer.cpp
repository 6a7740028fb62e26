/*
 * Derives the security code of a flight file from its text alone and appends it as a G record.
 * sign_flight closes the last line, then hands the text to reference_signed_content, whose result
 * reference_security_code hashes with SHA-256. That digest serves as the X25519 private key, and
 * the secret it shares with the caller's point becomes the code. demo_point loads such a point
 * from the build's configuration. Errors don't come back to the caller: refuse prints a reason and
 * aborts the process.
 */
#include "fixture_signer.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>

namespace {

[[noreturn]] void refuse(const char* why) {
  std::fprintf(stderr, "fixture signer: %s\n", why);
  std::abort();
}

// The first CR or LF decides for the whole file: "A\r\nB\n" gives CR LF. A CR that is the last
// byte has no LF to look at and gives CR.
std::string line_end_of(const std::string& file) {
  const auto at = file.find_first_of("\r\n");
  if (at == std::string::npos) return "\r\n";
  if (file[at] == '\n') return "\n";
  return at + 1 < file.size() && file[at + 1] == '\n' ? "\r\n" : "\r";
}

}  // namespace

std::string reference_signed_content(const std::string& file) {
  if (file.find('\0') != std::string::npos || file.find('\x1A') != std::string::npos) {
    refuse("NUL or 0x1A in a fixture");
  }
  std::string content;
  std::size_t start = 0;
  while (start < file.size()) {
    std::size_t stop = file.find_first_of("\r\n", start);
    const bool has_end = stop != std::string::npos;
    if (!has_end) stop = file.size();
    const std::string text = file.substr(start, stop - start);
    // The scanner cuts longer lines into pieces and applies its rules to each piece, which this
    // function does not imitate.
    if (text.size() > 254) refuse("line over 254 characters in a fixture");
    // A line end counts as one character even when it is CR LF: G and 15 characters make 17 with a
    // line end and stop the loop, but 16 without one and are signed.
    const std::size_t n = text.size() + (has_end ? 1 : 0);
    start = stop;
    if (has_end) start += (file[stop] == '\r' && stop + 1 < file.size() && file[stop + 1] == '\n') ? 2 : 1;

    if (n > 16 && text[0] == 'G') break;
    // Must come before the header test: from n = 3 up, the text has at least two characters, so
    // text[1] exists.
    if (n < 3 || text[0] == 'L') continue;
    if (text[0] == 'H' && (text[1] == 'O' || text[1] == 'P')) continue;
    for (unsigned char c : text) {
      if (c >= 0x21 && c <= 0x7E) content += static_cast<char>(c);
    }
  }
  return content;
}

std::string reference_security_code(const std::string& content, const std::uint8_t point[32]) {
  unsigned char digest[32];
  unsigned int digest_length = 0;
  if (EVP_Digest(content.data(), content.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1) {
    refuse("SHA-256 failed");
  }
  // X25519 clamps the scalar itself, so any 32-byte digest works as a private key.
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, digest, 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point, 32);
  EVP_PKEY_CTX* derive = own != nullptr ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  unsigned char code[32];
  std::size_t code_length = sizeof code;
  // The order is fixed: initialise, set the peer, derive. code_length goes in as the buffer's size
  // and comes out as the length written.
  const bool ok = derive != nullptr && peer != nullptr && EVP_PKEY_derive_init(derive) == 1 &&
                  EVP_PKEY_derive_set_peer(derive, peer) == 1 &&
                  EVP_PKEY_derive(derive, code, &code_length) == 1 && code_length == 32;
  // Released before the result is tested, as refuse does not return. These functions accept null,
  // so a failed creation needs no branch.
  EVP_PKEY_CTX_free(derive);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  if (!ok) refuse("X25519 failed");

  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char byte : code) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

std::string sign_flight(const std::string& file, const std::uint8_t point[32]) {
  const std::string end = line_end_of(file);
  std::string body = file;
  // Without this the G would join the last record. It must also precede the hashing: a last line
  // "BC" counts 2 characters and is left out, but 3 once it has a line end. An empty file gets no
  // line end and becomes the G record alone.
  if (!body.empty() && body.back() != '\n' && body.back() != '\r') body += end;
  return body + "G" + reference_security_code(reference_signed_content(body), point) + end;
}

void demo_point(std::uint8_t point[32]) {
  std::FILE* file = std::fopen(RIZUZOV_SOURCE_DIR "/config/demo_verification_point.hex", "rb");
  if (file == nullptr) refuse("cannot open the demo point");
  char hex[65] = {};
  const bool ok = std::fscanf(file, " %64s", hex) == 1;
  std::fclose(file);
  if (!ok) refuse("cannot read the demo point");
  for (int i = 0; i < 32; ++i) {
    const char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
    point[i] = static_cast<std::uint8_t>(std::strtoul(pair, nullptr, 16));
  }
}
