// Tokens, hashes and object ids.
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "utils/appkit/appkit.h"
#include "utils/appkit/applog.h"

namespace tarni::appkit {

namespace {

// Two lower-case digits per byte, high half first, so the result is 2 * n characters long.
std::string Hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

// Fills `buf` from the kernel's CSPRNG; "" or the error text.
std::string OsRandom(unsigned char* buf, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t r = ::getrandom(buf + off, n - off, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::string("getrandom: ") + std::strerror(errno);
    }
    // getrandom may deliver fewer bytes than asked for, so the loop goes on from where it stopped.
    off += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

const char* const kDefaultPasswordSalt = "7d4a24e47f6136fda2e6c2d1b5d9d5d7";

namespace {
// Guards g_salt. PasswordSalt() returns a copy, so no caller holds a reference while
// SetPasswordSalt() replaces the text.
std::mutex g_salt_mu;
std::string g_salt = kDefaultPasswordSalt;
}  // namespace

namespace testing_hooks {
// Replaces the random source (tests only); null restores getrandom.
std::string (*g_random_source)(unsigned char*, size_t) = nullptr;
}  // namespace testing_hooks

std::string Sha1(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1) return {};
  return Hex(md, len);
}

// Draws 16 random bytes, writes them as a UUID text and returns the SHA-1 of that text in hex.
// When the random source fails it logs the error and returns nullopt, with no fallback to a weaker
// source.
std::optional<std::string> GetToken() {
  unsigned char b[16];
  std::string err = testing_hooks::g_random_source ? testing_hooks::g_random_source(b, sizeof b) : OsRandom(b, sizeof b);
  if (!err.empty()) {
    APPLOG_CRITICAL("GetToken: the random source failed: " << err);
    return std::nullopt;
  }
  // Only the high half of the byte is fixed; 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10, so 0xff becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string h = Hex(b, sizeof b);
  // Groups of 8-4-4-4-12 digits. The hash covers the dashes too, so changing the layout changes
  // the token.
  std::string uuid = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
                     h.substr(20, 12);
  return Sha1(uuid);
}

std::string PasswordSalt() {
  std::lock_guard<std::mutex> g(g_salt_mu);
  return g_salt;
}

void SetPasswordSalt(std::string salt) {
  std::lock_guard<std::mutex> g(g_salt_mu);
  g_salt = std::move(salt);
}

// Uses the salt in force at the time of the call, so SetPasswordSalt() changes later results for
// the same password.
std::string Pbkdf2(std::string_view password) { return Pbkdf2(password, PasswordSalt()); }

// Derives 16 bytes, returned as 32 hex digits, or an empty text on failure. Changing the round
// count, the hash or the key size gives a different result for the same password and salt, so
// earlier results would no longer match.
std::string Pbkdf2(std::string_view password, std::string_view salt) {
  unsigned char key[16];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 9999,
                        EVP_sha256(), sizeof key, key) != 1)
    return {};
  return Hex(key, sizeof key);
}

// The 12 bytes are 4 of time in seconds, 5 fixed for the process and 3 of counter, returned as 24
// hex digits.
std::string GetMongoObjectId() {
  // Machine and process parts: random once per process (as current object-id
  // generators do), so forked processes and containers do not collide.
  static unsigned char process_part[5];
  static std::atomic<uint32_t> counter;
  static std::once_flag once;
  // Concurrent first callers wait here until the process part and the counter start are set.
  std::call_once(once, [] {
    unsigned char seed[8];
    if (!OsRandom(seed, sizeof seed).empty()) {
      // When the kernel gives no random bytes, process id and time are mixed instead, so an id is
      // still produced.
      uint64_t v = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(std::time(nullptr));
      std::memcpy(seed, &v, sizeof seed);
    }
    std::memcpy(process_part, seed, 5);
    counter.store(static_cast<uint32_t>(seed[5]) << 16 | static_cast<uint32_t>(seed[6]) << 8 | seed[7]);
  });
  unsigned char id[12];
  uint32_t t = static_cast<uint32_t>(std::time(nullptr));
  // The atomic step gives threads different values within the same second. Only 24 bits are kept,
  // so 0xffffff is followed by 0.
  uint32_t c = counter.fetch_add(1) & 0xffffff;
  // High byte first, so the hex texts sort by creation second.
  id[0] = static_cast<unsigned char>(t >> 24);
  id[1] = static_cast<unsigned char>(t >> 16);
  id[2] = static_cast<unsigned char>(t >> 8);
  id[3] = static_cast<unsigned char>(t);
  std::memcpy(id + 4, process_part, 5);
  id[9] = static_cast<unsigned char>(c >> 16);
  id[10] = static_cast<unsigned char>(c >> 8);
  id[11] = static_cast<unsigned char>(c);
  return Hex(id, sizeof id);
}

}  // namespace tarni::appkit
