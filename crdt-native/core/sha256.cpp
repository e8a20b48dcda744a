#include "crdt-native/core/sha256.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace quirn::crdtcore {

namespace {

// The algorithm is fetched once and each thread keeps one digest context:
// looking them up for every change costs about as much as hashing one.
const EVP_MD* Algorithm() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) throw std::runtime_error("SHA-256 is not available");
    return fetched;
  }();
  return md;
}

EVP_MD_CTX* Context() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder holder;
  if (holder.ctx == nullptr) throw std::bad_alloc();
  return holder.ctx;
}

}  // namespace

ChangeHash Sha256(const uint8_t* data, size_t len) {
  ChangeHash h;
  EVP_MD_CTX* ctx = Context();
  unsigned int n = 0;
  if (EVP_DigestInit_ex2(ctx, Algorithm(), nullptr) != 1 || EVP_DigestUpdate(ctx, data, len) != 1 ||
      EVP_DigestFinal_ex(ctx, h.data(), &n) != 1 || n != h.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return h;
}

}  // namespace quirn::crdtcore
