// Device identity: helpers, the key pair, the self-issued certificate and document validation.
#include "identity.hpp"

#include "crypto.hpp"
#include "text.hpp"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

namespace identity {
namespace {

// Adapts an OpenSSL free function so that unique_ptr releases each object with its matching
// function. BN_clear_free also wipes the bignum's memory before freeing it.
template <class T, void (*F)(T*)> struct Deleter {
    void operator()(T* p) const noexcept { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using P8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using EkuPtr =
    std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

constexpr std::string_view kSubjectName = "pontivex device";
// Length in bytes of the random serial number written by issue_certificate.
constexpr int kSerialBytes = 16;
// Length of a P-256 private scalar. from_pkcs8 requires exactly this, and from_scalar reads
// exactly this many bytes.
constexpr int kP256ScalarSize = 32;
constexpr std::size_t kP256PointSize = 65; // uncompressed: 0x04, x, y
// Upper bound on draws in generate; each attempt uses a fresh random scalar.
constexpr int kScalarAttempts = 16;

// A borrowed pointer; the KeyPair keeps ownership.
EVP_PKEY* pkey(const KeyPair& key) {
    return static_cast<EVP_PKEY*>(key.native());
}

px::Status fill_random(std::uint8_t* out, std::size_t size) {
    if (!crypto::random_bytes({out, size})) return denied();
    return {};
}

// A whole DER certificate: no byte may follow it.
X509Ptr parse_certificate(std::span<const std::uint8_t> der) {
    // d2i_X509 takes a long length, so larger inputs are refused, as is empty input, before any
    // parsing.
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past the bytes it consumed; any trailing byte leaves p short of the end and
    // rejects the certificate.
    if (!cert || p != der.data() + der.size()) return nullptr;
    return cert;
}

// One DER element header at p (tag and definite length); answers the content start and length.
bool der_element(const unsigned char*& p, const unsigned char* end, long& length, int& tag,
                 int& klass) {
    // Parses through a copy and moves p only on success, so a failure leaves the caller's position
    // untouched.
    const unsigned char* q = p;
    const int flags = ASN1_get_object(&q, &length, &tag, &klass, end - p);
    // ASN1_get_object sets 0x80 in its result on a parse error, including a length that runs past
    // end.
    if (flags & 0x80) return false;
    if ((flags & 0x01) != 0) return false; // indefinite length is not DER
    p = q;
    return true;
}

// The SubjectPublicKeyInfo exactly as its bytes stand inside the certificate: walk
// Certificate -> TBSCertificate -> [0] version, serial, signature, issuer, validity, subject, SPKI.
std::optional<std::span<const std::uint8_t>> raw_spki(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    const unsigned char* end = p + der.size();
    long len = 0;
    int tag = 0, klass = 0;
    // The outer two elements are entered, not skipped: end narrows first to the certificate and
    // then to the TBSCertificate, so the lengths of the fields inside are bounded by their
    // enclosing element.
    if (!der_element(p, end, len, tag, klass) || tag != V_ASN1_SEQUENCE) return std::nullopt;
    end = p + len;
    if (!der_element(p, end, len, tag, klass) || tag != V_ASN1_SEQUENCE) return std::nullopt;
    end = p + len;
    // Fields are counted from 0, and field 6 is the SubjectPublicKeyInfo.
    for (int field = 0; field < 7; ++field) {
        const unsigned char* start = p;
        if (!der_element(p, end, len, tag, klass)) return std::nullopt;
        // When the first element is not the context [0] tag, it is already the serial, so the
        // count moves ahead by one. A certificate without a version field still reaches its SPKI
        // as field 6.
        if (field == 0 && !(klass == V_ASN1_CONTEXT_SPECIFIC && tag == 0)) ++field; // no version
        if (field == 6) {
            if (tag != V_ASN1_SEQUENCE) return std::nullopt;
            // The span runs from the element's header start to the end of its content, so the tag
            // and length bytes are part of what gets hashed.
            return std::span<const std::uint8_t>(start, static_cast<std::size_t>(p + len - start));
        }
        // Skips the content of each field before the SPKI.
        p += len;
    }
    return std::nullopt;
}

// The DER bytes of a name as they stand in the certificate.
std::span<const std::uint8_t> name_der(const X509_NAME* name) {
    const unsigned char* der = nullptr;
    std::size_t len = 0;
    // On failure the empty span returned makes validate_identity refuse the certificate. The bytes
    // belong to the name object, not to the caller.
    if (X509_NAME_get0_der(name, &der, &len) != 1) return {};
    return {der, len};
}

bool exactly_one_extension(X509* cert, int nid) {
    // The search from -1 finds the first match, and a search after it finds any repeat. Zero
    // occurrences fail, and so do two or more.
    const int first = X509_get_ext_by_NID(cert, nid, -1);
    return first >= 0 && X509_get_ext_by_NID(cert, nid, first) < 0;
}

px::Result<std::uint64_t> unix_time(const ASN1_TIME* t) {
    std::tm tm{};
    // ASN1_TIME_to_tm yields broken-down UTC, which timegm converts back to seconds.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return denied();
    const time_t seconds = timegm(&tm);
    // Times before 1970 are refused rather than wrapped into the unsigned result.
    if (seconds < 0) return denied();
    return static_cast<std::uint64_t>(seconds);
}

bool is_p256_signing_key(EVP_PKEY* key) {
    if (!key || !EVP_PKEY_is_a(key, "EC")) return false;
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &len) != 1)
        return false;
    // Compares against the returned length, so the group name must equal the P-256 short name
    // exactly.
    return std::string_view(group, len) == SN_X9_62_prime256v1;
}

bool public_point(EVP_PKEY* key, std::array<std::uint8_t, kP256PointSize>& out) {
    std::size_t len = 0;
    // Requires exactly 65 bytes led by the uncompressed-form byte; a compressed encoding fails.
    return EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                           out.size(), &len) == 1 &&
           len == kP256PointSize && out[0] == POINT_CONVERSION_UNCOMPRESSED;
}

} // namespace

px::Unexpected<px::Error> denied() {
    // Every failure in this file returns this same error, so callers cannot tell which check
    // refused.
    return px::fail(px::ErrorKind::PermissionDenied, "identity or trust operation rejected");
}

Digest hash(std::span<const std::uint8_t> bytes) {
    // SHA-256 of the bytes; device and certificate ids are the hex form of this digest.
    return crypto::sha256({bytes});
}

std::uint64_t now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 clamps to 0.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool valid_id(std::string_view text) {
    // Only uppercase hexadecimal digits are accepted, and the length must be exactly
    // kDeviceIdLength; lowercase letters fail.
    if (text.size() != kDeviceIdLength) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

px::Result<std::array<std::uint8_t, 16>> random16() {
    std::array<std::uint8_t, 16> out{};
    if (!fill_random(out.data(), out.size())) return denied();
    return out;
}

px::Result<std::array<std::uint8_t, 32>> random32() {
    std::array<std::uint8_t, 32> out{};
    if (!fill_random(out.data(), out.size())) return denied();
    return out;
}

std::string_view role_dns_name(std::string_view role) {
    // Only the two known roles have a DNS name. Any other role gives an empty view, which every
    // caller here treats as a rejection.
    if (role == kRoleMac) return kMacDnsName;
    if (role == kRoleWindows) return kWindowsDnsName;
    return {};
}

// ---- key pair ----

void KeyPair::Free::operator()(void* key) const noexcept {
    // KeyPair holds its key as void*; this restores the OpenSSL type for freeing.
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key));
}

px::Result<KeyPair> KeyPair::generate() {
    // A uniform scalar in [1, n - 1]: a random 256-bit value falls outside with odds near 2^-32.
    for (int attempt = 0; attempt < kScalarAttempts; ++attempt) {
        auto candidate = random32();
        if (!candidate) return denied();
        auto pair = from_scalar(candidate->data());
        // The candidate is wiped whether or not it made a key; on success from_scalar has already
        // copied it into scalar_.
        px::wipe(candidate->data(), candidate->size());
        // from_scalar refuses 0 and values at or above the group order; such draws go round again.
        if (pair) return pair;
    }
    return denied();
}

// The EC key is rebuilt from its private scalar alone (the public point is recomputed, never
// taken from the document). This also avoids OpenSSL's generic decoder, which costs most of a
// millisecond per call, and every vault operation parses the key.
px::Result<KeyPair> KeyPair::from_pkcs8(std::span<const std::uint8_t> der) {
    // An empty input, or one too long for the long length that d2i takes, is refused before
    // parsing.
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return denied();
    const unsigned char* p = der.data();
    P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    // The PKCS#8 structure must take up the whole input; trailing bytes fail.
    if (!p8 || p != der.data() + der.size()) return denied();

    const ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* inner = nullptr;
    int inner_len = 0;
    const X509_ALGOR* algor = nullptr;
    // Only the EC public-key algorithm is accepted, and its parameter must be the named P-256
    // curve object. Explicit curve parameters fail because param_type must be an OBJECT.
    if (PKCS8_pkey_get0(&algorithm, &inner, &inner_len, &algor, p8.get()) != 1 ||
        OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey)
        return denied();
    int param_type = 0;
    const void* param = nullptr;
    X509_ALGOR_get0(nullptr, &param_type, &param, algor);
    if (param_type != V_ASN1_OBJECT ||
        OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param)) != NID_X9_62_prime256v1)
        return denied();

    // ECPrivateKey ::= SEQUENCE { version 1, privateKey OCTET STRING (32 bytes), ... }
    const unsigned char* q = inner;
    // Parsing of the inner ECPrivateKey is confined to the bytes PKCS#8 wraps.
    const unsigned char* end = inner + inner_len;
    long len = 0;
    int tag = 0, klass = 0;
    auto element = [&](int want) {
        return der_element(q, end, len, tag, klass) && klass == V_ASN1_UNIVERSAL && tag == want;
    };
    // The SEQUENCE must end exactly where the inner bytes end.
    if (!element(V_ASN1_SEQUENCE) || q + len != end) return denied();
    // The version must be a one-byte INTEGER of value 1.
    if (!element(V_ASN1_INTEGER) || len != 1 || *q != 1) return denied();
    q += len;
    // The scalar must be exactly 32 bytes; an unpadded shorter one fails. q now points at its
    // content, and nothing after it is read.
    if (!element(V_ASN1_OCTET_STRING) || len != kP256ScalarSize) return denied();

    return from_scalar(q);
}

px::Result<KeyPair> KeyPair::from_scalar(const std::uint8_t* bytes) {
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    // BN_secure_new allocates from OpenSSL's secure heap when one has been set up.
    BnPtr scalar(BN_secure_new());
    PointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
    // Loads the 32 bytes big-endian, refuses 0 and anything at or above the order n (so the scalar
    // lies in [1, n - 1]), then computes the public point as scalar times the generator.
    if (!group || !scalar || !point || !BN_bin2bn(bytes, kP256ScalarSize, scalar.get()) ||
        BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0 ||
        EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1)
        return denied();
    std::array<unsigned char, kP256PointSize> public_point{};
    // The point must encode to exactly 65 uncompressed bytes.
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                           public_point.data(), public_point.size(),
                           nullptr) != public_point.size())
        return denied();

    std::array<unsigned char, kP256ScalarSize> native_scalar{};
    // OSSL_PARAM_construct_BN expects native byte order, padded here to the full 32 bytes.
    if (BN_bn2nativepad(scalar.get(), native_scalar.data(), kP256ScalarSize) != kP256ScalarSize)
        return denied();
    // A writable copy, because OSSL_PARAM_construct_utf8_string takes a non-const buffer; the size
    // of 0 below makes OpenSSL take the length from strlen.
    char group_name[] = SN_X9_62_prime256v1;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native_scalar.data(),
                                native_scalar.size()),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, public_point.data(),
                                          public_point.size()),
        OSSL_PARAM_construct_end(),
    };
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    const bool built = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                       EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params) == 1;
    // The native copy of the scalar is wiped whether or not the key was built.
    px::wipe(native_scalar.data(), native_scalar.size());
    PkeyPtr key(raw);
    // Checks again that the built key is a P-256 EC key before it is handed out.
    if (!built || !is_p256_signing_key(key.get())) return denied();
    KeyPair pair;
    pair.key_.reset(key.release());
    // The raw scalar is kept so that pkcs8() can write it back out.
    pair.scalar_ = px::SecretBytes(std::span<const std::uint8_t>(bytes, kP256ScalarSize));
    return pair;
}

// The output is a fixed prefix, the stored scalar, a second fixed prefix and the current public
// point, joined in that order. The first check requires a 32-byte scalar and a 65-byte
// uncompressed point, so the result is always 36 + 32 + 5 + 65 = 138 bytes.
px::Result<px::SecretBytes> KeyPair::pkcs8() const {
    static constexpr std::uint8_t kHead[] = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06,
                                             0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
                                             0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07,
                                             0x04, 0x6D, 0x30, 0x6B, 0x02, 0x01, 0x01, 0x04, 0x20};
    static constexpr std::uint8_t kPublicHead[] = {0xA1, 0x44, 0x03, 0x42, 0x00};
    std::array<std::uint8_t, kP256PointSize> point{};
    if (scalar_.size() != kP256ScalarSize || !public_point(pkey(*this), point)) return denied();
    // Returned as SecretBytes, since the output contains the private scalar.
    px::SecretBytes out;
    out.reserve(sizeof kHead + kP256ScalarSize + sizeof kPublicHead + kP256PointSize);
    out.append(kHead);
    out.append(scalar_.span());
    out.append(kPublicHead);
    out.append(point);
    return out;
}

// Places the encoded public point after a fixed prefix and hashes the result. validate_identity
// requires this id to equal the hash of the certificate's own SPKI bytes.
px::Result<std::string> KeyPair::device_id() const {
    // SubjectPublicKeyInfo of a P-256 key: the fixed algorithm header and the uncompressed point.
    static constexpr std::uint8_t kHeader[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                               0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                               0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
    // 26 prefix bytes plus the 65-byte point gives 91 bytes.
    std::array<std::uint8_t, sizeof kHeader + kP256PointSize> spki{};
    std::copy(std::begin(kHeader), std::end(kHeader), spki.begin());
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pkey(*this), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        spki.data() + sizeof kHeader, kP256PointSize, &len) != 1 ||
        len != kP256PointSize || spki[sizeof kHeader] != POINT_CONVERSION_UNCOMPRESSED)
        return denied();
    return text::hex(hash(spki));
}

// ---- certificates ----

px::Result<std::string> certificate_id(std::span<const std::uint8_t> der) {
    // Parses the whole certificate first, so malformed or trailing bytes fail;
    // decoded_certificate_id skips that parse.
    if (!parse_certificate(der)) return denied();
    return decoded_certificate_id(der);
}

px::Result<std::string> decoded_certificate_id(std::span<const std::uint8_t> der) {
    auto spki = raw_spki(der);
    if (!spki) return denied();
    // Hashes the SPKI bytes exactly as they stand in the certificate, not a re-encoding of the
    // key.
    return text::hex(hash(*spki));
}

px::Result<std::uint64_t> certificate_not_after(std::span<const std::uint8_t> der) {
    X509Ptr cert = parse_certificate(der);
    if (!cert) return denied();
    return unix_time(X509_get0_notAfter(cert.get()));
}

px::Result<std::vector<std::uint8_t>> issue_certificate(const KeyPair& key, std::string_view role,
                                                        std::uint64_t now) {
    const std::string_view dns = role_dns_name(role);
    // The backdate clamps at 0: with now smaller than kCertificateBackdate, not_before is 0. A
    // not_before past kLastCertificateTime is refused.
    const std::uint64_t not_before = now < kCertificateBackdate ? 0 : now - kCertificateBackdate;
    if (dns.empty() || !key.native() || not_before > kLastCertificateTime) return denied();

    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return denied();

    // After the two bit operations below, the first byte lies in 0x01 to 0x7F, so the serial is
    // always a 16-byte positive INTEGER.
    std::array<std::uint8_t, kSerialBytes> serial{};
    if (!fill_random(serial.data(), serial.size())) return denied();
    serial[0] &= 0x7F; // positive
    serial[0] |= 0x01; // and no leading zero byte
    BnPtr bn(BN_bin2bn(serial.data(), kSerialBytes, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return denied();

    // notAfter is always not_before plus kCertificateLifetime.
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before)) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                       static_cast<time_t>(not_before + kCertificateLifetime)))
        return denied();

    X509_NAME* name = X509_get_subject_name(cert.get());
    // The subject is edited in place and then copied as the issuer, which makes the certificate
    // self-issued.
    if (!X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(kSubjectName.data()),
                                    static_cast<int>(kSubjectName.size()), -1, 0) ||
        X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), pkey(key)) != 1)
        return denied();

    NamesPtr names(GENERAL_NAMES_new());
    // dns_name and text are raw pointers until handed over. Before set0_value both are freed by
    // hand on failure; after it, text belongs to dns_name, and after the push dns_name belongs to
    // names.
    GENERAL_NAME* dns_name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!names || !dns_name || !text ||
        !ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size()))) {
        GENERAL_NAME_free(dns_name);
        ASN1_IA5STRING_free(text);
        return denied();
    }
    GENERAL_NAME_set0_value(dns_name, GEN_DNS, text);
    // A failed push frees dns_name, which by now also owns text.
    if (!sk_GENERAL_NAME_push(names.get(), dns_name)) {
        GENERAL_NAME_free(dns_name);
        return denied();
    }
    // add1 copies the encoded extension into the certificate, so names is still freed by NamesPtr.
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) !=
        1)
        return denied();

    EkuPtr usage(sk_ASN1_OBJECT_new_null());
    // Both client and server auth are listed; validate_identity requires both.
    if (!usage || !sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_client_auth)) ||
        !sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_server_auth)) ||
        X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, usage.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return denied();

    // Signed with the certificate's own key, using SHA-256.
    if (X509_sign(cert.get(), pkey(key), EVP_sha256()) <= 0) return denied();

    // Two passes: the first measures the DER length, the second writes into a buffer of that size.
    const int len = i2d_X509(cert.get(), nullptr);
    if (len <= 0) return denied();
    std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    if (i2d_X509(cert.get(), &p) != len) return denied();
    return der;
}

// ---- validation ----

px::Result<std::string> validate_identity(const Credentials& identity, std::string_view role) {
    const std::string_view dns = role_dns_name(role);
    if (identity.role != role || dns.empty()) return denied();

    // The private key must parse as a P-256 PKCS#8 key before the certificate is looked at.
    auto key = KeyPair::from_pkcs8(identity.private_key.span());
    if (!key) return denied();

    // Bytes after the certificate are refused only at rule 15, as certificate_id does.
    const auto& der = identity.certificate;
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return denied();
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return denied();
    // The trailing-bytes result is recorded here and acted on only at the SPKI step.
    const bool whole = p == der.data() + der.size();

    // There must be exactly one subject-alt-name extension and exactly one extended-key-usage
    // extension; a missing or repeated one fails before decoding.
    if (!exactly_one_extension(cert.get(), NID_subject_alt_name)) return denied();
    NamesPtr names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return denied();
    if (!exactly_one_extension(cert.get(), NID_ext_key_usage)) return denied();
    EkuPtr usage(static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr)));
    if (!usage) return denied();

    const auto issuer = name_der(X509_get_issuer_name(cert.get()));
    const auto subject = name_der(X509_get_subject_name(cert.get()));
    // Issuer and subject are compared byte for byte as encoded, so the certificate must be
    // self-issued.
    if (issuer.empty() || issuer.size() != subject.size() ||
        std::memcmp(issuer.data(), subject.data(), issuer.size()) != 0)
        return denied();

    EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
    // The signature is checked against the certificate's own public key, so it must be
    // self-signed.
    if (!cert_key || X509_verify(cert.get(), cert_key) != 1) return denied();

    bool named = false;
    // Any DNS entry equal to the role's name is enough; other entries and other name types are
    // ignored.
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
        if (n->type != GEN_DNS) continue;
        const auto* text = n->d.dNSName;
        const std::string_view value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                     static_cast<std::size_t>(ASN1_STRING_length(text)));
        if (value == dns) named = true;
    }
    if (!named) return denied();

    bool server = false, client = false;
    // Both usages must appear; other usages do not cause a refusal.
    for (int i = 0; i < sk_ASN1_OBJECT_num(usage.get()); ++i) {
        const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(usage.get(), i));
        server = server || nid == NID_server_auth;
        client = client || nid == NID_client_auth;
    }
    if (!server || !client) return denied();

    // Trailing bytes give nullopt here and are refused just below.
    const auto spki = whole ? raw_spki(der) : std::nullopt; // certificate_id, parsed once
    if (!spki) return denied();
    const std::string own = text::hex(hash(*spki));
    auto key_id = key->device_id();
    // The certificate's key must be the one in the private key: their ids must match.
    if (!key_id || *key_id != own) return denied();
    return own;
}

px::Status validate_records(const Snapshot& s, std::string_view role, std::string_view own) {
    if (s.version != kDocumentVersion) return denied();
    if (s.identity.role != role || role_dns_name(role).empty()) return denied();
    if (s.peers.size() > kMaxPeers) return denied();
    // A revision of 0 is refused, and below the pairing generation may never exceed the revision.
    if (s.revision == 0) return denied();
    if (s.failures > kMaxFailures) return denied();
    if (s.pairing_generation > s.revision) return denied();
    for (std::size_t i = 0; i < s.peers.size(); ++i) {
        const TrustRecord& r = s.peers[i];
        // Each peer id must be well formed and differ from this device's own id.
        if (!valid_id(r.device_id) || r.device_id == own) return denied();
        // Every earlier peer is compared, so any duplicate id fails; the peer count is already
        // capped by kMaxPeers.
        for (std::size_t j = 0; j < i; ++j)
            if (s.peers[j].device_id == r.device_id) return denied();
        // A default-constructed epoch is refused.
        if (r.epoch == Epoch{}) return denied();
    }
    return {};
}

px::Result<std::string> validate_snapshot_id(const Snapshot& s, std::string_view role) {
    auto own = validate_identity(s.identity, role);
    // The identity is checked first because validate_records needs its id to refuse this device as
    // its own peer.
    if (!own || !validate_records(s, role, *own)) return denied();
    return own;
}

px::Status validate_snapshot(const Snapshot& snapshot, std::string_view role) {
    // The id is checked and then dropped; only success or denial is returned.
    auto id = validate_snapshot_id(snapshot, role);
    if (!id) return denied();
    return {};
}

} // namespace identity
