// The part of libcrypto's digest call that the program uses, for the
// Windows build, carried out by the system's CNG provider (bcrypt.dll).
// Only SHA-256 is offered.
#pragma once

#include <cstddef>

#define EVP_MAX_MD_SIZE 64

struct evp_md_st;
struct engine_st;
using EVP_MD = evp_md_st;
using ENGINE = engine_st;

const EVP_MD* EVP_sha256();

// The digest of `count` bytes at `data` into `md` (room for EVP_MAX_MD_SIZE
// bytes), its length into `size` when given. 1 on success, 0 on failure.
int EVP_Digest(const void* data, std::size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl);
