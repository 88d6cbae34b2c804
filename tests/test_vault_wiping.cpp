// Secrets are wiped before their memory is released: the storage load buffer (also after each
// load), every copy of the document text and the private key. This program replaces the global
// operator new/delete so that each block the C++ heap releases can be inspected just before it
// goes back to malloc.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "identity.hpp"
#include "pairing_ffi.hpp"
#include "pontivex.h"
#include "secret.hpp"
#include "vault_fixture.hpp"

namespace {

// Watched state lives in fixed storage: the hooks must not allocate.
struct Watch {
    std::atomic<bool> on{false};
    unsigned char key[32] = {}; // the private scalar, raw
    char key_text[64] = {};     // its first bytes as the document writes them ("12,200,...")
    std::size_t key_text_size = 0;
    std::atomic<int> key_hits{0}; // freed blocks that still held the key
    const void* load_buffer = nullptr;
    std::atomic<int> loads_seen{0};
    std::atomic<int> load_buffers_freed{0};
    std::atomic<int> load_buffers_dirty{0};
    const void* stored_text = nullptr;
    std::atomic<int> texts_freed{0};
    std::atomic<int> texts_dirty{0};
};
Watch g_watch;

bool contains(const unsigned char* block, std::size_t size, const void* pattern, std::size_t n) {
    return n && size >= n && memmem(block, size, pattern, n) != nullptr;
}

bool all_zero(const unsigned char* block, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (block[i]) return false;
    return true;
}

// requested is the size the block was allocated with, when the release says it (sized delete).
// Only those bytes belong to the program: malloc may hand out a few more (malloc_usable_size), and
// that slack still holds whatever the allocator or the block's previous owner left there.
void inspect(void* p, std::size_t requested = 0) noexcept {
    if (!p || !g_watch.on.load()) return;
    const auto* block = static_cast<const unsigned char*>(p);
    const std::size_t usable = malloc_usable_size(p);
    const std::size_t size = requested ? requested : usable;
    // Any copy of the key, even in the slack, means an unwiped copy was released at some point.
    if (contains(block, usable, g_watch.key, sizeof g_watch.key) ||
        contains(block, usable, g_watch.key_text, g_watch.key_text_size))
        ++g_watch.key_hits;
    if (p == g_watch.load_buffer) {
        ++g_watch.load_buffers_freed;
        if (!all_zero(block, identity::kMaxDocument)) ++g_watch.load_buffers_dirty;
        g_watch.load_buffer = nullptr;
    }
    if (p == g_watch.stored_text) {
        ++g_watch.texts_freed;
        if (!all_zero(block, size)) ++g_watch.texts_dirty;
        g_watch.stored_text = nullptr;
    }
}

} // namespace

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void operator delete(void* p) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    ::operator delete(p);
}
void operator delete(void* p, std::size_t size) noexcept {
    inspect(p, size);
    std::free(p);
}
void operator delete[](void* p, std::size_t size) noexcept {
    ::operator delete(p, size);
}

namespace {

// Reads the private scalar of the stored document into the watch patterns.
void learn_key(const vault_fixture::MemoryHost& host) {
    std::string text(host.doc->view());
    auto snapshot =
        identity::read_snapshot({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(snapshot);
    const auto& der = snapshot->identity.private_key;
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_TRUE(p8);
    EVP_PKEY* key = EVP_PKCS82PKEY(p8);
    BIGNUM* scalar = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &scalar), 1);
    ASSERT_EQ(BN_bn2binpad(scalar, g_watch.key, sizeof g_watch.key), 32);
    BN_clear_free(scalar);
    EVP_PKEY_free(key);
    PKCS8_PRIV_KEY_INFO_free(p8);
    std::size_t n = 0;
    for (int i = 0; i < 8; ++i)
        n += static_cast<std::size_t>(std::snprintf(g_watch.key_text + n,
                                                    sizeof g_watch.key_text - n, "%s%u",
                                                    i ? "," : "", g_watch.key[i]));
    g_watch.key_text_size = n;
    px::wipe(text);
}

TEST(VaultWiping, NoSecretOutlivesItsBuffer) {
    // The host's own copies are wiping buffers too, so every released block counts.
    vault_fixture::MemoryHost host;
    // The load buffer is kept between loads: it must come back to the host zeroed every time
    // (the last load's document is gone) and be zero when it is released.
    host.on_load = [](const std::uint8_t* buffer, std::uint64_t capacity) {
        if (!g_watch.on) return;
        ++g_watch.loads_seen;
        if (!all_zero(buffer, capacity)) ++g_watch.load_buffers_dirty;
        g_watch.load_buffer = buffer; // the address, to know its release
    };
    host.on_store = [](const std::uint8_t* bytes, std::uint64_t) {
        if (g_watch.on) g_watch.stored_text = bytes;
    };
    PxVault* first = host.open();
    ASSERT_TRUE(first);
    px_vault_free(first);
    learn_key(host);

    g_watch.on = true;
    {
        // Through the entry points, then a renewal, a pairing, a revocation and a lease check,
        // with a clock that makes the certificate due.
        PxVault* v = host.open();
        ASSERT_TRUE(v);
        char buffer[512];
        EXPECT_EQ(px_vault_device_id(v, buffer, sizeof buffer), 64);
        EXPECT_EQ(px_vault_peers(v, buffer, sizeof buffer), 2);
        px_vault_free(v);

        auto later = identity::Vault::open(
            std::make_shared<pairing_ffi::CallbackStore>(&vault_fixture::MemoryHost::load,
                                                         &vault_fixture::MemoryHost::store, &host),
            "mac", [] { return identity::now() + 40 * 86400; });
        ASSERT_TRUE(later);
        auto vault = *later;
        EXPECT_EQ(vault->generation(), 1u) << "renewed while opening";
        const identity::Epoch epoch{1, 2, 3};
        const std::string peer(64, 'C');
        auto ticket = vault->begin_pairing(vault->current_time());
        ASSERT_TRUE(ticket);
        ASSERT_TRUE(vault->prepare(peer, epoch, *ticket));
        ASSERT_TRUE(vault->activate(peer, epoch, *ticket));
        ASSERT_TRUE(vault->end_pairing(*ticket, true));
        auto lease = identity::SessionLease::create(vault, peer);
        ASSERT_TRUE(lease);
        EXPECT_TRUE((*lease)->check());
        ASSERT_TRUE(vault->revoke(peer));
        EXPECT_FALSE((*lease)->check());
        auto tls = vault->tls_identity();
        ASSERT_TRUE(tls);
        EXPECT_FALSE(tls->private_key.empty());
    }
    g_watch.on = false;

    EXPECT_EQ(g_watch.key_hits.load(), 0) << "a released block still held the private key";
    EXPECT_GT(g_watch.loads_seen.load(), 10);
    EXPECT_EQ(g_watch.load_buffers_freed.load(), 2) << "one buffer for each of the two stores";
    EXPECT_EQ(g_watch.load_buffers_dirty.load(), 0);
    EXPECT_GE(g_watch.texts_freed.load(), 6);
    EXPECT_EQ(g_watch.texts_dirty.load(), 0);
}

// The check above can fail: a block released with the key still in it is seen.
TEST(VaultWiping, TheWatchSeesAnUnwipedKey) {
    std::memset(g_watch.key, 0x5A, sizeof g_watch.key);
    g_watch.key_text_size = 0;
    g_watch.key_hits = 0;
    g_watch.on = true;
    { std::vector<unsigned char> copy(g_watch.key, g_watch.key + sizeof g_watch.key); }
    g_watch.on = false;
    EXPECT_EQ(g_watch.key_hits.load(), 1);
}

// Growing a secret buffer moves its bytes to a new block; the old block is wiped first.
TEST(VaultWiping, GrowingSecretBytesLeavesNoCopy) {
    std::memset(g_watch.key, 0x6B, sizeof g_watch.key);
    g_watch.key_text_size = 0;
    g_watch.key_hits = 0;
    g_watch.on = true;
    {
        px::SecretBytes secret(std::span<const std::uint8_t>(g_watch.key, sizeof g_watch.key));
        secret.reserve(1024);
        secret.append(std::span<const std::uint8_t>(g_watch.key, sizeof g_watch.key));
        secret.resize(4096);
    }
    g_watch.on = false;
    EXPECT_EQ(g_watch.key_hits.load(), 0);
}

} // namespace
