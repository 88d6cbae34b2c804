// Device identity: helpers, the issued certificate, the document text and every validation rule.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <string>

#include "identity.hpp"
#include "text.hpp"

namespace {

using identity::Snapshot;
using identity::TrustRecord;
using identity::TrustState;

// Any character repeated 64 times. 'A' gives a well-formed id, while 'a' gives one that valid_id
// refuses because it is lowercase.
std::string id_of(char c) {
    return std::string(64, c);
}

identity::Epoch epoch_of(std::uint8_t b) {
    identity::Epoch e{};
    e.fill(b);
    return e;
}

// Deleter so X509Ptr releases certificates with X509_free.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 advances the pointer it is given, so a copy of data() is passed. A null result means
// the bytes were not a certificate.
X509Ptr parse(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

EVP_PKEY* native(const identity::KeyPair& k) {
    return static_cast<EVP_PKEY*>(k.native());
}

// A certificate for `key` built by hand, so each property the validation checks can be broken.
struct CertRecipe {
    int san_count = 1;
    std::string dns = "mac.pontivex.local";
    int eku_count = 1;
    std::vector<int> usages = {NID_client_auth, NID_server_auth};
    std::string issuer = "pontivex device";
    EVP_PKEY* signer = nullptr; // null: the key itself
};

// Builds a v3 certificate with serial 7, valid from now for 86400 s. The subject CN is fixed and
// the issuer CN comes from the recipe. Each extension is appended as many times as the recipe
// asks, and the certificate is signed with SHA-256. The first i2d_X509 call measures the length
// and the second writes into the sized buffer.
std::vector<std::uint8_t> build_cert(EVP_PKEY* key, const CertRecipe& recipe) {
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    auto add_cn = [](X509_NAME* name, const std::string& cn) {
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.data()),
                                   static_cast<int>(cn.size()), -1, 0);
    };
    add_cn(X509_get_subject_name(cert.get()), "pontivex device");
    add_cn(X509_get_issuer_name(cert.get()), recipe.issuer);
    X509_set_pubkey(cert.get(), key);
    for (int i = 0; i < recipe.san_count; ++i) {
        GENERAL_NAMES* names = GENERAL_NAMES_new();
        GENERAL_NAME* n = GENERAL_NAME_new();
        ASN1_IA5STRING* s = ASN1_IA5STRING_new();
        ASN1_STRING_set(s, recipe.dns.data(), static_cast<int>(recipe.dns.size()));
        GENERAL_NAME_set0_value(n, GEN_DNS, s);
        sk_GENERAL_NAME_push(names, n);
        // X509V3_ADD_APPEND adds a second extension of the same kind rather than replacing the
        // first, which is how the count-of-two cases are built.
        X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_APPEND);
        GENERAL_NAMES_free(names);
    }
    for (int i = 0; i < recipe.eku_count; ++i) {
        EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
        for (int nid : recipe.usages)
            sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(nid));
        X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, eku, 0, X509V3_ADD_APPEND);
        EXTENDED_KEY_USAGE_free(eku);
    }
    X509_sign(cert.get(), recipe.signer ? recipe.signer : key, EVP_sha256());
    std::vector<std::uint8_t> der(static_cast<std::size_t>(i2d_X509(cert.get(), nullptr)));
    unsigned char* p = der.data();
    i2d_X509(cert.get(), &p);
    return der;
}

struct Identity {
    identity::KeyPair key;
    Snapshot snapshot;
};

// Only the identity fields are set. The key is freshly generated, the certificate is issued at
// now, and the private key is stored as PKCS#8. Every other snapshot field keeps its default.
Identity make_identity(std::string_view role = "mac", std::uint64_t now = 1'700'000'000) {
    auto key = identity::KeyPair::generate();
    EXPECT_TRUE(key);
    Snapshot s;
    s.identity.role = std::string(role);
    s.identity.certificate = *identity::issue_certificate(*key, role, now);
    s.identity.private_key = *key->pkcs8();
    return {std::move(*key), std::move(s)};
}

px::Result<Snapshot> read(std::string text) {
    return identity::read_snapshot({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

// The write result is dereferenced unchecked, so every snapshot passed here must be writable.
std::string text_of(const Snapshot& s) {
    return std::string(identity::write_snapshot(s)->view());
}

// Only the first occurrence is replaced. A missing pattern fails the check but returns the text
// unchanged, so the case still runs.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(IdentityHelpers, HexAndValidId) {
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
    // hex writes uppercase digits by default, and an empty span gives an empty string.
    EXPECT_EQ(text::hex(bytes), "00AB0F");
    EXPECT_EQ(text::hex({}), "");

    struct Case {
        const char* why;
        std::string text;
        bool valid;
    };
    // A valid id is exactly 64 characters, all from 0-9 and A-F.
    const Case cases[] = {
        {"64 upper-case hex digits", id_of('A') + "", true},
        {"digits and letters", std::string(32, '0') + std::string(32, 'F'), true},
        {"63 characters", std::string(63, 'A'), false},
        {"65 characters", std::string(65, 'A'), false},
        {"a lower-case letter", std::string(63, 'A') + "a", false},
        {"a letter past F", std::string(63, 'A') + "G", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(identity::valid_id(c.text), c.valid);
    }
}

TEST(IdentityHelpers, RandomAndClockAndError) {
    auto a = identity::random16(), b = identity::random16();
    ASSERT_TRUE(a && b);
    // Two random draws must differ, and a 32-byte draw must not be all zeros.
    EXPECT_NE(*a, *b);
    auto c = identity::random32();
    ASSERT_TRUE(c);
    EXPECT_NE(*c, (std::array<std::uint8_t, 32>{}));
    EXPECT_GT(identity::now(), 1'600'000'000u);
    const px::Error e = identity::denied().error;
    EXPECT_EQ(e.kind, px::ErrorKind::PermissionDenied);
    EXPECT_EQ(e.text, "identity or trust operation rejected");
    const std::uint8_t data[] = {'a', 'b', 'c'};
    // The standard SHA-256 test vector for "abc", so hash is plain SHA-256 over the bytes.
    EXPECT_EQ(text::hex(identity::hash(data)),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST(IssueCertificate, CarriesTheListedProperties) {
    auto key = identity::KeyPair::generate();
    ASSERT_TRUE(key);
    auto der = identity::issue_certificate(*key, "windows", 100);
    ASSERT_TRUE(der);
    X509Ptr cert = parse(*der);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    // now = 100: not-before clamps to 1970-01-01 00:00:00, not-after 30 days later.
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), 0), 0);
    // 2592000 s is 30 × 86400, so not-after sits 30 days after the clamped not-before.
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), 2592000), 0);
    EXPECT_EQ(*identity::certificate_not_after(*der), 2592000u);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(cert.get())),
              0);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);

    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_TRUE(names);
    // Exactly one subject alternative name, a DNS name formed from the role.
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, 0);
    ASSERT_EQ(n->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                          ASN1_STRING_length(n->d.dNSName)),
              "windows.pontivex.local");
    GENERAL_NAMES_free(names);

    auto* usage = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
    ASSERT_TRUE(usage);
    // Exactly two extended key usages, client auth then server auth, in that order.
    ASSERT_EQ(sk_ASN1_OBJECT_num(usage), 2);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(usage, 0)), NID_client_auth);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(usage, 1)), NID_server_auth);
    EXTENDED_KEY_USAGE_free(usage);

    // The last second of the year 9999 is the latest not-before.
    EXPECT_TRUE(identity::issue_certificate(*key, "mac", identity::kLastCertificateTime - 1000));
    // Once the time is too late for a valid not-before, issuing fails.
    EXPECT_FALSE(identity::issue_certificate(*key, "mac", identity::kLastCertificateTime + 301));
    // The role must match exactly: "Mac" with a capital is refused.
    EXPECT_FALSE(identity::issue_certificate(*key, "Mac", 1'700'000'000));
}

TEST(IssueCertificate, ReissueKeepsTheDeviceId) {
    auto key = identity::KeyPair::generate();
    ASSERT_TRUE(key);
    auto first = identity::issue_certificate(*key, "mac", 1'700'000'000);
    auto second = identity::issue_certificate(*key, "mac", 1'700'086'400);
    ASSERT_TRUE(first && second);
    // Issuing the same key at different times gives different DER, but the device id comes from
    // the key alone.
    EXPECT_NE(*first, *second);
    auto id = identity::certificate_id(*first);
    ASSERT_TRUE(id);
    EXPECT_TRUE(identity::valid_id(*id));
    EXPECT_EQ(*id, *identity::certificate_id(*second));
    EXPECT_EQ(*id, *key->device_id());

    auto longer = *first;
    longer.push_back(0);
    // certificate_id needs the DER to be exactly one certificate: one trailing byte, one missing
    // byte and an empty input are all refused.
    EXPECT_FALSE(identity::certificate_id(longer));
    EXPECT_FALSE(identity::certificate_id({}));
    EXPECT_FALSE(
        identity::certificate_id(std::vector<std::uint8_t>(first->begin(), first->end() - 1)));
}

TEST(SnapshotText, WritesKeysInDeclarationOrderAndReadsBack) {
    Identity id = make_identity();
    Snapshot& s = id.snapshot;
    s.revision = 7;
    s.peers.push_back({id_of('A'), epoch_of(1), TrustState::Active});
    s.failures = 2;
    s.cooldown_until = 3;
    s.busy_until = 4;
    s.pairing_generation = 5;
    const std::string text = text_of(s);
    const std::string prefix =
        R"({"version":1,"revision":7,"identity":{"role":"mac","certificate":[)";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    const std::string tail =
        R"(]},"peers":[{"device_id":")" + id_of('A') +
        R"(","epoch":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],"state":"active"}],"failures":2,)"
        R"("cooldown_until":3,"busy_until":4,"pairing_generation":5})";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // The private key is written as a byte array whose first byte is 48 (0x30, the DER SEQUENCE
    // tag).
    EXPECT_NE(text.find("\"private_key\":[48,"), std::string::npos);

    auto back = read(text);
    ASSERT_TRUE(back);
    // Reading the text and writing it again must reproduce it byte for byte.
    EXPECT_EQ(text_of(*back), text);
    EXPECT_TRUE(identity::validate_snapshot(*back, "mac"));

    // The vault keeps what it wrote as what it would read back, so the reader must return every
    // value the writer can write, at the limits of each field and in every state.
    s.revision = UINT64_MAX;
    s.pairing_generation = UINT64_MAX;
    s.cooldown_until = UINT64_MAX;
    s.busy_until = UINT64_MAX;
    s.failures = identity::kMaxFailures;
    s.peers.push_back({id_of('B'), epoch_of(255), TrustState::Pending});
    s.peers.push_back({id_of('C'), epoch_of(0x80), TrustState::Revoked});
    const std::string limits = text_of(s);
    auto limits_back = read(limits);
    ASSERT_TRUE(limits_back);
    EXPECT_EQ(text_of(*limits_back), limits);
}

TEST(SnapshotText, ReaderRules) {
    Identity id = make_identity();
    id.snapshot.peers.push_back({id_of('A'), epoch_of(9), TrustState::Pending});
    const std::string base = text_of(id.snapshot);
    const std::string epoch = "[9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9]";

    // Texts that read.
    auto without_generation = read(replaced(base, R"(,"pairing_generation":0)", ""));
    ASSERT_TRUE(without_generation);
    EXPECT_EQ(without_generation->pairing_generation, 0u);
    // An unknown key with any nested JSON value is skipped on reading and dropped on the next
    // write.
    const std::string extra =
        replaced(base, R"("failures":0)", R"("extra":{"x":[1,-2.5]},"failures":0)");
    auto with_extra = read(extra);
    ASSERT_TRUE(with_extra);
    EXPECT_EQ(text_of(*with_extra), base) << "an unknown key is gone after the next write";
    // Whitespace around the document is allowed.
    EXPECT_TRUE(read(" \n" + base + "\t "));
    auto zero_epoch = read(replaced(base, epoch, "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]"));
    ASSERT_TRUE(zero_epoch) << "an all-zero epoch reads";
    EXPECT_FALSE(identity::validate_snapshot(*zero_epoch, "mac")) << "but does not validate";

    struct Case {
        const char* why;
        std::string text;
    };
    // Refused texts: repeated keys, missing required keys, epochs not exactly 16 bytes, bytes
    // outside 0-255, a state not spelled in lowercase, numbers that are not plain non-negative
    // integers within their width, and anything other than exactly one object.
    const Case refused[] = {
        {"peers twice", replaced(base, R"("peers":[)", R"("peers":[],"peers":[)")},
        {"no failures", replaced(base, R"("failures":0,)", "")},
        {"no identity role", replaced(base, R"("role":"mac",)", "")},
        {"no private key", replaced(base, R"(,"private_key":[)", R"(,"x":[)")},
        {"a peer without state", replaced(base, R"(,"state":"pending")", "")},
        {"a repeated key in a peer",
         replaced(base, R"("state":"pending")", R"("state":"pending","state":"pending")")},
        {"epoch of 15", replaced(base, epoch, "[9,9,9,9,9,9,9,9,9,9,9,9,9,9,9]")},
        {"epoch of 17", replaced(base, epoch, "[9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9]")},
        {"epoch element 256", replaced(base, epoch, "[256,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9]")},
        {"certificate element -1", replaced(base, R"("certificate":[)", R"("certificate":[-1,)")},
        {"state Active", replaced(base, R"("pending")", R"("Active")")},
        {"version negative", replaced(base, R"("version":1)", R"("version":-1)")},
        {"version fraction", replaced(base, R"("version":1)", R"("version":1.0)")},
        {"version exponent", replaced(base, R"("version":1)", R"("version":1e0)")},
        {"version past u32", replaced(base, R"("version":1)", R"("version":4294967296)")},
        {"revision past u64",
         replaced(base, R"("revision":1)", R"("revision":18446744073709551616)")},
        {"busy_until as text", replaced(base, R"("busy_until":0)", R"("busy_until":"0")")},
        {"role not a string", replaced(base, R"("role":"mac")", R"("role":1)")},
        {"text after the value", base + "x"},
        {"two values", base + base},
        {"not an object", "[" + base + "]"},
        {"empty", ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        auto r = read(c.text);
        ASSERT_FALSE(r);
        // Every reader refusal is a denied error, whatever the rule broken.
        EXPECT_TRUE(identity::is_denied(r.error()));
    }
}

TEST(ValidateSnapshot, EachRuleRejectsForItsOwnReason) {
    const Identity base = make_identity();
    auto other_key = identity::KeyPair::generate();
    ASSERT_TRUE(other_key);
    const std::string own_id = *identity::certificate_id(base.snapshot.identity.certificate);
    EVP_PKEY* key = native(base.key);
    // Returns a change that swaps in the given DER as the snapshot's certificate.
    auto with_cert = [](std::vector<std::uint8_t> der) {
        return [der](Snapshot& s) { s.identity.certificate = der; };
    };
    auto recipe = [](std::function<void(CertRecipe&)> f) {
        CertRecipe c;
        f(c);
        return c;
    };
    // Ids come from "%064X" of i + 1, so they are 64 uppercase hex digits, distinct, and revoked.
    // For example, i = 0 gives 63 zeros then "1".
    auto add_peers = [](int n) {
        return [n](Snapshot& s) {
            for (int i = 0; i < n; ++i) {
                char id[65];
                std::snprintf(id, sizeof id, "%064X", i + 1);
                s.peers.push_back({id, epoch_of(1), TrustState::Revoked});
            }
        };
    };

    struct Case {
        const char* why;
        std::function<void(Snapshot&)> change;
        bool valid;
    };
    // Valid cases mark the limits: 64 peers, failures 5, and a generation equal to the revision.
    // Each invalid case breaks one rule, whose number leads its description.
    const Case cases[] = {
        {"the document as issued", [](Snapshot&) {}, true},
        {"a hand-built certificate with every property", with_cert(build_cert(key, {})), true},
        {"64 peers", add_peers(64), true},
        {"failures 5", [](Snapshot& s) { s.failures = 5; }, true},
        {"pairing generation equal to revision",
         [](Snapshot& s) { s.revision = s.pairing_generation = 9; }, true},
        {"1: version 2", [](Snapshot& s) { s.version = 2; }, false},
        {"2: role windows in a mac vault", [](Snapshot& s) { s.identity.role = "windows"; }, false},
        {"2: role Mac", [](Snapshot& s) { s.identity.role = "Mac"; }, false},
        {"3: 65 peers", add_peers(65), false},
        {"4: revision 0", [](Snapshot& s) { s.revision = 0; }, false},
        {"5: failures 6", [](Snapshot& s) { s.failures = 6; }, false},
        {"6: generation above revision",
         [](Snapshot& s) { s.revision = 9, s.pairing_generation = 10; }, false},
        {"7: private key not PKCS#8",
         [](Snapshot& s) { s.identity.private_key = px::SecretBytes(std::string_view("xyz")); },
         false},
        {"7: private key with a trailing byte",
         [](Snapshot& s) {
             // A zero byte is appended after the PKCS#8 document, so the key no longer ends where
             // its DER ends.
             const std::uint8_t zero = 0;
             px::SecretBytes longer(s.identity.private_key.span());
             longer.append({&zero, 1});
             s.identity.private_key = longer;
         },
         false},
        {"8: certificate not DER", with_cert({0x30, 0x03, 1, 2, 3}), false},
        {"9: no subject alternative name",
         with_cert(build_cert(key, recipe([](CertRecipe& c) { c.san_count = 0; }))), false},
        {"9: two subject alternative names",
         with_cert(build_cert(key, recipe([](CertRecipe& c) { c.san_count = 2; }))), false},
        {"10: no extended key usage",
         with_cert(build_cert(key, recipe([](CertRecipe& c) { c.eku_count = 0; }))), false},
        {"10: two extended key usages",
         with_cert(build_cert(key, recipe([](CertRecipe& c) { c.eku_count = 2; }))), false},
        {"11: issuer differs from subject",
         with_cert(build_cert(key, recipe([](CertRecipe& c) { c.issuer = "someone else"; }))), false},
        {"12: signed by another key",
         with_cert(build_cert(key, recipe([&](CertRecipe& c) { c.signer = native(*other_key); }))),
         false},
        {"13: the windows name in a mac vault",
         with_cert(build_cert(key, recipe([](CertRecipe& c) { c.dns = "windows.pontivex.local"; }))),
         false},
        {"14: server authentication only",
         with_cert(build_cert(key, recipe([](CertRecipe& c) { c.usages = {NID_server_auth}; }))),
         false},
        {"15: a byte after the certificate",
         [](Snapshot& s) { s.identity.certificate.push_back(0); }, false},
        {"16: the key of another certificate",
         [&](Snapshot& s) { s.identity.private_key = *other_key->pkcs8(); }, false},
        {"17: peer id in lower case",
         [](Snapshot& s) { s.peers.push_back({id_of('a'), epoch_of(1), TrustState::Active}); },
         false},
        {"17: peer id of 63 characters",
         [](Snapshot& s) {
             s.peers.push_back({std::string(63, 'A'), epoch_of(1), TrustState::Active});
         },
         false},
        {"17: the own device id",
         [&](Snapshot& s) { s.peers.push_back({own_id, epoch_of(1), TrustState::Active}); },
         false},
        {"17: the same peer twice",
         [](Snapshot& s) {
             s.peers.push_back({id_of('A'), epoch_of(1), TrustState::Active});
             s.peers.push_back({id_of('A'), epoch_of(2), TrustState::Revoked});
         },
         false},
        {"17: an all-zero epoch",
         [](Snapshot& s) { s.peers.push_back({id_of('A'), epoch_of(0), TrustState::Active}); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case starts from a fresh snapshot with only the identity copied, so one case's
        // change cannot leak into the next.
        Snapshot s;
        s.identity.role = base.snapshot.identity.role;
        s.identity.certificate = base.snapshot.identity.certificate;
        s.identity.private_key = base.snapshot.identity.private_key;
        c.change(s);
        auto result = identity::validate_snapshot(s, "mac");
        EXPECT_EQ(result.has_value(), c.valid);
        if (!result) {
            EXPECT_TRUE(identity::is_denied(result.error()));
        }
    }
}

TEST(KeyPair, RefusesKeysOtherThanP256) {
    // A P-384 key in valid PKCS#8 form must still be refused, because only P-256 keys are
    // accepted.
    EVP_PKEY* p384 = EVP_EC_gen("P-384");
    ASSERT_TRUE(p384);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(p384);
    unsigned char* der = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    ASSERT_GT(len, 0);
    EXPECT_FALSE(identity::KeyPair::from_pkcs8({der, static_cast<std::size_t>(len)}));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    EVP_PKEY_free(p384);

    auto key = identity::KeyPair::generate();
    ASSERT_TRUE(key);
    auto pkcs8 = key->pkcs8();
    ASSERT_TRUE(pkcs8);
    auto again = identity::KeyPair::from_pkcs8(pkcs8->span());
    ASSERT_TRUE(again);
    // A key read back from its PKCS#8 keeps its device id and writes the same bytes again.
    EXPECT_EQ(*again->device_id(), *key->device_id());
    EXPECT_EQ(*again->pkcs8(), *pkcs8);

    // Our PKCS#8 is the DER OpenSSL's own encoder writes for the same key.
    PKCS8_PRIV_KEY_INFO* theirs = EVP_PKEY2PKCS8(native(*key));
    unsigned char* their_der = nullptr;
    const int their_len = i2d_PKCS8_PRIV_KEY_INFO(theirs, &their_der);
    // OpenSSL writes 138 bytes of PKCS#8 for this P-256 key, and our encoding must match it
    // exactly.
    ASSERT_EQ(their_len, 138);
    EXPECT_EQ(std::vector<std::uint8_t>(their_der, their_der + their_len),
              std::vector<std::uint8_t>(pkcs8->data(), pkcs8->data() + pkcs8->size()));
    OPENSSL_free(their_der);
    PKCS8_PRIV_KEY_INFO_free(theirs);

    // A byte after the document is refused.
    px::SecretBytes longer(pkcs8->span());
    const std::uint8_t zero = 0;
    longer.append({&zero, 1});
    EXPECT_FALSE(identity::KeyPair::from_pkcs8(longer.span()));
}

} // namespace
