/*
 * Streams bytes into an unkeyed 64-byte libsodium BLAKE2b hash whose state lives in
 * InstallerHasher's own aligned byte array, counting the bytes as they pass. finish finalises only
 * once; later update calls are ignored, and a second finish returns the count with the hash left
 * zero. digest_of runs construct, update and finish over one buffer.
 */
#include "updates/installer_digest.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace vt {

namespace {
crypto_generichash_state* as_state(std::array<std::uint8_t, 384>& storage) {
    // The cast below is sound only while the opaque array is at least as large and as aligned as
    // libsodium's state; these checks fail the build otherwise.
    static_assert(sizeof(crypto_generichash_state) <= 384);
    static_assert(alignof(crypto_generichash_state) <= 64);
    return std::launder(reinterpret_cast<crypto_generichash_state*>(storage.data()));
}

void ensure_sodium() {
    // sodium_init is safe to call from several threads and more than once.
    if (sodium_init() < 0) std::abort();
}
}  // namespace

InstallerHasher::InstallerHasher() {
    ensure_sodium();
    auto* state = new (state_.data()) crypto_generichash_state;
    crypto_generichash_init(state, nullptr, 0, installer_digest_bytes);
}

InstallerHasher::~InstallerHasher() {
    // Zeroes the whole state array whether or not finish ran.
    sodium_memzero(state_.data(), state_.size());
}

void InstallerHasher::update(std::span<const std::uint8_t> bytes) {
    // Once finished the state is final, so further bytes are neither hashed nor counted.
    if (finished_ || bytes.empty()) return;
    crypto_generichash_update(as_state(state_), bytes.data(), bytes.size());
    size_ += bytes.size();
}

InstallerDigest InstallerHasher::finish() {
    InstallerDigest digest;
    digest.size = size_;
    if (!finished_)
        crypto_generichash_final(as_state(state_), digest.blake2b512.data(),
                                 digest.blake2b512.size());
    finished_ = true;
    return digest;
}

InstallerDigest digest_of(std::span<const std::uint8_t> bytes) {
    InstallerHasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

}  // namespace vt
