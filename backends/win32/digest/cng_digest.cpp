/*
 * Carries out the libcrypto EVP_Digest call on the Windows CNG provider. EVP_sha256 hands back a
 * static descriptor naming the CNG algorithm, and each call opens that provider, hashes and closes
 * it again.
 */
#include "openssl/evp.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>

struct evp_md_st {
  const wchar_t* algorithm;
};

namespace {
const evp_md_st kSha256{BCRYPT_SHA256_ALGORITHM};

// The NTSTATUS rule: a negative status is a failure.
bool succeeded(NTSTATUS status) { return status >= 0; }
}  // namespace

const EVP_MD* EVP_sha256() { return &kSha256; }

int EVP_Digest(const void* data, std::size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* /*impl*/) {
  // Null data is allowed only with a count of 0, which gives the digest of empty input.
  if (type == nullptr || md == nullptr || (data == nullptr && count != 0)) return 0;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!succeeded(BCryptOpenAlgorithmProvider(&algorithm, type->algorithm, nullptr, 0))) return 0;
  DWORD length = 0;
  ULONG written = 0;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The hash length must fit EVP_MAX_MD_SIZE (64), since `md` is only promised that much room.
  bool ok = succeeded(BCryptGetProperty(algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                        sizeof length, &written, 0)) &&
            length <= EVP_MAX_MD_SIZE && succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  // Fed in pieces a ULONG can count, so a buffer past 4 GiB is hashed whole.
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (ok && count > 0) {
    // With a 32-bit ULONG, 5 GiB (5368709120 bytes) goes in as 4294967295 bytes, then 1073741825.
    const ULONG piece = count > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(count);
    ok = succeeded(BCryptHashData(hash, const_cast<PUCHAR>(bytes), piece, 0));
    bytes += piece;
    count -= piece;
  }
  ok = ok && succeeded(BCryptFinishHash(hash, md, length, 0));
  // Cleanup runs on every path after the provider opened; the hash handle stays null if creation
  // failed.
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (ok && size != nullptr) *size = length;
  return ok ? 1 : 0;
}
