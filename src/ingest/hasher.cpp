/*
 * Feeds bytes into an OpenSSL SHA-256 context kept behind a pointer, so the header needs no
 * OpenSSL types.
 */
#include "ingest/hasher.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace vex::ingest {

struct HasherState::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

namespace {
void init_sha256(EVP_MD_CTX* md) {
  if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 init failed");
}
}  // namespace

HasherState::HasherState() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr) throw std::bad_alloc();
  init_sha256(ctx_->md);
}

// Defined here because unique_ptr can delete Ctx only where the type is complete.
HasherState::~HasherState() = default;

void HasherState::update(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 update failed");
  // Counted after OpenSSL accepted the bytes, so a failed update leaves the count unchanged.
  size_ += bytes.size();
}

HasherState::Finished HasherState::finalize() {
  Finished out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, out.digest.data(), &len) != 1 || len != out.digest.size())
    throw std::runtime_error("SHA-256 final failed");
  // A finalized context takes no updates until initialised again. Feeding 3 bytes, finalizing,
  // then feeding 2 gives a digest of those 2 but a size of 5.
  init_sha256(ctx_->md);
  out.size = size_;
  return out;
}

}  // namespace vex::ingest
